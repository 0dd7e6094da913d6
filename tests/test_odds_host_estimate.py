"""The host's 1000-run estimate as the odds package plays it without the
strategy module: the same percentage as Quorvex_Percentage and the shared
generator left in the same state, no estimate where the native play does
not go, and no host module or display needed for it."""

import os
import random
import sys

import pytest

import Quorvex
from quorvex_odds import _odds, host
from quorvex_odds.host import host_estimate

# (base_unit, initial_balance, goal, max_loss): the host's default, amounts
# in whole and broken hundredths, the state machine's few states and long
# runs in hundredths, a stake beyond the loss room, a goal reached at once,
# a base unit below a hundredth, bools and large ints, ranks of the amounts.
SETTINGS = [
    (1, 100, 20, 50),
    (0.5, 200, 50, 100),
    (0.2, 100.456, 20.5, 50.25),
    (0.375, 100, 7.775, 30),
    (0.05, 500, 100, 400),
    (5, 100, 20, 50),
    (10, 100, 20, 50),
    (1, 100, 0, 50),
    (1, 100, -5, 50),
    (0.004, 100, 1, 50),
    (True, 100, 20, 50),
    (1, 10**15, 20, 50),
    (0.1, 1000, 500, 500),
    (2, 100.005, 20.015, 49.995),
    (0.3, 1e-3 + 100, 20, 50),
]


def played_by_the_strategy(settings, seed, draws):
    random.seed(seed)
    for _ in range(draws):
        random.random()
    answer = Quorvex.Quorvex_Percentage(*settings, True)
    return answer, random.getstate()


def played_here(settings, seed, draws):
    random.seed(seed)
    for _ in range(draws):
        random.random()
    answer = host_estimate(*settings)
    return answer, random.getstate()


@pytest.mark.parametrize("settings", SETTINGS)
@pytest.mark.parametrize("seed, draws", [(2024, 0), (7, 1), (123456789, 623)])
def test_estimate_and_generator_state_as_the_strategys(settings, seed, draws):
    expected = played_by_the_strategy(settings, seed, draws)
    got = played_here(settings, seed, draws)
    assert got == expected
    assert type(got[0]) is float


def test_settings_beyond_the_native_play_have_no_estimate():
    # Ints of a type of their own: the native play declines them, and the
    # package has no second bet model to play them with; the generator is
    # left untouched.
    class Amount(int):
        pass

    for settings in [(Amount(1), 100, 20, 50), (1, 100, 20.0, Amount(50))]:
        random.seed(5)
        before = random.getstate()
        assert _odds._host_estimate(*settings, vars(host)) is None
        assert host_estimate(*settings) is None
        assert random.getstate() == before


@pytest.mark.parametrize("settings, stake, plays", [
    ((1, 100, 20, 50), 6, True),
    ((0.2, 100.456, 20.5, 50.25), 1.2, True),
    ((10, 100, 20, 50), 60, False),       # beyond the loss room
    ((1, 100, 0, 50), 6, False),          # the goal reached at the start
    ((0.0001, 100, 20, 50), 0.0, False),  # no stake
])
def test_the_run_start_is_the_strategys(settings, stake, plays):
    got = host.first_stake(*settings), host.can_play(*settings)
    assert got == (stake, plays) and type(got[0]) is type(stake)


@pytest.mark.parametrize("namespace", [random.getstate()[1], host, None, [("random", random)]])
def test_a_namespace_that_is_not_a_dict_is_refused(namespace):
    random.seed(3)
    before = random.getstate()
    with pytest.raises(TypeError, match="globals must be a dict"):
        _odds._host_estimate(1, 100, 20, 50, namespace)
    assert random.getstate() == before


def test_a_void_stake_is_refused_as_the_strategy_refuses_it():
    with pytest.raises(ValueError) as strategy:
        Quorvex.Quorvex_Percentage(0, 100, 20, 50, True)
    with pytest.raises(ValueError) as here:
        host_estimate(0, 100, 20, 50)
    assert str(here.value) == str(strategy.value)


def test_estimate_needs_no_host_module_nor_display(py, tmp_path):
    # A fresh interpreter without the host's stand-ins on its path and with
    # no display: the host's modules cannot load, the estimate still works.
    code = """
import os, random, sys
os.environ.pop("DISPLAY", None)
sys.path = [p for p in sys.path if os.path.basename(os.path.normpath(p)) != "host"]
from quorvex_odds.host import host_estimate
random.seed(2024)
print(host_estimate(1, 100, 20, 50), random.random())
print(sorted(m for m in ("Velmora", "Quorvex", "pyvirtualdisplay", "pyautogui") if m in sys.modules))
"""
    # The package stays where this interpreter finds it (site-packages, or
    # a folder on the path where the wheel is installed into one).
    path = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
            if p and os.path.basename(os.path.normpath(p)) != "host"]
    proc = py(code, cwd=tmp_path, env={"PYTHONPATH": os.pathsep.join(path), "DISPLAY": ""})
    assert proc.returncode == 0, proc.stderr
    random.seed(2024)
    expected = Quorvex.Quorvex_Percentage(1, 100, 20, 50, True)
    assert proc.stdout.splitlines() == [f"{expected} {random.random()}", "[]"]
    assert "host" not in sys.modules or sys.modules["host"] is not host
