"""One comparison session: for each base unit, the exact odds and the host's
own 1000-run estimate (played by the strategy's native play linked into the
package, see host.py); beyond the exact limits, the share of one million
runs; and the host's search, played again and again. Every stretch over a
second shows a progress bar."""

import math
import re
import time
from dataclasses import dataclass

from . import Odds, OddsLimitError, exact_chance, exact_odds
from .host import RUNS, host_estimate, run_start
from .progress import Bar


@dataclass
class Row:
    """What the session knows of one base unit: one line of the table."""

    base_unit: int | float
    fits: bool                      # passes the host's limit test
    odds: Odds | None = None        # None: beyond the exact limits, or no spin to play
    refused: str | None = None      # why the exact odds were not computed
    seconds: float | None = None    # time the exact odds took
    estimate: float | None = None   # the host's 1000-run estimate, a fraction
    estimate_seconds: float = 0.0   # time that estimate took
    million: float | None = None    # goal share of simulated runs (beyond the exact limits)
    unlimited: float | None = None  # at a table: the exact chance without its limit, as the host's search sees it
    simulated_runs: int = 0         # how many runs that share is of
    cannot_play: str | None = None  # why a run with this base unit plays no spin

    @property
    def chance(self):
        """The chance of reaching the goal: exact, else from simulated runs, else None."""
        return self.odds.goal_probability if self.odds is not None else self.million

    @property
    def simulated_half_width(self):
        """Half the 95 % band of the simulated share, a fraction; None without one."""
        if self.million is None or not self.simulated_runs:
            return None
        return 1.96 * math.sqrt(self.million * (1 - self.million) / self.simulated_runs)


def passes_limit_test(base_unit, balance, goal, max_loss):
    """The host's search estimates only candidates within every amount."""
    return base_unit <= goal and base_unit <= balance and base_unit <= max_loss


def why_it_cannot_play(base_unit, balance, goal, max_loss, cur):
    """Why a run with this base unit plays no spin at all, or None."""
    stake, plays = run_start(base_unit, balance, goal, max_loss)
    if not stake > 0:
        return f"a stake of {stake} {cur} per spin: no spin to play"
    if not plays:
        return f"its first stake of {stake} {cur} is beyond the loss limit of {round(max_loss, 2)} {cur}"
    return None


def plays_at(opts, goal, max_loss):
    """Whether a base unit plays a spin at this goal and loss limit, from
    the balance of `opts`: a test of one unit at a time."""
    return lambda base_unit: why_it_cannot_play(base_unit, opts.balance, goal, max_loss, opts.currency) is None


def limit_text(message):
    """An exact-odds limit in words a user acts on: counts with thousands
    separators, and the option that raises the limit."""
    text = re.sub(r"(?<![\d.])\d{4,}(?![\d.])", lambda m: f"{int(m.group()):,}", message)
    if "states exceed" in text:
        text += " (--max-states raises the limit)"
    elif "predicted to take" in text:
        text += " (--max-seconds raises the limit)"
    elif "balance points" in text:
        text += " (a larger base unit, or a smaller goal and loss limit, take fewer points)"
    return text


# Without --max-states, the work is limited by its predicted time alone.
NO_STATE_LIMIT = 2**64 - 1


def limits(opts):
    """The exact odds' limits and table the command's options set: the
    states (none unless --max-states names some), the predicted seconds
    (--max-seconds) and the table's corner limit (--corner-limit)."""
    return {"max_states": NO_STATE_LIMIT if opts.max_states is None else opts.max_states,
            "max_seconds": opts.max_seconds, "corner_limit": opts.corner_limit}


# ---------------------------------------------------------------------------
# The exact odds, with a progress bar for long work.

def exact_with_progress(base_unit, opts):
    started = time.perf_counter()
    with Bar(f"exact odds, base unit {base_unit}", unit="states") as bar:
        odds = exact_odds(base_unit, opts.balance, opts.goal, opts.max_loss, progress=bar.set, **limits(opts))
    return odds, time.perf_counter() - started


# Runs simulated for a base unit beyond the exact limits at a single table,
# in whole host estimates.
MILLION = 1_000_000
MILLION_WORDS = "one million runs"
MILLION_ESTIMATES = MILLION // RUNS


def million_runs(base_unit, opts):
    """The goal share of one million runs (MILLION_ESTIMATES host estimates);
    None where the package cannot play the host's estimate of these settings."""
    with Bar(f"{MILLION_WORDS}, base unit {base_unit}", total=MILLION_ESTIMATES, unit="estimates") as bar:
        return simulated_share(base_unit, opts.balance, opts.goal, opts.max_loss, MILLION_ESTIMATES, bar.update)


def simulated_share(base_unit, balance, goal, max_loss, estimates, step=lambda: None):
    """The goal share of `estimates` host estimates of RUNS runs each, from the
    shared generator; None where the package cannot play them."""
    reached = 0
    for _ in range(estimates):
        percentage = host_estimate(base_unit, balance, goal, max_loss)
        if percentage is None:
            return None
        reached += round(percentage * RUNS / 100)
        step()
    return reached / (estimates * RUNS)


# ---------------------------------------------------------------------------

def rows_of(opts):
    """A row for each base unit, in the host's order: its exact odds (or why
    not) and the host's estimate from the seeded stream. A base unit that
    plays no spin gets a row that says so and draws nothing, as the host's
    estimate of it draws nothing."""
    rows = []
    for base_unit in opts.base_units:
        row = Row(base_unit, passes_limit_test(base_unit, opts.balance, opts.goal, opts.max_loss))
        row.cannot_play = why_it_cannot_play(base_unit, opts.balance, opts.goal, opts.max_loss, opts.currency)
        if row.cannot_play is None:
            try:
                row.odds, row.seconds = exact_with_progress(base_unit, opts)
                if opts.corner_limit is not None:
                    row.unlimited = exact_chance(base_unit, opts.balance, opts.goal, opts.max_loss,
                                                 **dict(limits(opts), corner_limit=None))
            except OddsLimitError as exc:
                row.refused = limit_text(str(exc))
            started = time.perf_counter()
            percentage = host_estimate(base_unit, opts.balance, opts.goal, opts.max_loss)
            row.estimate = None if percentage is None else percentage / 100
            row.estimate_seconds = time.perf_counter() - started
        rows.append(row)
    return rows


def estimate_the_refused(rows, opts):
    """Names each base unit beyond the exact limits and estimates its chance
    from one million runs."""
    for row in rows:
        if row.odds is None and row.cannot_play is None:
            print(f"base unit {row.base_unit}: {row.refused}")
            print(f"  estimating from {MILLION_WORDS} instead ...", flush=True)
            row.million = million_runs(row.base_unit, opts)
            row.simulated_runs = MILLION if row.million is not None else 0
            if row.million is None:
                print("  the host's runs of these amounts need the strategy module: no estimate")


def search_seconds(rows, opts):
    """About how long the simulated searches take: each plays one estimate
    of every candidate the host's search estimates."""
    return opts.searches * sum(r.estimate_seconds for r in rows if r.fits and r.cannot_play is None)


def searches_playable(rows):
    """Whether the package can play the host's search: an estimate of every
    candidate the search estimates."""
    return all(r.estimate is not None for r in rows if r.fits and r.cannot_play is None)


def simulated_searches(rows, opts, best):
    """Plays the host's search `opts.searches` times; how many picked another."""
    other = 0
    with Bar("simulated host searches", total=opts.searches, unit="searches") as bar:
        for _ in range(opts.searches):
            estimates = [host_estimate(r.base_unit, opts.balance, opts.goal, opts.max_loss)
                         if r.fits and r.cannot_play is None else 0.0 for r in rows]
            other += estimates.index(max(estimates)) != best
            bar.update()
    return other
