"""Compare base units by their exact odds, beside the host's 1000-run estimates.

    python -m quorvex_odds --balance 100 --goal 20 --max-loss 50 --base-units 0.1 0.2 0.5 1 2 5

For each base unit: the exact chance of reaching the goal, the host's estimate
from one seeded 1000-run Quorvex_Percentage with its 95 % band, the expected
spins and the expected final balance. Then the truly best base unit, how often
the host's 1000-run search would pick another one (by simulating that search,
and from the exact chances), and a PNG chart of the chance and the expected
final balance against the base unit.
"""

import argparse
import contextlib
import math
import os
import random
import sys
import tempfile
import time
from pathlib import Path

from . import OddsLimitError, exact_odds
from .chart import draw_chart
from .compare import RUNS, best_candidate, chance_of, chance_of_another, wilson_band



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
                   help="where the PNG chart goes (default out/quorvex_odds.png)")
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


# ---------------------------------------------------------------------------
# The host's estimates, played by the strategy module itself.

@contextlib.contextmanager
def strategy_module():
    """The strategy module, or None (with the reason) when it cannot load here.
    It imports the host's modules (in the project's folder, its stand-ins in
    host/) and connects to an X display when it loads; without one on Linux a
    hidden one is started for the duration, when pyvirtualdisplay is at hand."""
    display = None
    try:
        if sys.platform.startswith("linux") and not os.environ.get("DISPLAY"):
            from pyvirtualdisplay import Display

            display = Display(visible=False, size=(800, 600))
            display.start()
        try:
            import Velmora  # noqa: F401  (the host's module, which the strategy imports)
        except ImportError:
            # Run from the project's folder: its stand-ins play the host.
            if Path("host", "Velmora.py").is_file():
                sys.path.insert(0, str(Path("host").resolve()))
        import Quorvex
    except Exception as exc:  # the exact odds stand on their own
        yield None, f"{type(exc).__name__}: {exc}"
    else:
        yield Quorvex, None
    finally:
        if display is not None:
            display.stop()


def passes_limit_test(base_unit, opts):
    """The host's search estimates only candidates within every amount."""
    return base_unit <= opts.goal and base_unit <= opts.balance and base_unit <= opts.max_loss


def host_estimate(Quorvex, base_unit, opts):
    return Quorvex.Quorvex_Percentage(base_unit, opts.balance, opts.goal, opts.max_loss, True)


def simulated_searches(Quorvex, opts, best):
    """Plays the host's search `opts.searches` times; how many picked another."""
    candidates = opts.base_units
    fits = [passes_limit_test(b, opts) for b in candidates]
    other = 0
    for _ in range(opts.searches):
        estimates = [host_estimate(Quorvex, b, opts) if ok else 0.0 for b, ok in zip(candidates, fits)]
        other += estimates.index(max(estimates)) != best
    return other


# ---------------------------------------------------------------------------
# The exact odds, with a progress line for long work.

def exact_with_progress(base_unit, opts):
    started = time.perf_counter()
    shown = [False, -1]

    def progress(done, total):
        share = done / total if total else 1.0
        if sys.stderr.isatty():
            sys.stderr.write(f"\rexact odds for base unit {base_unit}: {share:6.1%} of {total:,} states")
        elif int(share * 10) > shown[1]:
            shown[1] = int(share * 10)
            sys.stderr.write(f"exact odds for base unit {base_unit}: {share:.0%} of {total:,} states\n")
        sys.stderr.flush()
        shown[0] = True

    kwargs = {"progress": progress}
    if opts.max_states is not None:
        kwargs["max_states"] = opts.max_states
    try:
        odds = exact_odds(base_unit, opts.balance, opts.goal, opts.max_loss, **kwargs)
    finally:
        if shown[0] and sys.stderr.isatty():
            sys.stderr.write("\n")
    return odds, time.perf_counter() - started


def million_runs(Quorvex, base_unit, opts):
    """The goal share of one million native runs (1000 host estimates), with
    a progress line on standard error."""
    reached = 0
    for n in range(1, 1001):
        reached += round(host_estimate(Quorvex, base_unit, opts) * RUNS / 100)
        if n % 100 == 0:
            end = "\r" if sys.stderr.isatty() and n < 1000 else "\n"
            sys.stderr.write(f"one million runs for base unit {base_unit}: {n // 10} %{end}")
            sys.stderr.flush()
    return reached / 1_000_000


# ---------------------------------------------------------------------------

def pct(x):
    return f"{100 * x:6.2f}"


def main(argv=None):
    opts = parse_args(sys.argv[1:] if argv is None else argv)
    cur = opts.currency
    print(f"Quorvex exact odds: balance {opts.balance} {cur}, goal +{opts.goal} {cur}, "
          f"loss limit {opts.max_loss} {cur}")

    rows = []
    with strategy_module() as (Quorvex, why_not):
        random.seed(opts.seed)
        for base_unit in opts.base_units:
            row = {"base_unit": base_unit, "fits": passes_limit_test(base_unit, opts)}
            try:
                row["odds"], row["seconds"] = exact_with_progress(base_unit, opts)
            except OddsLimitError as exc:
                row["odds"], row["refused"] = None, str(exc)
            if Quorvex is not None:
                row["estimate"] = host_estimate(Quorvex, base_unit, opts) / 100
            rows.append(row)

        for row in rows:
            if row["odds"] is None:
                print(f"base unit {row['base_unit']}: {row['refused']}")
                if Quorvex is not None:
                    print("  estimating from one million native runs instead ...", flush=True)
                    row["million"] = million_runs(Quorvex, row["base_unit"], opts)

        print()
        header = (f"{'base unit':>10}  {'exact chance %':>14}  {'host estimate % [95 % band]':>28}  "
                  f"{'exp. spins':>10}  {'exp. final ' + cur:>15}")
        print(header)
        print("-" * len(header))
        for row in rows:
            print(table_line(row, cur))
        if why_not:
            print(f"(host estimates unavailable: the strategy module did not load: {why_not})")
        if not all(r["fits"] for r in rows):
            print("* outside the host's limit test (base unit above the goal, balance or loss "
                  "limit): the host's search gives it 0.0")

        chances = [chance_of(r) for r in rows]
        best = best_candidate(rows, chances)
        print()
        if best is None:
            print("No base unit has a known chance: no best one named.")
        else:
            b = rows[best]
            how = "" if b["odds"] is not None else ", estimated from one million runs"
            print(f"Truly best base unit: {b['base_unit']} {cur} "
                  f"(chance {100 * chances[best]:.2f} % of reaching the goal{how})")
            exact = all(r["odds"] is not None for r in rows)
            if exact and len(rows) > 1:
                other = chance_of_another(chances, [r["fits"] for r in rows], best)
                print(f"From the exact chances, the host's 1000-run search picks another base unit "
                      f"{100 * other:.1f} % of the time.")
            if Quorvex is not None and opts.searches > 0 and len(rows) > 1:
                started = time.perf_counter()
                picked = simulated_searches(Quorvex, opts, best)
                share = picked / opts.searches
                se = math.sqrt(share * (1 - share) / opts.searches)
                print(f"Simulated: the host's search picked another base unit in {picked} of "
                      f"{opts.searches} searches ({100 * share:.1f} % ± {100 * 1.96 * se:.1f}), "
                      f"{time.perf_counter() - started:.1f} s.")

    try:
        opts.chart.parent.mkdir(parents=True, exist_ok=True)
        draw_chart(opts.chart, rows, opts)
    except OSError as exc:  # the folder changed while the work ran, or a full disk
        print(f"python -m quorvex_odds: error: the chart could not be written: {exc}",
              file=sys.stderr)
        return 1
    print(f"Chart: {opts.chart}")
    return 0


def table_line(row, cur):
    unit = f"{row['base_unit']}{'' if row['fits'] else '*'}"
    odds = row["odds"]
    if odds is not None:
        chance = pct(odds.goal_probability)
        spins = f"{odds.expected_spins:10.1f}"
        final = f"{odds.expected_final_balance:15.2f}"
    elif "million" in row:
        share = row["million"]
        half = 1.96 * math.sqrt(share * (1 - share) / 1_000_000)
        chance = f"~{100 * share:.2f}±{100 * half:.2f}"
        spins = final = "-"
    else:
        chance = spins = final = "-"
    if "estimate" in row:
        est = row["estimate"]
        low, high = wilson_band(est, RUNS)
        host = f"{100 * est:6.2f} [{100 * low:5.1f}, {100 * high:5.1f}]"
    else:
        host = "n/a"
    return f"{unit:>10}  {chance:>14}  {host:>28}  {spins:>10}  {final:>15}"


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


if __name__ == "__main__":
    sys.exit(run())
