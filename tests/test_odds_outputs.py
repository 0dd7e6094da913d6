"""The odds command's map that hides nothing, its candidates that follow the
amounts, and the files it writes to keep (--json, --csv, --html): every
figure against the exact odds themselves, every cell's marks against a
decision made here from those odds, and files written whole or not at all."""

import csv
import importlib.util
import json
import math
import types

import pytest
from conftest import ROOT
from odds_outputs import grid_cells, run_command

from quorvex_odds import Odds, exact_odds
from quorvex_odds.host import run_start



def can_play(base_unit, balance, goal, max_loss):
    return run_start(base_unit, balance, goal, max_loss)[1]


HAVE_PLOTLY = importlib.util.find_spec("plotly") is not None
# Every field of the record: its tuple's and those it gives by name only.
FIELDS = [name for name, member in vars(Odds).items() if isinstance(member, types.MemberDescriptorType)]


def figures_of(odds):
    """The record's fields as the files write them (NaN: null)."""
    return {name: None if isinstance(getattr(odds, name), float) and math.isnan(getattr(odds, name))
            else getattr(odds, name) for name in FIELDS}
HOST_DEFAULTS = [0.1, 0.2, 0.5, 1, 2, 5]


def last_line(out):
    return out.splitlines()[-1]


# ---------------------------------------------------------------------------
# Candidates that follow the amounts.

@pytest.mark.parametrize("args, candidates", [
    # The host's own settings give its own six defaults.
    (["--balance", "100", "--goal", "20", "--max-loss", "50"], "0.1 0.2 0.5 1 2 5"),
    (["--balance", "1000", "--goal", "100", "--max-loss", "1000"], "0.5 1 2 5 10 20 50 100"),
    # A map: over every cell's units, from the smallest goal or loss limit.
    (["--balance", "1000", "--goal", "100:1000:100", "--max-loss", "100:1000:100", "--max-states", "0"],
     "0.5 1 2 5 10 20 50 100"),
    (["--balance", "100", "--goal", "30", "--max-loss", "7"], "0.1 0.2 0.5 1"),
    # --base-units: as given, in that order.
    (["--base-units", "2", "0.5", "1"], "2 0.5 1"),
])
def test_candidates_follow_the_amounts_and_the_output_says_which(args, candidates, tmp_path):
    proc = run_command(*args, "--searches", "0", "--no-chart", timeout=120)
    assert proc.returncode == 0, proc.stderr
    shown = [line for line in proc.stdout.splitlines() if line.startswith("Candidates: ")]
    if "--goal" in args and ":" in args[args.index("--goal") + 1]:
        assert shown and shown[0].startswith(f"Candidates: {candidates} EUR (")
    units = [float(u) for u in candidates.split()]
    if "--base-units" in args:
        assert "(as given by --base-units, in that order)" in proc.stdout
    else:
        assert "the 1-2-5 series over the base units that can play" in proc.stdout.replace("\n", " ")
        balance, goal, loss = (float(args[args.index(o) + 1].split(":")[0]) for o in
                               ("--balance", "--goal", "--max-loss"))
        largest = max(float(v) for v in args[args.index("--max-loss") + 1].split(":")[:2])
        # The largest plays somewhere; the next of the series nowhere.
        nxt = units[-1] * (2.5 if str(units[-1])[0] == "2" else 2)
        assert can_play(units[-1], balance, goal, largest) and not can_play(nxt, balance, goal, largest)


def test_the_table_without_base_units_compares_the_host_defaults(tmp_path):
    proc = run_command("--searches", "0", "--no-chart", "--json", str(tmp_path / "t.json"))
    assert proc.returncode == 0, proc.stderr
    data = json.loads((tmp_path / "t.json").read_text())
    assert [r["base_unit"] for r in data["rows"]] == HOST_DEFAULTS
    assert "Truly best base unit: 0.2 EUR (chance 58.03 %" in proc.stdout


# ---------------------------------------------------------------------------
# The map: a grid, each cell's best, marks and what it leaves out.

def decided(units, balance, goal, loss):
    """The cell decided here from the exact odds: best, near-ties, edge."""
    chances = [exact_odds(u, balance, goal, loss).goal_probability if can_play(u, balance, goal, loss) else None
               for u in units]
    fits = [u <= goal and u <= loss and u <= balance for u in units]
    pool = [i for i, c in enumerate(chances) if c is not None and fits[i]] or \
           [i for i, c in enumerate(chances) if c is not None]
    best = max(pool, key=lambda i: (chances[i], -i))
    ties = [i for i, c in enumerate(chances) if i != best and c is not None and fits[i] == fits[best]
            and chances[best] - c < 1e-3]
    played = [u for u, c in zip(units, chances) if c is not None]
    return best, chances, ties, played


@pytest.mark.parametrize("args, marked", [
    # Every candidate beyond the exact limits: each figure from simulated runs,
    # the larger at the upper edge, never a blank cell.
    (["--balance", "20000", "--goal", "10000", "20000", "--max-loss", "10000", "20000",
      "--base-units", "0.1", "0.2"],
     {"cells": 4, "simulated": 4, "edge": 4, "no best": 0, "cannot play": 0, "no figure": 0}),
    # Candidates that cannot play where the loss limit is small: named, and
    # the one that plays there is at an edge (smaller units can play).
    (["--balance", "100", "--goal", "10", "20", "--max-loss", "10", "50", "--base-units", "1", "2", "5"],
     {"cells": 4, "simulated": 0, "edge": 4, "no best": 0, "cannot play": 2, "no figure": 0}),
    # Candidates wide enough: no edge.
    (["--balance", "100", "--goal", "10", "20", "--max-loss", "50", "--base-units", "0.05", "0.1", "0.2", "0.5", "1"],
     {"cells": 2, "simulated": 0, "edge": 0, "no best": 0, "cannot play": 0, "no figure": 0}),
])
def test_map_cells_show_what_they_leave_out_and_their_marks(args, marked, tmp_path):
    proc = run_command(*args, "--no-chart", "--json", str(tmp_path / "m.json"), timeout=300)
    assert proc.returncode == 0, proc.stderr
    data = json.loads((tmp_path / "m.json").read_text())
    n = data["counts"]
    assert last_line(proc.stdout) == (
        f"Map cells: {n['cells']}; left out {n['left_out']}, simulated {n['simulated']}, edge {n['edge']}, "
        f"near-ties {n['ties']}, no best {n['no_best']}.")
    assert n["left_out"] == sum(bool(c["left_out"]) for c in data["cells"])
    assert {"cells": n["cells"], "simulated": n["simulated"], "edge": n["edge"], "no best": n["no_best"],
            "cannot play": n["cannot_play"], "no figure": n["no_figure"]} == marked
    grid = grid_cells(proc.stdout)
    assert len(grid) == n["cells"]
    for cell in data["cells"]:
        unit, chance = grid[f"{cell['goal']:g}", f"{cell['max_loss']:g}"]
        assert unit == f"{cell['best_unit']:g}{cell['marks']}"
        if cell["chance_from"] == "simulated runs":
            assert chance == f"~{100 * cell['chance']:.1f}"
        else:
            assert chance == f"{100 * cell['chance']:.2f}"
        assert ("^" in unit or "v" in unit) == (cell["edge"] is not None)
        for r in cell["candidates"]:
            assert (r["cannot_play"] is not None) == (not can_play(r["base_unit"], data["settings"]["balance"],
                                                                    cell["goal"], cell["max_loss"]))
        assert [o["base_unit"] for o in cell["left_out"]] == [r["base_unit"] for r in cell["candidates"]
                                                              if r["chance"] is None]
        assert all(o["why"].startswith("cannot play: ") for o in cell["left_out"])
    for r in (r for c in data["cells"] for r in c["candidates"] if r["cannot_play"] is not None):
        assert f"{r['base_unit']:g} EUR at loss limit" in proc.stdout  # named, with where


def test_map_cells_are_the_best_of_the_exact_odds_with_every_figure(tmp_path):
    units = [0.5, 1, 2, 5]
    proc = run_command("--balance", "100", "--goal", "10:40:10", "--max-loss", "10", "30", "50",
                       "--base-units", *map(str, units), "--no-chart", "--json", str(tmp_path / "m.json"),
                       "--csv", str(tmp_path / "m.csv"))
    assert proc.returncode == 0, proc.stderr
    data = json.loads((tmp_path / "m.json").read_text())
    grid = grid_cells(proc.stdout)
    lines = list(csv.DictReader((tmp_path / "m.csv").open(newline="", encoding="utf-8")))
    assert len(lines) == len(data["cells"]) * len(units) == 12 * 4
    for cell in data["cells"]:
        goal, loss = cell["goal"], cell["max_loss"]
        best, chances, ties, played = decided(units, 100, goal, loss)
        assert cell["best_unit"] == units[best] and cell["chance"] == chances[best]
        assert cell["near_ties"] == [units[i] for i in ties]
        others = [i for i in range(len(units)) if i != best and chances[i] is not None]
        if others:
            second = max(others, key=lambda i: (chances[i], -i))
            assert cell["runner_up_unit"] == units[second]
            assert cell["margin"] == chances[best] - chances[second]
        at_edge = units[best] in (max(played), min(played))
        assert (cell["edge"] is not None) <= at_edge
        assert grid[f"{goal:g}", f"{loss:g}"][0].rstrip("^v=!") == f"{units[best]:g}"
        for u, r in zip(units, cell["candidates"]):
            assert r["base_unit"] == u
            if r["exact"] is not None:
                odds = exact_odds(u, 100, goal, loss)
                assert r["exact"] == figures_of(odds)
                [line] = [x for x in lines if float(x["goal"]) == goal and float(x["max_loss"]) == loss
                          and float(x["base_unit"]) == u]
                assert all(line[f"exact_{name}"] == ("" if v is None else repr(v) if isinstance(v, float) else str(v))
                           for name, v in figures_of(odds).items())
                assert float(line["cell_chance"]) == cell["chance"]


def test_the_map_grid_fits_80_columns_in_slices(tmp_path):
    proc = run_command("--balance", "1000", "--goal", "100:1500:100", "--max-loss", "500", "1000",
                       "--base-units", "5", "10", "20", "--no-chart")
    assert proc.returncode == 0, proc.stderr
    assert all(len(line) <= 80 for line in proc.stdout.splitlines())
    assert "The goals do not fit in 80 columns: the grid comes in 2 slices" in proc.stdout
    assert len(grid_cells(proc.stdout)) == 15 * 2


# ---------------------------------------------------------------------------
# The table's files.

def test_table_json_and_csv_hold_every_figure_with_the_settings(tmp_path):
    proc = run_command("--balance", "100", "--goal", "20", "--max-loss", "50", "--base-units", "0.2", "1", "60",
                       "--searches", "0", "--no-chart", "--json", str(tmp_path / "t.json"),
                       "--csv", str(tmp_path / "t.csv"))
    assert proc.returncode == 0, proc.stderr
    assert "Chart:" not in proc.stdout and not (ROOT / "out" / "never.png").exists()
    data = json.loads((tmp_path / "t.json").read_text(encoding="utf-8"))
    assert data["program"] == "quorvex-odds" and data["version"] and data["kind"] == "table"
    assert data["settings"] == {"balance": 100, "goals": [20], "max_losses": [50], "base_units": [0.2, 1, 60],
                                "candidates_are": "as given by --base-units, in that order", "currency": "EUR",
                                "seed": 2024, "max_states": None, "searches": 0}
    assert data["best_unit"] == 0.2 and data["stops_at"] == 120
    rows = {r["base_unit"]: r for r in data["rows"]}
    for unit in (0.2, 1):
        odds = exact_odds(unit, 100, 20, 50)
        assert rows[unit]["exact"] == figures_of(odds)
        assert {"won_probability", "spins_sd", "corner_limit"} <= rows[unit]["exact"].keys()
        assert rows[unit]["chance"] == odds.goal_probability and rows[unit]["chance_from"] == "exact"
        assert 0 < rows[unit]["host_band_low"] < rows[unit]["host_estimate"] < rows[unit]["host_band_high"]
    assert rows[60]["cannot_play"].startswith("its first stake of 360") and rows[60]["exact"] is None
    assert rows[0.2]["mark"] == "best"
    lines = list(csv.DictReader((tmp_path / "t.csv").open(newline="", encoding="utf-8")))
    assert [float(x["base_unit"]) for x in lines] == [0.2, 1, 60]
    for x in lines:
        r = rows[float(x["base_unit"]) if float(x["base_unit"]) != 1 else 1]
        assert x["program"] == "quorvex-odds" and x["version"] == data["version"] and x["balance"] == "100"
        assert x["passes_limit_test"] == ("true" if r["passes_limit_test"] else "false")
        for name in FIELDS:
            assert (x[f"exact_{name}"] == "") == (r["exact"] is None or r["exact"][name] is None)
            if r["exact"] is not None and r["exact"][name] is not None:
                assert float(x[f"exact_{name}"]) == r["exact"][name]
    assert proc.stdout.splitlines()[-2:] == [f"JSON: {tmp_path / 't.json'}", f"CSV: {tmp_path / 't.csv'}"]


def test_the_files_name_figures_from_simulated_runs(tmp_path):
    proc = run_command("--base-units", "0.1", "1", "--max-states", "1000", "--searches", "0", "--no-chart",
                       "--json", str(tmp_path / "t.json"), timeout=600)
    assert proc.returncode == 0, proc.stderr
    rows = json.loads((tmp_path / "t.json").read_text())["rows"]
    assert rows[0]["chance_from"] == "simulated runs" and rows[0]["simulated_runs"] == 1_000_000
    assert rows[0]["beyond_exact_limits"].startswith("beyond the limits of the exact odds: 662,990 states")
    assert math.isclose(rows[0]["simulated_share"], 0.5756, abs_tol=0.003)
    assert rows[1]["chance_from"] == "exact"


# ---------------------------------------------------------------------------
# Refusals before any work, and files written whole or not at all.

@pytest.mark.parametrize("args, words", [
    (["--json", "{tmp}"], "argument --json: {tmp} is a folder: name the JSON file to write"),
    (["--csv", "{tmp}/a-file/x.csv"], "argument --csv: {tmp}/a-file is not a folder"),
    (["--html", "{tmp}"], "argument --html: {tmp} is a folder: name the HTML file to write"),
    (["--goal", "1", "--max-loss", "0.05"], "argument --base-units: no base unit of a hundredth or more "
                                            "can play a spin with these amounts"),
    (["--goal", "10", "20", "--max-loss", "20", "--base-units", "50"],
     "argument --base-units: no candidate can play a spin in any cell"),
])
def test_outputs_are_refused_before_any_work(args, words, tmp_path):
    (tmp_path / "a-file").write_text("not a folder")
    args = [a.replace("{tmp}", str(tmp_path)) for a in args]
    words = words.replace("{tmp}/a-file", str(tmp_path / "a-file")).replace("{tmp}", str(tmp_path))
    before = sorted(tmp_path.rglob("*"))
    proc = run_command("--searches", "0", "--chart", str(tmp_path / "c.png"), *args)
    assert proc.returncode == 2, proc.stderr
    assert words in proc.stderr.splitlines()[-1], proc.stderr
    assert proc.stdout == "" and sorted(tmp_path.rglob("*")) == before


def test_html_without_plotly_is_refused_before_any_work(tmp_path, py):
    code = f"""
import sys
sys.modules["plotly"] = None  # as where it is not installed
from quorvex_odds.command import run
sys.exit(run(["--html", {str(tmp_path / 'r.html')!r}, "--no-chart"]))
"""
    proc = py(code, timeout=120)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.splitlines()[-1].endswith('argument --html: it needs plotly: pip install "quorvex-odds[report]"')
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("failure", [KeyboardInterrupt, OSError])
def test_a_file_is_written_whole_or_not_at_all(tmp_path, failure):
    from quorvex_odds.files import write_atomically

    target = tmp_path / "r.json"
    target.write_text("the earlier file")

    def half(out):
        out.write(b"{\"half\": ")
        raise failure("stopped half way")

    with pytest.raises(failure):
        write_atomically(target, half)
    assert target.read_text() == "the earlier file"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.json"]
    write_atomically(target, lambda out: out.write(b"{}"))
    assert target.read_text() == "{}" and sorted(p.name for p in tmp_path.iterdir()) == ["r.json"]


def fetched(text):
    """The addresses a page's elements would load."""
    from html.parser import HTMLParser

    found = []

    class Reader(HTMLParser):
        def handle_starttag(self, tag, attrs):
            found.extend(v for k, v in attrs if k in ("src", "href", "data") and v)

    Reader().feed(text)
    return found


@pytest.mark.skipif(not HAVE_PLOTLY, reason="needs plotly")
def test_the_report_page_is_whole_and_needs_no_network(tmp_path):
    page = tmp_path / "r.html"
    proc = run_command("--base-units", "0.2", "1", "5", "--searches", "0", "--no-chart", "--html", str(page))
    assert proc.returncode == 0, proc.stderr
    text = page.read_text(encoding="utf-8")
    assert text.startswith("<!DOCTYPE html>") and '<meta charset="utf-8">' in text
    # Nothing fetched: no element that names a script, style or image.
    assert fetched(text) == []
    assert text.count("Plotly.newPlot") == 1 and len(text) > 1_000_000  # plotly.js inlined
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.html"]


# ---------------------------------------------------------------------------
# The map's chart: each cell labelled, marked cells visible, a sensible shape.

@pytest.mark.parametrize("args, shape", [
    (["--goal", "10", "20", "--max-loss", "10", "50", "--base-units", "1", "2", "5"], (2, 2)),
    (["--goal", "10:100:10", "--max-loss", "50", "--base-units", "0.5", "1", "2"], (1, 10)),   # one row
    (["--goal", "20", "--max-loss", "10:100:10", "--base-units", "0.5", "1", "2"], (10, 1)),   # one column
])
def test_the_map_chart_labels_every_cell_and_frames_the_edges(args, shape, tmp_path):
    pytest.importorskip("matplotlib")
    from matplotlib.patches import Rectangle

    from quorvex_odds.chart import map_figure
    from quorvex_odds.command import parse_args
    from quorvex_odds.whatif import map_cells

    opts = parse_args(["--balance", "100", *args, "--chart", str(tmp_path / "m.png")])
    cells = map_cells(opts)
    figure = map_figure(cells, opts)
    axes = figure.axes[0]
    labels = sorted(t.get_text() for t in axes.texts)
    assert labels == sorted(f"{c.best_row.base_unit:g}{c.marks()}\n{100 * c.chance:.2f}%" for c in cells.values())
    frames = [p for p in axes.patches if isinstance(p, Rectangle) and p.get_linewidth() == 2]  # the red ones
    assert len(frames) == sum(bool(c.edge and c.beyond) for c in cells.values())
    assert frames or shape != (2, 2)
    assert len(axes.get_images()[0].get_array()) == shape[0]
    width, height = figure.get_size_inches()
    rows, columns = shape
    # A band along the axis that has several values, never a tall one-column strip.
    if rows == 1:
        assert width > 2.5 * height
    if columns == 1:
        assert width <= 8 and height >= 5


@pytest.mark.parametrize("figures, lines, left_out", [
    # base unit -> exact chance, ("~", share) from simulated runs, None: no figure, "x": cannot play.
    ({0.5: 0.30, 1: 0.35, 2: 0.20}, ("1", "35.00"), []),
    ({0.5: 0.3495, 1: 0.35, 2: 0.20}, ("1=", "35.00"), []),            # 0.5 within 0.1 points: a near-tie
    ({0.5: 0.10, 1: 0.20, 2: 0.35}, ("2^", "35.00"), []),               # 5 can play: the optimum may lie above
    ({0.5: 0.35, 1: 0.20, 2: 0.10}, ("0.5v", "35.00"), []),
    ({0.5: ("~", 0.3612), 1: 0.20, 2: 0.10}, ("0.5v", "~36.1"), []),     # the best from simulated runs
    ({0.5: None, 1: 0.30, 2: 0.20}, ("1!", "30.00"), [0.5]),            # one that can play has no figure
    ({0.5: None, 1: None, 2: None}, ("none", "!"), [0.5, 1, 2]),        # none has: named, never blank
    ({0.5: 0.30, 1: 0.35, 2: "x"}, ("1^", "35.00"), [2]),               # 2 left out: 1 the largest that plays
])
def test_a_cells_marks_and_what_it_leaves_out(figures, lines, left_out):
    from types import SimpleNamespace

    from quorvex_odds.session import Row
    from quorvex_odds.whatif import Cell, cell_lines, decide

    rows = []
    for unit, figure in figures.items():
        row = Row(unit, fits=True)
        if figure == "x":
            row.cannot_play = "its first stake is beyond the loss limit"
        elif isinstance(figure, tuple):
            row.million, row.simulated_runs, row.refused = figure[1], 100_000, "beyond the limits"
        elif figure is None:
            row.refused = "beyond the limits"
        else:
            row.odds = SimpleNamespace(goal_probability=figure)
        rows.append(row)
    cell = Cell(20, 50, rows)
    decide(cell, SimpleNamespace(balance=100, currency="EUR"))
    assert cell_lines(cell) == lines
    assert [r.base_unit for r, _ in cell.left_out()] == left_out
    assert all(why for _, why in cell.left_out())


@pytest.mark.parametrize("corner_limit", [None, 1])
def test_a_candidates_hover_line_gives_the_outcome_split_at_a_corner_limit(corner_limit):
    from quorvex_odds.outputs import row_record
    from quorvex_odds.page import candidate_line
    from quorvex_odds.session import Row

    odds = exact_odds(0.2, 100, 20, 50, corner_limit=corner_limit)
    line = candidate_line(row_record(Row(0.2, fits=True, odds=odds)), "EUR")
    assert line.startswith(f"0.2 EUR: {100 * odds.goal_probability:.2f} %, exp. spins {odds.expected_spins:.1f}, "
                           f"exp. final {odds.expected_final_balance:.2f} EUR")
    split = (f" (won {100 * odds.won_probability:.2f} %, lost {100 * odds.lost_probability:.2f} %, "
             f"table limit {100 * odds.table_limit_probability:.2f} %, tied {100 * odds.tied_probability:.2f} %)")
    assert line.endswith(split) == (corner_limit is not None) and (" (won " in line) == (corner_limit is not None)
