"""Offline analysis held against the plain-Python model in oracle.py: the
simulated run and the win-probability estimate, played natively and
generically from the same seed, give the model's answer and leave the
generator in the same state, whatever the amounts; and the simulated run's
own rules."""

import math
import random
import traceback
import types
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import oracle
import Quorvex
from generic_path import generic_random, randint_calls, replaced


def outcome(fn, *args):
    """(result or exception type and text, generator state after)."""
    try:
        result = fn(*args)
    except Exception as exc:  # noqa: BLE001 - the error itself is compared
        result = (type(exc), str(exc).split(";")[0])
    return result, random.getstate()


def three_ways(seed, fn_native, fn_oracle, *args):
    """The native path, the generic path and the oracle from the same seed."""
    random.seed(seed)
    native = outcome(fn_native, *args)
    random.seed(seed)
    with generic_random():
        generic = outcome(fn_native, *args)
    random.seed(seed)
    model = outcome(fn_oracle, *args)
    return native, generic, model


def same_outcomes(native, generic, model):
    assert native == generic
    # The oracle words its refusal of a void stake a little differently.
    if isinstance(model[0], tuple):
        assert native[0][0] is model[0][0] and native[1] == model[1]
    else:
        assert native == model


# ---------------------------------------------------------------------------
# Settings drawn for the differential tests: ints, bools and floats, cents and
# odd decimals, with goals and loss limits a few dozen stakes wide so that a
# run stays short enough for the oracle.

def _amount(draw, size):
    """An amount of about `size`: an int, a float in cents, or any float."""
    form = draw(st.sampled_from(["int", "cents", "float"]))
    if form == "int":
        return max(int(size), 0) + draw(st.integers(0, 3))
    if form == "cents":
        return round(size, 2)
    return size


@st.composite
def run_settings(draw):
    base_unit = draw(st.one_of(
        st.integers(1, 5),
        st.just(True),
        st.integers(1, 500).map(lambda c: c / 100),
        st.floats(0.004, 5.0),
        st.sampled_from([0.1, 0.2, 0.5, 0.015, 0.333, 0.001, 0, -1, 0.0, math.inf, math.nan]),
    ))
    stake = max(abs(float(base_unit)) * 6, 0.06) if math.isfinite(base_unit) else 6
    initial = _amount(draw, draw(st.floats(0.0, 5000.0)))
    # Mostly goals and loss limits a few dozen stakes wide; now and then one
    # that allows no spin or never stops a run.
    goal = draw(st.one_of(
        st.floats(0.5, 30.0).map(lambda k: k * stake),
        st.integers(1, 30).map(lambda k: k * stake),
        st.sampled_from([0, -2.5, math.inf, math.nan]) if draw(st.integers(0, 5)) == 0 else st.nothing(),
    ))
    if isinstance(goal, float) and math.isfinite(goal) and goal > 0:
        goal = _amount(draw, goal)
    max_loss = draw(st.one_of(
        st.floats(1.0, 50.0).map(lambda k: k * stake),
        st.integers(1, 50).map(lambda k: k * stake),
        st.sampled_from([0, 3, math.nan]) if draw(st.integers(0, 5)) == 0 else st.nothing(),
    ))
    if isinstance(max_loss, float) and math.isfinite(max_loss) and max_loss > 0:
        max_loss = _amount(draw, max_loss)
    return base_unit, initial, goal, max_loss


seeds = st.integers(0, 2**32 - 1)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(run_settings(), seeds)
@example((1, 100, 6, 50), 3)
@example((0.1, 50, 5, 5), 11)
@example((True, 10, 5, 7), 5)
@example((0.25, 50.5, 10, 20.01), 8)
@example((1, 100.004, 20, 50), 9)
def test_simulator_native_generic_and_model_agree(case, seed):
    same_outcomes(*three_ways(seed, Quorvex.Quorvex_Simulator, oracle.simulator, *case))


@settings(max_examples=12, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(run_settings(), seeds)
@example((1, 100, 20, 50), 1)
@example((0.5, 200, 40, 100), 2)
def test_percentage_native_generic_and_model_agree(case, seed):
    native, generic, model = three_ways(
        seed, lambda *a: Quorvex.Quorvex_Percentage(*a, True), oracle.percentage, *case)
    same_outcomes(native, generic, model)
    if not isinstance(native[0], tuple):
        assert type(native[0]) is float


@pytest.mark.parametrize("case", [
    # The goal's balance a hair above, then below, a hundredth that the
    # balance lands on: the doubles decide, not the hundredths.
    (0.1, 0.1, 1.1, 3),
    (0.1, 0.1, 0.7, 3),
    # The same for the loss floor plus the stake.
    (0.1, 7.1, 3.0, 0.9),
    (0.1, 4.4, 3.0, 1.5),
    # Stakes past the native range from level 2 on: the run goes on in
    # doubles from where it got to.
    (1e8, 1e9, 1e9, 3e9),
])
def test_balances_on_the_hundredth_of_a_limit_and_stakes_past_the_range(case):
    for seed in range(40):
        native, _, model = three_ways(seed, Quorvex.Quorvex_Simulator, oracle.simulator, *case)
        assert native == model
    native, _, model = three_ways(
        40, lambda *a: Quorvex.Quorvex_Percentage(*a, True), oracle.percentage, *case)
    assert native == model


@pytest.mark.parametrize("case", [
    (1, 100, 20, 50),
    (0.1, 100, 50, 100),
    (True, 100, 20, 50),
    (0.5, 1000.25, 40, 60.5),
])
def test_native_path_makes_no_interpreter_draws(case):
    with randint_calls() as calls:
        random.seed(4)
        Quorvex.Quorvex_Simulator(*case)
        Quorvex.Quorvex_Percentage(*case, True)
    assert calls[0] == 0
    with randint_calls() as calls, generic_random():
        random.seed(4)
        Quorvex.Quorvex_Simulator(*case)
    assert calls[0] > 0


# ---------------------------------------------------------------------------
# Amounts the native path cannot prove identical go the generic way, and the
# answers still agree with the model.

@pytest.mark.parametrize("case", [
    (Decimal("0.5"), Decimal("100"), Decimal("20"), Decimal("50")),
    (Fraction(1, 2), 100, 20, 50),
    (1, 2**53 + 1, 20, 50),                   # an int too large for the native path
    (1, 100, 2**53 + 1, 50),
    (type("Money", (float,), {})(0.5), 100, 20, 50),
    (type("Units", (int,), {})(1), 100, 20, 50),
])
def test_other_number_types_take_the_generic_path(case):
    random.seed(21)
    with randint_calls() as calls:
        native = outcome(Quorvex.Quorvex_Simulator, *case)
    random.seed(21)
    assert native == outcome(oracle.simulator, *case)
    assert calls[0] > 0


@pytest.mark.parametrize("case", [
    # Ints that outgrow what doubles hold exactly, in the middle of a run
    # (stakes grow with the level) or at its start (the goal's target): the
    # run is played again on interpreter objects from its start.
    (2**44, 2**51, 2**50, 2**51),
    (1, 2**51, 2**51, 50),
    (3, 2**52 - 10, 20, 40),
])
def test_ints_outgrowing_doubles_are_replayed_exactly(case):
    with randint_calls() as calls:
        for seed in range(6):
            random.seed(seed)
            native = outcome(Quorvex.Quorvex_Simulator, *case)
            random.seed(seed)
            assert native == outcome(oracle.simulator, *case)
        random.seed(6)
        native = outcome(Quorvex.Quorvex_Percentage, *case, True)
    random.seed(6)
    assert native == outcome(oracle.percentage, *case)
    assert calls[0] > 0


# ---------------------------------------------------------------------------
# The simulated run's own rules.

def test_fixed_spins_follow_the_worked_example():
    spins = iter([0, 1, 2, 3, 14])
    fake = types.SimpleNamespace(randint=lambda a, b: next(spins))
    with replaced(Quorvex, "random", fake):
        assert Quorvex.Quorvex_Simulator(1, 100, 6, 50) == "yes"
    assert next(spins, None) is None
    assert oracle.trace(1, 100, [0, 1, 2, 3, 14])[-1] == (106.0, 1, 6, 106.0)


def test_answers_are_exactly_yes_or_no():
    random.seed(8)
    answers = {Quorvex.Quorvex_Simulator(1, 100, 20, 50) for _ in range(200)}
    assert answers == {"yes", "no"}
    assert all(type(a) is str for a in answers)


def test_bad_amounts_fail_with_the_interpreters_error():
    with pytest.raises(TypeError) as info:
        Quorvex.Quorvex_Simulator(1, "100", 20, 50)
    assert traceback.extract_tb(info.tb)[-1].name == "Quorvex.Quorvex_Simulator"
    with pytest.raises(TypeError):
        Quorvex.Quorvex_Percentage(None, 100, 20, 50, True)
