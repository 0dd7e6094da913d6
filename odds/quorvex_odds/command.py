"""Compare base units by their exact odds, beside the host's 1000-run estimates.

    python -m quorvex_odds --balance 100 --goal 20 --max-loss 50 --base-units 0.1 0.2 0.5 1 2 5

For each base unit: the exact chance of reaching the goal, the host's estimate
from one seeded 1000-run Quorvex_Percentage with its 95 % band, the expected
spins and the expected final balance. Then the truly best base unit, how often
the host's 1000-run search would pick another one (by simulating that search,
and from the exact chances), and a chart of the chance and the expected
final balance against the base unit (PNG, SVG or PDF, by the file's
extension; it needs matplotlib: pip install "quorvex[odds]").
"""

import argparse
import math
import os
import random
import sys
import tempfile
from pathlib import Path

from .report import print_best, print_heading, print_table
from .session import estimate_the_refused, rows_of, strategy_module

CHART_HINT = 'Chart: not drawn, it needs matplotlib: pip install "quorvex[odds]"'


# Amounts the command takes: within 2**52 of zero, where the strategy's native
# runs (its one-million-run estimate beyond the exact odds' own limits) take
# ints, and floats still hold every whole amount.
AMOUNT_LIMIT = 2**52
# Counts of states that --max-states takes.
STATES_LIMIT = 2**64


def amount(text):
    """A setting as the host would pass it: an int when it is written as one."""
    try:
        value = int(text)
    except ValueError:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"not a finite amount: {text!r}")
    if abs(value) >= AMOUNT_LIMIT:
        raise argparse.ArgumentTypeError(
            f"{value} lies beyond the amounts the command takes (within 2**52 of zero)")
    return value


def state_count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not 0 <= value < STATES_LIMIT:
        raise argparse.ArgumentTypeError(f"{value} is not a count of states from 0 to 2**64 - 1")
    return value


def chart_problem(chart):
    """Why the chart could not be written at `chart`, or None. Looked at
    before any work; the folders on its way that do not exist yet are made
    when it is written, in the nearest one that does."""
    folder = chart.parent
    try:
        if chart.is_dir():
            return f"{chart} is a folder: name the PNG file to write"
        while not (folder.exists() or folder.is_symlink()) and folder != folder.parent:
            folder = folder.parent
        if not folder.is_dir():
            return f"{folder} is not a folder"
        # A scratch file made and removed again: the folder takes new files.
        handle, scratch = tempfile.mkstemp(prefix=".quorvex_odds-", suffix=".probe", dir=folder)
        os.close(handle)
        os.remove(scratch)
    except OSError as exc:
        return f"cannot write in {folder}: {exc.strerror or exc}"
    return None


def parse_args(argv):
    p = argparse.ArgumentParser(prog="python -m quorvex_odds",
                                description=__doc__.split("\n\n")[0])
    p.add_argument("--balance", type=amount, default=100, help="starting balance (default 100)")
    p.add_argument("--goal", type=amount, default=20, help="profit at which a run stops (default 20)")
    p.add_argument("--max-loss", type=amount, default=50, help="loss limit below the balance (default 50)")
    p.add_argument("--base-units", type=amount, nargs="+", default=[0.1, 0.2, 0.5, 1, 2, 5],
                   metavar="UNIT", help="candidate base units, in the host's order (default 0.1 0.2 0.5 1 2 5)")
    p.add_argument("--currency", default="EUR", help="currency shown in the table and chart (default EUR)")
    p.add_argument("--seed", type=int, default=2024, help="seed of the host's estimates (default 2024)")
    p.add_argument("--searches", type=int, default=1000,
                   help="host searches simulated to see how often it picks another base unit "
                        "(default 1000; 0 skips them)")
    p.add_argument("--chart", type=Path, default=Path("out") / "quorvex_odds.png",
                   help="where the chart goes: PNG, SVG or PDF, by its extension "
                        "(default out/quorvex_odds.png)")
    p.add_argument("--max-states", type=state_count, default=None,
                   help="largest exact computation to attempt, in states, from 0 to 2**64 - 1 "
                        "(default: the module's limit)")
    opts = p.parse_args(argv)
    if opts.searches < 0:
        p.error("--searches must be 0 or more")
    problem = chart_problem(opts.chart)
    if problem:
        p.error(f"argument --chart: {problem}")
    return opts


def main(argv=None):
    opts = parse_args(sys.argv[1:] if argv is None else argv)
    print_heading(opts)
    with strategy_module() as (Quorvex, why_not):
        random.seed(opts.seed)
        rows = rows_of(Quorvex, opts)
        estimate_the_refused(Quorvex, rows, opts)
        print_table(rows, opts, why_not)
        print_best(rows, opts, Quorvex)
    return write_chart(rows, opts)


def write_chart(rows, opts):
    """Draws the chart where --chart names it; without matplotlib, says how
    to get it. Exit status: 1 when the file could not be written."""
    try:
        from .chart import draw_chart
    except ImportError:
        print(CHART_HINT)
        return 0
    try:
        opts.chart.parent.mkdir(parents=True, exist_ok=True)
        draw_chart(opts.chart, rows, opts)
    except OSError as exc:  # the folder changed while the work ran, or a full disk
        print(f"python -m quorvex_odds: error: the chart could not be written: {exc}",
              file=sys.stderr)
        return 1
    print(f"Chart: {opts.chart}")
    return 0


def run(argv=None):
    """The command: bad settings and Ctrl-C end it with a short message."""
    try:
        return main(argv)
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        return 130
    except (TypeError, ValueError) as exc:
        print(f"python -m quorvex_odds: error: {exc}", file=sys.stderr)
        return 2
