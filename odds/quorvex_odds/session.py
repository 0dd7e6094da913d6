"""One comparison session: for each base unit, the exact odds (with a
progress line for long work) and the host's own estimate, played by the
strategy module; beyond the exact limits, the share of one million native
runs; and the host's search, played again and again."""

import contextlib
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from . import Odds, OddsLimitError, exact_odds
from .compare import RUNS
from .display import virtual_display


@dataclass
class Row:
    """What the session knows of one base unit: one line of the table."""

    base_unit: int | float
    fits: bool                      # passes the host's limit test
    odds: Odds | None = None        # None: beyond the exact limits
    refused: str | None = None      # why the exact odds were not computed
    seconds: float | None = None    # time the exact odds took
    estimate: float | None = None   # the host's 1000-run estimate, a fraction
    million: float | None = None    # goal share of one million native runs

    @property
    def chance(self):
        """The chance of reaching the goal: exact, else from a million runs, else None."""
        return self.odds.goal_probability if self.odds is not None else self.million


# ---------------------------------------------------------------------------
# The host's estimates, played by the strategy module itself.

@contextlib.contextmanager
def strategy_module():
    """The strategy module, or None (with the reason) when it cannot load here.
    It imports the host's modules (in the project's folder, its stand-ins in
    host/) and connects to an X display when it loads; without one on Linux a
    hidden one is started for the duration, when pyvirtualdisplay is at hand."""
    with contextlib.ExitStack() as display:
        try:
            display.enter_context(virtual_display())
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

def rows_of(Quorvex, opts):
    """A row for each base unit, in the host's order: its exact odds (or why
    not) and, when the strategy module is at hand, the host's estimate from
    the seeded stream."""
    rows = []
    for base_unit in opts.base_units:
        row = Row(base_unit, passes_limit_test(base_unit, opts))
        try:
            row.odds, row.seconds = exact_with_progress(base_unit, opts)
        except OddsLimitError as exc:
            row.refused = str(exc)
        if Quorvex is not None:
            row.estimate = host_estimate(Quorvex, base_unit, opts) / 100
        rows.append(row)
    return rows


def estimate_the_refused(Quorvex, rows, opts):
    """Names each base unit beyond the exact limits and, when the strategy
    module is at hand, estimates its chance from one million native runs."""
    for row in rows:
        if row.odds is None:
            print(f"base unit {row.base_unit}: {row.refused}")
            if Quorvex is not None:
                print("  estimating from one million native runs instead ...", flush=True)
                row.million = million_runs(Quorvex, row.base_unit, opts)
