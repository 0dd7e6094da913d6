"""The "what if" map: for each pair of goal and loss limit, every candidate
base unit's exact odds, computed side by side on every processor the process
may run on (the exact odds let go of the interpreter lock while they work),
under one progress bar; beyond the exact limits, the share of simulated
runs. Each cell names its best candidate, what it would give way to, and
everything it leaves out and why: no cell is blank without a reason.

The text is a grid, goals across and loss limits down, each cell the best
base unit over its chance, cut into slices of goals that fit the width."""

import random
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from . import OddsLimitError, exact_chances, exact_odds
from ._odds import default_threads
from .compare import beyond_edge, best_candidate, near_ties, runner_up
from .host import RUNS, run_start
from .progress import Bar
from .session import Row, limit_text, limits, passes_limit_test, plays_at, simulated_share, why_it_cannot_play

# A candidate beyond the exact limits is estimated from this many runs, in
# whole host estimates (a 95 % band of ±0.3 points at most), a tenth of the
# single table's so that a map stays quick.
SIMULATED_RUNS = 100_000
SIMULATED_ESTIMATES = SIMULATED_RUNS // RUNS

# Width the text is cut to.
WIDTH = 80


class Stopped(Exception):
    """The map was given up (Ctrl-C, or another cell failed)."""


def wait_for(futures):
    """Waits until every task is done or one has failed, and raises the
    first failure. In steps of a tenth of a second: a wait without a
    timeout takes no Ctrl-C on Windows until it ends."""
    futures = list(futures)
    settled = threading.Event()
    lock = threading.Lock()
    left = [len(futures)]

    def finished(future):
        with lock:
            left[0] -= 1
            if left[0] == 0 or not future.cancelled() and future.exception() is not None:
                settled.set()

    for future in futures:
        future.add_done_callback(finished)
    while futures and not settled.wait(0.1):
        pass
    for future in futures:
        if future.done() and not future.cancelled() and future.exception() is not None:
            raise future.exception()


@dataclass
class Cell:
    """One pair of goal and loss limit: a row per candidate, and the decision."""

    goal: int | float
    max_loss: int | float
    rows: list[Row]
    best: int | None = None            # index of the best row
    ties: list[int] = field(default_factory=list)
    second: int | None = None          # the runner-up's index
    edge: str | None = None            # "largest"/"smallest": beyond it, units that can play
    beyond: list[float] = field(default_factory=list)  # those units

    @property
    def best_row(self):
        return None if self.best is None else self.rows[self.best]

    @property
    def chance(self):
        return None if self.best is None else self.rows[self.best].chance

    @property
    def simulated(self):
        """Whether the best's figure comes from simulated runs."""
        return self.best is not None and self.rows[self.best].odds is None

    @property
    def margin(self):
        """How far the best lies above the runner-up, a fraction; None without one."""
        if self.best is None or self.second is None:
            return None
        return self.rows[self.best].chance - self.rows[self.second].chance

    def left_out(self):
        """(row, why) for each candidate with no figure here."""
        out = []
        for r in self.rows:
            if r.cannot_play is not None:
                out.append((r, f"cannot play: {r.cannot_play}"))
            elif r.chance is None:
                out.append((r, f"{r.refused}; no simulated figure: the host's runs of these amounts "
                               f"need the strategy module"))
        return out

    def unexplained_gap(self):
        """A candidate that can play but has no figure (!)."""
        return any(r.cannot_play is None and r.chance is None for r in self.rows)

    def marks(self):
        """The cell's marks, as shown after its best unit."""
        return (("^" if self.edge == "largest" and self.beyond else "")
                + ("v" if self.edge == "smallest" and self.beyond else "")
                + ("=" if self.ties else "") + ("!" if self.unexplained_gap() else ""))


def empty_cells(opts):
    """A cell per pair, loss limits down and goals across, its rows unworked."""
    cells = {}
    for l in opts.losses:
        for g in opts.goals:
            rows = [Row(b, passes_limit_test(b, opts.balance, g, l),
                        cannot_play=why_it_cannot_play(b, opts.balance, g, l, opts.currency))
                    for b in opts.base_units]
            cells[g, l] = Cell(g, l, rows)
    return cells


@dataclass(frozen=True)
class ChanceAlone:
    """A row's exact chance where the map needs no other figure of it."""

    goal_probability: float


def every_figure_wanted(opts):
    """Whether the map's outputs show more of each candidate than its chance:
    its files and report do, and so does its outcome split at a table."""
    return any(path is not None for path in (opts.json, opts.csv, opts.html)) or opts.corner_limit is not None


def work_exact(cells, opts):
    """The exact odds of every row that plays, on a thread pool; a row beyond
    the exact limits gets why. Where the outputs need each candidate's chance
    alone, each candidate's cells are worked out together, read off as few
    walks as their ladders allow (exact_chances)."""
    stop = threading.Event()

    def check(done, total):
        if stop.is_set():
            raise Stopped()

    def work(row, g, l):
        if stop.is_set():
            raise Stopped()
        try:
            row.odds = exact_odds(row.base_unit, opts.balance, g, l, progress=check, threads=1, **limits(opts))
        except OddsLimitError as exc:
            row.refused = limit_text(str(exc))

    def chances(group):
        if stop.is_set():
            raise Stopped()
        # A long walk shares its marks between threads beside those of the
        # other groups: the longest would otherwise run on alone at the end.
        found = exact_chances(group[0][0].base_unit, opts.balance, [(g, l) for _, g, l in group],
                              progress=check, threads=default_threads(), **limits(opts))
        for (row, _, _), chance in zip(group, found):
            if isinstance(chance, OddsLimitError):
                row.refused = limit_text(str(chance))
            else:
                row.odds = ChanceAlone(chance)

    todo = [(r, c.goal, c.max_loss) for c in cells.values() for r in c.rows if r.cannot_play is None]
    if every_figure_wanted(opts):
        jobs_of = [(work, job, 1) for job in todo]
    else:
        by_unit = {}
        for row, g, l in todo:
            by_unit.setdefault(row.base_unit, []).append((row, g, l))
        jobs_of = [(chances, (group,), len(group)) for group in by_unit.values()]
        # The groups of most cells first, so that no long walk starts last.
        jobs_of.sort(key=lambda job: -job[2])
    with Bar("what-if map", total=len(todo), unit="settings") as bar, \
            ThreadPoolExecutor(max_workers=default_threads()) as pool:
        try:
            jobs = []
            for fn, args, count in jobs_of:
                future = pool.submit(fn, *args)
                future.add_done_callback(lambda f, count=count: bar.update(count))
                jobs.append(future)
            wait_for(jobs)
        except BaseException:
            stop.set()
            pool.shutdown(wait=True, cancel_futures=True)
            raise


def work_simulated(cells, opts):
    """The share of simulated runs of every row beyond the exact limits, from
    the generator seeded by --seed (one after the other: they share it)."""
    todo = [(r, c.goal, c.max_loss) for c in cells.values() for r in c.rows
            if r.cannot_play is None and r.odds is None]
    if not todo:
        return
    random.seed(opts.seed)
    with Bar("simulated runs beyond the exact limits", total=len(todo) * SIMULATED_ESTIMATES,
             unit="estimates") as bar:
        for row, g, l in todo:
            row.million = simulated_share(row.base_unit, opts.balance, g, l, SIMULATED_ESTIMATES, bar.update)
            row.simulated_runs = SIMULATED_RUNS if row.million is not None else 0


def decide(cell, opts):
    """The best of the cell, its near-ties, runner-up and edge."""
    chances = [None if r.cannot_play is not None else r.chance for r in cell.rows]
    cell.best = best_candidate(cell.rows, chances)
    cell.ties = near_ties(cell.rows, chances, cell.best)
    cell.second = runner_up(cell.rows, chances, cell.best)
    # One candidate playing where others cannot is at an edge too.
    found = beyond_edge(cell.rows, cell.best, plays_at(opts, cell.goal, cell.max_loss),
                        fewest=1 if len(cell.rows) > 1 else 2)
    if found is not None:
        cell.edge, cell.beyond = found


def map_cells(opts):
    """{(goal, loss): Cell}, loss limits down and goals across, each decided."""
    cells = empty_cells(opts)
    work_exact(cells, opts)
    work_simulated(cells, opts)
    for cell in cells.values():
        decide(cell, opts)
    return cells


# ---------------------------------------------------------------------------
# The text.

def unit_text(unit):
    return f"{unit:g}"


def cell_lines(cell, opts=None):
    """The lines of a cell: the best unit with its marks, its chance, and at
    a table the share of the best's runs that end at its limit."""
    at_table = opts is not None and opts.corner_limit is not None
    if cell.best is None:
        return ("none", "!", "") if at_table else ("none", "!")
    chance = 100 * cell.chance
    lines = (unit_text(cell.best_row.base_unit) + cell.marks(), (f"~{chance:.1f}" if cell.simulated
                                                                 else f"{chance:.2f}"))
    if not at_table:
        return lines
    odds = cell.best_row.odds
    limited = getattr(odds, "table_limit_probability", None)
    return lines + ("" if limited is None else f"TL{100 * limited:.0f}",)


def wrap(text, indent=""):
    import textwrap

    return textwrap.fill(text, WIDTH, subsequent_indent=indent, break_on_hyphens=False)


def amounts_text(values):
    return " ".join(unit_text(v) for v in values)


def where(cells_at, opts):
    """Words for a set of (goal, loss) pairs: whole loss-limit rows, whole
    goal columns, or the pairs themselves (a few, then how many more)."""
    everything = {(g, l) for l in opts.losses for g in opts.goals}
    if cells_at == everything:
        return "in every cell"
    rows = [l for l in opts.losses if all((g, l) in cells_at for g in opts.goals)]
    if {(g, l) for l in rows for g in opts.goals} == cells_at:
        return f"at loss limit{'s' if len(rows) > 1 else ''} {ranges(rows, opts.losses)}"
    cols = [g for g in opts.goals if all((g, l) in cells_at for l in opts.losses)]
    if {(g, l) for g in cols for l in opts.losses} == cells_at:
        return f"at goal{'s' if len(cols) > 1 else ''} {ranges(cols, opts.goals, '+')}"
    pairs = [(g, l) for l in opts.losses for g in opts.goals if (g, l) in cells_at]
    shown = ", ".join(f"+{unit_text(g)}/{unit_text(l)}" for g, l in pairs[:6])
    more = f" and {len(pairs) - 6} more" if len(pairs) > 6 else ""
    return f"in {len(pairs)} cell{'s' if len(pairs) > 1 else ''} (goal/loss limit {shown}{more})"


def ranges(values, order, sign=""):
    """Values of `order` as runs "a to b" where they follow one another."""
    index = {v: i for i, v in enumerate(order)}
    runs, start, last = [], None, None
    for v in values:
        if start is not None and index[v] == index[last] + 1:
            last = v
            continue
        if start is not None:
            runs.append((start, last))
        start = last = v
    runs.append((start, last))
    return ", ".join(f"{sign}{unit_text(a)}" if a == b else f"{sign}{unit_text(a)} to {sign}{unit_text(b)}"
                     for a, b in runs)


def grid_slices(cells, opts, label_width, width):
    """The goals cut into slices whose columns fit in `width`."""
    texts = [t for c in cells.values() for t in cell_lines(c, opts)] + [f"+{unit_text(g)}" for g in opts.goals]
    column = max(len(t) for t in texts) + 2
    per_slice = max(1, (width - label_width) // column)
    return column, [opts.goals[i:i + per_slice] for i in range(0, len(opts.goals), per_slice)]


def print_grid(cells, opts):
    labels = [unit_text(l) for l in opts.losses]
    label_width = max(len("loss limit"), *(len(t) for t in labels))
    column, slices = grid_slices(cells, opts, label_width, WIDTH)
    if len(slices) > 1:
        print(wrap(f"The goals do not fit in {WIDTH} columns: the grid comes in {len(slices)} slices of "
                   f"{len(slices[0])} goals or fewer."))
    for goals in slices:
        print()
        print(f"{'goal':>{label_width}}" + "".join(f"{'+' + unit_text(g):>{column}}" for g in goals))
        print(f"{'loss limit':>{label_width}}")
        for l, label in zip(opts.losses, labels):
            lines = list(zip(*(cell_lines(cells[g, l], opts) for g in goals)))
            print(f"{label:>{label_width}}" + "".join(f"{t:>{column}}" for t in lines[0]))
            for more in lines[1:]:
                print(" " * label_width + "".join(f"{b:>{column}}" for b in more))


def print_heading(opts):
    cur = opts.currency
    print(wrap(f"Quorvex what-if map: balance {opts.balance} {cur}; goals (profit) "
               f"{ranges(opts.goals, opts.goals, '+')} {cur} across, loss limits "
               f"{ranges(opts.losses, opts.losses)} {cur} down."))
    print(wrap(f"Candidates: {amounts_text(opts.base_units)} {cur} ({opts.candidates_are})."))


def print_legend(cells, opts):
    cur = opts.currency
    print()
    lines = [f"Each cell: the best base unit ({cur}), under it its exact chance (%) of reaching the goal."]
    if opts.corner_limit is not None:
        lines.append(f"At this table (a corner takes at most {opts.corner_limit} {cur}): the best for the table, "
                     f"and TL the share (%) of its runs that end at \"Table Limit\".")
    all_cells = list(cells.values())
    if any(c.simulated for c in all_cells):
        lines.append(f"~ the chance comes from {SIMULATED_RUNS:,} simulated runs "
                     f"(the best is beyond the exact limits).")
    if any(c.ties for c in all_cells):
        lines.append("= another candidate is practically tied with the best (within 0.1 points).")
    if any(c.marks().startswith("^") for c in all_cells):
        lines.append("^ the best is the largest candidate, and larger units can play: the optimum may lie above.")
    if any("v" in c.marks() for c in all_cells):
        lines.append("v the best is the smallest candidate, and smaller units can play: the optimum may lie below.")
    if any(c.unexplained_gap() for c in all_cells):
        lines.append("! a candidate that can play has no figure (see below).")
    for line in lines:
        print(wrap(line, "  "))


def group_left_out(cells, opts):
    """(unit, words) -> the cells where that candidate is left out for that reason."""
    groups = {}
    cur = opts.currency
    for cell in cells.values():
        for row in cell.rows:
            if row.cannot_play is not None:
                stake, _ = run_start(row.base_unit, opts.balance, cell.goal, cell.max_loss)
                words = (f"a stake of {stake} {cur} per spin: no spin to play" if not stake > 0 else
                         f"cannot play a spin: its first stake of {stake} {cur} is beyond the loss limit")
            elif row.odds is None and row.million is not None:
                words = f"beyond the exact limits: from {row.simulated_runs:,} simulated runs (~)"
            elif row.odds is None:
                words = (f"beyond the exact limits ({row.refused}), and no simulated figure: "
                         f"the host's runs of these amounts need the strategy module (!)")
            else:
                continue
            groups.setdefault((row.base_unit, words), set()).add((cell.goal, cell.max_loss))
    return groups


def print_left_out(cells, opts):
    groups = group_left_out(cells, opts)
    if not groups:
        print("Every candidate has its exact odds in every cell.")
        return
    print("Candidates left out, or estimated:")
    for (unit, words), at in sorted(groups.items(), key=lambda item: (opts.base_units.index(item[0][0]),
                                                                      item[0][1])):
        print(wrap(f"  {unit_text(unit)} {opts.currency} {where(at, opts)}: {words}", "    "))
    for cell in cells.values():
        if cell.best is None:
            print(wrap(f"  Cell goal +{unit_text(cell.goal)}, loss limit {unit_text(cell.max_loss)}: "
                       f"no candidate has a figure (each is named above).", "    "))


def print_edges(cells, opts):
    """The cells whose best lies at an edge, and the values to try there."""
    for edge, sign in (("largest", "^"), ("smallest", "v")):
        marked = [c for c in cells.values() if c.edge == edge and c.beyond]
        if not marked:
            continue
        more = sorted({v for c in marked for v in c.beyond} | set(opts.base_units))
        print(wrap(f"{sign} In {len(marked)} cell{'s' if len(marked) > 1 else ''} the best is the {edge} "
                   f"candidate that plays: try --base-units {amounts_text(more)}", "  "))


def counts(cells):
    """What the command's last line counts."""
    all_cells = list(cells.values())
    return {
        "cells": len(all_cells),
        "left_out": sum(bool(c.left_out()) for c in all_cells),
        "cannot_play": sum(any(r.cannot_play is not None for r in c.rows) for c in all_cells),
        "simulated": sum(any(r.cannot_play is None and r.odds is None and r.million is not None for r in c.rows)
                         for c in all_cells),
        "simulated_best": sum(c.simulated for c in all_cells),
        "no_figure": sum(c.unexplained_gap() for c in all_cells),
        "no_best": sum(c.best is None for c in all_cells),
        "edge": sum(bool(c.edge and c.beyond) for c in all_cells),
        "ties": sum(bool(c.ties) for c in all_cells),
    }


def last_line(cells):
    """The command's last line: what the cells leave out, estimate or mark."""
    n = counts(cells)
    return (f"Map cells: {n['cells']}; left out {n['left_out']}, simulated {n['simulated']}, edge {n['edge']}, "
            f"near-ties {n['ties']}, no best {n['no_best']}.")


def print_map(cells, opts):
    print_heading(opts)
    print_grid(cells, opts)
    print_legend(cells, opts)
    print()
    print_left_out(cells, opts)
    print_edges(cells, opts)
    print(wrap("The last line counts the cells that leave a candidate out (cannot play, or no figure), "
               "have a figure from simulated runs, have the best at an edge, near-ties, or no best."))


def run_map(opts):
    """Works the map out and prints it; its cells, for the outputs."""
    cells = map_cells(opts)
    print_map(cells, opts)
    return cells
