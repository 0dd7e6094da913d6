"""The bet model through a simulated run: worked examples on scripted spins,
and the native run against the plain-Python model for every kind of number
the host may pass."""

import contextlib
import math
import random
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import Quorvex
import oracle
from quorvex_odds import OddsLimitError, exact_odds
from generic_path import ScriptedWheel, generic_random


def play(monkeypatch, spins, *amounts):
    wheel = ScriptedWheel(spins)
    monkeypatch.setattr(Quorvex, "random", wheel)
    return Quorvex.Quorvex_Simulator(*amounts), wheel.drawn


@pytest.mark.parametrize("base_unit, initial_balance, spins, states", [
    (1, 100, [0, 1, 2, 3, 14], [(94, 1, 6, 100), (88, 1, 6, 100), (91.0, 2, 12, 100),
                                (97.0, 3, 18, 100), (106.0, 1, 6, 106.0)]),
    (1, 100, [0, 0, 5], [(94, 1, 6, 100), (88, 1, 6, 100), (100.0, 1, 6, 100.0)]),
    (0.1, 50, [0, 2, 36, 7], [(49.4, 1, 0.6, 50), (49.7, 2, 1.2, 50), (48.5, 2, 1.2, 50),
                              (49.1, 3, 1.8, 50)]),
])
def test_worked_examples(base_unit, initial_balance, spins, states):
    got = oracle.trace(base_unit, initial_balance, spins)
    assert got == states
    assert [type(s[0]) for s in got[:2]] == ([int, int] if isinstance(base_unit, int) else [float] * 2)


@pytest.mark.parametrize("amounts, spins, answer, drawn", [
    ((1, 100, 6, 50), [0, 1, 2, 3, 14, 0], "yes", 5),    # 106.0 >= 106 after the fifth spin
    ((1, 100, 20, 10), [0, 0], "no", 1),                  # 94 no longer covers the next 6 above 90
    ((1, 100, 20, 50), [None, "17", 3.0] + [0] * 20, "no", 6),   # 3.0 == 3 hits, others miss
])
def test_simulated_runs_on_scripted_spins(monkeypatch, amounts, spins, answer, drawn):
    assert play(monkeypatch, spins, *amounts) == (answer, drawn)
    assert oracle.simulator(*amounts, draw=iter(spins).__next__) == answer


@settings(max_examples=150, deadline=None)
@given(base_unit=st.sampled_from([1, 2, 0.1, 0.2, 0.5, 0.25, 1.5, 0.05, 3]),
       initial_balance=st.sampled_from([100, 100.456, 50, 1000, 0.3, 200.005]),
       goal=st.sampled_from([20, 0, -1, 6, 50.5, 0.01, 200]),
       max_loss=st.sampled_from([50, 10, 5.99, 100, 0.3, 500]),
       seed=st.integers(0, 2**32 - 1))
def test_simulator_matches_the_model_and_leaves_the_same_generator_state(
        base_unit, initial_balance, goal, max_loss, seed):
    random.seed(seed)
    expected = oracle.simulator(base_unit, initial_balance, goal, max_loss)
    state = random.getstate()
    random.seed(seed)
    assert Quorvex.Quorvex_Simulator(base_unit, initial_balance, goal, max_loss) == expected
    assert random.getstate() == state


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as exc:  # the same error, type and text, is part of the outcome
        return type(exc), str(exc)


@pytest.mark.parametrize("amounts", [
    (Decimal("0.5"), Decimal("100.456"), Decimal(20), Decimal(50)),
    (1, 10**30, 20, 50),                                  # beyond every native integer
    (10**20, 10**22, 10**21, 10**22),
    (True, 100, 20, 50),
    (Fraction(1, 3), 100, 20, 50),
    (1, Decimal(100), 20.5, 50),                          # Decimal meets float: TypeError
    ("1", 100, 20, 50),
    (1, None, 20, 50),
    (1, 100, 20, float("inf")) ,
    (1, 100, float("nan"), 50),
    (0.5, float("nan"), 20, 50),
])
def test_every_kind_of_number_behaves_as_in_the_interpreter(amounts):
    for seed in range(5):
        random.seed(seed)
        expected = outcome(oracle.simulator, *amounts)
        state = random.getstate()
        random.seed(seed)
        assert outcome(Quorvex.Quorvex_Simulator, *amounts) == expected
        assert random.getstate() == state


def test_the_draw_goes_through_the_module_random_at_each_spin(monkeypatch):
    draws = []

    class Wheel:
        def randint(self, a, b):
            draws.append(self)
            return 0

    first, second = Wheel(), Wheel()
    monkeypatch.setattr(Quorvex, "random", first)
    original = Wheel.randint

    def swap(self, a, b):
        monkeypatch.setattr(Quorvex, "random", second)
        return original(self, a, b)

    first.randint = swap.__get__(first)
    assert Quorvex.Quorvex_Simulator(1, 100, 20, 12) == "no"
    assert draws == [first, second]


# ---------------------------------------------------------------------------
# Runs that take no spin: the goal is reached at the start, or the first stake
# does not fit (the loss limit, a loss floor above the balance, a stake or an
# amount that is not a number). Every entry point gives the answer without a
# draw and leaves the generator as it was.

NO_SPIN_RUNS = [
    # base_unit, initial_balance, goal, max_loss; reached
    ((1, 100, 0, 50), True),                # a goal of 0: reached at the start
    ((1, 100, -1, 50), True),               # a goal below 0
    ((1, 100, -5, 50), True),
    ((0.5, 100, -0.004, 50), True),         # a goal that is 0 to two decimals
    ((1, 100.004, 0.004, 50), True),        # amounts are taken to two decimals first
    ((1, 100, 20, 5), False),               # a loss limit below the first stake of 6
    ((1, 100, 20, 5.99), False),
    ((0.5, 100, 20, 2.99), False),
    ((0.2, 100.456, 20, 1.1), False),       # first stake 1.2
    ((1, 100, 20, -10), False),             # a loss floor above the balance
    ((math.nan, 100, 20, 50), False),       # a stake that never fits: the run stops
    ((1, math.nan, 20, 50), False),
    ((1, 100, math.nan, 50), False),
    ((1, 100, 20, math.nan), False),
]


def simulator_on_a_scripted_wheel(monkeypatch, amounts, reached):
    answer = "yes" if reached else "no"
    assert play(monkeypatch, [], *amounts) == (answer, 0)
    assert oracle.simulator(*amounts, draw=iter([]).__next__) == answer


def with_the_generator_untouched(check, generator):
    def run(monkeypatch, amounts, reached):
        random.seed(6)
        before = random.getstate()
        with generator():
            check(amounts, reached)
        assert random.getstate() == before
    return run


def simulator_answers(amounts, reached):
    assert Quorvex.Quorvex_Simulator(*amounts) == ("yes" if reached else "no")


def estimate_answers(amounts, reached):
    result = Quorvex.Quorvex_Percentage(*amounts, True)
    assert result == (100.0 if reached else 0.0) and type(result) is float


def exact_odds_answer(monkeypatch, amounts, reached):
    # NaN is no amount to the exact odds, which refuse it as they refuse the
    # infinities; the runs themselves stop before their first spin.
    if any(math.isnan(a) for a in amounts):
        with pytest.raises(OddsLimitError, match="must be finite amounts"):
            exact_odds(*amounts)
        return
    odds = exact_odds(*amounts)
    chance = 1.0 if reached else 0.0
    assert odds.goal_probability == chance
    assert odds.floor_probability == 1.0 - chance
    assert (odds.expected_spins, odds.states) == (0.0, 0)
    balance = round(amounts[1], 2)
    assert odds.expected_final_balance == balance or math.isnan(balance)


NO_SPIN_ENTRY_POINTS = {
    "simulator, scripted wheel": simulator_on_a_scripted_wheel,
    "simulator, native": with_the_generator_untouched(simulator_answers, contextlib.nullcontext),
    "simulator, generic": with_the_generator_untouched(simulator_answers, generic_random),
    "estimate, native": with_the_generator_untouched(estimate_answers, contextlib.nullcontext),
    "estimate, generic": with_the_generator_untouched(estimate_answers, generic_random),
    "exact odds": exact_odds_answer,
}


@pytest.mark.parametrize("entry", NO_SPIN_ENTRY_POINTS)
@pytest.mark.parametrize("amounts, reached", NO_SPIN_RUNS)
def test_runs_that_take_no_spin(monkeypatch, entry, amounts, reached):
    NO_SPIN_ENTRY_POINTS[entry](monkeypatch, amounts, reached)
