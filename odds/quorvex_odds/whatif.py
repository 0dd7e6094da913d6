"""The "what if" map: for each pair of goal and loss limit, the best base
unit among the candidates and its exact chance of reaching the goal, from
the exact chance alone, computed side by side on every core (the exact
odds let go of the interpreter lock while they work). One progress bar
covers the whole map."""

import os
import threading
from concurrent.futures import ThreadPoolExecutor, wait, FIRST_EXCEPTION

from . import OddsLimitError
from ._odds import exact_chance
from .compare import best_candidate
from .progress import Bar
from .session import Row, passes_limit_test, why_it_cannot_play


def workers():
    """The machine's cores; QUORVEX_ODDS_THREADS narrows them."""
    count = os.cpu_count() or 1
    narrowed = os.environ.get("QUORVEX_ODDS_THREADS", "").strip()
    if narrowed.isdigit() and int(narrowed) > 0:
        count = min(count, int(narrowed))
    return count


class Stopped(Exception):
    """The map was given up (Ctrl-C, or another cell failed)."""


def map_cells(opts):
    """{(goal, loss): (best base unit or None, its chance or None)}."""
    pairs = [(g, l) for l in opts.losses for g in opts.goals]
    stop = threading.Event()

    def check(done, total):
        if stop.is_set():
            raise Stopped()

    def chance(b, g, l):
        if stop.is_set():
            raise Stopped()
        try:
            return exact_chance(b, opts.balance, g, l, progress=check, max_states=opts.max_states, threads=1)
        except OddsLimitError:
            return None

    rows = {}
    jobs = {}
    for g, l in pairs:
        settings = type("Settings", (), {"goal": g, "max_loss": l, "balance": opts.balance})
        rows[g, l] = [Row(b, passes_limit_test(b, settings),
                          cannot_play=why_it_cannot_play(b, opts.balance, g, l, opts.currency))
                      for b in opts.base_units]
    with Bar("what-if map", total=sum(r.cannot_play is None for rs in rows.values() for r in rs),
             unit="settings") as bar, ThreadPoolExecutor(max_workers=workers()) as pool:
        try:
            for (g, l), rs in rows.items():
                for i, r in enumerate(rs):
                    if r.cannot_play is None:
                        future = pool.submit(chance, r.base_unit, g, l)
                        future.add_done_callback(lambda f: bar.update())
                        jobs[g, l, i] = future
            done, _ = wait(jobs.values(), return_when=FIRST_EXCEPTION)
            for future in done:
                future.result()  # the first failure, if any
        except BaseException:
            stop.set()
            pool.shutdown(wait=True, cancel_futures=True)
            raise
    cells = {}
    for (g, l), rs in rows.items():
        chances = [jobs[g, l, i].result() if (g, l, i) in jobs else None for i in range(len(rs))]
        best = best_candidate(rs, chances)
        cells[g, l] = (None, None) if best is None else (rs[best].base_unit, chances[best])
    return cells


def print_map(cells, opts):
    cur = opts.currency
    print(f"Quorvex what-if map: balance {opts.balance} {cur}, goals (profit) {len(opts.goals)} values "
          f"from {opts.goals[0]} to {opts.goals[-1]} {cur}, loss limits {len(opts.losses)} values "
          f"from {opts.losses[0]} to {opts.losses[-1]} {cur}; candidates "
          f"{' '.join(str(b) for b in opts.base_units)}")
    print()
    header = f"{'goal':>10}  {'stops at':>10}  {'loss limit':>10}  {'best unit':>10}  {'exact chance %':>14}"
    print(header)
    print("-" * len(header))
    for (g, l), (unit, chance) in cells.items():
        stop_at = round(opts.balance, 2) + round(g, 2)
        best = "-" if unit is None else f"{unit}"
        shown = "-" if chance is None else f"{100 * chance:.2f}"
        print(f"{'+' + str(g):>10}  {stop_at:>10.2f}  {l:>10}  {best:>10}  {shown:>14}")


def run_map(opts):
    """Works the map out and prints it; its cells, for the chart."""
    cells = map_cells(opts)
    print_map(cells, opts)
    return cells
