"""The Windows and Linux builds side by side: one table of settings, played by
the strategy module in whichever interpreter runs this script, printed as JSON
(each answer with a digest of random.getstate() right after it). The Windows
leg runs it in both interpreters and compares the two outputs:

    python same_answers.py linux.json       (Linux build)
    python same_answers.py windows.json     (Windows build, under Wine)
    python same_answers.py --compare linux.json windows.json

The table covers the native and the generic path (ints, floats with awkward
decimals, bools, Decimal, Fraction, ints past what doubles hold, a generator
the native path cannot prove its own), the estimate, the base-unit search with
the Velmora stand-in, and a live run on the simulated table.
"""

import hashlib
import json
import math
import random
import sys
import tempfile
import types
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

SIMULATOR_CASES = [
    # base unit, initial balance, goal, loss limit
    (1, 100, 20, 50),
    (0.2, 100.456, 10, 30),
    (0.1, 50, 5, 5),
    (0.25, 50.5, 10, 20.01),
    (1, 100.004, 20, 50),
    (0.015, 12.345, 3.333, 7.77),
    (0.333, 1000.25, 40, 60.5),
    (True, 10, 5, 7),
    (3, 2**40 + 0.5, 100, 1000),
    (0.1, 0.1, 1.1, 3),
    (0.1, 7.1, 3.0, 0.9),
    (1e8, 1e9, 1e9, 3e9),
    (1, 100, math.inf, 50),
    (1, 100, 20, math.nan),
    (0.0008, 100, 20, 50),
    # Past the native path: replayed, or played on interpreter objects.
    (2**44, 2**51, 2**50, 2**51),
    (1, 2**53 + 1, 20, 50),
    (3, 2**52 - 10, 20, 40),
    (Decimal("0.5"), Decimal("100.456"), Decimal("20"), Decimal("50")),
    (Fraction(1, 5), 100, 20, 50),
]
PERCENTAGE_CASES = [
    (1, 100, 20, 50),
    (0.2, 100.456, 10, 30),
    (0.5, 1000.25, 40, 60.5),
    (2**44, 2**51, 2**50, 2**51),
]
SEEDS = [0, 1, 7, 2024, 2**32 - 1]


def state_digest():
    return hashlib.sha256(repr(random.getstate()).encode()).hexdigest()[:16]


def answer(fn, *args):
    """The call's answer (or its error) and the generator state after it."""
    try:
        result = repr(fn(*args))
    except Exception as exc:  # noqa: BLE001 - the error itself is compared
        result = f"{type(exc).__name__}: {exc}"
    return [result, state_digest()]


def offline(Quorvex):
    rows = {}
    generic = types.SimpleNamespace(randint=random.randint)
    for case in SIMULATOR_CASES:
        for seed in SEEDS:
            random.seed(seed)
            rows[f"simulator {case!r} seed {seed}"] = answer(Quorvex.Quorvex_Simulator, *case)
            # The same run through a generator the native path cannot prove
            # to be the interpreter's own: one randint call per spin.
            Quorvex.random = generic
            try:
                random.seed(seed)
                rows[f"simulator generic {case!r} seed {seed}"] = answer(Quorvex.Quorvex_Simulator, *case)
            finally:
                Quorvex.random = random
    for case in PERCENTAGE_CASES:
        random.seed(5)
        rows[f"percentage {case!r}"] = answer(Quorvex.Quorvex_Percentage, *case, True)
    return rows


def base_unit_search(Quorvex, Velmora):
    rows = {}
    for balance, goal, max_loss in [(100, 20, 50), (100.456, 10.2, 30), (1000, 200, 500)]:
        Velmora.reset()
        Velmora.configure("Casino", "T1", seed=3)
        random.seed(11)
        rows[f"base unit search {balance!r} {goal!r} {max_loss!r}"] = answer(
            Quorvex.Quorvex_Optimal_Base_Unit, "Casino", "T1", "EUR", balance, goal, max_loss)
    return rows


class FixedClock:
    """The run's `time`: starts at a fixed instant and moves only when the run
    sleeps, so durations are the same on every machine."""

    def __init__(self):
        self.now = 1_700_000_000.0

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


def live_run(Quorvex, Velmora, Live_Graph):
    rows = {}
    with tempfile.TemporaryDirectory() as out:
        for seed, base_unit, balance, goal, max_loss in [(2024, 0.2, 100.456, 20, 50),
                                                         (7, 1, 100, 10, 30)]:
            Velmora.reset()
            Live_Graph.reset()
            Live_Graph.OUTPUT_DIR = out
            table = Velmora.configure("Casino", "T1", seed=seed, max_corner_bet=100)
            random.seed(seed)
            Quorvex.time = FixedClock()
            result = answer(Quorvex.Quorvex_Strategy, "Casino", "T1", "EUR", base_unit, balance,
                            goal, max_loss, None, "player@example.org", "check", True)
            [record] = Velmora.saved_records
            rows[f"live run seed {seed}"] = result + [
                repr(record[1:]),  # all but the date
                repr(table.history),
                repr((table.staked_cents, table.paid_cents)),
                repr(Velmora.saved_series),
                repr([graph.ys for graph in Live_Graph.instances]),
            ]
    return rows


ODDS_CASES = [
    # base unit, initial balance, goal, loss limit, corner limit
    ((0.2, 100.456, 20, 50), None),
    ((0.375, 100, 7.775, 30), None),  # the states a run can reach
    ((0.1, 250, 50, 150), None),      # shared between threads
    ((1, 1000, 500, 500), 25),
    ((1, 30, 4, 9), 2),               # "Tied" and "Table Limit"
    ((0.5, 2000, 1000, 1000), 25),
]


def exact_odds_rows():
    """Every figure of the exact odds, bit for bit, and a map read off
    shared walks."""
    try:
        from quorvex_odds import exact_chances, exact_odds
    except ImportError:  # the odds tool not installed beside the plug-in
        return {}
    rows = {}
    for case, limit in ODDS_CASES:
        odds = exact_odds(*case, corner_limit=limit, threads=3)
        names = [n for n in dir(odds) if not n.startswith("_") and not n.startswith("n_") and n not in ("count", "index")]
        rows[f"exact odds {case!r} limit {limit!r}"] = [
            f"{n}={getattr(odds, n).hex() if isinstance(getattr(odds, n), float) else getattr(odds, n)!r}"
            for n in names]
    cells = [(g, l) for l in range(100, 1001, 300) for g in range(100, 1001, 300)]
    rows["exact chances of a map"] = [x.hex() if isinstance(x, float) else str(x)
                                      for x in exact_chances(0.5, 1000, cells, corner_limit=10)]
    return rows


def all_answers():
    sys.path.insert(0, str(ROOT / "host"))
    import Live_Graph
    import Velmora
    import Quorvex

    real_time = Quorvex.time
    rows = {}
    rows.update(offline(Quorvex))
    rows.update(base_unit_search(Quorvex, Velmora))
    rows.update(live_run(Quorvex, Velmora, Live_Graph))
    rows.update(exact_odds_rows())
    Quorvex.time = real_time
    return {"platform": sys.platform, "module": Path(Quorvex.__file__).name, "answers": rows}


def compare(linux_file, windows_file):
    linux = json.loads(Path(linux_file).read_text())
    windows = json.loads(Path(windows_file).read_text())
    rows_l, rows_w = linux["answers"], windows["answers"]
    differ = [key for key in rows_l if rows_l[key] != rows_w.get(key)]
    differ += [key for key in rows_w if key not in rows_l]
    print(f"{linux['module']} ({linux['platform']}) and {windows['module']} ({windows['platform']}): "
          f"{len(rows_l) - len(differ)} of {len(rows_l)} settings give identical answers and "
          f"generator states")
    for key in differ:
        print(f"  DIFFER {key}:\n    linux   {rows_l.get(key)}\n    windows {rows_w.get(key)}")
    if linux["platform"] == windows["platform"]:
        print("  (both files come from the same system)")
        return 1
    return 1 if differ else 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--compare"]:
        sys.exit(compare(*sys.argv[2:4]))
    # On Linux the strategy module's imports (pyautogui, pynput) need an X
    # display; Windows needs none.
    sys.path.insert(0, str(ROOT / "tools"))
    from display import virtual_display

    with virtual_display():
        answers = all_answers()
    Path(sys.argv[1]).write_text(json.dumps(answers, indent=1, sort_keys=True) + "\n")
