"""The report page (--html): one self-contained HTML file, drawn with Plotly
and its JavaScript inlined, so that it opens offline by a double click:
the settings, the table (or the map's cells), the charts and the map. On
the map, hovering a cell shows every candidate's figures, the runner-up and
its margin (and the outcome split where the figures carry one).

It is built from the same record as the JSON file (outputs.py)."""

import html

import plotly.graph_objects as go
from plotly.subplots import make_subplots

from .compare import RUNS

BLUE = "#1f77b4"
ORANGE = "#e67814"
GREEN = "#2ca02c"
GREY = "#787878"
RED = "#d62728"

# The outcome split's fields, where the figures carry them.
SPLIT = (("won_probability", "won"), ("lost_probability", "lost"),
         ("table_limit_probability", "table limit"), ("tied_probability", "tied"))

STYLE = """
body { font-family: system-ui, sans-serif; margin: 1.5em; color: #222; max-width: 70em; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: right; }
th { background: #f2f2f2; }
td.left, th.left { text-align: left; }
tr.best td { font-weight: bold; background: #fdecea; }
tr.tie td { background: #fff6e0; }
.note { color: #555; }
"""


def e(text):
    return html.escape(str(text))


def unit(value):
    return f"{value:g}"


def pct(x, digits=2):
    return "" if x is None else f"{100 * x:.{digits}f}"


def chance_words(row, cur):
    """A candidate's chance and where it comes from."""
    if row["chance"] is None:
        return "no figure"
    if row["chance_from"] == "simulated runs":
        return (f"~{pct(row['chance'])} % ± {pct(row['simulated_half_width'])} "
                f"({row['simulated_runs']:,} simulated runs)")
    return f"{pct(row['chance'])} %"


def split_words(exact):
    """The outcome split, where the figures assume a corner limit; else None."""
    if not exact or exact.get("corner_limit") is None:
        return None
    return ", ".join(f"{words} {pct(exact[name])} %" for name, words in SPLIT if exact.get(name) is not None)


def candidate_line(row, cur):
    """One candidate in a cell's hover text."""
    head = f"{unit(row['base_unit'])} {cur}: "
    if row["cannot_play"] is not None:
        return head + f"cannot play: {row['cannot_play']}"
    if row["chance"] is None:
        return head + f"no figure: {row['beyond_exact_limits']}"
    line = head + chance_words(row, cur)
    exact = row["exact"]
    if exact is not None:
        line += (f", exp. spins {exact['expected_spins']:.1f}, "
                 f"exp. final {exact['expected_final_balance']:.2f} {cur}")
    split = split_words(exact)
    if split:
        line += f" ({split})"
    mark = {"best": " <", "near-tie": " ="}.get(row["mark"], "")
    return line + mark


def hover_lines(cell, cur):
    """What hovering a cell of the map shows, line by line."""
    lines = [f"goal +{unit(cell['goal'])} {cur} (stops at {cell['stops_at']:.2f} {cur}), "
             f"loss limit {unit(cell['max_loss'])} {cur}"]
    if cell["best_unit"] is None:
        lines.append("no best: no candidate has a figure")
    else:
        best = next(r for r in cell["candidates"] if r["mark"] == "best")
        lines.append(f"best: {unit(cell['best_unit'])} {cur}, {chance_words(best, cur)}")
        if cell["runner_up_unit"] is not None:
            lines.append(f"runner-up: {unit(cell['runner_up_unit'])} {cur}, {pct(cell['runner_up_chance'])} %, "
                         f"margin {pct(cell['margin'], 3)} points")
    if cell["near_ties"]:
        lines.append("practically tied: " + ", ".join(f"{unit(u)} {cur}" for u in cell["near_ties"]))
    if cell["edge"]:
        lines.append(f"the best is the {cell['edge']} candidate; try also "
                     + " ".join(unit(u) for u in cell["beyond_edge"]))
    lines.append("candidates:")
    lines += ["  " + candidate_line(r, cur) for r in cell["candidates"]]
    return lines


def cell_label(cell):
    """A cell's text on the map: the best unit with its marks, its chance."""
    if cell["best_unit"] is None:
        return "none<br>!"
    chance = 100 * cell["chance"]
    shown = f"~{chance:.1f}" if cell["chance_from"] == "simulated runs" else f"{chance:.2f}"
    return f"{unit(cell['best_unit'])}{cell['marks']}<br>{shown} %"


def map_figure(data):
    s = data["settings"]
    cur = s["currency"]
    goals, losses = s["goals"], s["max_losses"]
    at = {(c["goal"], c["max_loss"]): c for c in data["cells"]}
    z = [[None if at[g, l]["chance"] is None else 100 * at[g, l]["chance"] for g in goals] for l in losses]
    text = [[cell_label(at[g, l]) for g in goals] for l in losses]
    hover = [["<br>".join(e(line) for line in hover_lines(at[g, l], cur)) for g in goals] for l in losses]
    xs = [f"+{unit(g)}" for g in goals]
    ys = [unit(l) for l in losses]
    figure = go.Figure(go.Heatmap(
        z=z, x=xs, y=ys, text=text, texttemplate="%{text}", hovertext=hover,
        hovertemplate="%{hovertext}<extra></extra>", colorscale="Viridis", zmin=0, zmax=100,
        colorbar={"title": {"text": "best chance %", "side": "right"}}, xgap=1, ygap=1))
    # Cells whose best lies at an edge: a red frame; no figure at all: grey.
    for c in data["cells"]:
        if c["edge"] or c["best_unit"] is None:
            figure.add_shape(type="rect", xref="x", yref="y", line={"color": RED if c["edge"] else GREY, "width": 3},
                             x0=goals.index(c["goal"]) - 0.5, x1=goals.index(c["goal"]) + 0.5,
                             y0=losses.index(c["max_loss"]) - 0.5, y1=losses.index(c["max_loss"]) + 0.5)
    figure.update_layout(
        title="What-if map: best base unit and its chance of reaching the goal",
        xaxis={"title": f"goal: profit at which a run stops ({cur})", "type": "category"},
        yaxis={"title": f"loss limit ({cur})", "type": "category", "autorange": "reversed"},
        height=max(320, 140 + 48 * len(losses)), width=max(520, 200 + 78 * len(goals)),
        hoverlabel={"align": "left", "font": {"family": "monospace", "size": 12}})
    return figure


def table_figure(data):
    """The chance and the expected final balance against the base unit."""
    s = data["settings"]
    cur = s["currency"]
    rows = [r for r in data["rows"] if r["cannot_play"] is None]
    figure = make_subplots(rows=2, cols=1, shared_xaxes=True, vertical_spacing=0.08,
                           subplot_titles=("chance of reaching the goal (%)", f"expected final balance ({cur})"))
    exact = [r for r in rows if r["exact"] is not None]
    units = [r["base_unit"] for r in exact]
    figure.add_trace(go.Scatter(x=units, y=[100 * r["chance"] for r in exact], mode="lines+markers",
                                name="exact chance", line={"color": BLUE, "width": 3}), row=1, col=1)
    simulated = [r for r in rows if r["chance_from"] == "simulated runs"]
    if simulated:
        figure.add_trace(go.Scatter(
            x=[r["base_unit"] for r in simulated], y=[100 * r["chance"] for r in simulated], mode="markers",
            name="simulated runs (beyond the exact limits)",
            error_y={"type": "data", "array": [100 * r["simulated_half_width"] for r in simulated]},
            marker={"color": BLUE, "symbol": "circle-open", "size": 11}), row=1, col=1)
    hosted = [r for r in rows if r["host_estimate"] is not None]
    if hosted:
        figure.add_trace(go.Scatter(
            x=[r["base_unit"] for r in hosted], y=[100 * r["host_estimate"] for r in hosted], mode="markers",
            name=f"host's {RUNS}-run estimate, 95 % band", marker={"color": ORANGE, "size": 8},
            error_y={"type": "data", "symmetric": False,
                     "array": [100 * (r["host_band_high"] - r["host_estimate"]) for r in hosted],
                     "arrayminus": [100 * (r["host_estimate"] - r["host_band_low"]) for r in hosted]}),
            row=1, col=1)
    best = [r for r in rows if r["mark"] == "best"]
    if best:
        figure.add_trace(go.Scatter(x=[best[0]["base_unit"]], y=[100 * best[0]["chance"]], mode="markers",
                                    name="best base unit", marker={"color": RED, "symbol": "star", "size": 18}),
                         row=1, col=1)
    figure.add_trace(go.Scatter(x=units, y=[r["exact"]["expected_final_balance"] for r in exact],
                                mode="lines+markers", name="expected final balance (exact)",
                                line={"color": GREEN, "width": 3}), row=2, col=1)
    figure.add_hline(y=s["balance"], line={"color": GREY, "dash": "dash"}, row=2, col=1,
                     annotation_text="starting balance")
    log_x = units and min(r["base_unit"] for r in rows) > 0 and \
        max(r["base_unit"] for r in rows) / min(r["base_unit"] for r in rows) >= 5
    figure.update_xaxes(type="log" if log_x else "linear", tickvals=[r["base_unit"] for r in rows],
                        ticktext=[unit(r["base_unit"]) for r in rows])
    figure.update_xaxes(title_text=f"base unit ({cur})", row=2, col=1)
    figure.update_layout(height=720, width=900, title="Chance of reaching the goal, and expected final balance",
                         legend={"orientation": "h", "y": -0.12})
    return figure


def settings_html(data):
    s = data["settings"]
    cur = s["currency"]
    items = [("program", f"{data['program']} {data['version']}"),
             ("balance", f"{s['balance']} {cur}"),
             ("goal (profit)", " ".join(f"+{unit(g)}" for g in s["goals"]) + f" {cur}"),
             ("loss limit", " ".join(unit(v) for v in s["max_losses"]) + f" {cur}"),
             ("candidates", " ".join(unit(b) for b in s["base_units"]) + f" {cur} ({s['candidates_are']})"),
             ("seed of the host's estimates", s["seed"]),
             ("largest exact computation", "as long as its predicted time allows" if s["max_states"] is None
              else f"{s['max_states']:,} states")]
    if "corner_limit" in s:
        items.append(("corner limit", f"{s['corner_limit']} {cur}"))
    return "<table>" + "".join(f"<tr><th class=left>{e(k)}</th><td class=left>{e(v)}</td></tr>"
                               for k, v in items) + "</table>"


def rows_html(data):
    cur = data["settings"]["currency"]
    head = ["base unit", "exact chance %", "host estimate % [95 % band]", "exp. spins", f"exp. final {cur}"]
    out = ["<table><tr>" + "".join(f"<th>{e(h)}</th>" for h in head) + "</tr>"]
    for r in data["rows"]:
        cls = {"best": " class=best", "near-tie": " class=tie"}.get(r["mark"], "")
        mark = {"best": " &lt;", "near-tie": " ="}.get(r["mark"], "")
        star = "" if r["passes_limit_test"] else "*"
        if r["cannot_play"] is not None:
            cells = [f"<td class=left colspan=4>cannot play: {e(r['cannot_play'])}</td>"]
        else:
            ex = r["exact"]
            host = ("n/a" if r["host_estimate"] is None else
                    f"{pct(r['host_estimate'])} [{pct(r['host_band_low'], 1)}, {pct(r['host_band_high'], 1)}]")
            cells = [f"<td>{e(chance_words(r, cur))}</td>", f"<td>{e(host)}</td>",
                     f"<td>{'' if ex is None else f'{ex['expected_spins']:.1f}'}</td>",
                     f"<td>{'' if ex is None else f'{ex['expected_final_balance']:.2f}'}</td>"]
        out.append(f"<tr{cls}><td>{e(unit(r['base_unit']))}{star}{mark}</td>{''.join(cells)}</tr>")
    out.append("</table>")
    notes = ["&lt; the best; = practically tied with it (within 0.1 points)"]
    if not all(r["passes_limit_test"] for r in data["rows"]):
        notes.append("* outside the host's limit test: the host's search gives it 0.0")
    out.append(f"<p class=note>{'; '.join(notes)}.</p>")
    if data["best_unit"] is not None:
        out.append(f"<p>Truly best base unit: <b>{e(unit(data['best_unit']))} {e(cur)}</b>.")
        if data["another_pick_chance"] is not None:
            out.append(f" From the exact chances, the host's {RUNS}-run search picks another base unit "
                       f"{100 * data['another_pick_chance']:.1f} % of the time.")
        out.append("</p>")
    return "".join(out)


def cells_html(data):
    cur = data["settings"]["currency"]
    head = ["goal", "loss limit", "best unit", "chance %", "runner-up", "margin (points)", "marks", "left out"]
    out = ["<table><tr>" + "".join(f"<th>{e(h)}</th>" for h in head[:-1]) + f"<th class=left>{e(head[-1])}</th></tr>"]
    for c in data["cells"]:
        chance = "" if c["chance"] is None else (("~" if c["chance_from"] == "simulated runs" else "")
                                                 + pct(c["chance"]))
        left = "; ".join(f"{unit(o['base_unit'])} {cur}: {o['why']}" for o in c["left_out"])
        values = [f"+{unit(c['goal'])}", unit(c["max_loss"]),
                  "none" if c["best_unit"] is None else unit(c["best_unit"]), chance,
                  "" if c["runner_up_unit"] is None else f"{unit(c['runner_up_unit'])} ({pct(c['runner_up_chance'])})",
                  "" if c["margin"] is None else pct(c["margin"], 3), c["marks"]]
        out.append("<tr>" + "".join(f"<td>{e(v)}</td>" for v in values) + f"<td class=left>{e(left)}</td></tr>")
    out.append("</table>")
    return "".join(out)


def counts_html(data):
    n = data["counts"]
    return (f"<p>{n['cells']} cells; {n['left_out']} leave out a candidate ({n['cannot_play']} one that cannot "
            f"play, {n['no_figure']} one beyond the exact limits with no figure); {n['simulated']} have a figure "
            f"from simulated runs; {n['edge']} have the best at an edge (framed in red), {n['ties']} near-ties "
            f"(=); {n['no_best']} without a best.</p>"
            "<p class=note>Marks after the best unit: ^ the largest candidate, and larger units can play; "
            "v the smallest, and smaller ones can play; = a near-tie; ! a candidate that can play has no "
            "figure; ~ the chance comes from simulated runs. Hover over a cell for every candidate.</p>")


def page(opts, data):
    """The whole page as text."""
    is_map = data["kind"] == "map"
    title = "Quorvex what-if map" if is_map else "Quorvex exact odds"
    if is_map:
        figures = [map_figure(data)]
        body = [counts_html(data), "{0}", "<h2>Cells</h2>", cells_html(data)]
    else:
        figures = [table_figure(data)]
        body = ["<h2>Table</h2>", rows_html(data), "<h2>Chart</h2>", "{0}"]
    # The first figure carries plotly's JavaScript, inlined: no network.
    drawn = [f.to_html(full_html=False, include_plotlyjs=(i == 0), div_id=f"figure{i}",
                       config={"displaylogo": False, "responsive": True})
             for i, f in enumerate(figures)]
    parts = [part.format(*drawn) if "{0}" in part else part for part in body]
    return ("<!DOCTYPE html>\n<html lang=en><head><meta charset=\"utf-8\">"
            f"<title>{e(title)}</title><style>{STYLE}</style></head><body>"
            f"<h1>{e(title)}</h1><h2>Settings</h2>{settings_html(data)}{''.join(parts)}"
            "</body></html>\n")
