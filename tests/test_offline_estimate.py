"""The win-probability estimate reaches the simulated run through the
module-level name, at every one of its 1000 calls: what it counts, what it
passes, a run swapped or failing midway, and its progress line."""

import random
import traceback

import pytest

import oracle
import Quorvex
from generic_path import Counting, replaced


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
