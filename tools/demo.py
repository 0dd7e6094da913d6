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
    p.add_argument("--goal", type=float, default=20, help="profit at which the run stops")
    p.add_argument("--max-loss", type=float, default=50, help="loss limit below the balance")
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
    """The exact chance of the chosen base unit, beside the host's estimate."""
    from quorvex_odds import OddsLimitError, exact_odds

    try:
        odds = exact_odds(base_unit, opts.balance, opts.goal, opts.max_loss)
    except OddsLimitError as exc:
        return f"  exact chance: not computed ({exc})"
    return (f"  exact chance: {100 * odds.goal_probability:.2f}% "
            f"(standard error of a 1000-run estimate: {100 * odds.estimate_standard_error:.1f} points; "
            f"expected {odds.expected_spins:.1f} spins, final balance {odds.expected_final_balance:.2f} "
            f"{opts.currency})")


def cents(amount):
    return int(Decimal(str(amount)) * 100)


def progress_graph_module(Live_Graph, table):
    """The host's graph, printing one line each time the run shows a new point."""

    class ProgressGraph(Live_Graph.LiveGraph):
        def update_graph(self, strategy_name, xs, ys, pending_stake):
            super().update_graph(strategy_name, xs, ys, pending_stake)
            if pending_stake:   # a pass about to stake; 0 marks the final point
                last = table.last_number
                print(f"spin {xs[-1] + 1:>4}   balance {ys[-1]:>9.2f}   stake {pending_stake:>8.2f}"
                      f"   last number {'-' if last is None else last:>2}")

    return types.SimpleNamespace(LiveGraph=ProgressGraph)


def play(opts):
    import Live_Graph
    import Velmora
    import Quorvex

    out = opts.out.resolve()
    Velmora.reset()
    Live_Graph.reset()
    Live_Graph.OUTPUT_DIR = out
    Velmora.ECHO_SPEECH = True
    table = Velmora.configure(opts.casino, opts.table, seed=opts.seed,
                              max_corner_bet=opts.max_corner, not_ready_polls=2)
    random.seed(opts.seed)   # the estimates draw from the interpreter's generator

    base_unit, estimate = Quorvex.Quorvex_Optimal_Base_Unit(
        opts.casino, opts.table, opts.currency, opts.balance, opts.goal, opts.max_loss)
    print(f"Base unit {base_unit} {opts.currency}: {estimate}% of simulated runs reach the goal")
    print(exact_chance_line(base_unit, opts))

    clock = None if opts.real_time else VirtualClock()
    if clock:
        Quorvex.time = clock
    Quorvex.Live_Graph = progress_graph_module(Live_Graph, table)
    Quorvex.Quorvex_Strategy(opts.casino, opts.table, opts.currency, base_unit, opts.balance,
                             opts.goal, opts.max_loss, None, opts.to_addr, "demo", True)
    if clock:
        print(f"(played on a virtual clock: {clock.slept:.2f} s of table time)")

    paths = Velmora.write_outputs(out)
    [record] = Velmora.saved_records
    final, outcome, duration = record[6], record[7], record[8]
    [graph] = Live_Graph.instances
    print(f"Outcome: {outcome} after {len(table.history)} spins, final balance {final:.2f} "
          f"{opts.currency} ({duration})")
    print(f"Written to {out}:")
    for path in [graph.last_png_path, paths["series"], paths["records"], *paths["emails"]]:
        print(f"  {Path(path).name}")

    by_table = cents(round(opts.balance, 2)) - table.staked_cents + table.paid_cents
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
