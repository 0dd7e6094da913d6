"""The report on standard output: the table of base units, the truly best
one, and how often the host's search would pick another."""

import math
import time

from .compare import RUNS, best_candidate, chance_of_another, wilson_band
from .session import simulated_searches


def print_heading(opts):
    cur = opts.currency
    print(f"Quorvex exact odds: balance {opts.balance} {cur}, goal +{opts.goal} {cur}, "
          f"loss limit {opts.max_loss} {cur}")


def pct(x):
    return f"{100 * x:6.2f}"


def table_line(row, cur):
    unit = f"{row.base_unit}{'' if row.fits else '*'}"
    odds = row.odds
    if odds is not None:
        chance = pct(odds.goal_probability)
        spins = f"{odds.expected_spins:10.1f}"
        final = f"{odds.expected_final_balance:15.2f}"
    elif row.million is not None:
        share = row.million
        half = 1.96 * math.sqrt(share * (1 - share) / 1_000_000)
        chance = f"~{100 * share:.2f}±{100 * half:.2f}"
        spins = final = "-"
    else:
        chance = spins = final = "-"
    if row.estimate is not None:
        est = row.estimate
        low, high = wilson_band(est, RUNS)
        host = f"{100 * est:6.2f} [{100 * low:5.1f}, {100 * high:5.1f}]"
    else:
        host = "n/a"
    return f"{unit:>10}  {chance:>14}  {host:>28}  {spins:>10}  {final:>15}"


def print_table(rows, opts, why_not):
    cur = opts.currency
    print()
    header = (f"{'base unit':>10}  {'exact chance %':>14}  {'host estimate % [95 % band]':>28}  "
              f"{'exp. spins':>10}  {'exp. final ' + cur:>15}")
    print(header)
    print("-" * len(header))
    for row in rows:
        print(table_line(row, cur))
    if why_not:
        print(f"(host estimates unavailable: the strategy module did not load: {why_not})")
    if not all(r.fits for r in rows):
        print("* outside the host's limit test (base unit above the goal, balance or loss "
              "limit): the host's search gives it 0.0")


def print_best(rows, opts, Quorvex):
    """The truly best base unit, and how often the host's 1000-run search
    picks another: from the exact chances, and by playing that search."""
    chances = [r.chance for r in rows]
    best = best_candidate(rows, chances)
    print()
    if best is None:
        print("No base unit has a known chance: no best one named.")
        return
    b = rows[best]
    how = "" if b.odds is not None else ", estimated from one million runs"
    print(f"Truly best base unit: {b.base_unit} {opts.currency} "
          f"(chance {100 * chances[best]:.2f} % of reaching the goal{how})")
    exact = all(r.odds is not None for r in rows)
    if exact and len(rows) > 1:
        other = chance_of_another(chances, [r.fits for r in rows], best)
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
