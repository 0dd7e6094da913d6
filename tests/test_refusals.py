"""A base unit whose stake is 0 or below (six times it, taken to two
decimals) is refused by every entry point with the same ValueError naming the
value, before anything else happens: no spin is drawn, the interpreter's
generator is left as it was, and a live run makes no host call."""

import contextlib
import random
from decimal import Decimal

import pytest

import Quorvex
from quorvex_odds import exact_odds
from generic_path import ScriptedWheel
from live_replay import names, replay, strategy_entry_in
from generic_path import generic_random

VOID_BASE_UNITS = [0, 0.0, -0.0, 0.0008, -1, -0.5, -0.004, Decimal("0.0001"), False]


def simulator_on_a_scripted_wheel(monkeypatch, base_unit):
    wheel = ScriptedWheel([])
    monkeypatch.setattr(Quorvex, "random", wheel)
    with pytest.raises(ValueError) as info:
        Quorvex.Quorvex_Simulator(base_unit, 100, 20, 50)
    assert wheel.drawn == 0
    return info.value


def leaves_the_generator_as_it_was(call, generator):
    def refuse(monkeypatch, base_unit):
        random.seed(2)
        before = random.getstate()
        with generator(), pytest.raises(ValueError) as info:
            call(base_unit, 100, 20, 50)
        assert random.getstate() == before
        return info.value
    return refuse


def percentage(*amounts):
    return Quorvex.Quorvex_Percentage(*amounts, True)


def live_run(monkeypatch, base_unit):
    """Against the plain-Python reference, call by call: only the loading line
    and the clock read come before the refusal."""
    events, error = replay(monkeypatch, args=dict(base_unit=base_unit))
    assert type(error) is ValueError and strategy_entry_in(error)
    assert events == [("print", "'Loading ...'"), ("time.time",)]
    assert "Velmora.save_data" not in names(events)
    return error


def exact_odds_as_the_strategy(monkeypatch, base_unit):
    """The odds give the strategy's own error, word for word."""
    with pytest.raises(ValueError) as odds:
        exact_odds(base_unit, 100, 20, 50)
    with pytest.raises(ValueError) as strategy:
        Quorvex.Quorvex_Simulator(base_unit, 100, 20, 50)
    assert str(odds.value) == str(strategy.value)
    return odds.value


ENTRY_POINTS = {
    "simulator, scripted wheel": simulator_on_a_scripted_wheel,
    "simulator, native": leaves_the_generator_as_it_was(Quorvex.Quorvex_Simulator,
                                                        contextlib.nullcontext),
    "simulator, generic": leaves_the_generator_as_it_was(Quorvex.Quorvex_Simulator,
                                                         generic_random),
    "percentage, native": leaves_the_generator_as_it_was(percentage, contextlib.nullcontext),
    "percentage, generic": leaves_the_generator_as_it_was(percentage, generic_random),
    "live run": live_run,
    "exact odds": exact_odds_as_the_strategy,
}

# The exact odds take int and float amounts only: a Decimal gets their own
# TypeError there (tests/test_odds_limits.py), not this refusal.
CASES = [pytest.param(entry, base_unit, id=f"{entry}: {base_unit!r}")
         for entry in ENTRY_POINTS for base_unit in VOID_BASE_UNITS
         if not (entry == "exact odds" and isinstance(base_unit, Decimal))]


@pytest.mark.parametrize("entry, base_unit", CASES)
def test_a_base_unit_without_a_stake_is_refused_before_anything(monkeypatch, entry, base_unit):
    error = ENTRY_POINTS[entry](monkeypatch, base_unit)
    assert f"base_unit {base_unit!r}" in str(error)
