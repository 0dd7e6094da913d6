"""The report on standard output: the table of base units, the truly best
one with its near-ties and the next values to try, and how often the host's
search would pick another."""

import math
import sys
import textwrap
import time

from .compare import RUNS, TIE_MARGIN, best_candidate, beyond_edge, chance_of_another, near_ties, wilson_band
from .session import MILLION_WORDS, plays_at, search_seconds, searches_playable, simulated_searches

# Simulated searches run without being asked when they take at most this
# share of the exact work, or at most this many seconds.
SEARCH_SHARE = 0.1
SEARCH_SECONDS = 2.0


def stop_balance(opts):
    """The balance at which a run stops at its goal (the goal is the profit)."""
    return round(opts.balance, 2) + round(opts.goal, 2)


def goal_words(opts):
    cur = opts.currency
    return (f"goal +{opts.goal} {cur} profit (stops at a balance of {stop_balance(opts):.2f} {cur}), "
            f"loss limit {opts.max_loss} {cur}")


def print_heading(opts):
    import textwrap

    print(f"Quorvex exact odds: balance {opts.balance} {opts.currency}, {goal_words(opts)}")
    if opts.corner_limit is not None:
        print(textwrap.fill(f"At a table whose corner takes at most {opts.corner_limit} {opts.currency}: the exact "
                            f"odds are this table's; the host's estimates know no limit.", 80))
    units = " ".join(f"{b:g}" for b in opts.base_units)
    print(textwrap.fill(f"Candidates: {units} {opts.currency} ({opts.candidates_are}).", 80,
                        break_on_hyphens=False))


def pct(x):
    return f"{100 * x:6.2f}"


def plus_minus():
    """The sign ± where standard output takes it as UTF-8 (the console, a
    UTF-8 terminal or pipe), else +/-: a pipe on Windows writes the locale's
    code page, which the console reading it may show as another letter."""
    encoding = (getattr(sys.stdout, "encoding", None) or "").lower().replace("-", "").replace("_", "")
    return "±" if encoding in ("utf8", "utf8sig") else "+/-"


# The table's columns, each as wide as its heading: 78 characters with a
# three-letter currency, so that it fits an 80-column console.
WIDTHS = (9, 14, 23, 10)


def table_line(row, cur, mark=""):
    unit = f"{row.base_unit}{'' if row.fits else '*'}{mark}"
    odds = row.odds
    w_unit, w_chance, w_host, w_spins = WIDTHS
    if row.cannot_play is not None:
        return textwrap.fill(f"{unit:>{w_unit}}  cannot play: {row.cannot_play}", width=79,
                             subsequent_indent=" " * (w_unit + 2))
    if odds is not None:
        chance = pct(odds.goal_probability)
        spins = f"{odds.expected_spins:10.1f}"
        final = f"{odds.expected_final_balance:14.2f}"
    elif row.million is not None:
        chance = f"~{100 * row.million:.2f}{plus_minus()}{100 * row.simulated_half_width:.2f}"
        spins = final = "-"
    else:
        chance = spins = final = "-"
    if row.estimate is not None:
        est = row.estimate
        low, high = wilson_band(est, RUNS)
        host = f"{100 * est:6.2f} [{100 * low:5.1f}, {100 * high:5.1f}]"
    else:
        host = "n/a"
    return f"{unit:>{w_unit}}  {chance:>{w_chance}}  {host:>{w_host}}  {spins:>{w_spins}}  {final:>14}"


def print_table(rows, opts, best=None, ties=()):
    cur = opts.currency
    print()
    w_unit, w_chance, w_host, w_spins = WIDTHS
    header = (f"{'base unit':>{w_unit}}  {'exact chance %':>{w_chance}}  {'host est. % [95 % band]':>{w_host}}  "
              f"{'exp. spins':>{w_spins}}  {'exp. final ' + cur:>14}")
    print(header)
    print("-" * len(header))
    for i, row in enumerate(rows):
        print(table_line(row, cur, "<" if i == best else "=" if i in ties else ""))
    if best is not None:
        print("Marks: < the best" + ("; = practically tied with it" if ties else ""))
    print(f"host est.: Quorvex_Percentage's own {RUNS}-run estimate, with its 95 % band")
    if any(r.odds is None and r.million is not None for r in rows):
        print(f"~ beyond the exact limits: the share of {MILLION_WORDS}, {plus_minus()} its 95 % band")
    if not all(r.fits for r in rows):
        print("* outside the host's limit test (base unit above the goal, balance or loss\n"
              "  limit): the host's search gives it 0.0")


def duration(seconds):
    """Seconds as h:mm:ss."""
    whole = round(seconds)
    return f"{whole // 3600}:{whole // 60 % 60:02d}:{whole % 60:02d}"


def print_table_limit(rows, opts, best):
    """At a table: how each candidate's runs end, its spins and what a
    session costs; how often the host's own pick, which knows no limit, ends
    at the table's limit; and that every choice loses money on average."""
    if opts.corner_limit is None:
        return
    cur = opts.currency
    played = [r for r in rows if r.odds is not None]
    tied = any(r.odds.tied_probability > 0 for r in played)
    timed = opts.spin_seconds is not None
    print()
    print(f"At the table's limit of {opts.corner_limit} {cur} a corner, how runs end (%):")
    header = (f"{'base unit':>9}  {'Won':>6}  {'Lost':>6}  {'Table Limit':>11}" + (f"  {'Tied':>6}" if tied else "")
              + f"  {'spins ' + plus_minus() + ' sd':>15}" + (f"  {'time':>8}" if timed else "")
              + f"  {'exp. loss ' + cur:>13}")
    print(header)
    print("-" * len(header))
    for i, r in enumerate(rows):
        mark = "<" if i == best else ""
        if r.odds is None:
            why = "cannot play" if r.cannot_play is not None else "beyond the exact limits"
            print(f"{str(r.base_unit) + mark:>9}  {why}")
            continue
        o = r.odds
        spins = f"{o.expected_spins:.1f} {plus_minus()} {o.spins_sd:.0f}"
        print(f"{str(r.base_unit) + mark:>9}  {pct(o.won_probability)}  {pct(o.lost_probability)}  "
              f"{pct(o.table_limit_probability):>11}" + (f"  {pct(o.tied_probability)}" if tied else "")
              + f"  {spins:>15}" + (f"  {duration(o.expected_spins * opts.spin_seconds):>8}" if timed else "")
              + f"  {o.expected_loss:>13.2f}")
    if timed:
        print(f"time: the expected spins at {opts.spin_seconds:g} s a spin")
    host_pick(rows, opts)
    losses = [r.odds.expected_loss for r in played]
    if losses:
        print(textwrap.fill(
            f"Every choice loses money on average: a session's expected loss runs from {min(losses):.2f} to "
            f"{max(losses):.2f} {cur}, 1/37 of what it stakes (a single-zero wheel keeps 1 of every 37 units "
            f"staked).", 80))


def host_pick(rows, opts):
    """The line on the host's own pick: the best by the chances without the
    table's limit, which is all its search can see."""
    seen = [r.unlimited if r.fits and r.unlimited is not None else None for r in rows]
    known = [c for c in seen if c is not None]
    if not known:
        return
    pick = rows[seen.index(max(known))]
    o = pick.odds
    print(textwrap.fill(
        f"The host's own search knows no table limit: its pick, {pick.base_unit} {opts.currency} (the best "
        f"without one, {100 * pick.unlimited:.2f} %), ends at \"Table Limit\" in "
        f"{100 * o.table_limit_probability:.2f} % of runs at this table and wins {100 * o.won_probability:.2f} %.",
        80))


def chances_of(rows):
    return [None if r.cannot_play is not None else r.chance for r in rows]


def print_best(rows, opts, best, ties):
    """The truly best base unit, its near-ties, the next values to try."""
    chances = chances_of(rows)
    print()
    if best is None:
        print("No base unit has a known chance: no best one named.")
        return
    b = rows[best]
    cur = opts.currency
    how = "" if b.odds is not None else f", estimated from {MILLION_WORDS}"
    print(f"Truly best base unit: {b.base_unit} {cur} "
          f"(chance {100 * chances[best]:.2f} % of reaching the goal{how})")
    if ties:
        named = ", ".join(f"{rows[i].base_unit} {cur} ({100 * chances[i]:.2f} %)" for i in ties)
        print(f"Practically tied with it: {named}. Their exact chances lie within "
              f"{100 * TIE_MARGIN:.1f} points of the best: one run in the host's {RUNS}, "
              f"less than its estimate can ever tell apart.")
    hint = next_to_try(rows, best, opts)
    if hint:
        print(hint)


def next_to_try(rows, best, opts):
    """When the best is the smallest or the largest candidate: the line that
    says so, with the next values to try; else None."""
    found = beyond_edge(rows, best, plays_at(opts, opts.goal, opts.max_loss))
    if found is None:
        return None
    edge, more = found
    unit = rows[best].base_unit
    if not more:
        return f"The best is the {edge} candidate; no {edge[:-3]}er base unit can play a spin here."
    values = " ".join(f"{v:g}" for v in sorted(more + [unit]))
    return (f"The best is the {edge} candidate: the optimum may lie beyond it; "
            f"try --base-units {values}")


def print_search(rows, opts, best):
    """How often the host's 1000-run search picks another base unit: from the
    exact chances, and by playing that search when that is quick enough or
    asked for. Returns those figures ({} when there are none)."""
    chances = chances_of(rows)
    found = {}
    if best is None or len(rows) < 2:
        return found
    if all(r.odds is not None or r.cannot_play is not None for r in rows):
        # The host's estimates follow the chances without a table's limit.
        seen = [r.unlimited for r in rows] if opts.corner_limit is not None else chances
        other = chance_of_another([c or 0.0 for c in seen], [r.fits and r.cannot_play is None for r in rows],
                                  best)
        found["another_pick_chance"] = other
        print(f"From the exact chances, the host's {RUNS}-run search picks another base unit "
              f"{100 * other:.1f} % of the time.")
    if opts.searches <= 0:
        return found
    if not searches_playable(rows):
        print("Simulated host searches skipped: the host's estimates of these amounts need the strategy module.")
        return found
    expected = search_seconds(rows, opts)
    exact = sum(r.seconds or 0.0 for r in rows)
    if not opts.simulate_searches and expected > max(SEARCH_SECONDS, SEARCH_SHARE * exact):
        print(f"Simulated host searches skipped: {opts.searches} would take about {expected:,.0f} s, "
              f"more than a tenth of the exact work ({exact:,.1f} s); --simulate-searches runs them.")
        return found
    started = time.perf_counter()
    picked = simulated_searches(rows, opts, best)
    share = picked / opts.searches
    se = math.sqrt(share * (1 - share) / opts.searches)
    found["simulated_searches"] = opts.searches
    found["simulated_other_picks"] = picked
    print(f"Simulated: the host's search picked another base unit in {picked} of "
          f"{opts.searches} searches ({100 * share:.1f} % {plus_minus()} {100 * 1.96 * se:.1f}), "
          f"{time.perf_counter() - started:.1f} s.")
    return found


def decide(rows):
    """The best row's index (or None) and its near-ties."""
    chances = chances_of(rows)
    best = best_candidate(rows, chances)
    return best, near_ties(rows, chances, best)
