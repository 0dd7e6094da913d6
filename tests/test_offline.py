"""Offline analysis: the simulated run, the win-probability estimate and the
base-unit search, held against the plain-Python model in oracle.py.

The module plays a run either natively (plain doubles and a mirror of the
interpreter's generator) or generically (interpreter objects, one
random.randint call per spin). Both must give the same answer and leave the
generator in the same state; the tests compare the two with each other and
with the oracle, and check which of them ran by counting the calls that
reach random.Random.randint."""

import contextlib
import math
import queue
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
import traceback
import types
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import _random
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import oracle
import Quorvex
import Velmora

_MISSING = object()
RANDINT_CODE = random.Random.randint.__code__
_original_randrange = random.Random.randrange


@contextlib.contextmanager
def replaced(obj, name, value):
    """obj.name = value for the duration; an attribute that obj did not hold
    itself (a method reached through the class) is removed again after."""
    own = vars(obj) if not isinstance(obj, type) else obj.__dict__
    old = own.get(name, _MISSING)
    setattr(obj, name, value)
    try:
        yield
    finally:
        if old is _MISSING:
            delattr(obj, name)
        else:
            setattr(obj, name, old)


def generic_random():
    """A `random` for the module that draws from the same shared generator,
    but that the native path cannot prove to be the interpreter's own."""
    return replaced(Quorvex, "random", types.SimpleNamespace(randint=random.randint))


@contextlib.contextmanager
def randint_calls():
    """Counts the calls that reach random.Random.randint (the generic path
    makes one per spin; the native path none)."""
    count = [0]

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is RANDINT_CODE:
            count[0] += 1

    old = sys.getprofile()
    sys.setprofile(profile)
    try:
        yield count
    finally:
        sys.setprofile(old)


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


# ---------------------------------------------------------------------------
# A generator that is not provably the interpreter's own, in its ordinary
# state, is drawn from through random.randint at every spin.

class Counting:
    """Wraps a callable and counts its calls."""

    def __init__(self, fn):
        self.fn, self.calls = fn, 0

    def __call__(self, *args):
        self.calls += 1
        return self.fn(*args)


def _randbelow(self, n):
    return random.Random._randbelow_with_getrandbits(self, n)


def _randrange(self, start, stop=None, step=1):
    return _original_randrange(self, start, stop, step)


def _getrandbits(self, k, _original=_random.Random.getrandbits):
    return _original(self, k)


class Subclassed(random.Random):
    pass


@contextlib.contextmanager
def swapped(obj, name, value):
    """obj.name = value for the duration, for attributes that always exist
    (an instance's __class__ and __dict__, a function's __defaults__)."""
    old = getattr(obj, name)
    setattr(obj, name, value)
    try:
        yield
    finally:
        setattr(obj, name, old)


# Replacements that draw exactly what the originals draw, so the answers
# must not change; only the way they are drawn does. Some touch only what a
# proof kept from an earlier native call rests on.
REPLACEMENTS = {
    "module function": lambda: replaced(random, "randint", lambda a, b: random._inst.randint(a, b)),
    "class method": lambda: replaced(random.Random, "randint",
                                     lambda self, a, b: self.randrange(a, b + 1)),
    "class _randbelow": lambda: replaced(random.Random, "_randbelow", _randbelow),
    "class randrange": lambda: replaced(random.Random, "randrange", _randrange),
    "generator type's getrandbits": lambda: replaced(_random.Random, "getrandbits", _getrandbits),
    "instance attribute": lambda: replaced(random._inst, "getrandbits", random._inst.getrandbits),
    "module's random": generic_random,
    "instance's class": lambda: swapped(random._inst, "__class__", Subclassed),
    "instance's dict": lambda: swapped(random._inst, "__dict__",
                                       dict(vars(random._inst), getrandbits=random._inst.getrandbits)),
}


@pytest.mark.parametrize("how", REPLACEMENTS)
def test_replaced_randint_takes_the_generic_path(how):
    case = (1, 100, 20, 50)
    Quorvex.Quorvex_Percentage(*case, True)  # a native call just before
    with REPLACEMENTS[how]():
        random.seed(5)
        with randint_calls() as calls:
            got = [Quorvex.Quorvex_Simulator(*case) for _ in range(20)], Quorvex.Quorvex_Percentage(*case, True)
        after = random.getstate()
    random.seed(5)
    want = [oracle.simulator(*case) for _ in range(20)], oracle.percentage(*case)
    assert random.getstate() == after
    assert got == want
    assert calls[0] > 0


def plays_as_the_model(case):
    """An estimate and 20 runs from one seed, by the module and by the model:
    the same answers, and the generator left in the same state. Gives the
    model's answers."""
    random.seed(5)
    got = Quorvex.Quorvex_Percentage(*case, True), [Quorvex.Quorvex_Simulator(*case) for _ in range(20)]
    after = random.getstate()
    random.seed(5)
    want = oracle.percentage(*case), [oracle.simulator(*case) for _ in range(20)]
    assert random.getstate() == after
    assert got == want
    return want


def test_a_changed_default_step_takes_the_generic_path():
    """randint leaves randrange's step at its default: a default of 2 draws
    only even numbers, in the module as in the model."""
    case = (1, 100, 20, 50)
    Quorvex.Quorvex_Percentage(*case, True)  # a native call just before
    with swapped(random.Random.randrange, "__defaults__", (None, 2)):
        plays_as_the_model(case)


# Method code replaced in place: the functions are the class's own, with
# their names, but they no longer draw what the interpreter's randint draws.
def randint(self, a, b):
    return 5                      # a double hit, every spin


def randrange(self, start, stop=None, step=1):
    return start + 5


def _randbelow_with_getrandbits(self, n):
    return 36                     # a miss, every spin


@pytest.mark.parametrize("patch", [randint, randrange, _randbelow_with_getrandbits])
def test_replaced_method_code_takes_the_generic_path(patch):
    case = (1, 100, 20, 50)
    method = vars(random.Random)[patch.__name__]
    original = method.__code__
    method.__code__ = patch.__code__
    try:
        want = plays_as_the_model(case)
    finally:
        method.__code__ = original
    assert want[0] in (0.0, 100.0)


def test_other_instances_of_the_class_are_drawn_from_natively():
    own = random.Random(9)
    twin = random.Random(9)
    with replaced(random, "randint", own.randint), randint_calls() as calls:
        got = Quorvex.Quorvex_Percentage(0.5, 200, 40, 100, True)
    assert calls[0] == 0
    with replaced(random, "randint", twin.randint):
        assert got == oracle.percentage(0.5, 200, 40, 100)
    assert own.getstate() == twin.getstate()


def test_a_subclass_generator_is_drawn_from_through_randint():
    own, twin = Subclassed(3), Subclassed(3)
    with replaced(random, "randint", own.randint), randint_calls() as calls:
        got = Quorvex.Quorvex_Percentage(1, 100, 20, 50, True)
    assert calls[0] > 0
    with replaced(random, "randint", twin.randint):
        assert got == oracle.percentage(1, 100, 20, 50)
    assert own.getstate() == twin.getstate()


# ---------------------------------------------------------------------------
# The estimate reaches the simulated run through the module-level name, at
# every one of its 1000 calls.

@pytest.mark.parametrize("answer, expected", [
    ("yes", 100.0),
    (True, 0.0),
    ("no", 0.0),
    ("YES", 0.0),
    (type("Yes", (str,), {})("yes"), 100.0),
])
def test_estimate_counts_only_answers_equal_to_yes(answer, expected):
    fake = Counting(lambda *args: answer)
    random.seed(3)
    before = random.getstate()
    with replaced(Quorvex, "Quorvex_Simulator", fake):
        result = Quorvex.Quorvex_Percentage(1, 100, 20, 50, True)
    assert result == expected and type(result) is float
    assert fake.calls == 1000
    assert random.getstate() == before


def test_estimate_passes_the_settings_positionally():
    seen = []
    with replaced(Quorvex, "Quorvex_Simulator", lambda *args, **kw: seen.append((args, kw)) or "yes"):
        Quorvex.Quorvex_Percentage(base_unit=0.5, initial_balance=100.004, goal=20, max_loss=50,
                                   already_checked=1)
    assert seen[0] == ((0.5, 100.004, 20, 50), {}) and len(seen) == 1000


def test_a_simulator_swapped_midway_is_followed():
    real = Quorvex.Quorvex_Simulator

    def first_half(*args):
        first_half.calls += 1
        if first_half.calls == 500:
            Quorvex.Quorvex_Simulator = real
        return "yes"
    first_half.calls = 0

    random.seed(12)
    with replaced(Quorvex, "Quorvex_Simulator", first_half):
        got = Quorvex.Quorvex_Percentage(1, 100, 20, 50, True)
        after = random.getstate()
    random.seed(12)
    reached = 500 + sum(oracle.simulator(1, 100, 20, 50) == "yes" for _ in range(500))
    assert got == round(reached * 100 / 1000, 2)
    assert random.getstate() == after


def test_an_error_in_a_run_ends_the_estimate():
    def failing(*args):
        failing.calls += 1
        if failing.calls == 3:
            raise ZeroDivisionError("run failed")
        return "yes"
    failing.calls = 0
    with replaced(Quorvex, "Quorvex_Simulator", failing), pytest.raises(ZeroDivisionError) as info:
        Quorvex.Quorvex_Percentage(1, 100, 20, 50, True)
    assert failing.calls == 3
    assert "Quorvex.Quorvex_Percentage" in [entry.name for entry in traceback.extract_tb(info.tb)]


@pytest.mark.parametrize("already_checked, printed", [
    (False, True), (0, True), (None, True), ("", True), ([], True),
    (True, False), (1, False), ("x", False), ([0], False),
])
def test_progress_line_only_when_not_already_checked(capsys, already_checked, printed):
    def first_call(*args):
        first_call.seen = first_call.seen or capsys.readouterr().out
        return "no"
    first_call.seen = None
    with replaced(Quorvex, "Quorvex_Simulator", first_call):
        Quorvex.Quorvex_Percentage(1, 100, 20, 50, already_checked)
    line = "Please wait while calculating the probability ...\n"
    assert (first_call.seen or "") == (line if printed else "")
    assert capsys.readouterr().out == ""


def test_truth_test_failure_comes_first(capsys):
    class Undecided:
        def __bool__(self):
            raise RuntimeError("no truth")
    fake = Counting(lambda *args: "yes")
    with replaced(Quorvex, "Quorvex_Simulator", fake), pytest.raises(RuntimeError, match="no truth"):
        Quorvex.Quorvex_Percentage(1, 100, 20, 50, Undecided())
    assert fake.calls == 0 and capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# The search over the host's candidates.

@pytest.fixture
def host():
    Velmora.reset()
    yield
    Velmora.reset()


def search_with(candidates, estimates, amounts=(100, 20, 50)):
    """Runs the search with `candidates` from the host and each estimate
    looked up in `estimates` (by position); returns the result and the
    estimate calls."""
    calls = []

    def estimate(*args):
        calls.append(args)
        return estimates[[c is args[0] for c in candidates].index(True)]

    Velmora.configure("C", "T", base_units=candidates)
    with replaced(Quorvex, "Quorvex_Percentage", estimate):
        result = Quorvex.Quorvex_Optimal_Base_Unit("C", "T", "EUR", *amounts)
    return result, calls


@pytest.mark.parametrize("candidates, estimates, expected", [
    ([0.1, 0.2, 0.5], [40.0, 55.5, 55.5], (0.2, 55.5)),           # a tie: the host's order decides
    ([5, 1, 2], [30.0, 60.0, 60.1], (2, 60.1)),
    ([30, 60, 70], [None, None, None], (30, 0.0)),                 # all fail the limit test
    ([60, 0.5], [None, 0.0], (60, 0.0)),                           # best is 0.0: the first candidate
    ([20, 50, 100], [10.0, None, None], (20, 10.0)),               # equal to the goal passes
    ([1], [12.3], (1, 12.3)),
    ([21], [None], (21, 0.0)),
])
def test_search_picks_the_first_best(host, candidates, estimates, expected):
    result, calls = search_with(candidates, estimates)
    assert result == expected
    assert type(result) is tuple and result[0] is candidates[[c == expected[0] for c in candidates].index(True)]
    estimated = [c for c, e in zip(candidates, estimates) if e is not None]
    assert [args[0] for args in calls] == estimated
    assert all(args[1:] == (100, 20, 50, True) for args in calls)
    assert type(result[1]) is float


@pytest.mark.parametrize("amounts, passing", [
    ((100, 20, 50), [1, 2, 5, 10, 20]),      # goal 20 is the tightest
    ((10, 20, 50), [1, 2, 5, 10]),           # the balance
    ((100, 20, 2), [1, 2]),                  # the loss limit
    ((100, 0.5, 50), []),
])
def test_limit_test_uses_goal_balance_and_loss(host, amounts, passing):
    candidates = [1, 2, 5, 10, 20, 50]
    _, calls = search_with(candidates, [1.0] * 6, amounts)
    assert [args[0] for args in calls] == passing


def test_search_returns_the_hosts_object(host):
    big = 10**30
    candidates = [True, big, 3]
    result, _ = search_with(candidates, [5.0, 1.0, 7.0], amounts=(10**31, 10**31, 10**31))
    assert result == (3, 7.0) and result[0] is candidates[2]
    result, _ = search_with(candidates, [9.0, 1.0, 7.0], amounts=(10**31, 10**31, 10**31))
    assert result[0] is True


class IterableOnly:
    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize("units, error, text, estimates", [
    ([], ValueError, "empty", 0),
    ([1, "2"], TypeError, "'<=' not supported", 1),
    ([1, None], TypeError, "'<=' not supported", 1),
    (IterableOnly([1, 2]), TypeError, "'IterableOnly' object is not subscriptable", 2),
])
def test_search_failures(host, monkeypatch, capsys, units, error, text, estimates):
    monkeypatch.setattr(Velmora, "get_base_units", lambda casino, table, currency: units)
    fake = Counting(lambda *args: 50.0)
    with replaced(Quorvex, "Quorvex_Percentage", fake), pytest.raises(error, match=text) as info:
        Quorvex.Quorvex_Optimal_Base_Unit("C", "T", "EUR", 100, 20, 50)
    assert fake.calls == estimates
    assert capsys.readouterr().out == "Please wait while calculating the optimal base unit ...\n"
    assert traceback.extract_tb(info.tb)[-1].name == "Quorvex.Quorvex_Optimal_Base_Unit"


def test_search_calls_the_host_once_with_its_three_values(host, monkeypatch):
    seen = []
    monkeypatch.setattr(Velmora, "get_base_units", lambda *args: seen.append(args) or [1])
    with replaced(Quorvex, "Quorvex_Percentage", lambda *args: 1.0):
        Quorvex.Quorvex_Optimal_Base_Unit(casino="C", table=("T", 1), currency="EUR",
                                          initial_balance=100, goal=20, max_loss=50)
    assert seen == [("C", ("T", 1), "EUR")]


def oracle_search(candidates, initial, goal, max_loss):
    percentages = []
    for unit in candidates:
        if unit <= goal and unit <= initial and unit <= max_loss:
            percentages.append(oracle.percentage(unit, initial, goal, max_loss))
        else:
            percentages.append(0.0)
    best = max(percentages)
    return candidates[percentages.index(best)], best


# The estimates of plain candidates follow one another with the generator's
# state kept natively from one to the next; a list mixing in a number of
# another kind (compared by interpreter code) hands it back in between.
@pytest.mark.parametrize("candidates, amounts", [
    (None, (100, 20, 4)),
    (None, (100, 20, 50)),
    ((0.5, 1, 2.5), (100, 20, 50)),
    ([1, Fraction(1, 2), 0.2, 60], (100, 20, 50)),
])
def test_search_agrees_with_the_model(host, capsys, candidates, amounts):
    if candidates is None:
        Velmora.configure("C", "T")  # the stand-in's six candidates
        assert len(Velmora.get_base_units("C", "T", "EUR")) == 6
    else:
        Velmora.configure("C", "T", base_units=candidates)
    candidates = Velmora.get_base_units("C", "T", "EUR")
    random.seed(17)
    got = Quorvex.Quorvex_Optimal_Base_Unit("C", "T", "EUR", *amounts)
    after = random.getstate()
    random.seed(17)
    assert got == oracle_search(candidates, *amounts)
    assert random.getstate() == after
    assert capsys.readouterr().out == "Please wait while calculating the optimal base unit ...\n"


# ---------------------------------------------------------------------------
# Ctrl-C ends even an endless run at once, and leaves the generator where
# the spins drawn so far left it. On POSIX systems Ctrl-C arrives as SIGINT
# from outside. On Windows the console runs the C run-time's Ctrl-C handler
# on a thread of its own, which raises SIGINT in the process: the run here
# arms a system timer whose thread-pool thread calls the C run-time's raise,
# holding no interpreter lock, just as the console's thread would
# (tests/interrupts.py, shared with the tests that interrupt in-process).

INTERRUPTED_RUN = textwrap.dedent("""
    import contextlib, random, signal, sys, time
    import Quorvex
    call = sys.argv[1]
    random.seed(7)
    if sys.platform == "win32":
        sys.path.insert(0, TESTS)
        from interrupts import signal_after
        ctrl_c = signal_after(0.4, signal.default_int_handler)
    else:
        ctrl_c = contextlib.nullcontext()
""").replace("TESTS", repr(str(Path(__file__).resolve().parent))) + textwrap.dedent("""
    print("ready", flush=True)
    try:
        with ctrl_c:
            sent = time.monotonic() + 0.4
            if call == "simulator":
                Quorvex.Quorvex_Simulator(1, 100, 10**12, float("inf"))
            else:
                Quorvex.Quorvex_Percentage(1, 100, 10**12, float("inf"), True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        if sys.platform == "win32":
            print(time.monotonic() - sent, flush=True)
        else:
            print(time.process_time(), flush=True)
    else:
        print("not interrupted", flush=True)
        sys.exit(1)
    words, index = random.getstate()[1][:624], random.getstate()[1][624]
    # Find the regeneration the state belongs to, counting from the seed: the
    # first word each regeneration yields is its first state word, tempered,
    # so a whole state is compared only where that word matches.
    def tempered(y):
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)
    first = tempered(words[0])
    random.seed(7)
    for regenerations in range(1, 20_000_000):
        if random.getrandbits(32 * 624) & 0xFFFFFFFF == first:
            if list(random.getstate()[1][:624]) == list(words):
                break
    else:
        print("unreachable state"); sys.exit(1)
    drawn = 624 * (regenerations - 1) + index
    # The last word drawn ended a spin: randint keeps only draws below 37.
    state = random.getstate()
    random.setstate((state[0], tuple(words) + (index - 1,), state[2]))
    last = random.getrandbits(32) >> 26
    print("drawn", drawn, "last", last, flush=True)
    sys.exit(0 if drawn > 624 and last < 37 else 1)
""")


def read_line(stream, timeout=60.0):
    """The next line of a child's output; a child that never says it fails
    the test rather than hanging the suite."""
    lines = queue.Queue()
    threading.Thread(target=lambda: lines.put(stream.readline()), daemon=True).start()
    try:
        return lines.get(timeout=timeout).strip()
    except queue.Empty:
        pytest.fail(f"no line from the child within {timeout} s")


def cpu_seconds(pid):
    """The processor time a process has used so far, where the system tells
    (Linux), else None."""
    import os
    from pathlib import Path
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("call", ["simulator", "percentage"])
def test_ctrl_c_interrupts_an_endless_run(call):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_RUN, call],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert read_line(child.stdout) == "ready"
        if sys.platform == "win32":  # the run sends itself its Ctrl-C
            assert read_line(child.stdout) == "interrupted"
            latency = float(read_line(child.stdout))
        else:
            time.sleep(0.4)
            sent, cpu_sent = time.monotonic(), cpu_seconds(child.pid)
            child.send_signal(signal.SIGINT)
            line = read_line(child.stdout)
            latency = time.monotonic() - sent
            assert line == "interrupted"
            cpu_stopped = float(read_line(child.stdout))
            if cpu_sent is not None:
                # The processor time the run still took: a loaded machine
                # delays the child's turns, not the work it does in them.
                latency = cpu_stopped - cpu_sent
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, out + err
    # Generous, for a loaded machine: the poll itself comes every few
    # hundred microseconds.
    assert latency < 1.0
