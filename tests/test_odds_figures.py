"""The exact odds' figures (quorvex_odds): against brute force over every
spin on tiny settings, the walk over the states a run can reach against the
walk over the whole grid, and against one million simulated runs of the
strategy itself."""

import copy
import math
import os
import random
import subprocess
import sys
from fractions import Fraction

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import oracle
import Quorvex
from quorvex_odds import OddsLimitError, exact_chance, exact_odds

FIGURES = ("goal_probability", "floor_probability", "expected_spins", "expected_final_balance")
BOUNDS = ("probability_error", "probability_error", "spins_error", "balance_error")


# ---------------------------------------------------------------------------
# Brute force on the plain-Python model: every spin of every state.

def state_of(run):
    return (run.balance, run.last_balance, run.level, run.bet_amount)


def next_states(run):
    """The states after one spin, each with the count of the 37 numbers that
    lead to it: the numbers are scored by the model itself, one by one."""
    found = {}
    for number in range(37):
        after = copy.copy(run)
        after.stake_step()
        after.result_step(number)
        entry = found.setdefault(state_of(after), [after, 0])
        entry[1] += 1
    return found.values()


def final_figures(run):
    reached = run.goal_reached()
    return (Fraction(int(reached)), Fraction(int(not reached)), Fraction(0), Fraction(run.balance))


def every_spin_sequence(setting):
    """The four figures summed over every spin sequence, exactly, for settings
    where no run can come back to a state it has been in."""
    known, on_path = {}, set()

    def figures(run):
        key = state_of(run)
        if key not in known:
            if not run.may_continue():
                known[key] = final_figures(run)
            else:
                assert key not in on_path, "a run can come back to a state: not a tree of sequences"
                on_path.add(key)
                total = [Fraction(0), Fraction(0), Fraction(1), Fraction(0)]
                for after, count in next_states(run):
                    for i, value in enumerate(figures(after)):
                        total[i] += Fraction(count, 37) * value
                on_path.discard(key)
                known[key] = tuple(total)
        return known[key]

    return figures(oracle.Run(*setting))


def reachable_graph(setting):
    """Every state a run can reach, the start first, and for each one that
    spins, the states its spin leads to with their chances."""
    start = oracle.Run(*setting)
    index, runs, moves = {state_of(start): 0}, [start], {}
    for i, run in enumerate(runs):  # grows while it is walked
        if run.may_continue():
            moves[i] = []
            for after, count in next_states(run):
                j = index.setdefault(state_of(after), len(runs))
                if j == len(runs):
                    runs.append(after)
                moves[i].append((j, Fraction(count, 37)))
    return runs, moves


def every_reachable_state(setting):
    """The four figures from the linear equations of every state a run can
    reach (cycles included), solved exactly in fractions."""
    runs, moves = reachable_graph(setting)
    n = len(runs)
    # x_i - sum p_ij x_j = r_i, one column of r per figure.
    rows = []
    for i, run in enumerate(runs):
        row = [Fraction(0)] * n
        row[i] = Fraction(1)
        if i in moves:
            for j, p in moves[i]:
                row[j] -= p
            rhs = [Fraction(0), Fraction(0), Fraction(1), Fraction(0)]
        else:
            rhs = list(final_figures(run))
        rows.append(row + rhs)
    for col in range(n):
        pivot = next(k for k in range(col, n) if rows[k][col] != 0)
        rows[col], rows[pivot] = rows[pivot], rows[col]
        lead = rows[col][col]
        rows[col] = [x / lead for x in rows[col]]
        for k in range(n):
            factor = rows[k][col]
            if k != col and factor != 0:
                rows[k] = [a - factor * b for a, b in zip(rows[k], rows[col])]
    return tuple(rows[0][n:])


def assert_within_bounds(odds, exact):
    """Each figure lies within its stated error bound of the exact value."""
    for name, bound, value in zip(FIGURES, BOUNDS, exact):
        got = getattr(odds, name)
        assert abs(Fraction(got) - value) <= Fraction(getattr(odds, bound)), (name, got, float(value))


def assert_consistent(odds):
    p, q = odds.goal_probability, odds.floor_probability
    assert 0.0 <= p <= 1.0 and 0.0 <= q <= 1.0
    # Every run ends at its goal or at its floor.
    assert abs(p + q - 1.0) <= 2 * odds.probability_error + 4e-16
    assert math.isclose(odds.estimate_standard_error, math.sqrt(p * (1 - p) / 1000), rel_tol=1e-12)
    assert odds.expected_spins >= 0.0
    # The bounds say something: far below what a player could notice.
    assert odds.probability_error < 1e-9 and odds.spins_error < 1e-6 and odds.balance_error < 1e-6


# Settings whose runs never come back to a state: a tree of spin sequences.
TREE_SETTINGS = [
    (5, 100, 20, 50),
    (0.2, 10, 1, 2),
    (3, 50, 10, 20),
    (1, 20, 5, 10),
]

# Tiny settings with cycles (a hit back exactly on the high mark), awkward
# decimals and ints among them.
CYCLE_SETTINGS = [
    (2, 100, 20, 50),
    (2.5, 100, 20, 30),
    (0.2, 100.456, 1.5, 3),
    (0.37, 57.13, 3.21, 5.5),
    (0.2, 100.456, 3, 5),
    (1, 30, 4, 9),
]


@pytest.mark.parametrize("setting", TREE_SETTINGS)
def test_figures_equal_the_sum_over_every_spin_sequence(setting):
    odds = exact_odds(*setting)
    assert_within_bounds(odds, every_spin_sequence(setting))
    assert_consistent(odds)


@pytest.mark.parametrize("setting", CYCLE_SETTINGS)
def test_figures_solve_the_equations_of_every_reachable_state(setting):
    odds = exact_odds(*setting)
    assert_within_bounds(odds, every_reachable_state(setting))
    assert_consistent(odds)


# ---------------------------------------------------------------------------
# Walking only the states a run can reach.

# Settings whose stakes and gains share few hundredths: nearly every balance
# of the grid is one that no run can hold.
SPARSE_SETTINGS = [
    (0.375, 20, 2.5, 6),
    (0.375, 25, 2.5, 8),
    (0.375, 30.07, 3.33, 10.01),
    (0.625, 40, 5, 12),
]


@pytest.mark.parametrize("setting", SPARSE_SETTINGS)
def test_reachable_walk_solves_the_equations_of_every_reachable_state(setting):
    odds = exact_odds(*setting)
    assert odds.states * 100 < odds.grid_states  # the walk leaves the grid behind
    # Every state a run can reach and spin from is walked, and no other.
    runs, moves = reachable_graph(setting)
    assert odds.states == len(moves)
    assert_within_bounds(odds, every_reachable_state(setting))
    assert_consistent(odds)


# Figures of the walk over every balance of the grid, recorded as it gave them
# (float.hex), with its state count and error bounds. Every walk takes each
# state's figures from the same successors in the same operations, so they
# agree bit for bit; a walk of fewer states may only have smaller bounds.
GRID_WALK = [
    ((0.2, 100.456, 3, 5), 108,
     ("0x1.e23ff642646c9p-2", "0x1.0ee004decdca0p-1", "0x1.844f67cebd34ap+2", "0x1.90d714b0243aep+6"),
     ("0x1.8359d9bfc1380p-46", "0x1.15a439c5d2070p-42", "0x1.3225072f10710p-42")),
    ((0.1, 100, 20, 50), 662_990,
     ("0x1.26b9f2591fe2dp-1", "0x1.b28c1b4dc0406p-2", "0x1.7a9e6b32d2c98p+6", "0x1.77082c8e83adbp+6"),
     ("0x1.d0ed330f9b125p-37", "0x1.2aa203017d0bap-29", "0x1.12ddad110d79dp-30")),
    ((0.2, 100.456, 20, 50), 83_317,
     ("0x1.291c31bc9115cp-1", "0x1.adc79c86ddd7ap-2", "0x1.8c65b2e89c296p+5", "0x1.7e76d52f78356p+6"),
     ("0x1.a23e4b0385369p-39", "0x1.1701511cec732p-32", "0x1.fa6beb9f6b635p-33")),
    ((0.5, 200, 50, 100), 57_307,
     ("0x1.0cbe427ebbb88p-1", "0x1.e6837b0288919p-2", "0x1.73ef02ca02d7cp+5", "0x1.7b147c514cc2fp+7"),
     ("0x1.2e0672ecf70cfp-39", "0x1.a1febb7205816p-33", "0x1.8e2984e198783p-32")),
    ((0.37, 57.13, 12.34, 25.5), 2_153,
     ("0x1.050420e8f3766p-1", "0x1.f5f7be2e19144p-2", "0x1.0793cdb27c401p+4", "0x1.baea66589b5afp+5"),
     ("0x1.ab1b618b9adf2p-43", "0x1.af4c4717924dep-38", "0x1.29efb5c86b81bp-37")),
    ((0.05, 50, 10, 20), 462_342,
     ("0x1.0b8cf4424c725p-1", "0x1.e8e6177b67208p-2", "0x1.65bbeb871c0e2p+6", "0x1.7a49641d20283p+5"),
     ("0x1.55112c039d97bp-37", "0x1.c807e1986cf93p-30", "0x1.5f96472c473d6p-32")),
    ((0.375, 100, 7.775, 30), 18_636_151,
     ("0x1.550a1bc4169aep-1", "0x1.55ebc877d2cb1p-2", "0x1.874414a3d4bc8p+3", "0x1.8a9560568a843p+6"),
     ("0x1.42c64e65b0057p-36", "0x1.724fa6c8eb3e4p-32", "0x1.b1d4156c7bea8p-31")),
    ((0.15, 100, 7.775, 30), 24_447,
     ("0x1.579a6a300798fp-1", "0x1.50cb2b9ff0cffp-2", "0x1.e029b6658788fp+4", "0x1.882b6a1983f71p+6"),
     ("0x1.6905e02e61710p-40", "0x1.f88184590febcp-35", "0x1.d30a159d20b51p-35")),
    ((0.375, 100, 20, 50), 155_494_900,
     ("0x1.297ce30a905d4p-1", "0x1.ad0639eadf477p-2", "0x1.af75c3247a003p+4", "0x1.80f1a7b78c412p+6"),
     ("0x1.6cfe4b9bb479bp-34", "0x1.08aee231420d9p-28", "0x1.c5d3aa4dd55e1p-28")),
    ((0.13, 80.01, 9.99, 40), 84_123,
     ("0x1.5ebd7f7b86be2p-1", "0x1.42850108f2866p-2", "0x1.5836006e57f76p+5", "0x1.345ebabbdd7aap+6"),
     ("0x1.be1f0f252da6fp-39", "0x1.b5d103291487bp-33", "0x1.7735dfcb75d8dp-33")),
    ((0.33, 123.45, 15.55, 60.5), 18_324,
     ("0x1.5b7634c67b19ep-1", "0x1.4913967309cdep-2", "0x1.b1c212ae6917ap+4", "0x1.dec3d926b36ffp+6"),
     ("0x1.25a911eff6eaap-40", "0x1.6e9835f8ebb73p-35", "0x1.7f419c32a19e1p-34")),
    ((1.25, 100, 33.33, 70), 1_015,
     ("0x1.0ebc159209afdp-1", "0x1.e287d4dbeca10p-2", "0x1.977d22d9914b7p+3", "0x1.7f02f023943edp+6"),
     ("0x1.f44797e322b94p-44", "0x1.787db2f32dc11p-39", "0x1.d58898bb7df8ap-37")),
    # Long enough to be shared between threads.
    ((0.1, 250, 50, 150), 14_238_900,
     ("0x1.2f3cb3cf1c1f7p-1", "0x1.a1869861c7d01p-2", "0x1.d2b72fb96fadep+7", "0x1.c1edc25a54d6ep+7"),
     ("0x1.0330b49a06626p-33", "0x1.8eec2d10aa9dcp-25", "0x1.ab40bf2842ff6p-26")),
]
SHARED = (0.1, 250, 50, 150)


@pytest.mark.parametrize("setting, grid_states, figures, bounds", GRID_WALK)
def test_figures_are_those_of_the_walk_over_the_whole_grid(setting, grid_states, figures, bounds):
    odds = exact_odds(*setting)
    assert odds.grid_states == grid_states and odds.states <= grid_states
    assert [getattr(odds, name) for name in FIGURES] == [float.fromhex(x) for x in figures]
    for name, bound in zip(("probability_error", "spins_error", "balance_error"), bounds):
        assert getattr(odds, name) <= float.fromhex(bound)
    assert len(odds) == 12  # the record's tuple is as it was; grid_states is by name


@pytest.mark.parametrize("threads", [1, 2, 3, 5, 8])
def test_the_chance_alone_and_any_thread_count_give_the_same_bits(threads):
    """The chance alone walks two figures where the record walks five, and a
    long walk shares its figures between threads: neither changes a bit."""
    for setting, _, figures, _ in GRID_WALK:
        assert exact_chance(*setting, threads=threads) == float.fromhex(figures[0])
    odds = exact_odds(*SHARED, threads=threads)
    assert [getattr(odds, name) for name in FIGURES] == [float.fromhex(x) for x in GRID_WALK[-1][2]]


FIGURES_IN_A_CHILD = """
import sys
from quorvex_odds import exact_chance, exact_odds
answers = [[getattr(exact_odds(*setting), name) for name in sys.argv[2:]] for setting in eval(sys.argv[1])]
answers += [[exact_chance(*setting, threads=2)] for setting in eval(sys.argv[1])]
print(repr(answers))
"""


@pytest.mark.parametrize("isa", ["scalar", "avx2"])
def test_the_narrower_walks_give_the_same_figures(isa):
    """Balances side by side take eight to an AVX-512 vector, four to an AVX2
    one and two to an SSE2 one, as the processor allows; narrowed to AVX2 or
    to the plain loops, as an older processor runs them, every figure is the
    same, on both walks, for the chance alone and on two threads."""
    settings = [setting for setting, *_ in GRID_WALK]
    env = dict(os.environ, QUORVEX_MT_ISA=isa)
    done = subprocess.run([sys.executable, "-c", FIGURES_IN_A_CHILD, repr(settings), *FIGURES],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr
    pinned = [[float.fromhex(x) for x in figures] for _, _, figures, _ in GRID_WALK]
    assert eval(done.stdout) == pinned + [[figures[0]] for figures in pinned]


@pytest.mark.parametrize("setting, grid_states, states", [
    # The plain-Python model's states a run reaches and spins from, counted
    # one by one: 144,873.
    ((0.375, 100, 7.775, 30), 18_636_151, 144_873),
    ((0.375, 100, 20, 50), 155_494_900, 1_742_222),
    ((0.2, 100, 20, 50), 83_317, 83_317),  # stakes and gains 60 hundredths apart: the grid itself
])
def test_the_work_follows_the_states_a_run_can_reach(setting, grid_states, states):
    odds = exact_odds(*setting)
    assert (odds.grid_states, odds.states) == (grid_states, states)
    assert odds.marks <= odds.states


# ---------------------------------------------------------------------------
# One million runs of the strategy's own native simulation per setting.

MILLION_SETTINGS = [
    (0.1, 100, 20, 50),
    (0.2, 100.456, 20, 50),
    (0.5, 200, 50, 100),
    (1, 100, 20, 50),
    (2.5, 100, 30, 45.5),
    (0.37, 57.13, 12.34, 25.5),
    (3, 250, 40, 120),
    (0.05, 50, 10, 20),
]


@pytest.mark.slow
@pytest.mark.parametrize("setting", MILLION_SETTINGS)
def test_chance_agrees_with_a_million_simulated_runs(setting):
    random.seed(hash(setting) & 0xFFFF)
    # Each estimate is an exact count of 1000 runs (in steps of 0.1 percent).
    reached = sum(round(Quorvex.Quorvex_Percentage(*setting, True) * 10) for _ in range(1000))
    odds = exact_odds(*setting)
    p = odds.goal_probability
    assert abs(reached / 1_000_000 - p) <= 4.5 * math.sqrt(p * (1 - p) / 1_000_000)
    assert_consistent(odds)


@settings(max_examples=40, deadline=None)
@given(base_unit=st.sampled_from([0.01, 0.05, 0.1, 0.2, 0.25, 0.37, 0.5, 1, 2, 2.5, 5]),
       balance=st.integers(1000, 30000).map(lambda c: c / 100),
       goal=st.integers(-100, 3000).map(lambda c: c / 100),
       max_loss=st.integers(0, 10000).map(lambda c: c / 100))
def test_figures_hang_together(base_unit, balance, goal, max_loss):
    try:
        odds = exact_odds(base_unit, balance, goal, max_loss, max_states=3_000_000)
    except OddsLimitError:
        return
    assert_consistent(odds)
    floor = balance - max_loss
    if odds.states:
        # A run ends at or above its floor, and below the goal plus a double hit.
        assert floor - 0.01 <= odds.expected_final_balance
        assert odds.expected_spins >= 1.0
        assert odds.states >= odds.marks >= 1 and odds.levels >= 1 and odds.step >= 0.01
