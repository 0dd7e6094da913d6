"""The comparison chart, drawn with matplotlib: the chance of reaching the
goal (exact, and the host's estimate with its 95 % band) and the expected
final balance, against the base unit. PNG, SVG or PDF, by the file's
extension (PNG for any other).

The figure is drawn on its own Agg canvas, not through pyplot: the caller's
backend, open figures and settings stay as they were."""

import math

from matplotlib.figure import Figure
from matplotlib.ticker import FixedLocator, NullLocator
from matplotlib.transforms import offset_copy

from .compare import RUNS, wilson_band

BLUE = "#1f77b4"    # (31, 119, 180)
ORANGE = "#e67814"  # (230, 120, 20)
GREEN = "#2ca02c"   # (44, 160, 44)
GREY = "#787878"

FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}
SIZE = (9.6, 7.9)  # inches; at 100 dots an inch, 960 by 790 pixels
DPI = 100


def chart_format(path):
    return FORMATS.get(path.suffix.lower(), "png")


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


def draw_chances(axes, rows, figure):
    """The exact chance as a line, the million-run shares as rings, and the
    host's estimates beside them with their 95 % bands."""
    exact = [(r.base_unit, 100 * r.odds.goal_probability) for r in rows if r.odds is not None]
    if exact:
        axes.plot(*zip(*exact), color=BLUE, linewidth=3, marker="o", markersize=8,
                  label="exact chance")
    million = [(r.base_unit, 100 * r.million) for r in rows if r.million is not None]
    if million:
        axes.plot(*zip(*million), linestyle="none", marker="o", markersize=11, markerfacecolor="none",
                  markeredgecolor=BLUE, markeredgewidth=2,
                  label="one million runs (beyond the exact limits)")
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
                      elinewidth=2, capsize=4, capthick=2, label="host's 1000-run estimate, 95 % band")
    values = [v for _, v in exact + million] + [v for b in bands for v in b[2:]]
    low, high = min(values, default=0.0), max(values, default=100.0)
    axes.set_ylim(max(0.0, low - 2), min(100.0, high + 2))
    axes.set_ylabel("chance of reaching the goal (%)")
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


def chart_figure(rows, opts):
    """The chart of `rows` (the session's rows), as a figure of two panels."""
    cur = opts.currency.replace("$", r"\$")  # a currency sign, never the start of a formula
    xs = [r.base_unit for r in rows]
    log_x = min(xs) > 0 and max(xs) / min(xs) >= 5

    figure = Figure(figsize=SIZE, dpi=DPI, layout="constrained")
    chances, finals = figure.subplots(2, 1)
    figure.suptitle("Quorvex: chance of reaching the goal, and expected final balance")
    chances.set_title(f"balance {opts.balance} {cur}, goal +{opts.goal} {cur}, loss limit "
                      f"{opts.max_loss} {cur}; host estimates from 1000 runs (seed {opts.seed})",
                      fontsize="small", color=GREY)
    draw_chances(chances, rows, figure)
    draw_final_balances(finals, rows, float(opts.balance), cur)
    for axes in (chances, finals):
        mark_base_units(axes, xs, log_x, cur)
    return figure


def draw_chart(path, rows, opts):
    """Writes the chart of `rows` to `path`."""
    figure = chart_figure(rows, opts)
    # Written whole beside the target, then put in its place; nothing is
    # left beside it when that fails.
    tmp = path.with_name(path.name + ".tmp")
    try:
        figure.savefig(tmp, format=chart_format(path), dpi=DPI)
        tmp.replace(path)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise
