"""The search over the host's candidates for the best base unit: the first
best, the limit test, the host's own objects, its failures, and its
answers against the plain-Python model."""

import random
import traceback
from fractions import Fraction

import pytest

import oracle
import Quorvex
import Velmora
from generic_path import Counting, replaced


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
