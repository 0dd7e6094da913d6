"""One whole session of the Quorvex strategy on the simulated table.

The host stand-ins in host/ play the casino: a seeded wheel, chips, a betting
window and the table's own accounting of what was staked and paid. The session
asks Quorvex_Optimal_Base_Unit for the base unit, then plays one
Quorvex_Strategy run with the live graph on, printing a line per spin. It
leaves in the output folder the balance graph (PNG), the two saved series
(JSON), the run record (CSV) and the report e-mail (.eml), and finally checks
the strategy's final balance against the table's accounting.

By default the run's pauses go to a virtual clock, so a session takes seconds;
--real-time plays at the table's real pace (1 s per spin and the click pauses).

    .venv/bin/python tools/demo.py [--seed N] [--balance 100] [--goal 20] ...
"""

import argparse
import random
import shutil
import subprocess
import sys
import time as real_time
import types
from decimal import Decimal
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "host"))

import Velmora  # noqa: E402
from display import stop_on_termination, virtual_display  # noqa: E402


class VirtualClock:
    """Stands in for the `time` module: time() moves only when the run sleeps."""

    def __init__(self):
        self.now = real_time.time()
        self.slept = 0.0

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds
        self.slept += seconds


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seed", type=int, default=2024, help="seed of the wheel and of the estimates")
    p.add_argument("--balance", type=float, default=100, help="starting balance")
    p.add_argument("--goal", type=float, default=20,
                   help="profit at which the run stops: it stops once the balance reaches the "
                        "starting balance plus this")
    p.add_argument("--max-loss", type=float, default=50,
                   help="loss limit: no stake may take the balance below the starting balance "
                        "less this (the loss floor)")
    p.add_argument("--max-corner", type=float, default=100, help="table limit for one corner")
    p.add_argument("--casino", default="Demo Casino")
    p.add_argument("--table", default="Table 1")
    p.add_argument("--currency", default="EUR")
    p.add_argument("--to-addr", default="player@example.org", help="recipient of the report")
    p.add_argument("--out", type=Path, default=Path("out"), help="output folder (default ./out)")
    p.add_argument("--real-time", action="store_true",
                   help="play at the table's real pace instead of on a virtual clock")
    return p.parse_args(argv)


def exact_chance_line(base_unit, opts):
    """The exact chance of the chosen base unit at this table's corner limit,
    beside the host's estimate, and how else its runs end there."""
    from quorvex_odds import OddsLimitError, exact_odds

    try:
        odds = exact_odds(base_unit, opts.balance, opts.goal, opts.max_loss, corner_limit=opts.max_corner)
    except OddsLimitError as exc:
        return f"  exact chance: not computed ({exc})"
    line = (f"  exact chance: {100 * odds.goal_probability:.2f}% "
            f"(standard error of a 1000-run estimate: {100 * odds.estimate_standard_error:.1f} points; "
            f"expected {odds.expected_spins:.1f} spins, final balance {odds.expected_final_balance:.2f} "
            f"{opts.currency})")
    if odds.lost_probability == odds.lost_probability:  # NaN where the walk does not tell endings apart
        endings = [("Lost", odds.lost_probability), ("Table Limit", odds.table_limit_probability),
                   ("Tied", odds.tied_probability)]
        line += (f"\n  at this table's limit of {opts.max_corner:.2f} per corner the other runs end "
                 + ", ".join(f'"{name}" {100 * p:.2f}%' for name, p in endings if p > 0 or name == "Lost"))
    return line


def cents(amount):
    return int(Decimal(str(amount)) * 100)


class Settings:
    """The run's amounts as the strategy takes them: to two decimals."""

    def __init__(self, opts):
        self.currency = opts.currency
        self.balance = round(opts.balance, 2)
        self.profit = round(opts.goal, 2)
        self.max_loss = round(opts.max_loss, 2)
        self.goal_balance = self.balance + self.profit
        self.floor = self.balance - self.max_loss
        self.max_corner = opts.max_corner

    def show(self, seed):
        c = self.currency
        print(f"Settings ({c}):")
        print(f"  starting balance {self.balance:>9.2f}")
        print(f"  goal             {self.profit:>+9.2f}   the profit at which the run stops: at a "
              f"balance of {self.goal_balance:.2f}")
        print(f"  loss floor       {self.floor:>9.2f}   the start less the loss limit of "
              f"{self.max_loss:.2f}: no stake may take the balance below it")
        print(f"  table limit      {self.max_corner:>9.2f}   the most one corner may carry")
        print(f"  wheel seed       {seed:>9}")


class SpinLog:
    """One row per spin, from the table's own view of it: the winning number,
    what lay on the six corners and what they paid, the balance after it."""

    HEADER = " spin  number  result      stake    balance  level"

    def __init__(self, table, base_unit, start_balance):
        self.table = table
        self.base_unit = base_unit
        self.rows = []                 # (number, hits, stake, balance after, level)
        self.high_mark = start_balance
        self.header_shown = False

    def level_of(self, stake):
        return round(stake / (6 * self.base_unit))

    def record(self, spins_played, balance):
        """Called with each new point of the graph: rows for the spins since the last one."""
        if not self.header_shown:
            print(self.HEADER)
            self.header_shown = True
        while len(self.rows) < spins_played:
            number = self.table.history[len(self.rows)]
            layout = self.table.last_layout
            hits = sum(number in Velmora.corner_numbers(c) for c in layout)
            stake = sum(layout.values()) / 100
            self.rows.append((number, hits, stake, balance, self.level_of(stake)))
            result = "miss" if hits == 0 else "hit" if hits == 1 else f"hit x{hits}"
            print(f"{len(self.rows):>5}  {number:>6}  {result:<8} {stake:>8.2f}  {balance:>9.2f}"
                  f"  {self.level_of(stake):>5}")

    def next_stake(self):
        """The stake of the spin that did not come: the level holds after a
        miss, falls back to 1 after a hit that reaches the high mark, and rises
        by one after a hit short of it."""
        level, high = 1, self.high_mark
        for number, hits, stake, balance, played_at in self.rows:
            if hits == 0:
                level = played_at
            elif round(balance, 2) >= round(high, 2):
                level, high = 1, balance
            else:
                level = played_at + 1
        return round(level * 6 * self.base_unit, 2)


def why_it_ended(outcome, final, next_stake, settings):
    c = settings.currency
    if outcome == "Won":
        return (f"the balance {final:.2f} reached {settings.goal_balance:.2f} {c}, where the goal "
                f"of +{settings.profit:.2f} {c} stops the run")
    if final < settings.floor + next_stake:
        why = (f"the next stake of {next_stake:.2f} would take the balance below the "
               f"{settings.floor:.2f} {c} floor ({final:.2f} - {next_stake:.2f} = "
               f"{final - next_stake:.2f})")
        if outcome == "Tied":
            why += "; the balance stands at its start, so the run is even"
        return why
    return (f"the next stake of {next_stake:.2f} puts {next_stake / 6:.2f} on each corner, above "
            f"the table's limit of {settings.max_corner:.2f} per corner")


def progress_graph_module(Live_Graph, log, settings):
    """The host's graph, told the run's limits, printing a row per spin."""

    class ProgressGraph(Live_Graph.LiveGraph):
        def __init__(self, *args):
            super().__init__(*args)
            self.set_limits(settings.goal_balance, settings.floor, settings.currency)

        def update_graph(self, strategy_name, xs, ys, pending_stake):
            super().update_graph(strategy_name, xs, ys, pending_stake)
            log.record(xs[-1], ys[-1])

    return types.SimpleNamespace(LiveGraph=ProgressGraph)


def play(opts):
    import Live_Graph
    import Quorvex

    out = opts.out.resolve()
    Velmora.reset()
    Live_Graph.reset()
    Live_Graph.OUTPUT_DIR = out
    Velmora.ECHO_SPEECH = True
    settings = Settings(opts)
    settings.show(opts.seed)
    table = Velmora.configure(opts.casino, opts.table, seed=opts.seed,
                              max_corner_bet=opts.max_corner, not_ready_polls=2)
    random.seed(opts.seed)   # the estimates draw from the interpreter's generator

    print()
    base_unit, estimate = Quorvex.Quorvex_Optimal_Base_Unit(
        opts.casino, opts.table, opts.currency, opts.balance, opts.goal, opts.max_loss)
    print(f"Base unit {base_unit} {opts.currency}, the search's pick: {estimate}% of 1000 "
          f"simulated runs reach the goal")
    print(exact_chance_line(base_unit, opts))

    clock = None if opts.real_time else VirtualClock()
    if clock:
        Quorvex.time = clock
    log = SpinLog(table, base_unit, settings.balance)
    Quorvex.Live_Graph = progress_graph_module(Live_Graph, log, settings)
    print()
    Quorvex.Quorvex_Strategy(opts.casino, opts.table, opts.currency, base_unit, opts.balance,
                             opts.goal, opts.max_loss, None, opts.to_addr, "demo", True)
    if clock:
        print(f"(played on a virtual clock: {clock.slept:.2f} s of table time)")

    paths = Velmora.write_outputs(out)
    [record] = Velmora.saved_records
    final, outcome, duration = record[6], record[7], record[8]
    [graph] = Live_Graph.instances
    print(f"\nOutcome: {outcome} after {len(table.history)} spins, final balance {final:.2f} "
          f"{opts.currency} ({duration}).")
    print(f"It ended because {why_it_ended(outcome, final, log.next_stake(), settings)}.")
    print(f"Written to {out}:")
    for path in [graph.last_png_path, paths["series"], paths["records"], *paths["emails"]]:
        print(f"  {Path(path).name}")

    by_table = cents(settings.balance) - table.staked_cents + table.paid_cents
    agree = cents(final) == by_table
    print(f"Table accounting: staked {table.staked:.2f}, paid {table.paid:.2f}, "
          f"balance {by_table / 100:.2f}; the strategy's balance {final:.2f}: "
          f"{'they agree' if agree else 'THEY DISAGREE'}")
    return 0 if agree else 1


def install(opts):
    """Registers the strategy in a copy of a sample host page, twice: as the
    packaged host would on two starts, each in a process of its own."""
    page_dir = (opts.out / "host_page").resolve()
    page_dir.mkdir(parents=True, exist_ok=True)
    page = page_dir / "index.html"
    shutil.copyfile(ROOT / "tools" / "sample_index.html", page)
    start_host = ("import sys; sys._MEIPASS = sys.argv[1]; import Add_strategy_Quorvex")
    print(f"\nInstaller: registering the strategy in {page}")
    for start in (1, 2):
        before = page.read_bytes()
        subprocess.run([sys.executable, "-c", start_host, str(page_dir)], check=True)
        after = page.read_bytes()
        lines = after.decode().splitlines()
        anchor = next(i for i, line in enumerate(lines) if 'value="Orvandel"' in line)
        print(f"  host start {start}: page {'changed' if after != before else 'left as it was'}; "
              f"lines after the Orvandel entry:")
        for line in lines[anchor + 1:anchor + 3]:
            print(f"    {line.strip()}")


def main(argv=None):
    opts = parse_args(argv)
    stop_on_termination()
    # The strategy module's imports (pyautogui, pynput) need an X display.
    with virtual_display():
        status = play(opts)
        install(opts)
        return status


if __name__ == "__main__":
    sys.exit(main())
