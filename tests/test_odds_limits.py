"""The exact odds' errors: the strategy's own for settings it refuses, clear
ones beyond their limits and for bad options, and numbers of derived types
taken by their values; and the threads a walk takes unless told."""

import os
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


# A run that takes no spin (its first stake does not fit), a short walk, and
# one long enough to be shared between threads.
@pytest.mark.parametrize("setting", [(100, 100, 20, 50), (1, 100, 20, 50), (0.05, 500, 100, 400)],
                         ids=["no spin", "short", "long"])
@pytest.mark.parametrize("work", [
    lambda s, **kw: exact_odds(*s, **kw),
    lambda s, **kw: exact_chance(*s, **kw),
    lambda s, **kw: quorvex_odds.exact_chances(*s[:2], [s[2:], (s[2] + 1, s[3])], **kw),
], ids=["exact_odds", "exact_chance", "exact_chances"])
@pytest.mark.parametrize("threads, words", [(0, "threads must be 1 or more, not 0"),
                                            (-1, "threads must be 1 or more, not -1")])
def test_no_thread_at_all_is_refused_before_any_work(work, setting, threads, words):
    # 0 goes down to the exact odds, which refuse it themselves: the work
    # needs the calling thread.
    assert raised(work, setting, threads=threads, max_states=2**64 - 1) == (ValueError, words)


# In a child narrowed to two processors, QUORVEX_ODDS_THREADS set as given
# (None: unset) before the first use: the default threads, again after the
# affinity narrows to one, and whether the map takes its threads from there.
AFFINITY = """
import os
narrowed = {narrowed!r}
os.environ.pop("QUORVEX_ODDS_THREADS", None)
if narrowed is not None:
    os.environ["QUORVEX_ODDS_THREADS"] = narrowed
from quorvex_odds import _odds, size, whatif
two = sorted(os.sched_getaffinity(0))[:2]
os.sched_setaffinity(0, two)
first = _odds.default_threads()
os.sched_setaffinity(0, two[:1])
print(first, _odds.default_threads(), whatif.default_threads is size.default_threads is _odds.default_threads)
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="no process affinity to narrow to two processors")
@pytest.mark.parametrize("narrowed, threads", [
    (None, 2),     # the processors the process may run on, not the machine's
    ("1", 1),      # the variable narrows them
    ("5", 2),      # but never widens them
    ("0", 2), ("two", 2), ("", 2),  # and means nothing unless it is a count from 1 up
])
def test_the_default_threads_are_the_processors_the_process_may_run_on(py, narrowed, threads):
    done = py(AFFINITY.format(narrowed=narrowed))
    assert done.returncode == 0, done.stderr
    # Read once, at the first use: a later change of affinity leaves them.
    assert done.stdout.split() == [str(threads), str(threads), "True"]


# The default threads where the interpreter tells less: `setup` runs in a
# child before the first use; then the default threads, or the error they
# raise, and then the count once `os` is whole again (an error keeps nothing).
FALLBACK = """
import os
os.environ.pop("QUORVEX_ODDS_THREADS", None)
real_affinity, real_count = getattr(os, "sched_getaffinity", None), os.cpu_count
{setup}
from quorvex_odds import _odds
try:
    print(_odds.default_threads())
except Exception as e:
    print(type(e).__name__, e)
if real_affinity:
    os.sched_getaffinity = real_affinity
os.cpu_count = real_count
print(_odds.default_threads())
"""


def refusing(error):
    return f"def refuse(*a):\n    raise {error}\nos.sched_getaffinity = refuse"


NO_AFFINITY = "del os.sched_getaffinity\n" if hasattr(os, "sched_getaffinity") else ""
COUNT = str(os.cpu_count() or 1)
WHOLE = str(len(os.sched_getaffinity(0))) if hasattr(os, "sched_getaffinity") else COUNT


@pytest.mark.parametrize("setup, first, then", [
    # no affinity (Windows): the processors the interpreter counts, kept
    (NO_AFFINITY, COUNT, COUNT),
    # an affinity the system does not answer: the same
    (refusing("OSError(38, 'not here')"), COUNT, COUNT),
    # a count the interpreter does not know either: one thread
    (NO_AFFINITY + "os.cpu_count = lambda: None", "1", "1"),
    # any other failure is the caller's to see, and nothing is kept
    (refusing("RuntimeError('no answer')"), "RuntimeError no answer", WHOLE),
], ids=["no affinity", "affinity refused", "nothing known", "failing"])
def test_the_default_threads_where_the_interpreter_tells_less(py, setup, first, then):
    if "sched_getaffinity = refuse" in setup and not hasattr(os, "sched_getaffinity"):
        pytest.skip("no process affinity here")
    done = py(FALLBACK.format(setup=setup))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [first, then]
