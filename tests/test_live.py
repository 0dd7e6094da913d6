"""Live play: Quorvex_Strategy against a recording host, replayed call by call.

The main oracle is `reference_strategy` (tests/recording_host.py), the live run
written out in plain Python: the plug-in and the reference play against two
identically scripted recording hosts and must leave the same log (host calls,
graph calls with the lists as they were at each call, pauses, clock and date
reads, printed lines) and fail, if they fail, with the same exception. The
worked run is also spelled out by hand, so the reference itself is anchored.
At the end, seeded runs on the simulated table check the run's balance
against the table's own accounting.
"""

import ast
import datetime
import random
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import pytest

import Live_Graph
import Quorvex
import Velmora
from live_replay import ARGS, CORNERS, CT, FROM_ADDR, names, replay, strategy_entry_in
from recording_host import FakeClock, FakeVelmora, Host, HostFault, ScriptExhausted, Traced


# ---- the worked run, by hand ----

def unit(balance, chip="1", count=1):
    """Fresh placement of one unit per corner from a single chip value."""
    events = [("Velmora.find_best_combination", *CT, "'EUR'", "1", "'v2'"),
              ("Velmora.click_at_base_unit", *CT, "'EUR'", chip, balance, "100", "'v2'")]
    for _ in range(count):
        for corner in CORNERS:
            events += [("Velmora.click_on_square", *CT, str(corner)), ("time.sleep", "0.01")]
    return events


def settle():
    """Pause, window closed and open again, result read."""
    return [("time.sleep", "1"), ("Velmora.bet_time_closed", *CT), ("Velmora.can_I_bet", *CT),
            ("Velmora.result_check", *CT, "1")]


def test_worked_run_call_by_call(monkeypatch):
    events, error = replay(monkeypatch, results=[0, 2, 20])
    assert error is None
    double = ("Velmora.click_at_double", *CT, "100", "'v2'")
    expected = [
        ("print", "'Loading ...'"),
        ("time.time",),
        ("Velmora.is_light", *CT),
        ("LiveGraph", "'Live Stats'", "'Quorvex'", "'assets/Velmora_logo.ico'", "100"),
        ("graph.update_graph", "'Quorvex'", "list0[0]", "list1[100]", "0"),
        ("graph.keep_alive",),
        # pass 1: fresh, stake 6, miss
        ("Velmora.max_bets", *CT), ("Velmora.can_I_bet", *CT),
        ("graph.update_graph", "'Quorvex'", "list2[0]", "list3[100]", "6"), ("graph.keep_alive",),
        *unit("100"), *settle(),
        # pass 2: repeat, stake 6, single hit: 88 + 9 = 97.0, level 2
        ("Velmora.max_bets", *CT), ("Velmora.can_I_bet", *CT),
        ("graph.update_graph", "'Quorvex'", "list2[0, 1]", "list3[100, 94]", "6"),
        ("graph.keep_alive",),
        double, *settle(),
        # pass 3: raise, stake 12, double hit: 85.0 + 36.0 = 121.0, back to level 1
        ("Velmora.max_bets", *CT), ("Velmora.can_I_bet", *CT),
        ("graph.update_graph", "'Quorvex'", "list2[0, 1, 2]", "list3[100, 94, 97.0]", "12"),
        ("graph.keep_alive",),
        double, ("time.sleep", "0.2"), *unit("97.0"), *settle(),
        # 121.0 is not below 120: the loop ends without asking max_bets
        ("graph.update_graph", "'Quorvex'", "list2[0, 1, 2, 3]", "list3[100, 94, 97.0, 121.0]",
         "0"),
        ("graph.keep_alive",),
        ("time.time",),
        ("Velmora.format_time", "3"),
        ("datetime.now",),
        ("Velmora.save_balance", "list2[0, 1, 2, 3]"),
        ("Velmora.save_balance", "list3[100, 94, 97.0, 121.0]"),
        ("Velmora.save_data",
         "list4['05/03/2024', 'Casino', 'Quorvex', 1, 100, 20, 121.0, 'Won', '3s']"),
        ("Velmora.send_email", "'Casino'", "'T1'", "'player@example.org'", "'Won'", "'EUR'", "1",
         "100", "121.0", "20", "'3s'", "'Quorvex'", f"from_addr={FROM_ADDR!r}"),
        ("graph.run",),
    ]
    assert events == expected


def test_returns_none_and_prints_only_the_start_line(monkeypatch, capsys):
    host = Host(results=[0, 2, 20])
    host.bind(monkeypatch, Quorvex)
    assert Quorvex.Quorvex_Strategy(*ARGS.values()) is None
    assert capsys.readouterr().out == "Loading ...\n"


# ---- scenarios, replayed against the reference ----

SCENARIOS = {
    "worked run, graph off": dict(args=dict(liveStats=False), results=[0, 2, 20]),
    "worked run, number None, liveStats 1":
        dict(args=dict(number=None, liveStats=1), results=[0, 2, 20]),
    "table not ready for three polls": dict(is_light=[1, "yes", [0]], results=[14, 14]),
    "stake exactly fits above the loss floor, then Lost":
        dict(args=dict(max_loss=6), results=[0]),
    "balance reaches the goal exactly": dict(args=dict(goal=3), results=[2]),
    "corner stake equal to the limit runs, above it stops: Table Limit":
        dict(results=[0, 2], max_bets=[(0, 0, 0, 1)]),
    "limit stops the loop, second answer lets it be: Tied":
        dict(results=[0, 2], max_bets=[(0, 0, 0, 1), (0, 0, 0, 1), (0, 0, 0, 1), (0, 0, 0, 2)]),
    "can_I_bet false at the pass start: stake taken, result still read":
        dict(can_I_bet=[False, True, True], results=[2, 0, 14], args=dict(goal=10)),
    "bet_time_closed false: no result, same point again":
        dict(bet_time_closed=[False, True, True], results=[0, 5], args=dict(goal=5)),
    "can_I_bet false after the window closed: no result":
        dict(can_I_bet=[True, False, True, True], results=[0, 5], args=dict(goal=5)),
    "empty chip mapping in fresh and raise modes":
        dict(combination={}, results=[2, 2, 2, 14, 36, 20]),
    "chip count 0 still selects the chip":
        dict(combination={1: 0, 0.5: 2}, results=[14]),
    "two chip values, pairs given as lists":
        dict(combination=type("Pairs", (), {"items": lambda self: [[2, 1], [0.5, 1]]})(),
             results=[3]),
    "goal 0": dict(args=dict(goal=0)),
    "goal below 0": dict(args=dict(goal=-5.5)),
    "first stake above the loss limit, corner above the table limit":
        dict(args=dict(base_unit=10), max_bets=[(0, 0, 0, 5)]),
    "first stake above the loss limit, corner within the table limit": dict(args=dict(base_unit=10)),
    "level raised above the loss limit at the starting balance: Tied":
        dict(args=dict(max_loss=6), results=[2, 5, 0, 2, 0]),
    "losing run: Lost": dict(args=dict(max_loss=20), results=[0, 1, 36]),
    "amounts taken to two decimals":
        dict(args=dict(initial_balance=100.456, base_unit=0.2, goal=1.004, max_loss=49.999),
             combination={0.2: 1}, results=[2, 9, 17]),
    "Decimal amounts keep their own arithmetic":
        dict(args=dict(initial_balance=Decimal("50.005"), base_unit=Decimal("0.5"),
                       goal=Decimal("2"), max_loss=Decimal("10")),
             results=[0, 3, 4, 20, 0, 0]),
    "goal not a number: the goal test fails": dict(args=dict(goal=float("nan"))),
    "loss limit not a number": dict(args=dict(max_loss=float("nan"))),
    "balance not a number": dict(args=dict(initial_balance=float("nan"))),
    "results of other types are misses": dict(results=[None, "17", 17.0, 32], args=dict(goal=8)),
    "clock read 3725.9 s apart, year end":
        dict(clock_reads=[100.0, 3825.9], when=datetime.datetime(2025, 12, 31, 23, 59),
             args=dict(goal=-1)),
    "liveStats turned off after the set-up": dict(switch=[True, False], results=[0, 2, 20]),
    "liveStats turned on after the set-up finds no graph":
        dict(switch=[False, True], results=[0]),
    "liveStats refusing its truth at the end":
        dict(switch=[True, True, True, True, ZeroDivisionError("no truth")], results=[0, 2, 20]),
}


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_scenario_matches_reference(monkeypatch, scenario):
    events, error = replay(monkeypatch, **scenario)
    assert events[:2] == [("print", "'Loading ...'"), ("time.time",)]
    if error is not None:
        assert strategy_entry_in(error)


@pytest.mark.parametrize("name, outcome", [
    ("worked run, graph off", "Won"),
    ("balance reaches the goal exactly", "Won"),
    ("goal 0", "Won"),
    ("stake exactly fits above the loss floor, then Lost", "Lost"),
    ("losing run: Lost", "Lost"),
    ("corner stake equal to the limit runs, above it stops: Table Limit", "Table Limit"),
    ("first stake above the loss limit, corner above the table limit", "Table Limit"),
    ("limit stops the loop, second answer lets it be: Tied", "Tied"),
    ("first stake above the loss limit, corner within the table limit", "Tied"),
    ("level raised above the loss limit at the starting balance: Tied", "Tied"),
])
def test_outcome_of_each_ending(monkeypatch, name, outcome):
    events, error = replay(monkeypatch, **SCENARIOS[name])
    assert error is None
    [(_, record)] = [e for e in events if e[0] == "Velmora.save_data"]
    assert ast.literal_eval(record[record.index("["):])[7] == outcome


def traced(**amounts):
    """Argument overrides whose amounts are traced numbers of the run's own log."""
    return lambda log: {name: Traced(log, value) for name, value in amounts.items()}


TRACED = {
    "worked run": dict(args=traced(base_unit=1, initial_balance=100, goal=20, max_loss=50),
                       results=[0, 2, 20]),
    "float amounts, losing": dict(args=traced(base_unit=0.5, initial_balance=50.255, goal=7.5,
                                              max_loss=10.0), results=[0, 9, 14, 0, 0, 0, 17]),
    "first stake above the loss limit": dict(args=traced(base_unit=10, initial_balance=100,
                                                         goal=20, max_loss=50)),
    "Table Limit": dict(args=traced(base_unit=1, initial_balance=100, goal=20, max_loss=50),
                        results=[0, 2], max_bets=[(0, 0, 0, 1)]),
    "void stake": dict(args=traced(base_unit=0.0001, initial_balance=100, goal=20, max_loss=50)),
    "traced clock and result":
        dict(args=lambda log: dict(base_unit=1, goal=1), results=[lambda log: Traced(log, 17)],
             clock_reads=[lambda log: Traced(log, 10.5), lambda log: Traced(log, 20.25)]),
}


@pytest.mark.parametrize("scenario", TRACED.values(), ids=TRACED.keys())
def test_every_operation_on_the_amounts_in_order(monkeypatch, scenario):
    """Each +, -, *, /, round and comparison, with its operand order, interleaved with
    the host calls and the lookups of their operations, is the reference's."""
    events, _ = replay(monkeypatch, log_lookups=True, **scenario)
    assert any(e[0].startswith("T.") for e in events)


def test_table_wait_mutes_once_and_speaks_twice_on_the_first_pass(monkeypatch):
    events, _ = replay(monkeypatch, is_light=[True, True, True], args=dict(goal=0, liveStats=False))
    light = ("Velmora.is_light", *CT)
    assert events[2:10] == [light, ("Velmora.mute", *CT), ("Velmora.speak_message",),
                            ("time.sleep", "7"), ("Velmora.speak_message",), light, light, light]
    assert events[10][0] == "time.time"   # goal 0: straight to the end


@pytest.mark.parametrize("items, error, text", [
    (lambda: [(1,)], ValueError, "need more than 1 value to unpack"),
    (lambda: [()], ValueError, "need more than 0 values to unpack"),
    (lambda: [(1, 1, 1)], ValueError, "too many values to unpack (expected 2)"),
    (lambda: [iter([1])], ValueError, "need more than 1 value to unpack"),
    (lambda: [(x for x in (0.5, 1, 2))], ValueError, "too many values to unpack (expected 2)"),
    (lambda: [5], TypeError, "'int' object is not iterable"),
    (lambda: [(1, 1.5)], TypeError, "'float' object cannot be interpreted as an integer"),
    (lambda: [(1, "2")], TypeError, "'str' object cannot be interpreted as an integer"),
    (lambda: [(1, 1), (0.5,)], ValueError, "need more than 1 value to unpack"),
])
def test_chip_mapping_items_that_do_not_fit(monkeypatch, items, error, text):
    mapping = type("Mapping", (), {"items": lambda self: items()})()
    events, raised = replay(monkeypatch, combination=mapping)
    assert type(raised) is error and str(raised) == text
    assert strategy_entry_in(raised)
    assert "Velmora.save_data" not in names(events)


FAILING_CALLS = [
    ("is_light", 1, {}), ("mute", 1, dict(is_light=[True])),
    ("speak_message", 2, dict(is_light=[True])), ("max_bets", 2, {}), ("can_I_bet", 3, {}),
    ("find_best_combination", 1, {}), ("click_at_base_unit", 1, {}), ("click_on_square", 4, {}),
    ("click_at_double", 1, {}), ("bet_time_closed", 2, {}), ("result_check", 2, {}),
    ("format_time", 1, {}), ("save_balance", 2, {}), ("save_data", 1, {}), ("send_email", 1, {}),
]


@pytest.mark.parametrize("op, nth, more", FAILING_CALLS, ids=[f[0] for f in FAILING_CALLS])
def test_a_failing_host_call_ends_the_run_there(monkeypatch, op, nth, more):
    events, error = replay(monkeypatch, fail={op: nth}, results=[0, 2, 20], **more)
    assert isinstance(error, HostFault)
    assert strategy_entry_in(error)
    assert events[-1][0] == f"Velmora.{op}"
    assert names(events).count(f"Velmora.{op}") == nth


@pytest.mark.parametrize("op", ["LiveGraph", "update_graph", "run"])
def test_a_failing_graph_call_ends_the_run_there(monkeypatch, op):
    events, error = replay(monkeypatch, graph_fail={op: True}, results=[0, 2, 20])
    assert isinstance(error, HostFault) and strategy_entry_in(error)
    assert events[-1][0] in (op, f"graph.{op}")


@pytest.mark.parametrize("args, script, error", [
    (dict(initial_balance="100"), {}, TypeError),      # round refuses a text
    (dict(base_unit=[1]), {}, TypeError),              # 6 * [1] is a list: round refuses it
    (dict(base_unit=None), {}, TypeError),
    (dict(), dict(max_bets=[(1, 2)]), IndexError),
    (dict(), dict(max_bets=[None]), TypeError),
    (dict(), dict(max_bets=[(0, 0, 0, "1")]), TypeError),
])
def test_runs_refused_or_ended_by_the_interpreter(monkeypatch, args, script, error):
    events, raised = replay(monkeypatch, args=args, **script)
    assert type(raised) is error and strategy_entry_in(raised)
    assert "Velmora.save_data" not in names(events)


def test_globals_are_looked_up_at_each_use(monkeypatch):
    """Velmora and time are read from the module at every call, never kept."""
    host = Host()
    second = FakeVelmora(host.log, results=[5], prefix="Other")
    second_clock = FakeClock(host.log, prefix="clock2")

    class Swapping(FakeVelmora):
        def result_check(self, *args):
            number = super().result_check(*args)
            monkeypatch.setattr(Quorvex, "Velmora", second)
            monkeypatch.setattr(Quorvex, "time", second_clock)
            return number

    host.Velmora = Swapping(host.log, results=[0])
    host.bind(monkeypatch, Quorvex)
    events, error = host.play(Quorvex.Quorvex_Strategy, *dict(ARGS, goal=1).values())
    assert error is None
    after = names(events)[names(events).index("Velmora.result_check") + 1:]
    assert after[:3] == ["Other.max_bets", "Other.can_I_bet", "graph.update_graph"]
    assert "Velmora.result_check" not in after and "time.sleep" not in after
    assert "clock2.sleep" in after and after.count("clock2.time") == 1


def random_script(seed):
    rng = random.Random(seed)
    flip = lambda p: [rng.random() < p for _ in range(400)]  # noqa: E731
    return dict(
        args=dict(base_unit=rng.choice([1, 0.5, 0.2, 2, 0.1]),
                  initial_balance=rng.choice([100, 250.5, 80]),
                  goal=rng.choice([5, 20, 37.5]), max_loss=rng.choice([30, 60, 100]),
                  liveStats=rng.random() < 0.7),
        can_I_bet=flip(0.9), bet_time_closed=flip(0.9),
        results=[rng.choice([None, "5"]) if rng.random() < 0.02 else rng.randint(0, 36)
                 for _ in range(600)],
        combination=rng.choice([{1: 1}, {0.5: 2}, {0.1: 3, 0.2: 1, 0.5: 1}]),
        max_bets=[(0, 0, 0, rng.choice([3, 8, 1000]))],
        is_light=flip(0.2)[:5],
    )


@pytest.mark.parametrize("seed", range(12))
def test_random_table_answers_match_reference(monkeypatch, seed):
    events, error = replay(monkeypatch, **random_script(seed))
    assert error is None or isinstance(error, ScriptExhausted)


# ---- seeded runs on the simulated table ----

class VirtualClock:
    def __init__(self):
        self.now = 1_700_000_000.0

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


@pytest.fixture
def simulated_table(monkeypatch):
    Velmora.reset()
    Live_Graph.reset()
    monkeypatch.setattr(Quorvex, "Velmora", Velmora)
    monkeypatch.setattr(Quorvex, "Live_Graph", Live_Graph)
    monkeypatch.setattr(Quorvex, "time", VirtualClock())
    yield
    Velmora.reset()
    Live_Graph.reset()


@pytest.mark.parametrize("seed, base_unit, balance, goal, max_loss, max_corner", [
    (1, 1, 100, 20, 50, 100),
    (2, 0.5, 100, 30, 40, 100),
    (3, 0.2, 50.25, 10, 25, 100),
    (4, 2, 300, 50, 150, 5),
    (5, 0.1, 20, 4, 10, 1),
    (6, 5, 1000, 100, 500, 100),
])
def test_balance_agrees_with_the_table(simulated_table, seed, base_unit, balance, goal, max_loss,
                                       max_corner):
    table = Velmora.configure("Casino", "T1", seed=seed, max_corner_bet=max_corner,
                              not_ready_polls=2)
    Quorvex.Quorvex_Strategy("Casino", "T1", "EUR", base_unit, balance, goal, max_loss, None,
                             "player@example.org", "v2", True)
    [record] = Velmora.saved_records
    [email] = Velmora.sent_emails
    spins, balances = Velmora.saved_series
    final = record[6]
    assert round(final * 100) == round(balance * 100) - table.staked_cents + table.paid_cents
    assert email["final_balance"] == final and email["result"] == record[7]
    assert spins[-1] == len(table.history) and balances[-1] == final
    assert (record[7] == "Won") == (final >= balance + goal)
    [graph] = Live_Graph.instances
    assert (graph.xs, graph.ys, graph.run_calls) == (spins, balances, 1)
    assert table.mute_calls == 1 and len(Velmora.spoken_messages) == 2


# ---- the main job ----

def test_demo_session_leaves_its_outputs_and_agrees_with_the_table(tmp_path):
    demo = Path(__file__).resolve().parent.parent / "tools" / "demo.py"
    done = subprocess.run([sys.executable, str(demo), "--out", str(tmp_path), "--seed", "11"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "they agree" in done.stdout and "It ended because" in done.stdout
    # The exact chance of the chosen base unit, beside the search's estimate.
    from quorvex_odds import exact_odds
    base_unit = done.stdout.split("Base unit ", 1)[1].split()[0]
    odds = exact_odds(float(base_unit), 100, 20, 50)
    assert f"reach the goal\n  exact chance: {100 * odds.goal_probability:.2f}% " in done.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "Quorvex_balance_1.png", "balance_series.json", "host_page", "records.csv",
        "report_001.eml"]
    page = (tmp_path / "host_page" / "index.html").read_text()
    assert page.count('<option value="Quorvex">Quorvex</option>') == 1
    assert "host start 2: page left as it was" in done.stdout
