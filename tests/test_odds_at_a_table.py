"""The exact odds at a table with a corner limit: how runs end ("Won",
"Lost", "Table Limit", "Tied"), what they stake and how far their final
balance spreads. Held against the exact solution of the plain-Python
model's live loop over every state a run can reach, and against the live
plug-in itself playing seeded runs on the simulated table."""

import copy
import math
import os
import subprocess
import sys
from fractions import Fraction

import pytest

import oracle
from test_odds_figures import solved
import Quorvex
from quorvex_odds import OddsLimitError, exact_chance, exact_chances, exact_odds
from test_live import simulated_table  # noqa: F401  (the fixture)
import Velmora

OUTCOMES = ("Won", "Lost", "Table Limit", "Tied")
FIELDS = ("won_probability", "lost_probability", "table_limit_probability", "tied_probability")


def corner_stake(run):
    return round(run.bet_amount / 6, 2)


def at_table(run, limit):
    """The live loop's head: the continuation test, then the table's limit."""
    return run.may_continue() and (limit is None or corner_stake(run) <= limit)


def outcome(run, limit):
    """How a stopped live run is named, the tests in the live end's order."""
    if run.goal_reached():
        return "Won"
    if run.balance < (run.initial_balance - run.max_loss) + round(run.bet_amount, 2) and \
            run.balance != run.initial_balance:
        return "Lost"
    if limit is not None and corner_stake(run) > limit:
        return "Table Limit"
    return "Tied"


def key(run):
    return (run.balance, run.last_balance, run.level, run.bet_amount)


def live_figures(setting, limit):
    """Every figure of the live loop at the table, exactly: the linear
    equations of every state a run can reach, solved in fractions. Per
    state: the four outcomes' chances, spins, final balance, its square, and
    the total staked."""
    start = oracle.Run(*setting)
    index, runs, moves = {key(start): 0}, [start], {}
    for i, run in enumerate(runs):
        if at_table(run, limit):
            moves[i] = []
            for number in range(37):
                after = copy.copy(run)
                after.stake_step()
                after.result_step(number)
                j = index.setdefault(key(after), len(runs))
                if j == len(runs):
                    runs.append(after)
                moves[i].append(j)
    n = len(runs)
    width = 8
    rows = []
    for i, run in enumerate(runs):
        row = [Fraction(0)] * n
        row[i] = Fraction(1)
        if i in moves:
            for j in moves[i]:
                row[j] -= Fraction(1, 37)
            rhs = [Fraction(0)] * 4 + [Fraction(1), Fraction(0), Fraction(0), Fraction(run.bet_amount)]
        else:
            rhs = [Fraction(int(outcome(run, limit) == name)) for name in OUTCOMES]
            rhs += [Fraction(0), Fraction(run.balance), Fraction(run.balance) ** 2, Fraction(0)]
        rows.append(row + rhs)
    rows = solved(rows, n)
    figures = {i: dict(zip(NAMES, rows[i][n:n + width])) for i in range(n)}
    # E[T^2] = 1 + 2 E[T after the spin] + E[T^2 after it], over each state's spin.
    squares = [[Fraction(int(i == j)) for j in range(n)] + [Fraction(0)] for i in range(n)]
    for i, targets in moves.items():
        for j in targets:
            squares[i][j] -= Fraction(1, 37)
        squares[i][n] = 1 + 2 * sum(Fraction(1, 37) * figures[j]["spins"] for j in targets)
    exact = figures[0]
    exact["spins_squared"] = solved(squares, n)[0][n]
    return exact


NAMES = ("won", "lost", "table_limit", "tied", "spins", "final", "final_squared", "staked")


# Tiny settings, each with limits that bite at different levels: a limit
# below the first corner stake, at it, between levels and above every level
# a run plays. (1, 30, 4, 9) and (2, 100, 20, 50) come back to their start
# balance below a higher mark with a stake above the loss limit: "Tied".
SETTINGS = [
    ((1, 30, 4, 9), [None, 0.5, 1, 2, 3, 50]),
    ((2, 100, 20, 50), [None, 2, 4, 6]),
    ((0.2, 10, 1, 2), [None, 0.2, 0.4]),
    ((0.37, 57.13, 3.21, 5.5), [None, 0.37, 0.74, 1.11]),
    ((2.5, 100, 20, 30), [None, 2.5, 5, 7]),
    ((1, 100, 10, 0.5), [None, 1, 0.5]),  # no spin at all: "Tied", or "Table Limit"
    ((1, 100, 0, 50), [None, 0.5]),  # the goal reached at the start
]
CASES = [(setting, limit) for setting, limits in SETTINGS for limit in limits]


@pytest.mark.parametrize("setting, limit", CASES)
def test_live_figures_equal_the_exact_solution_of_every_state(setting, limit):
    odds = exact_odds(*setting, corner_limit=limit)
    exact = live_figures(setting, limit)
    for field, name in zip(FIELDS, ("won", "lost", "table_limit", "tied")):
        bound = odds.probability_error if name == "won" else odds.outcome_error
        assert abs(Fraction(getattr(odds, field)) - exact[name]) <= Fraction(bound), (field, float(exact[name]))
    assert abs(Fraction(odds.expected_spins) - exact["spins"]) <= Fraction(odds.spins_error)
    assert abs(Fraction(odds.expected_final_balance) - exact["final"]) <= Fraction(odds.balance_error)
    assert abs(Fraction(odds.expected_staked) - exact["staked"]) <= Fraction(odds.staked_error)
    variance = exact["final_squared"] - exact["final"] ** 2
    assert math.isclose(odds.final_balance_sd, math.sqrt(variance), rel_tol=1e-9, abs_tol=1e-9)
    variance = exact["spins_squared"] - exact["spins"] ** 2
    assert math.isclose(odds.spins_sd, math.sqrt(variance), rel_tol=1e-9, abs_tol=1e-9)
    # The four outcomes are every way a run ends.
    total = sum(getattr(odds, f) for f in FIELDS)
    assert abs(total - 1.0) <= odds.probability_error + 3 * odds.outcome_error + 4e-16
    assert odds.won_probability == odds.goal_probability
    assert odds.corner_limit == limit
    assert exact_chance(*setting, corner_limit=limit) == odds.goal_probability


def test_the_tied_ending_is_reached_and_kept_apart():
    exact = live_figures((1, 30, 4, 9), None)
    assert exact["tied"] > 0
    odds = exact_odds(1, 30, 4, 9)
    assert odds.tied_probability > 0 and odds.lost_probability < odds.floor_probability


@pytest.mark.parametrize("setting", [(1, 1000, 500, 500), (0.5, 200, 50, 100), (2, 1000, 300, 700)])
@pytest.mark.parametrize("limit", [None, 25, 10, 3])
def test_a_session_loses_a_37th_of_what_it_stakes(setting, limit):
    # Every stake loses 1/37 on average, the hits' credits being whole
    # hundredths at these stakes.
    odds = exact_odds(*setting, corner_limit=limit)
    loss = setting[1] - odds.expected_final_balance
    assert abs(loss - odds.expected_staked / 37) <= odds.balance_error + odds.staked_error / 37
    assert odds.expected_loss == loss


def test_without_a_limit_the_table_changes_nothing():
    plain = exact_odds(1, 1000, 500, 500)
    assert plain.table_limit_probability == 0.0 and plain.corner_limit is None
    high = exact_odds(1, 1000, 500, 500, corner_limit=10**6)
    assert tuple(high) == tuple(plain)
    # Fewer levels are walked under a limit: less work.
    low = exact_odds(1, 1000, 500, 500, corner_limit=25)
    assert low.levels == 25 and low.states < plain.states / 2


# Long enough at the table to be shared between threads, and short ones.
TABLE_SETTINGS = [((0.5, 2000, 1000, 1000), 25), ((0.1, 250, 50, 150), 5), ((1, 1000, 500, 500), 25),
                  ((0.37, 57.13, 12.34, 25.5), 2)]
TABLE_FIELDS = ("goal_probability", "expected_spins", "expected_final_balance", "lost_probability",
                "table_limit_probability", "tied_probability", "expected_staked", "final_balance_sd", "spins_sd",
                "probability_error", "outcome_error", "staked_error")


def table_figures(odds):
    return [getattr(odds, name) for name in TABLE_FIELDS]


@pytest.mark.parametrize("threads", [2, 3, 8])
def test_any_thread_count_gives_the_same_bits_at_a_table(threads):
    for setting, limit in TABLE_SETTINGS:
        one = exact_odds(*setting, corner_limit=limit, threads=1)
        assert table_figures(exact_odds(*setting, corner_limit=limit, threads=threads)) == table_figures(one)


TABLE_IN_A_CHILD = """
import sys
from quorvex_odds import exact_odds
print(repr([[getattr(exact_odds(*s, corner_limit=l, threads=2), n) for n in sys.argv[2:]]
            for s, l in eval(sys.argv[1])]))
"""


@pytest.mark.parametrize("isa", ["scalar", "avx2"])
def test_the_narrower_walks_give_the_same_figures_at_a_table(isa):
    expected = [table_figures(exact_odds(*s, corner_limit=l, threads=2)) for s, l in TABLE_SETTINGS]
    env = dict(os.environ, QUORVEX_MT_ISA=isa)
    done = subprocess.run([sys.executable, "-c", TABLE_IN_A_CHILD, repr(TABLE_SETTINGS), *TABLE_FIELDS],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr
    assert eval(done.stdout) == expected


@pytest.mark.parametrize("limit, error", [
    (float("nan"), ValueError), ("10", TypeError), (object(), TypeError),
])
def test_a_corner_limit_that_is_no_number_is_refused(limit, error):
    with pytest.raises(error, match="corner_limit"):
        exact_odds(1, 100, 20, 50, corner_limit=limit)


@pytest.mark.parametrize("base_unit, balance, goal, max_loss, limit", [
    (1, 100, 20, 50, 3),
    (0.5, 50, 10, 30, 1),
    (2, 100, 30, 60, 4),
])
def test_the_live_plug_in_ends_its_runs_as_often_as_the_odds_say(simulated_table, base_unit, balance, goal,
                                                                 max_loss, limit):
    odds = exact_odds(base_unit, balance, goal, max_loss, corner_limit=limit)
    runs = 300
    seen = dict.fromkeys(OUTCOMES, 0)
    for seed in range(runs):
        Velmora.reset()
        Velmora.configure("Casino", "T1", seed=1000 + seed, max_corner_bet=limit)
        Quorvex.Quorvex_Strategy("Casino", "T1", "EUR", base_unit, balance, goal, max_loss, None,
                                 "player@example.org", "v2", False)
        [record] = Velmora.saved_records
        seen[record[7]] += 1
    for name, field in zip(OUTCOMES, FIELDS):
        p = getattr(odds, field)
        spread = math.sqrt(p * (1 - p) / runs)
        assert abs(seen[name] / runs - p) <= 5 * spread + 1e-9, (name, seen, p)


# ---------------------------------------------------------------------------
# A map of settings read off shared walks: each cell as its own walk gives it.

def alone(base_unit, balance, goal, max_loss, **kw):
    try:
        return exact_chance(base_unit, balance, goal, max_loss, **kw)
    except OddsLimitError as exc:
        return str(exc)


@pytest.mark.parametrize("base_unit, balance, goals, losses, kw", [
    (0.5, 1000, range(100, 1001, 100), range(100, 1001, 100), {}),
    (0.1, 1000, range(100, 1001, 300), range(100, 1001, 300), {"max_states": 10**9}),  # some refused
    (1, 500, [25, 50, 75.5, 100], [50, 74.5, 100, 125], {"corner_limit": 10}),
    (0.375, 100, [7.775, 10, 12.5], [30, 27.775, 25.275], {}),  # the reachable walk: each alone
    (2, 100, [0, 10, 20], [5, 30, 50], {"threads": 3}),  # no spin at all, and a first stake too large
    # Lower goals closed off one walk shared between threads, at a table too.
    (0.2, 500, range(50, 501, 150), range(50, 501, 150), {"threads": 4}),
    (0.5, 800, [40, 400, 790], [30, 300, 790], {"threads": 4, "corner_limit": 25}),
])
def test_a_map_read_off_shared_walks_gives_each_cell_to_the_bit(base_unit, balance, goals, losses, kw):
    cells = [(g, l) for l in losses for g in goals]
    shared = exact_chances(base_unit, balance, cells, **kw)
    for (g, l), got in zip(cells, shared):
        expected = alone(base_unit, balance, g, l, **kw)
        assert (str(got) if isinstance(got, OddsLimitError) else got) == expected, (g, l)


def test_a_shared_map_reports_its_progress_and_refuses_what_one_cell_refuses():
    calls = []
    exact_chances(0.1, 1000, [(900, 900), (800, 1000), (1000, 800)], progress=lambda d, t: calls.append((d, t)))
    assert not calls or calls[-1][0] == calls[-1][1]
    with pytest.raises(TypeError):
        exact_chances(1, 100, [(20, "50")])
    with pytest.raises(TypeError, match="pair"):
        exact_chances(1, 100, [(20, 50, 1)])
