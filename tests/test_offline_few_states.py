"""Estimates whose runs reach few states (the host's default settings among
them) play their runs one after the other on a table of those states, two
spins a look-up: the same answers and generator state as the model, for
machines of every size up to the limit and past it, and when a signal
handler takes the generator over in the middle of an estimate."""

import random
import sys
import time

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


def searches(count, switch_interval):
    """The answers of `count` searches from one seed and the generator's state
    after them, with the interpreter's switch interval (which paces the
    native runs' polls) set as given."""
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(switch_interval)
    try:
        random.seed(3)
        got = [Quorvex.Quorvex_Optimal_Base_Unit("C", "T", "EUR", 100, 20, 50) for _ in range(count)]
    finally:
        sys.setswitchinterval(old_interval)
    return got, random.getstate()


def test_polls_inside_estimates_change_no_answer(host, capsys):
    """A search keeps polling from one estimate to the next, so forty
    estimates of the default settings in one search poll inside some of
    them, at every native poll the interpreter allows: an estimate stops at
    the end of the run in progress and goes on from there, losing no run and
    no spin."""
    Velmora.configure("C", "T", base_units=[1] * 40)
    assert searches(5, 1e-6) == searches(5, 0.5)
    capsys.readouterr()


@pytest.mark.timeout(120)
def test_a_handler_taking_the_generator_over_mid_estimate_changes_no_answer(host, capsys):
    """A handler that rebinds randint, run at a poll inside an estimate, sends
    the run in progress on generically from where it stands. Here the new
    randint draws from the same generator and puts the old one back, so the
    runs after that one are native again: the answers and the generator's
    state are what they would have been without the handler. A lost or
    repeated spin shows only now and then in an estimate's count (the runs
    after it soon end where they would have), so the handler runs in twenty
    searches, at points spread over a search. A thousand estimates make a
    search last longer than a Windows timer's tick."""
    Velmora.configure("C", "T", base_units=[1] * 1000)
    amounts = (100, 20, 50)
    real_randint = random.randint
    drawn = []

    def once(a, b):
        random.randint = real_randint
        drawn.append((a, b))
        return real_randint(a, b)

    def handler(signum, frame):
        random.randint = once

    def search(seed, handler_after=None):
        random.seed(seed)
        if handler_after is None:
            return Quorvex.Quorvex_Optimal_Base_Unit("C", "T", "EUR", *amounts), random.getstate()
        try:
            with signal_after(handler_after, handler):
                got = Quorvex.Quorvex_Optimal_Base_Unit("C", "T", "EUR", *amounts)
        finally:
            random.randint = real_randint
        return got, random.getstate()

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # polls as often as the native runs allow
    try:
        began = time.perf_counter()
        search(0)
        took = time.perf_counter() - began
        inside = 0
        for trial in range(20):
            del drawn[:]
            got = search(trial, took * (trial + 0.5) / 20)
            if drawn:
                inside += 1
                assert got == search(trial), trial
    finally:
        sys.setswitchinterval(old_interval)
    assert inside >= 5, "the handler seldom ran inside a search"
    capsys.readouterr()
