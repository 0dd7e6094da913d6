"""The comparison chart, drawn with matplotlib: the chance of reaching the
goal (exact, and the host's estimate with its 95 % band) and the expected
final balance, against the base unit. PNG, SVG or PDF, by the file's
extension (PNG for any other).

Also the "what if" map: the best base unit's exact chance by goal and loss
limit, as a heatmap with each cell labelled with its best unit.

The figure is drawn on its own Agg canvas, not through pyplot: the caller's
backend, open figures and settings stay as they were. A file is written
whole under a new, unpredictable name in its own folder, then put in place."""

import math

from matplotlib.figure import Figure
from matplotlib.ticker import FixedLocator, NullLocator
from matplotlib.transforms import offset_copy

from .compare import RUNS, wilson_band
from .files import write_atomically
from .session import MILLION_WORDS

BLUE = "#1f77b4"    # (31, 119, 180)
ORANGE = "#e67814"  # (230, 120, 20)
GREEN = "#2ca02c"   # (44, 160, 44)
GREY = "#787878"
RED = "#d62728"

FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}
SIZE = (9.6, 7.9)  # inches; at 100 dots an inch, 960 by 790 pixels
DPI = 100


def chart_format(path):
    return FORMATS[path.suffix.lower()]


def mark_base_units(axes, xs, log_x, cur):
    """The base units as the x axis' ticks, on a log scale for a wide range."""
    if log_x:
        axes.set_xscale("log")
    axes.xaxis.set_major_locator(FixedLocator(xs))
    axes.xaxis.set_minor_locator(NullLocator())
    axes.set_xticklabels([f"{x:g}" for x in xs])
    axes.set_xlabel(f"base unit ({cur}{', log scale' if log_x else ''})")
    axes.grid(True, color="#e1e1e1")
    axes.set_xlim(*x_limits(xs, log_x))


def x_limits(xs, log_x):
    """Every base unit in view, whatever a panel draws: a small margin each
    side, and at least a few billionths of the values, so that an axis over
    amounts the floats barely tell apart still has a length."""
    ts = [math.log10(x) for x in xs] if log_x else list(xs)
    pad = max((max(ts) - min(ts)) * 0.06 or 0.5, 1e-9 * max(abs(t) for t in ts))
    low, high = min(ts) - pad, max(ts) + pad
    return (10 ** low, 10 ** high) if log_x else (low, high)


def mark_best(axes, x, y, text):
    axes.plot([x], [y], linestyle="none", marker="*", markersize=22, color=RED, zorder=5,
              label="best base unit")
    axes.annotate(text, (x, y), xytext=(0, 14), textcoords="offset points", ha="center",
                  color=RED, fontsize="small", fontweight="bold")


def draw_chances(axes, rows, figure, best=None, cur=""):
    """The exact chance as a line, the million-run shares as rings, and the
    host's estimates beside them with their 95 % bands."""
    exact = [(r.base_unit, 100 * r.odds.goal_probability) for r in rows if r.odds is not None]
    at_table = [r for r in rows if r.odds is not None and getattr(r.odds, "corner_limit", None) is not None]
    if exact:
        axes.plot(*zip(*exact), color=BLUE, linewidth=3, marker="o", markersize=8,
                  label="exact chance" + (' ("Won" at this table)' if at_table else ""))
    # At a table, how else the runs end.
    endings = [("lost_probability", '"Lost"', GREY, "-"), ("table_limit_probability", '"Table Limit"', RED, "--"),
               ("tied_probability", '"Tied"', GREEN, ":")]
    for field, name, colour, style in endings if at_table else ():
        points = [(r.base_unit, 100 * getattr(r.odds, field)) for r in at_table]
        if field == "tied_probability" and not any(p for _, p in points):
            continue
        axes.plot(*zip(*points), color=colour, linewidth=2, linestyle=style, marker="s", markersize=5,
                  label=f"exact chance of {name}")
        exact = exact + points
    million = [(r.base_unit, 100 * r.million) for r in rows if r.million is not None]
    if million:
        axes.plot(*zip(*million), linestyle="none", marker="o", markersize=11, markerfacecolor="none",
                  markeredgecolor=BLUE, markeredgewidth=2,
                  label=f"{MILLION_WORDS} (beyond the exact limits)")
    bands = []
    for r in rows:
        if r.estimate is not None:
            low, high = wilson_band(r.estimate, RUNS)
            bands.append((r.base_unit, 100 * r.estimate, 100 * low, 100 * high))
    if bands:
        # A few points to the right of its exact chance, so that both show.
        beside = offset_copy(axes.transData, fig=figure, x=7, y=0, units="points")
        xs, est, lows, highs = zip(*bands)
        # (At a share of 0 or 1 the band's end may round a hair past it.)
        axes.errorbar(xs, est, yerr=[[max(0.0, e - lo) for e, lo in zip(est, lows)],
                                     [max(0.0, hi - e) for e, hi in zip(est, highs)]],
                      transform=beside, linestyle="none", marker="o", markersize=6, color=ORANGE,
                      elinewidth=2, capsize=4, capthick=2, label=f"host's {RUNS}-run estimate, 95 % band")
    if best is not None and best.chance is not None:
        mark_best(axes, best.base_unit, 100 * best.chance, f"best: {best.base_unit} {cur}")
    values = [v for _, v in exact + million] + [v for b in bands for v in b[2:]]
    low, high = min(values, default=0.0), max(values, default=100.0)
    axes.set_ylim(max(0.0, low - 2), min(100.0, high + 2))
    axes.set_ylabel("chance of reaching the goal (%)" if not at_table else "chance of each ending (%)")
    if exact or million or bands:
        axes.legend(loc="best", fontsize="small")


def draw_final_balances(axes, rows, start, cur):
    """The expected final balance against the starting balance."""
    finals = [(r.base_unit, r.odds.expected_final_balance) for r in rows if r.odds is not None]
    axes.axhline(start, color=GREY, linewidth=2, linestyle=(0, (3, 3)), label="starting balance")
    if finals:
        axes.plot(*zip(*finals), color=GREEN, linewidth=3, marker="o", markersize=8,
                  label="expected final balance (exact)")
    axes.margins(y=0.1)
    axes.set_ylabel(f"expected final balance ({cur})")
    axes.legend(loc="best", fontsize="small")


def chart_figure(rows, opts, best=None):
    """The chart of `rows` (the session's rows), as a figure of two panels."""
    cur = opts.currency.replace("$", r"\$")  # a currency sign, never the start of a formula
    best = rows[best] if best is not None else None
    # Base units that play no spin have nothing to draw.
    rows = [r for r in rows if getattr(r, "cannot_play", None) is None] or rows
    xs = [r.base_unit for r in rows]
    log_x = min(xs) > 0 and max(xs) / min(xs) >= 5

    figure = Figure(figsize=SIZE, dpi=DPI, layout="constrained")
    chances, finals = figure.subplots(2, 1)
    figure.suptitle("Quorvex: chance of reaching the goal, and expected final balance")
    stop = round(opts.balance, 2) + round(opts.goal, 2)
    chances.set_title(f"balance {opts.balance} {cur}, goal +{opts.goal} {cur} profit (stops at {stop:.2f} {cur}), "
                      f"loss limit {opts.max_loss} {cur}"
                      + (f", a corner at most {opts.corner_limit} {cur}"
                         if opts.corner_limit is not None else "")
                      + f"; host estimates from {RUNS} runs (seed {opts.seed})",
                      fontsize="small", color=GREY)
    draw_chances(chances, rows, figure, best, cur)
    draw_final_balances(finals, rows, float(opts.balance), cur)
    for axes in (chances, finals):
        mark_base_units(axes, xs, log_x, cur)
    return figure


def save(figure, path):
    """Writes `figure` to `path` in the format its extension names, whole or
    not at all (files.py)."""
    write_atomically(path, lambda out: figure.savefig(out, format=chart_format(path), dpi=DPI))


def draw_chart(path, rows, opts, best=None):
    """Writes the chart of `rows` to `path`, the best one marked."""
    save(chart_figure(rows, opts, best), path)


def map_size(columns, rows):
    """Inches for a map of `columns` goals by `rows` loss limits: room for
    each cell's two lines of text, a band of sensible shape for one row or
    one column, within a page's width."""
    width = min(16.0, max(6.0, 2.6 + 0.72 * columns))
    height = min(12.0, max(2.8, 1.9 + 0.42 * rows))
    return width, height


# A cell's text is drawn while a cell is at least this wide (inches).
LABELLED_WIDTH = 0.5


def map_figure(cells, opts):
    """The heatmap of the best chance by goal and loss limit, each cell
    labelled with its best base unit (and its marks) over that chance; cells
    whose best lies at an edge framed in red, cells with no best hatched."""
    from matplotlib.patches import Rectangle

    cur = opts.currency.replace("$", r"\$")
    goals, losses = opts.goals, opts.losses
    grid = [[float("nan") if cells[g, l].chance is None else 100 * cells[g, l].chance for g in goals]
            for l in losses]
    size = map_size(len(goals), len(losses))
    figure = Figure(figsize=size, dpi=DPI, layout="constrained")
    axes = figure.subplots()
    image = axes.imshow(grid, origin="upper", aspect="auto", cmap="viridis", vmin=0, vmax=100)
    bar = figure.colorbar(image, ax=axes, orientation="horizontal" if len(losses) == 1 else "vertical",
                          fraction=0.08 if len(losses) == 1 else 0.05)
    bar.set_label("best chance of reaching the goal (%)")
    labelled = (size[0] - 2.6) / len(goals) >= LABELLED_WIDTH
    fontsize = 8 if len(losses) <= 14 else 6
    for row, l in enumerate(losses):
        for col, g in enumerate(goals):
            cell = cells[g, l]
            if cell.best is None:
                axes.add_patch(Rectangle((col - 0.5, row - 0.5), 1, 1, fill=False, hatch="///", color=GREY))
            if cell.edge and cell.beyond:
                axes.add_patch(Rectangle((col - 0.45, row - 0.45), 0.9, 0.9, fill=False, color=RED, linewidth=2))
            if not labelled:
                continue
            chance = cell.chance
            if cell.best is None:
                text = "none"
            else:
                shown = f"~{100 * chance:.1f}" if cell.simulated else f"{100 * chance:.2f}"
                text = f"{cell.best_row.base_unit:g}{cell.marks()}\n{shown}%"
            shade = "white" if chance is None or chance < 0.6 else "black"
            axes.text(col, row, text, ha="center", va="center", fontsize=fontsize, color=shade,
                      linespacing=1.1)
    step = max(1, math.ceil(len(goals) / 30))
    axes.set_xticks(range(0, len(goals), step), [f"+{g:g}" for g in goals[::step]])
    step = max(1, math.ceil(len(losses) / 30))
    axes.set_yticks(range(0, len(losses), step), [f"{l:g}" for l in losses[::step]])
    axes.set_xlabel(f"goal: profit at which a run stops ({cur})")
    axes.set_ylabel(f"loss limit ({cur})")
    figure.suptitle("Quorvex what-if map: best base unit and its chance", fontsize="medium")
    notes = [f"balance {opts.balance} {cur}; candidates {' '.join(f'{b:g}' for b in opts.base_units)} {cur}"]
    marks = "red frame: best at an edge (^ above, v below); = near-tie; ~ simulated runs; ! a candidate without a figure"
    notes.append(marks if labelled else marks + "; too many cells to label: see the text or --html")
    axes.set_title("\n".join(notes), fontsize="x-small", color=GREY)
    return figure


def draw_map(path, cells, opts):
    save(map_figure(cells, opts), path)
