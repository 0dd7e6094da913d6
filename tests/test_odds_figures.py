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
    return tuple(solved(rows, n)[0][n:])


def solved(rows, n):
    """Gauss-Jordan elimination in fractions of n equations, each row its n
    coefficients and then its right-hand sides: row i ends in x_i."""
    for col in range(n):
        pivot = next(k for k in range(col, n) if rows[k][col] != 0)
        rows[col], rows[pivot] = rows[pivot], rows[col]
        lead = rows[col][col]
        rows[col] = [x / lead for x in rows[col]]
        for k in range(n):
            factor = rows[k][col]
            if k != col and factor != 0:
                rows[k] = [a - factor * b for a, b in zip(rows[k], rows[col])]
    return rows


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


# Figures as the exact odds give them (float.hex), with the grid's state count and
# bounds on their rounding error: the walk over the grid, forward from each mark,
# or, where a run reaches far fewer states than the grid holds, the walk over
# those states (fewer states walked, and bounds of its own). Both walks go forward
# from each mark over the same states; the reachable walk sums each state's
# chance as it pushes it on, the grid's reads it from its own rows, so they agree
# to within the bounds, not bit for bit.
PINNED = [
    ((0.2, 100.456, 3, 5), 108,
     ("0x1.e23ff642646c8p-2", "0x1.0ee004decdc9cp-1", "0x1.844f67cebd349p+2", "0x1.90d714b0243aep+6"),
     ("0x1.4785b36432966p-45", "0x1.06eae093f18acp-41", "0x1.e3714ea3fe7f4p-44")),
    ((0.1, 100, 20, 50), 662_990,
     ("0x1.26b9f2591fe33p-1", "0x1.b28c1b4dc039ap-2", "0x1.7a9e6b32d2c9bp+6", "0x1.77082c8e83ac8p+6"),
     ("0x1.2a7d4bad85cc7p-36", "0x1.7f73568e2a3ebp-29", "0x1.94c14f9f0f09ap-33")),
    ((0.2, 100.456, 20, 50), 83_317,
     ("0x1.291c31bc91167p-1", "0x1.adc79c86ddd32p-2", "0x1.8c65b2e89c29fp+5", "0x1.7e76d52f7834ap+6"),
     ("0x1.168652f122eb8p-38", "0x1.7397317e7cba0p-32", "0x1.234a5551b89a0p-35")),
    ((0.5, 200, 50, 100), 57_307,
     ("0x1.0cbe427ebbb90p-1", "0x1.e6837b02888e0p-2", "0x1.73ef02ca02d83p+5", "0x1.7b147c514cc26p+7"),
     ("0x1.98792c8ebc5ffp-39", "0x1.1aa5bf4eff0ccp-32", "0x1.fe1530d18e930p-35")),
    ((0.37, 57.13, 12.34, 25.5), 2_153,
     ("0x1.050420e8f3768p-1", "0x1.f5f7be2e19130p-2", "0x1.0793cdb27c402p+4", "0x1.baea66589b5adp+5"),
     ("0x1.450686df87ccap-42", "0x1.4816ae0fcd436p-37", "0x1.25f292dada551p-40")),
    ((0.05, 50, 10, 20), 462_342,
     ("0x1.0b8cf4424c739p-1", "0x1.e8e6177b6718ep-2", "0x1.65bbeb871c0dfp+6", "0x1.7a49641d20273p+5"),
     ("0x1.bb067a3c2c59fp-37", "0x1.282ceac87ed29p-29", "0x1.1fcdbcde829b8p-34")),
    ((0.375, 100, 7.775, 30), 18_636_151,
     ("0x1.550a1bc4169abp-1", "0x1.55ebc877d2caap-2", "0x1.874414a3d4bcap+3", "0x1.8a9560568a843p+6"),
     ("0x1.db3c1cdc259e6p-36", "0x1.283d33acf85bdp-31", "0x1.06d2d123640d2p-34")),
    ((0.15, 100, 7.775, 30), 24_447,
     ("0x1.579a6a3007996p-1", "0x1.50cb2b9ff0cd4p-2", "0x1.e029b6658789cp+4", "0x1.882b6a1983f6ep+6"),
     ("0x1.e66aeb251b359p-40", "0x1.53d8b8938dc08p-34", "0x1.687414d5549c9p-38")),
    ((0.375, 100, 20, 50), 155_494_900,
     ("0x1.297ce30a905d8p-1", "0x1.ad0639eadf450p-2", "0x1.af75c3247a007p+4", "0x1.80f1a7b78c40dp+6"),
     ("0x1.182cade26d767p-33", "0x1.e344104f65abdp-28", "0x1.0dd7a71163512p-30")),
    ((0.13, 80.01, 9.99, 40), 84_123,
     ("0x1.5ebd7f7b86bf2p-1", "0x1.42850108f281cp-2", "0x1.5836006e57f7cp+5", "0x1.345ebabbdd7a3p+6"),
     ("0x1.24d8e8043f6e7p-38", "0x1.1f6357dfd8aeep-32", "0x1.38dfd39262b99p-36")),
    ((0.33, 123.45, 15.55, 60.5), 18_324,
     ("0x1.5b7634c67b1a7p-1", "0x1.4913967309cb2p-2", "0x1.b1c212ae6917cp+4", "0x1.dec3d926b36f8p+6"),
     ("0x1.8e520b3922f7ep-40", "0x1.f1358f1a17f10p-35", "0x1.171b108fc3096p-37")),
    ((1.25, 100, 33.33, 70), 1_015,
     ("0x1.0ebc159209afep-1", "0x1.e287d4dbeca04p-2", "0x1.977d22d9914b8p+3", "0x1.7f02f023943eap+6"),
     ("0x1.8710cd52b420ap-43", "0x1.261cd62027f96p-38", "0x1.9ce492d77733fp-40")),
    # Long enough to be shared between threads: the grid, and the states a
    # run can reach.
    ((0.375, 400, 80, 200), 10_238_547_700,
     ("0x1.25c353c4dcf14p-1", "0x1.b4795876461d8p-2", "0x1.92ec1c80cd66dp+6", "0x1.7672c3f0b8124p+8"),
     ("0x1.d5fe3fe994c13p-29", "0x1.7d356d3b0f2fap-20", "0x1.82cbb0a883612p-22")),
    ((0.1, 250, 50, 150), 14_238_900,
     ("0x1.2f3cb3cf1c195p-1", "0x1.a1869861c7cd6p-2", "0x1.d2b72fb96fad2p+7", "0x1.c1edc25a54d2ap+7"),
     ("0x1.3f63083b08c50p-33", "0x1.eb924850b078fp-25", "0x1.a5ea6e70fa362p-28")),
]
SHARED = PINNED[-2:]


@pytest.mark.parametrize("setting, grid_states, figures, bounds", PINNED)
def test_figures_are_those_pinned(setting, grid_states, figures, bounds):
    odds = exact_odds(*setting)
    assert odds.grid_states == grid_states and odds.states <= grid_states
    assert [getattr(odds, name) for name in FIGURES] == [float.fromhex(x) for x in figures]
    for name, bound in zip(("probability_error", "spins_error", "balance_error"), bounds):
        assert getattr(odds, name) <= float.fromhex(bound)
    assert len(odds) == 12  # the record's tuple is as it was; grid_states is by name


@pytest.mark.parametrize("threads", [1, 2, 3, 5, 8])
def test_the_chance_alone_and_any_thread_count_give_the_same_bits(threads):
    """The chance alone leaves out the visits that the spins and the final
    balance need, and a long walk shares its marks between threads: neither
    changes a bit."""
    for setting, _, figures, _ in PINNED:
        assert exact_chance(*setting, threads=threads) == float.fromhex(figures[0])
    for setting, _, figures, _ in SHARED:
        odds = exact_odds(*setting, threads=threads)
        assert [getattr(odds, name) for name in FIGURES] == [float.fromhex(x) for x in figures]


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
    settings = [setting for setting, *_ in PINNED]
    env = dict(os.environ, QUORVEX_MT_ISA=isa)
    done = subprocess.run([sys.executable, "-c", FIGURES_IN_A_CHILD, repr(settings), *FIGURES],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr
    pinned = [[float.fromhex(x) for x in figures] for _, _, figures, _ in PINNED]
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
