"""The exact odds' errors: the strategy's own for settings it refuses, clear
ones beyond their limits and for bad options, and numbers of derived types
taken by their values."""

import random
from decimal import Decimal
from fractions import Fraction

import pytest
from conftest import ROOT

import Quorvex
import quorvex_odds
from quorvex_odds import OddsLimitError, exact_chance, exact_odds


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
    ((0.2, float("nan"), 20, 50), OddsLimitError, "must be finite amounts"),
    ((0.2, 100, float("nan"), 50), OddsLimitError, "must be finite amounts"),
    ((0.2, 100, 20, float("nan")), OddsLimitError, "must be finite amounts"),
    ((float("nan"), 100, 20, 50), OddsLimitError, "must be finite amounts"),
    ((1, 100, float("-inf"), 50), OddsLimitError, "must be finite amounts"),
    ((1, 3e9, 20, 50), OddsLimitError, "must be finite amounts"),
    ((0.371, 100000, 10000, 90000), OddsLimitError,
     "balance points (steps of 1 hundredths) exceed the limit of 8388608: about 6.9 GiB of memory"),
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


@pytest.mark.parametrize("threads", [1, 4])
def test_work_predicted_to_outlast_its_time_is_refused_before_it_starts(threads):
    with pytest.raises(OddsLimitError) as info:
        exact_odds(0.1, 1000, 1000, 1000, max_states=2**64 - 1, max_seconds=0.01, threads=threads)
    text = str(info.value)
    assert text.startswith("beyond the limits of the exact odds: 21597070217 states, predicted to take about ")
    assert f" s on {threads} thread" in text and text.endswith("exceed the limit of 0.01 s")
    assert info.value.states == 21_597_070_217
    # Within its time, the same work goes on; the chance alone is predicted shorter.
    assert exact_chance(0.2, 100, 20, 50, max_seconds=60) == exact_chance(0.2, 100, 20, 50)


@pytest.mark.parametrize("value, error", [(0, ValueError), (-1.5, ValueError), (float("nan"), ValueError),
                                          ("5", TypeError)])
def test_a_time_limit_that_is_no_positive_number_is_refused(value, error):
    with pytest.raises(error, match="max_seconds"):
        exact_odds(1, 100, 20, 50, max_seconds=value)
