"""Estimates whose runs reach few states (the host's default settings among
them) play their runs one after the other on a table of those states, two
spins a look-up: the same answers and generator state as the model, for
machines of every size up to the limit and past it, and when a signal
handler takes the generator over in the middle of an estimate."""

import random
import sys

import pytest

import oracle
import Quorvex
import Velmora
from interrupts import signal_after


@pytest.mark.parametrize("case", [
    (1, 100, 20, 50),          # the host's default: about four hundred states
    (5, 100, 20, 50),          # three states
    (True, 10, 5, 7),          # a bool base unit
    (2, 100, 20, 50),          # a run may end on the first of two spins, or on a lone last one
    (1, 100.5, 20, 50.3),      # odd hundredths in the balance and the floor
    (1, 100, 20, 80),          # about a thousand states: near the limit
    (0.5, 100, 20, 50),        # a few thousand: played without a table
    (1, 100, 0.5, 50),         # the goal one hit away
])
@pytest.mark.parametrize("seed", [7, 2024])
def test_estimates_on_few_states_match_the_model(case, seed):
    random.seed(seed)
    native = Quorvex.Quorvex_Percentage(*case, True)
    native_state = random.getstate()
    random.seed(seed)
    assert native == oracle.percentage(*case)
    assert native_state == random.getstate()


def test_the_table_is_kept_for_the_same_settings_and_made_anew_for_others():
    # Alternating settings: each call plays from the table of its own.
    cases = [(1, 100, 20, 50), (2, 100, 20, 50), (1, 100, 20, 50)]
    random.seed(5)
    native = [Quorvex.Quorvex_Percentage(*case, True) for case in cases]
    native_state = random.getstate()
    random.seed(5)
    assert native == [oracle.percentage(*case) for case in cases]
    assert native_state == random.getstate()


@pytest.fixture
def host():
    Velmora.reset()
    yield
    Velmora.reset()


@pytest.mark.timeout(120)
def test_a_handler_taking_the_generator_over_mid_estimate_changes_no_answer(host, capsys):
    """A handler that rebinds randint to a function drawing from the same
    generator, run at a poll inside an estimate, sends the run in progress on
    generically from where it stands: the answers and the generator's state
    are what they would have been without it. A search keeps polling from one
    estimate to the next, so forty estimates of the default settings in one
    search give the handler its chance inside one."""
    Velmora.configure("C", "T", base_units=[1] * 40)
    amounts = (100, 20, 50)
    real_randint = random.randint
    drawn = []

    def passing_on(a, b):
        drawn.append((a, b))
        return real_randint(a, b)

    def handler(signum, frame):
        random.randint = passing_on

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # polls as often as the native runs allow
    try:
        for seed in range(20):
            random.seed(seed)
            try:
                with signal_after(0.0005, handler):
                    got = Quorvex.Quorvex_Optimal_Base_Unit("C", "T", "EUR", *amounts)
            finally:
                random.randint = real_randint
            if drawn:
                break
    finally:
        sys.setswitchinterval(old_interval)
    after = random.getstate()
    assert drawn, "the handler never ran inside a search"

    random.seed(seed)
    assert got == Quorvex.Quorvex_Optimal_Base_Unit("C", "T", "EUR", *amounts)
    assert after == random.getstate()
    capsys.readouterr()
