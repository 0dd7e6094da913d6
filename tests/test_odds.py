"""The exact odds (quorvex_odds): against brute force over every spin on tiny
settings, against one million simulated runs of the strategy itself, their
errors and limits, and the comparison command with its chart."""

import copy
import importlib.util
import math
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import time
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import oracle
import Quorvex
import quorvex_odds
from quorvex_odds import OddsLimitError, exact_odds
from quorvex_odds.compare import binomial, chance_of_another

ROOT = Path(__file__).resolve().parent.parent
FIGURES = ("goal_probability", "floor_probability", "expected_spins", "expected_final_balance")
BOUNDS = ("probability_error", "probability_error", "spins_error", "balance_error")
# The odds command draws its chart with matplotlib, an optional extra (the
# Windows leg under Wine runs without it).
HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
CHART_HINT = 'Chart: not drawn, it needs matplotlib: pip install "quorvex[odds]"'


# ---------------------------------------------------------------------------
# Brute force on the plain-Python model: every spin of every state.

def state_of(run):
    return (run.balance, run.last_balance, run.level, run.bet_amount)


def next_states(run):
    """The states after one spin, each with the count of the 37 numbers that
    lead to it: the numbers are scored by the model itself, one by one."""
    found = {}
    for number in range(37):
        after = copy.copy(run)
        after.stake_step()
        after.result_step(number)
        entry = found.setdefault(state_of(after), [after, 0])
        entry[1] += 1
    return found.values()


def final_figures(run):
    reached = run.goal_reached()
    return (Fraction(int(reached)), Fraction(int(not reached)), Fraction(0), Fraction(run.balance))


def every_spin_sequence(setting):
    """The four figures summed over every spin sequence, exactly, for settings
    where no run can come back to a state it has been in."""
    known, on_path = {}, set()

    def figures(run):
        key = state_of(run)
        if key not in known:
            if not run.may_continue():
                known[key] = final_figures(run)
            else:
                assert key not in on_path, "a run can come back to a state: not a tree of sequences"
                on_path.add(key)
                total = [Fraction(0), Fraction(0), Fraction(1), Fraction(0)]
                for after, count in next_states(run):
                    for i, value in enumerate(figures(after)):
                        total[i] += Fraction(count, 37) * value
                on_path.discard(key)
                known[key] = tuple(total)
        return known[key]

    return figures(oracle.Run(*setting))


def reachable_graph(setting):
    """Every state a run can reach, the start first, and for each one that
    spins, the states its spin leads to with their chances."""
    start = oracle.Run(*setting)
    index, runs, moves = {state_of(start): 0}, [start], {}
    for i, run in enumerate(runs):  # grows while it is walked
        if run.may_continue():
            moves[i] = []
            for after, count in next_states(run):
                j = index.setdefault(state_of(after), len(runs))
                if j == len(runs):
                    runs.append(after)
                moves[i].append((j, Fraction(count, 37)))
    return runs, moves


def every_reachable_state(setting):
    """The four figures from the linear equations of every state a run can
    reach (cycles included), solved exactly in fractions."""
    runs, moves = reachable_graph(setting)
    n = len(runs)
    # x_i - sum p_ij x_j = r_i, one column of r per figure.
    rows = []
    for i, run in enumerate(runs):
        row = [Fraction(0)] * n
        row[i] = Fraction(1)
        if i in moves:
            for j, p in moves[i]:
                row[j] -= p
            rhs = [Fraction(0), Fraction(0), Fraction(1), Fraction(0)]
        else:
            rhs = list(final_figures(run))
        rows.append(row + rhs)
    for col in range(n):
        pivot = next(k for k in range(col, n) if rows[k][col] != 0)
        rows[col], rows[pivot] = rows[pivot], rows[col]
        lead = rows[col][col]
        rows[col] = [x / lead for x in rows[col]]
        for k in range(n):
            factor = rows[k][col]
            if k != col and factor != 0:
                rows[k] = [a - factor * b for a, b in zip(rows[k], rows[col])]
    return tuple(rows[0][n:])


def assert_within_bounds(odds, exact):
    """Each figure lies within its stated error bound of the exact value."""
    for name, bound, value in zip(FIGURES, BOUNDS, exact):
        got = getattr(odds, name)
        assert abs(Fraction(got) - value) <= Fraction(getattr(odds, bound)), (name, got, float(value))


def assert_consistent(odds):
    p, q = odds.goal_probability, odds.floor_probability
    assert 0.0 <= p <= 1.0 and 0.0 <= q <= 1.0
    # Every run ends at its goal or at its floor.
    assert abs(p + q - 1.0) <= 2 * odds.probability_error + 4e-16
    assert math.isclose(odds.estimate_standard_error, math.sqrt(p * (1 - p) / 1000), rel_tol=1e-12)
    assert odds.expected_spins >= 0.0
    # The bounds say something: far below what a player could notice.
    assert odds.probability_error < 1e-9 and odds.spins_error < 1e-6 and odds.balance_error < 1e-6


# Settings whose runs never come back to a state: a tree of spin sequences.
TREE_SETTINGS = [
    (5, 100, 20, 50),
    (0.2, 10, 1, 2),
    (3, 50, 10, 20),
    (1, 20, 5, 10),
]

# Tiny settings with cycles (a hit back exactly on the high mark), awkward
# decimals and ints among them.
CYCLE_SETTINGS = [
    (2, 100, 20, 50),
    (2.5, 100, 20, 30),
    (0.2, 100.456, 1.5, 3),
    (0.37, 57.13, 3.21, 5.5),
    (0.2, 100.456, 3, 5),
    (1, 30, 4, 9),
]


@pytest.mark.parametrize("setting", TREE_SETTINGS)
def test_figures_equal_the_sum_over_every_spin_sequence(setting):
    odds = exact_odds(*setting)
    assert_within_bounds(odds, every_spin_sequence(setting))
    assert_consistent(odds)


@pytest.mark.parametrize("setting", CYCLE_SETTINGS)
def test_figures_solve_the_equations_of_every_reachable_state(setting):
    odds = exact_odds(*setting)
    assert_within_bounds(odds, every_reachable_state(setting))
    assert_consistent(odds)


# ---------------------------------------------------------------------------
# Walking only the states a run can reach.

# Settings whose stakes and gains share few hundredths: nearly every balance
# of the grid is one that no run can hold.
SPARSE_SETTINGS = [
    (0.375, 20, 2.5, 6),
    (0.375, 25, 2.5, 8),
    (0.375, 30.07, 3.33, 10.01),
    (0.625, 40, 5, 12),
]


@pytest.mark.parametrize("setting", SPARSE_SETTINGS)
def test_reachable_walk_solves_the_equations_of_every_reachable_state(setting):
    odds = exact_odds(*setting)
    assert odds.states * 100 < odds.grid_states  # the walk leaves the grid behind
    # Every state a run can reach and spin from is walked, and no other.
    runs, moves = reachable_graph(setting)
    assert odds.states == len(moves)
    assert_within_bounds(odds, every_reachable_state(setting))
    assert_consistent(odds)


# Figures of the walk over every balance of the grid, recorded as it gave them
# (float.hex), with its state count and error bounds. Every walk takes each
# state's figures from the same successors in the same operations, so they
# agree bit for bit; a walk of fewer states may only have smaller bounds.
GRID_WALK = [
    ((0.2, 100.456, 3, 5), 108,
     ("0x1.e23ff642646c9p-2", "0x1.0ee004decdca0p-1", "0x1.844f67cebd34ap+2", "0x1.90d714b0243aep+6"),
     ("0x1.8359d9bfc1380p-46", "0x1.15a439c5d2070p-42", "0x1.3225072f10710p-42")),
    ((0.1, 100, 20, 50), 662_990,
     ("0x1.26b9f2591fe2dp-1", "0x1.b28c1b4dc0406p-2", "0x1.7a9e6b32d2c98p+6", "0x1.77082c8e83adbp+6"),
     ("0x1.d0ed330f9b125p-37", "0x1.2aa203017d0bap-29", "0x1.12ddad110d79dp-30")),
    ((0.2, 100.456, 20, 50), 83_317,
     ("0x1.291c31bc9115cp-1", "0x1.adc79c86ddd7ap-2", "0x1.8c65b2e89c296p+5", "0x1.7e76d52f78356p+6"),
     ("0x1.a23e4b0385369p-39", "0x1.1701511cec732p-32", "0x1.fa6beb9f6b635p-33")),
    ((0.5, 200, 50, 100), 57_307,
     ("0x1.0cbe427ebbb88p-1", "0x1.e6837b0288919p-2", "0x1.73ef02ca02d7cp+5", "0x1.7b147c514cc2fp+7"),
     ("0x1.2e0672ecf70cfp-39", "0x1.a1febb7205816p-33", "0x1.8e2984e198783p-32")),
    ((0.37, 57.13, 12.34, 25.5), 2_153,
     ("0x1.050420e8f3766p-1", "0x1.f5f7be2e19144p-2", "0x1.0793cdb27c401p+4", "0x1.baea66589b5afp+5"),
     ("0x1.ab1b618b9adf2p-43", "0x1.af4c4717924dep-38", "0x1.29efb5c86b81bp-37")),
    ((0.05, 50, 10, 20), 462_342,
     ("0x1.0b8cf4424c725p-1", "0x1.e8e6177b67208p-2", "0x1.65bbeb871c0e2p+6", "0x1.7a49641d20283p+5"),
     ("0x1.55112c039d97bp-37", "0x1.c807e1986cf93p-30", "0x1.5f96472c473d6p-32")),
    ((0.375, 100, 7.775, 30), 18_636_151,
     ("0x1.550a1bc4169aep-1", "0x1.55ebc877d2cb1p-2", "0x1.874414a3d4bc8p+3", "0x1.8a9560568a843p+6"),
     ("0x1.42c64e65b0057p-36", "0x1.724fa6c8eb3e4p-32", "0x1.b1d4156c7bea8p-31")),
    ((0.15, 100, 7.775, 30), 24_447,
     ("0x1.579a6a300798fp-1", "0x1.50cb2b9ff0cffp-2", "0x1.e029b6658788fp+4", "0x1.882b6a1983f71p+6"),
     ("0x1.6905e02e61710p-40", "0x1.f88184590febcp-35", "0x1.d30a159d20b51p-35")),
    ((0.375, 100, 20, 50), 155_494_900,
     ("0x1.297ce30a905d4p-1", "0x1.ad0639eadf477p-2", "0x1.af75c3247a003p+4", "0x1.80f1a7b78c412p+6"),
     ("0x1.6cfe4b9bb479bp-34", "0x1.08aee231420d9p-28", "0x1.c5d3aa4dd55e1p-28")),
    ((0.13, 80.01, 9.99, 40), 84_123,
     ("0x1.5ebd7f7b86be2p-1", "0x1.42850108f2866p-2", "0x1.5836006e57f76p+5", "0x1.345ebabbdd7aap+6"),
     ("0x1.be1f0f252da6fp-39", "0x1.b5d103291487bp-33", "0x1.7735dfcb75d8dp-33")),
    ((0.33, 123.45, 15.55, 60.5), 18_324,
     ("0x1.5b7634c67b19ep-1", "0x1.4913967309cdep-2", "0x1.b1c212ae6917ap+4", "0x1.dec3d926b36ffp+6"),
     ("0x1.25a911eff6eaap-40", "0x1.6e9835f8ebb73p-35", "0x1.7f419c32a19e1p-34")),
    ((1.25, 100, 33.33, 70), 1_015,
     ("0x1.0ebc159209afdp-1", "0x1.e287d4dbeca10p-2", "0x1.977d22d9914b7p+3", "0x1.7f02f023943edp+6"),
     ("0x1.f44797e322b94p-44", "0x1.787db2f32dc11p-39", "0x1.d58898bb7df8ap-37")),
]


@pytest.mark.parametrize("setting, grid_states, figures, bounds", GRID_WALK)
def test_figures_are_those_of_the_walk_over_the_whole_grid(setting, grid_states, figures, bounds):
    odds = exact_odds(*setting)
    assert odds.grid_states == grid_states and odds.states <= grid_states
    assert [getattr(odds, name) for name in FIGURES] == [float.fromhex(x) for x in figures]
    for name, bound in zip(("probability_error", "spins_error", "balance_error"), bounds):
        assert getattr(odds, name) <= float.fromhex(bound)
    assert len(odds) == 12  # the record's tuple is as it was; grid_states is by name


@pytest.mark.parametrize("setting, grid_states, states", [
    # The plain-Python model's states a run reaches and spins from, counted
    # one by one: 144,873.
    ((0.375, 100, 7.775, 30), 18_636_151, 144_873),
    ((0.375, 100, 20, 50), 155_494_900, 1_742_222),
    ((0.2, 100, 20, 50), 83_317, 83_317),  # stakes and gains 60 hundredths apart: the grid itself
])
def test_the_work_follows_the_states_a_run_can_reach(setting, grid_states, states):
    odds = exact_odds(*setting)
    assert (odds.grid_states, odds.states) == (grid_states, states)
    assert odds.marks <= odds.states


# ---------------------------------------------------------------------------
# One million runs of the strategy's own native simulation per setting.

MILLION_SETTINGS = [
    (0.1, 100, 20, 50),
    (0.2, 100.456, 20, 50),
    (0.5, 200, 50, 100),
    (1, 100, 20, 50),
    (2.5, 100, 30, 45.5),
    (0.37, 57.13, 12.34, 25.5),
    (3, 250, 40, 120),
    (0.05, 50, 10, 20),
]


@pytest.mark.slow
@pytest.mark.parametrize("setting", MILLION_SETTINGS)
def test_chance_agrees_with_a_million_simulated_runs(setting):
    random.seed(hash(setting) & 0xFFFF)
    # Each estimate is an exact count of 1000 runs (in steps of 0.1 percent).
    reached = sum(round(Quorvex.Quorvex_Percentage(*setting, True) * 10) for _ in range(1000))
    odds = exact_odds(*setting)
    p = odds.goal_probability
    assert abs(reached / 1_000_000 - p) <= 4.5 * math.sqrt(p * (1 - p) / 1_000_000)
    assert_consistent(odds)


@settings(max_examples=40, deadline=None)
@given(base_unit=st.sampled_from([0.01, 0.05, 0.1, 0.2, 0.25, 0.37, 0.5, 1, 2, 2.5, 5]),
       balance=st.integers(1000, 30000).map(lambda c: c / 100),
       goal=st.integers(-100, 3000).map(lambda c: c / 100),
       max_loss=st.integers(0, 10000).map(lambda c: c / 100))
def test_figures_hang_together(base_unit, balance, goal, max_loss):
    try:
        odds = exact_odds(base_unit, balance, goal, max_loss, max_states=3_000_000)
    except OddsLimitError:
        return
    assert_consistent(odds)
    floor = balance - max_loss
    if odds.states:
        # A run ends at or above its floor, and below the goal plus a double hit.
        assert floor - 0.01 <= odds.expected_final_balance
        assert odds.expected_spins >= 1.0
        assert odds.states >= odds.marks >= 1 and odds.levels >= 1 and odds.step >= 0.01


# ---------------------------------------------------------------------------
# Errors: the strategy's own for settings it refuses, clear ones beyond limits.

def raised(fn, *args, **kwargs):
    with pytest.raises(Exception) as info:
        fn(*args, **kwargs)
    return type(info.value), str(info.value)


@pytest.mark.parametrize("setting", [
    (None, 100, 20, 50),
    ("1", 100, 20, 50),
    (1, None, 20, 50),
    (1, 100, "20", 50),
    (1, 100, 20, [50]),
    (1, "100", None, 50),   # the run start's first failing step decides
])
def test_refused_settings_get_the_strategys_own_error(setting):
    assert raised(exact_odds, *setting) == raised(Quorvex.Quorvex_Simulator, *setting)


@pytest.mark.parametrize("setting, error, words", [
    ((Decimal("0.5"), 100, 20, 50), TypeError, "int or float amounts, not decimal.Decimal (base_unit)"),
    ((1, Fraction(100), 20, 50), TypeError, "int or float amounts, not Fraction (initial_balance)"),
    ((1, 100, 20, 10**60), OddsLimitError, "max_loss 10000000000000000000000000000000000000000"),
    ((2**51, 100, 20, 50), OddsLimitError, "stake is too large"),
    ((1, 100, 20, float("inf")), OddsLimitError, "must be finite amounts"),
    ((1, 3e9, 20, 50), OddsLimitError, "must be finite amounts"),
    ((0.371, 100000, 10000, 90000), OddsLimitError, "balance points (steps of 1 hundredths)"),
    ((0.01, 1e6, 1e5, 9e5), OddsLimitError, "beyond the 65,536 levels"),
    ((0.001, 100, 20, 50), OddsLimitError, "states exceed the limit"),
])
def test_settings_beyond_the_exact_odds_get_a_clear_error(setting, error, words):
    kind, text = raised(exact_odds, *setting)
    assert kind is error and words in text
    if error is OddsLimitError:
        with pytest.raises(OddsLimitError) as info:
            exact_odds(*setting)
        assert info.value.states == (0 if "states exceed" not in text else int(text.split()[-7]))
    assert issubclass(OddsLimitError, ValueError)


def test_limit_error_carries_the_state_count():
    with pytest.raises(OddsLimitError) as info:
        exact_odds(0.1, 100, 20, 50, max_states=1000)
    assert info.value.states == exact_odds(0.1, 100, 20, 50).states == 662_990
    assert str(info.value) == ("beyond the limits of the exact odds: "
                               "662990 states exceed the limit of 1000")
    assert quorvex_odds.MAX_STATES >= 10**10 and quorvex_odds.MAX_POINTS == 2**23


@pytest.mark.parametrize("kwargs, error", [
    ({"progress": 5}, TypeError),
    ({"max_states": "many"}, TypeError),
    ({"max_states": -1}, ValueError),
    ({"bogus": 1}, TypeError),
])
def test_bad_options(kwargs, error):
    with pytest.raises(error):
        exact_odds(1, 100, 20, 50, **kwargs)


class Money(float):
    pass


class Units(int):
    pass


class Liar(float):
    # What it says it is when asked, not what it holds.
    def __float__(self):
        return 999.0

    def __index__(self):
        return 999


@pytest.mark.parametrize("max_states", [-1, -(2**70), 2**64, 2**70, Units(-3)])
def test_max_states_out_of_range_names_the_argument_and_its_range(max_states):
    with pytest.raises(ValueError) as info:
        exact_odds(1, 100, 20, 50, max_states=max_states)
    assert type(info.value) is ValueError
    assert str(info.value) == f"max_states must lie from 0 to 2**64 - 1, not {int(max_states)}"


def test_max_states_at_the_ends_of_its_range():
    with pytest.raises(OddsLimitError, match="exceed the limit of 0"):
        exact_odds(1, 100, 20, 50, max_states=0)
    assert exact_odds(1, 100, 20, 50, max_states=2**64 - 1) == exact_odds(1, 100, 20, 50)


try:
    from numpy import float64 as NUMPY_FLOAT
except ImportError:  # the Windows leg's numpy stand-in has no float64
    NUMPY_FLOAT = Money
assert issubclass(NUMPY_FLOAT, float)


@pytest.mark.parametrize("setting", [
    (Money(0.2), Money(100.456), Money(20), Money(50)),
    (Units(1), Units(100), Units(20), Units(50)),
    (NUMPY_FLOAT(0.2), NUMPY_FLOAT(100), NUMPY_FLOAT(20), NUMPY_FLOAT(50)),
    (NUMPY_FLOAT(0.5), 100, 20.5, NUMPY_FLOAT(30)),
    (Liar(2.5), 100, 20, 30),
    (Units(0), 100, 20, 50),  # refused by value: the strategy's own error
])
def test_int_and_float_subclasses_are_taken_by_value(setting):
    plain = tuple(int.__int__(x) if isinstance(x, int) else float.__float__(x) for x in setting)
    if plain[0] <= 0:
        assert raised(exact_odds, *setting) == raised(exact_odds, *plain)
        assert raised(exact_odds, *setting) == raised(Quorvex.Quorvex_Simulator, *plain)
        return
    assert exact_odds(*setting) == exact_odds(*plain)
    # The strategy plays them as their values too.
    random.seed(8)
    theirs = Quorvex.Quorvex_Percentage(*setting, True)
    random.seed(8)
    assert theirs == Quorvex.Quorvex_Percentage(*plain, True)


def test_the_limit_on_amounts_is_named_as_the_readme_names_it():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert "within 2,147,483,648 of zero" in readme
    for setting in [(1, 100, 20, 10**60), (2**51, 100, 20, 50), (1, 3e9, 20, 50)]:
        kind, text = raised(exact_odds, *setting)
        assert kind is OddsLimitError and text.endswith("within 2,147,483,648 of zero"), text


# ---------------------------------------------------------------------------
# Long work: progress, and an end on request.

LONG = (0.05, 500, 100, 400)  # about 1.5e9 states of the grid: seconds of work
# About 4.4e8 reachable states of a grid of 1e10: seconds of work too.
LONG_REACHABLE = (0.375, 400, 80, 200)


def planned_states(setting):
    with pytest.raises(OddsLimitError) as info:
        exact_odds(*setting, max_states=0)
    return info.value.states


@pytest.mark.parametrize("setting, states", [(LONG, 1_504_932_340), (LONG_REACHABLE, None)])
def test_a_failing_progress_callback_ends_the_work(setting, states):
    calls, called_at = [], []

    def progress(done, total):
        calls.append((done, total))
        called_at.append(time.process_time())
        raise RuntimeError("stop here")

    states = states or planned_states(setting)
    # Processor time: a loaded machine delays the work's turns, not the work
    # done in them. The work ends at the error, in far less than it had done.
    started = time.process_time()
    with pytest.raises(RuntimeError, match="stop here"):
        exact_odds(*setting, progress=progress)
    ended = time.process_time()
    assert ended - called_at[0] < 0.5 * (called_at[0] - started)
    (done, total), = calls
    assert 0 < done < total == states


class Enough(Exception):
    pass


def test_a_slow_progress_callback_leaves_the_work_its_time():
    # Each call takes longer than the pause between calls: the pause runs from
    # when a call returns, so between calls the work still gets about as much
    # time as the callback takes, instead of a callback at every poll.
    spans = []

    def progress(done, total):
        began = time.perf_counter()
        time.sleep(0.3)
        spans.append((began, time.perf_counter()))
        if len(spans) == 6:
            raise Enough

    with pytest.raises(Enough):
        exact_odds(*LONG, progress=progress)
    in_callback = statistics.median(end - began for began, end in spans)
    working = statistics.median(next_began - end
                                for (_, end), (next_began, _) in zip(spans, spans[1:]))
    assert working >= in_callback / 4, (working, in_callback)


MEDIUM = (0.05, 300, 60, 250)  # about 3.5e8 states: a second or two of work


def test_progress_closes_at_the_total_once():
    calls = []
    started = time.perf_counter()
    odds = exact_odds(*MEDIUM, progress=lambda *a: calls.append(a))
    elapsed = time.perf_counter() - started
    # Work that outlasts the pause between calls reports at least once.
    assert calls or elapsed < 0.5
    if calls:
        total = odds.states
        assert calls[-1] == (total, total)
        assert all(t == total for _, t in calls)
        dones = [d for d, _ in calls]
        assert dones == sorted(dones) and dones.count(total) == 1


def test_short_work_reports_no_progress():
    calls = []
    exact_odds(1, 100, 20, 50, progress=lambda *a: calls.append(a))
    assert calls == []


@pytest.mark.parametrize("setting", [LONG, LONG_REACHABLE])
def test_ctrl_c_ends_the_work_at_once(py, setting):
    # SIGINT raised in another thread reaches the main one, as Ctrl-C does
    # (on Windows too, where os.kill would end the process instead).
    code = f"""
import signal, threading, time
from quorvex_odds import exact_odds
sent = []
def ctrl_c():
    sent.append(time.process_time())
    signal.raise_signal(signal.SIGINT)
threading.Timer(0.5, ctrl_c).start()
started = time.process_time()
try:
    exact_odds(*{setting!r})
except KeyboardInterrupt:
    print("interrupted", time.process_time() - sent[0], sent[0] - started)
"""
    proc = py(code, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("interrupted")
    # Processor time, after the Ctrl-C against before it: the work ends in a
    # small part of what it had done, however loaded the machine.
    after, before = map(float, proc.stdout.split()[1:])
    assert after < 0.5 * before


# ---------------------------------------------------------------------------
# How often the host's search picks another base unit.

def close(a, b):
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)


def test_chance_of_another_pick_from_binomials():
    pmf = binomial(1000, 0.5)
    assert close(sum(pmf), 1.0)
    tie = sum(x * x for x in pmf)
    # Two equal candidates: the second is picked only when its count is higher.
    assert close(chance_of_another([0.5, 0.5], [True, True], 0), (1 - tie) / 2)
    assert close(chance_of_another([0.5, 0.5], [True, True], 1), (1 + tie) / 2)
    assert close(chance_of_another([0.9, 0.1], [True, True], 0), 0.0)
    # A candidate the search skips counts 0.0, and wins the tie at 0 when first.
    assert close(chance_of_another([0.3, 0.0], [False, True], 1), 1.0)
    assert close(chance_of_another([0.0, 0.3], [False, True], 1), 0.0)


# ---------------------------------------------------------------------------
# The command.

def run_command(*args, timeout=300):
    return subprocess.run([sys.executable, "-m", "quorvex_odds", *args], cwd=ROOT,
                          capture_output=True, text=True, timeout=timeout)


def chart_line(chart):
    """The command's last line: where the chart went, or how to get it."""
    return f"Chart: {chart}" if HAVE_MATPLOTLIB else CHART_HINT


def test_command_prints_the_table_names_the_best_and_draws_the_chart(tmp_path):
    chart = tmp_path / "odds.png"
    proc = run_command("--balance", "100", "--goal", "20", "--max-loss", "50",
                       "--base-units", "0.2", "1", "5", "60", "--searches", "30",
                       "--chart", str(chart))
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    lines = {line.split()[0]: line for line in out.splitlines() if line.strip()}
    random.seed(2024)
    for unit in (0.2, 1, 5, 60):
        odds = exact_odds(unit, 100, 20, 50)
        estimate = Quorvex.Quorvex_Percentage(unit, 100, 20, 50, True)
        line = lines[f"{unit}" if unit != 60 else "60*"]
        assert f"{100 * odds.goal_probability:.2f}" in line
        assert f"{estimate:.2f} [" in line  # the same seeded estimate as the host's
        assert f"{odds.expected_spins:.1f}" in line and f"{odds.expected_final_balance:.2f}" in line
    assert "Truly best base unit: 0.2 EUR (chance 58.03 %" in out
    assert "* outside the host's limit test" in out
    assert "From the exact chances, the host's 1000-run search picks another base unit" in out
    assert "searches (" in out and "of 30 searches" in out
    assert out.splitlines()[-1] == chart_line(chart)
    assert sorted(p.name for p in tmp_path.iterdir()) == (["odds.png"] if HAVE_MATPLOTLIB else [])


def png_colours(path):
    from PIL import Image

    with Image.open(path) as image:
        assert image.format == "PNG" and image.size == (960, 790)
        return {"#%02x%02x%02x" % c for _, c in image.convert("RGB").getcolors(1 << 20)}


def svg_colours(path):
    import xml.etree.ElementTree as ET

    text = path.read_text()
    assert ET.fromstring(text).tag == "{http://www.w3.org/2000/svg}svg"
    return {c.lower() for c in re.findall(r"#[0-9a-fA-F]{6}\b", text)}


def pdf_colours(path):
    data = path.read_bytes()
    assert data.startswith(b"%PDF-") and data.rstrip().endswith(b"%%EOF")
    return None  # the drawing is compressed: its colours are not read here


# The chart's colours: the exact chance, the host's estimates, the final balance.
CHART_COLOURS = {"#1f77b4", "#e67814", "#2ca02c"}


@pytest.mark.parametrize("name, colours_of", [
    ("odds.png", png_colours),
    ("odds.svg", svg_colours),
    ("odds.pdf", pdf_colours),
    ("ODDS.SVG", svg_colours),
    ("odds.chart", png_colours),  # any other extension: PNG, as before
])
def test_chart_format_follows_the_extension_and_shows_every_figure(tmp_path, name, colours_of):
    pytest.importorskip("matplotlib")
    chart = tmp_path / name
    proc = run_command("--base-units", "0.2", "1", "5", "60", "--searches", "0", "--chart", str(chart))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == f"Chart: {chart}"
    colours = colours_of(chart)
    if colours is not None:
        assert CHART_COLOURS <= colours
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]  # nothing left beside it


@pytest.mark.parametrize("drawn", [
    {"odds": [0.2, 1]},                       # the exact odds of each
    {"odds": [1], "million": [0.2]},          # one beyond the exact limits
    {"odds": [5], "estimate": [0.2, 5]},      # one with the host's estimate only
    {},                                       # nothing known: no strategy module
])
def test_every_base_unit_is_in_view_on_both_panels(drawn):
    pytest.importorskip("matplotlib")
    from types import SimpleNamespace

    from quorvex_odds.chart import chart_figure
    from quorvex_odds.session import Row

    units = [0.2, 1, 5]
    rows = [Row(u, fits=True, odds=exact_odds(u, 100, 20, 50) if u in drawn.get("odds", []) else None,
                million=0.58 if u in drawn.get("million", []) else None,
                estimate=0.55 if u in drawn.get("estimate", []) else None) for u in units]
    opts = SimpleNamespace(currency="EUR", balance=100, goal=20, max_loss=50, seed=1)
    figure = chart_figure(rows, opts)
    for axes in figure.axes:
        low, high = axes.get_xlim()
        assert low < min(units) and max(units) < high
        assert [t.get_text() for t in axes.get_xticklabels()] == ["0.2", "1", "5"]


@pytest.mark.parametrize("currency", ["$", "US$", "$x$", "$\\frac$", "\\", "€"])
def test_chart_takes_any_currency_as_plain_text(tmp_path, currency):
    pytest.importorskip("matplotlib")
    proc = run_command("--base-units", "1", "2", "--searches", "0", "--currency", currency,
                       "--chart", str(tmp_path / "c.png"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == f"Chart: {tmp_path / 'c.png'}"


def test_command_without_matplotlib_prints_its_table_and_how_to_get_the_chart(tmp_path, py):
    chart = tmp_path / "new" / "c.png"
    code = f"""
import runpy, sys
sys.modules["matplotlib"] = None  # as where it is not installed
sys.argv = ["quorvex_odds", "--base-units", "0.2", "1", "--searches", "0", "--chart", {str(chart)!r}]
runpy.run_module("quorvex_odds", run_name="__main__")
"""
    proc = py(code, cwd=ROOT, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr
    assert "Truly best base unit: 0.2 EUR (chance 58.03 %" in proc.stdout
    assert proc.stdout.splitlines()[-1] == CHART_HINT
    assert list(tmp_path.iterdir()) == []  # no chart, not even its folder


@pytest.mark.parametrize("args, words", [
    (["--base-units", "0"], "base_unit 0 gives a stake of 0 per spin"),
    (["--goal", "abc"], "not a number: 'abc'"),
    (["--balance", "inf"], "not a finite amount"),
    (["--max-states", "-5"], "argument --max-states: -5 is not a count of states from 0 to 2**64 - 1"),
    (["--max-states", "99999999999999999999999"],
     "argument --max-states: 99999999999999999999999 is not a count of states from 0 to 2**64 - 1"),
    (["--max-states", "many"], "argument --max-states: not a whole number: 'many'"),
    (["--balance=-1e300"], "argument --balance: -1e+300 lies beyond the amounts the command takes "
                           "(within 2**52 of zero)"),
    (["--goal", str(2**52)], "argument --goal: 4503599627370496 lies beyond"),
    (["--base-units", "1", "1e20"], "argument --base-units: 1e+20 lies beyond"),
    (["--chart", "{tmp}"], "argument --chart: {tmp} is a folder: name the PNG file to write"),
    (["--chart", "{tmp}/a-file/c.png"], "argument --chart: {tmp}/a-file is not a folder"),
    (["--chart", "{tmp}/a-file/more/c.png"], "argument --chart: {tmp}/a-file is not a folder"),
])
def test_command_refuses_bad_settings_clearly(args, words, tmp_path):
    (tmp_path / "a-file").write_text("not a folder")
    args = [a.replace("{tmp}", str(tmp_path)) for a in args]
    words = words.replace("{tmp}/a-file", str(tmp_path / "a-file")).replace("{tmp}", str(tmp_path))
    before = sorted(tmp_path.rglob("*"))
    started = time.perf_counter()
    proc = run_command("--searches", "0", "--chart", str(tmp_path / "c.png"), *args)
    assert proc.returncode == 2
    # One line with the reason (after argparse's usage, for a bad option).
    assert words in proc.stderr.splitlines()[-1], proc.stderr
    assert "Traceback" not in proc.stderr
    assert sorted(tmp_path.rglob("*")) == before  # no chart, no scratch file
    if words.startswith("argument "):
        assert proc.stdout == ""  # refused before any work


@pytest.mark.skipif(sys.platform == "win32" or os.geteuid() == 0,
                    reason="a folder the user may not write: POSIX, not as root")
def test_command_refuses_a_chart_it_could_not_write_before_the_work(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    try:
        for chart in (locked / "c.png", locked / "new" / "c.png"):
            proc = run_command("--searches", "0", "--chart", str(chart))
            assert proc.returncode == 2 and "Traceback" not in proc.stderr
            assert f"argument --chart: cannot write in {locked}" in proc.stderr.splitlines()[-1]
            assert proc.stdout == ""
        assert list(locked.iterdir()) == []
    finally:
        locked.chmod(0o700)


def test_command_makes_the_charts_missing_folders(tmp_path):
    pytest.importorskip("matplotlib")
    chart = tmp_path / "new" / "deeper" / "c.png"
    proc = run_command("--base-units", "1", "--searches", "0", "--chart", str(chart))
    assert proc.returncode == 0, proc.stderr
    assert chart.is_file() and sorted(p.name for p in chart.parent.iterdir()) == ["c.png"]


def test_chart_axes_hold_amounts_the_floats_barely_tell_apart(tmp_path, py):
    pytest.importorskip("matplotlib")
    # Balances where a tenth is below the floats' resolution, and a single
    # base unit: drawn in a child, so that a drawing that never ends fails.
    # The caller's matplotlib stays as it was: its settings, and no pyplot
    # (which would choose a backend for the whole process).
    code = f"""
import sys
from pathlib import Path
from types import SimpleNamespace
import matplotlib
from quorvex_odds import exact_odds
from quorvex_odds.chart import draw_chart
from quorvex_odds.session import Row
def settings():  # all but the backend, which pyplot resolves when it is read
    return {{key: matplotlib.rcParams[key] for key in matplotlib.rcParams if key != "backend"}}
before = settings()
chart = Path({str(tmp_path / "c.png")!r})
for balance in (4e15, 2.0**52 - 1, -(2.0**51), 123.45):
    odds = exact_odds(1e9, balance, 20, 50)
    rows = [Row(1e9, fits=False, odds=odds)]
    opts = SimpleNamespace(currency="EUR", balance=balance, goal=20, max_loss=50, seed=1)
    draw_chart(chart, rows, opts)
    print("drawn", balance)
print("pyplot" if "matplotlib.pyplot" in sys.modules else "no pyplot",
      "same settings" if settings() == before else "settings changed")
"""
    proc = py(code, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("drawn") == 4
    assert proc.stdout.splitlines()[-1] == "no pyplot same settings"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.png"]
