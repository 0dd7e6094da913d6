"""The files to keep: every figure of every row of the table, or of every
cell and candidate of a map, with the settings and the program's version,
as JSON (--json) or CSV (--csv), and the report page (--html, page.py).
Each is written whole or not at all (files.py).

A candidate's exact figures are every field its `Odds` record has, by name
(those of its tuple and those outside it), so that fields the record gains
appear in the files with no change here; a figure that is NaN (not worked
out on that walk) is written as null."""

import csv
import io
import json
import math
import types

from . import Odds
from .compare import RUNS, wilson_band
from .files import write_text

PROGRAM = "quorvex-odds"
PLOTLY_HINT = 'it needs plotly: pip install "quorvex-odds[report]"'


def version():
    """The version of the distribution that installed this package."""
    from importlib import metadata

    try:
        names = metadata.packages_distributions().get("quorvex_odds") or ["quorvex"]
        return metadata.version(names[0])
    except metadata.PackageNotFoundError:
        return "unknown"


def odds_fields():
    """The names of every exact figure, in the record's order: those of its
    tuple and those it gives by name only."""
    return [name for name, member in vars(Odds).items() if isinstance(member, types.MemberDescriptorType)]


def finite(value):
    """JSON has no infinities or NaN: those become null."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def settings(opts):
    data = {
        "balance": opts.balance,
        "goals": list(opts.goals),
        "max_losses": list(opts.losses),
        "base_units": list(opts.base_units),
        "candidates_are": opts.candidates_are,
        "currency": opts.currency,
        "seed": opts.seed,
        "max_states": opts.max_states,
    }
    if not opts.is_map:
        data["searches"] = opts.searches
    if opts.corner_limit is not None:
        data["corner_limit"] = opts.corner_limit
    return data


def chance_from(row):
    if row.odds is not None:
        return "exact"
    if row.million is not None:
        return "simulated runs"
    return None


def row_record(row, mark=None):
    """Every figure of one candidate."""
    odds = row.odds
    band = wilson_band(row.estimate, RUNS) if row.estimate is not None else None
    return {
        "base_unit": row.base_unit,
        "passes_limit_test": row.fits,
        "mark": mark,
        "chance": row.chance,
        "chance_from": chance_from(row),
        "cannot_play": row.cannot_play,
        "beyond_exact_limits": row.refused,
        "exact": None if odds is None else {name: finite(getattr(odds, name)) for name in odds_fields()},
        "exact_seconds": row.seconds,
        "host_estimate": row.estimate,
        "host_band_low": None if band is None else band[0],
        "host_band_high": None if band is None else band[1],
        "simulated_share": row.million,
        "simulated_runs": row.simulated_runs or None,
        "simulated_half_width": row.simulated_half_width,
    }


def table_record(opts, rows, best, ties, search):
    return {
        "program": PROGRAM,
        "version": version(),
        "kind": "table",
        "settings": settings(opts),
        "stops_at": round(opts.balance, 2) + round(opts.goal, 2),
        "best_unit": None if best is None else rows[best].base_unit,
        "near_ties": [rows[i].base_unit for i in ties],
        "another_pick_chance": search.get("another_pick_chance"),
        "simulated_searches": search.get("simulated_searches"),
        "simulated_other_picks": search.get("simulated_other_picks"),
        "rows": [row_record(r, "best" if i == best else "near-tie" if i in ties else None)
                 for i, r in enumerate(rows)],
    }


def cell_record(cell, opts):
    rows = cell.rows
    second = None if cell.second is None else rows[cell.second]
    return {
        "goal": cell.goal,
        "max_loss": cell.max_loss,
        "stops_at": round(opts.balance, 2) + round(cell.goal, 2),
        "best_unit": None if cell.best is None else rows[cell.best].base_unit,
        "chance": cell.chance,
        "chance_from": None if cell.best is None else chance_from(rows[cell.best]),
        "runner_up_unit": None if second is None else second.base_unit,
        "runner_up_chance": None if second is None else second.chance,
        "margin": cell.margin,
        "near_ties": [rows[i].base_unit for i in cell.ties],
        "edge": cell.edge if cell.beyond else None,
        "beyond_edge": list(cell.beyond),
        "marks": cell.marks(),
        "left_out": [{"base_unit": r.base_unit, "why": why} for r, why in cell.left_out()],
        "candidates": [row_record(r, "best" if i == cell.best else "near-tie" if i in cell.ties else None)
                       for i, r in enumerate(rows)],
    }


def map_record(opts, cells):
    from .whatif import counts

    return {
        "program": PROGRAM,
        "version": version(),
        "kind": "map",
        "settings": settings(opts),
        "counts": counts(cells),
        "cells": [cell_record(c, opts) for c in cells.values()],
    }


def record(opts, rows=None, best=None, ties=(), search=None, cells=None):
    if cells is not None:
        return map_record(opts, cells)
    return table_record(opts, rows, best, ties, search or {})


def write_json(path, opts, **figures):
    text = json.dumps(record(opts, **figures), indent=1, ensure_ascii=False, allow_nan=False)
    write_text(path, text + "\n")


# The CSV's columns: the run's, the cell's (empty in a table), the candidate's.
RUN_COLUMNS = ["program", "version", "kind", "balance", "currency", "seed", "candidates_are"]
CELL_COLUMNS = ["goal", "max_loss", "stops_at", "cell_best_unit", "cell_chance", "cell_chance_from",
                "cell_runner_up_unit", "cell_runner_up_chance", "cell_margin", "cell_marks", "cell_left_out"]
ROW_COLUMNS = ["base_unit", "passes_limit_test", "mark", "chance", "chance_from", "cannot_play",
               "beyond_exact_limits", "exact_seconds", "host_estimate", "host_band_low", "host_band_high",
               "simulated_share", "simulated_runs", "simulated_half_width"]


def csv_columns():
    return RUN_COLUMNS + CELL_COLUMNS + ROW_COLUMNS + [f"exact_{name}" for name in odds_fields()]


def csv_lines(data):
    """One dict per candidate (per cell and candidate in a map)."""
    run = {"program": data["program"], "version": data["version"], "kind": data["kind"],
           "balance": data["settings"]["balance"], "currency": data["settings"]["currency"],
           "seed": data["settings"]["seed"], "candidates_are": data["settings"]["candidates_are"]}
    if data["kind"] == "table":
        s = data["settings"]
        cells = [({"goal": s["goals"][0], "max_loss": s["max_losses"][0], "stops_at": data["stops_at"]},
                  data["rows"])]
    else:
        cells = [({"goal": c["goal"], "max_loss": c["max_loss"], "stops_at": c["stops_at"],
                   "cell_best_unit": c["best_unit"], "cell_chance": c["chance"],
                   "cell_chance_from": c["chance_from"], "cell_runner_up_unit": c["runner_up_unit"],
                   "cell_runner_up_chance": c["runner_up_chance"], "cell_margin": c["margin"],
                   "cell_marks": c["marks"],
                   "cell_left_out": "; ".join(f"{o['base_unit']}: {o['why']}" for o in c["left_out"])},
                  c["candidates"]) for c in data["cells"]]
    for cell, rows in cells:
        for r in rows:
            line = dict(run, **cell)
            line.update({k: r[k] for k in ROW_COLUMNS})
            for name in odds_fields():
                line[f"exact_{name}"] = None if r["exact"] is None else r["exact"][name]
            yield line


def csv_value(value):
    """A field as JSON writes it: null empty, true and false, floats to their last digit."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    return repr(value) if isinstance(value, float) else value


def write_csv(path, opts, **figures):
    out = io.StringIO()
    writer = csv.DictWriter(out, fieldnames=csv_columns(), lineterminator="\r\n")
    writer.writeheader()
    for line in csv_lines(record(opts, **figures)):
        writer.writerow({k: csv_value(v) for k, v in line.items()})
    write_text(path, out.getvalue())


# ---------------------------------------------------------------------------
# The report page.

def html_problem():
    """Why the report page cannot be written, or None."""
    try:
        import plotly  # noqa: F401
    except ImportError:
        return PLOTLY_HINT
    return None


def write_html(path, opts, **figures):
    from .page import page

    write_text(path, page(opts, record(opts, **figures)))
