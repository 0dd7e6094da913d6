"""The native path's ways of drawing: the generator kernels of every
instruction set and which one a processor gets, the state handed over
through the instance memory or through getstate and setstate, and short
calls drawn through the generator's own method while long ones take its
state in."""

import os
import platform
import random
import shutil
import subprocess
import sys
import textwrap

import pytest

import oracle
import Quorvex
from mt_words import N, interpreter_listing, interpreter_twist, state_words, untempered

try:
    import _quorvex_probe as probe
except ImportError:  # built without the test-only module: its tests are skipped
    probe = None
needs_probe = pytest.mark.skipif(probe is None, reason="built without the test-only module _quorvex_probe")
OFFERED = probe.offered() if probe else []


# ---------------------------------------------------------------------------
# The generator kernels: every instruction set word for word against the
# scalar one, and the scalar one against the interpreter.

@needs_probe
@pytest.mark.parametrize("isa", OFFERED)
def test_kernels_agree_word_for_word(isa):
    rng = random.Random(isa)
    states = [state_words(seed) for seed in (0, 1, 2**32 - 1)]
    states += [[rng.getrandbits(32) for _ in range(N)] for _ in range(3)]
    states.append([0xFFFFFFFF] * N)
    states.append([0x80000000] + [0] * (N - 1))
    for words in states:
        for _ in range(40):
            after = probe.twist(isa, words)
            assert after == probe.twist("scalar", words)
            for start in (0, 1, 2, 7, 8, 15, 16, 17, 311, 607, 608, 616, 623, 624):
                assert probe.listing(isa, after, start) == probe.listing("scalar", after, start)
            words = after


@needs_probe
def test_scalar_kernels_are_the_interpreters_generator():
    words = state_words(77)
    for _ in range(5):
        after = probe.twist("scalar", words)
        assert after == interpreter_twist(words)
        for start in (0, 5, 600, 624):
            assert probe.listing("scalar", after, start) == interpreter_listing(after, start)
    # Every number's score, through words made to temper to each top six bits.
    words = [untempered((i % 64) << 26 | (i * 2654435761) & 0x3FFFFFF) for i in range(N)]
    gen = random.Random()
    gen.setstate((3, tuple(words) + (0,), None))
    assert [gen.getrandbits(32) >> 26 for _ in range(N)] == [i % 64 for i in range(N)]
    want = interpreter_listing(words, 0)
    for isa in OFFERED:
        assert probe.listing(isa, words, 0) == want


@needs_probe
def test_the_widest_offered_set_is_chosen():
    if os.environ.get("QUORVEX_MT_ISA"):
        pytest.skip("narrowed for this process")
    assert probe.chosen() == probe.offered()[-1]


@needs_probe
def test_the_active_set_switches_in_process_to_offered_sets_only():
    """The test-only switch of the registry: to each offered set, and never
    to one the machine lacks or that does not exist (the active one stays)."""
    first = probe.chosen()
    try:
        for isa in OFFERED:
            probe.use(isa)
            assert probe.chosen() == isa
        for name in [*(isa for isa in ("scalar", "avx2", "avx512") if isa not in OFFERED), "avx9", ""]:
            with pytest.raises(ValueError, match="not offered"):
                probe.use(name)
            assert probe.chosen() == OFFERED[-1]
    finally:
        probe.use(first)


# cpuid leaf 1 ecx: the system saves extended state (OSXSAVE), AVX, and the
# other sets MSVC's /arch:AVX2 may use (SSE3 to SSE4.2, POPCNT, FMA, MOVBE,
# F16C). Leaf 7 ebx: AVX2
# with BMI1 and BMI2, and the AVX-512 parts (F, DQ, CD, BW, VL). Extended
# leaf 1 ecx: LZCNT. xgetbv(0): the state the system saves (x87, SSE, AVX;
# AVX-512 masks and upper halves).
OSXSAVE, AVX, FMA, MOVBE, F16C = 1 << 27, 1 << 28, 1 << 12, 1 << 22, 1 << 29
SSE3, SSSE3, SSE41, SSE42, POPCNT = 1 << 0, 1 << 9, 1 << 19, 1 << 20, 1 << 23
OSXSAVE_AVX = OSXSAVE | AVX | SSE3 | SSSE3 | SSE41 | SSE42 | POPCNT | FMA | MOVBE | F16C
BMI1, AVX2_ONLY, BMI2, F, DQ, CD, BW, VL = 1 << 3, 1 << 5, 1 << 8, 1 << 16, 1 << 17, 1 << 28, 1 << 30, 1 << 31
AVX2 = AVX2_ONLY | BMI1 | BMI2
ALL_512 = F | DQ | CD | BW | VL
LZCNT = 1 << 5
SAVES_AVX, SAVES_512 = 0x7, 0xE7


@needs_probe
@pytest.mark.parametrize("ecx, ebx, ext, saved, want", [
    (0, 0, 0, 0, "scalar"),                                             # no AVX at all (Nehalem)
    (AVX, AVX2 | ALL_512, LZCNT, SAVES_512, "scalar"),                  # system saves no wide state
    (OSXSAVE_AVX, AVX2 | ALL_512, LZCNT, 0x3, "scalar"),                # AVX registers not saved
    (OSXSAVE_AVX, ALL_512, LZCNT, SAVES_512, "scalar"),                 # AVX-512 but no AVX2
    (OSXSAVE_AVX, AVX2, LZCNT, SAVES_AVX, "avx2"),                      # Haswell
    (OSXSAVE_AVX & ~FMA, AVX2, LZCNT, SAVES_AVX, "scalar"),             # each set /arch:AVX2 allows
    (OSXSAVE_AVX & ~MOVBE, AVX2, LZCNT, SAVES_AVX, "scalar"),
    (OSXSAVE_AVX & ~F16C, AVX2, LZCNT, SAVES_AVX, "scalar"),
    (OSXSAVE_AVX & ~POPCNT, AVX2, LZCNT, SAVES_AVX, "scalar"),
    (OSXSAVE_AVX & ~SSE42, AVX2, LZCNT, SAVES_AVX, "scalar"),
    (OSXSAVE_AVX, AVX2 & ~BMI1, LZCNT, SAVES_AVX, "scalar"),
    (OSXSAVE_AVX, AVX2 & ~BMI2, LZCNT, SAVES_AVX, "scalar"),
    (OSXSAVE_AVX, AVX2, 0, SAVES_AVX, "scalar"),
    (OSXSAVE_AVX, AVX2 | ALL_512, LZCNT, SAVES_AVX, "avx2"),            # AVX-512 state not saved
    (OSXSAVE_AVX, AVX2 | F, LZCNT, SAVES_512, "avx2"),                  # F alone
    (OSXSAVE_AVX, AVX2 | F | CD, LZCNT, SAVES_512, "avx2"),             # Knights Landing
    (OSXSAVE_AVX, AVX2 | ALL_512 & ~BW, LZCNT, SAVES_512, "avx2"),
    (OSXSAVE_AVX, AVX2 | ALL_512 & ~DQ, LZCNT, SAVES_512, "avx2"),
    (OSXSAVE_AVX, AVX2 | ALL_512 & ~VL, LZCNT, SAVES_512, "avx2"),
    (OSXSAVE_AVX, AVX2 | ALL_512, LZCNT, SAVES_512, "avx512"),          # Skylake-SP on
])
def test_each_kernel_is_chosen_only_with_every_set_it_is_built_for(ecx, ebx, ext, saved, want):
    assert probe.level_for(ecx, ebx, ext, saved) == want


RUNS_ON_A_SET = textwrap.dedent("""
    import random, sys
    sys.path[:0] = sys.argv[2:]
    import oracle, Quorvex
    try:
        import _quorvex_probe
    except ImportError:
        pass
    else:
        assert _quorvex_probe.chosen() == sys.argv[1], _quorvex_probe.chosen()
    cases = [(1, 100, 20, 50), (0.5, 200, 50, 100), (0.2, 100.456, 20.5, 50.25), (0.05, 50, 10, 40)]
    for seed, case in enumerate(cases):
        random.seed(seed)
        got = Quorvex.Quorvex_Percentage(*case, True), [Quorvex.Quorvex_Simulator(*case) for _ in range(30)]
        after = random.getstate()
        random.seed(seed)
        want = oracle.percentage(*case), [oracle.simulator(*case) for _ in range(30)]
        assert (got, after) == (want, random.getstate()), case
    print("agreed")
""")


@pytest.mark.parametrize("isa", ["scalar", "avx2", "avx512"])
def test_each_set_plays_the_interpreters_stream(isa):
    """Without the probe, a set the machine lacks falls back to a narrower
    one, which must agree all the same."""
    if probe and isa not in OFFERED:
        pytest.skip(f"{isa} not offered here")
    here = os.path.dirname(__file__)
    env = dict(os.environ, QUORVEX_MT_ISA=isa)
    done = subprocess.run([sys.executable, "-c", RUNS_ON_A_SET, isa, here, os.path.join(here, "..", "host")],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.stdout.strip() == "agreed", done.stderr


def test_the_state_handed_over_through_getstate_and_setstate_plays_the_same():
    """The generator's state moves through its instance memory once that is
    proven to be what getstate and setstate see; the other way, through those
    methods, must give the same answers and states."""
    here = os.path.dirname(__file__)
    env = dict(os.environ, QUORVEX_MT_ISA="scalar", QUORVEX_RANDOM_HANDOVER="calls")
    done = subprocess.run([sys.executable, "-c", RUNS_ON_A_SET, "scalar", here, os.path.join(here, "..", "host")],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.stdout.strip() == "agreed", done.stderr


PLAYS_AND_TELLS = textwrap.dedent("""
    import hashlib, random, sys
    sys.path[:0] = sys.argv[1:]
    import _quorvex_probe as probe, Quorvex
    words = [random.Random(7).getrandbits(32) for _ in range(624)]
    for isa in probe.offered():
        assert probe.twist(isa, words) == probe.twist("scalar", words), isa
        assert probe.listing(isa, words, 3) == probe.listing("scalar", words, 3), isa
    answers = []
    for seed, case in enumerate([(1, 100, 20, 50), (0.2, 100.456, 20.5, 50.25), (0.05, 50, 10, 40)]):
        random.seed(seed)
        answers.append((Quorvex.Quorvex_Percentage(*case, True),
                        [Quorvex.Quorvex_Simulator(*case) for _ in range(20)],
                        hashlib.sha256(repr(random.getstate()).encode()).hexdigest()))
    # The exact odds' walks choose their loops by the same sets.
    from quorvex_odds import exact_chance, exact_odds
    answers.append([tuple(exact_odds(*case)) for case in [(0.375, 100, 7.775, 30), (0.3, 100, 20, 50)]])
    answers.append([exact_chance(0.1, 250, 50, 150, threads=2), tuple(exact_odds(0.1, 250, 50, 150, threads=2))])
    table = ("lost_probability", "table_limit_probability", "tied_probability", "expected_staked",
             "final_balance_sd", "spins_sd", "outcome_error")
    answers.append([[getattr(exact_odds(*case, corner_limit=limit, threads=2), name) for name in table]
                    for case, limit in [((0.5, 2000, 1000, 1000), 25), ((1, 30, 4, 9), 2)]])
    print(probe.chosen())
    print(repr(answers))
""")
QEMU = shutil.which("qemu-x86_64")


@needs_probe
@pytest.mark.skipif(not sys.platform.startswith("linux") or platform.machine() != "x86_64" or not QEMU,
                    reason="needs Linux on x86-64 with qemu-user")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime does not run under the emulator; the ordinary build is checked")
@pytest.mark.parametrize("model, kernel", [("Haswell", "avx2"), ("Nehalem", "scalar")])
def test_older_processors_pick_their_widest_kernel_and_give_the_same_answers(model, kernel):
    """The emulator reports the model's instruction sets (Haswell: AVX2, no
    AVX-512; Nehalem: neither) and faults on any instruction beyond them."""
    here = os.path.dirname(__file__)
    command = [sys.executable, "-c", PLAYS_AND_TELLS, here, os.path.join(here, "..", "host")]
    env = {k: v for k, v in os.environ.items() if k != "QUORVEX_MT_ISA"}
    native = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600)
    assert native.returncode == 0, native.stderr
    # A core type chosen for this machine's processor (numpy's OpenBLAS
    # heeds it) would run that processor's instructions on the older one.
    emulated_env = env if "OPENBLAS_CORETYPE" not in env else dict(env, OPENBLAS_CORETYPE=model)
    emulated = subprocess.run([QEMU, "-cpu", model, *command], capture_output=True, text=True, env=emulated_env,
                              timeout=600)
    assert emulated.returncode == 0, emulated.stderr
    chosen, answers = emulated.stdout.splitlines()
    assert chosen == kernel
    assert answers == native.stdout.splitlines()[1]

# ---------------------------------------------------------------------------
# Short calls draw through the generator's own getrandbits and long ones take
# its state in; a single run that goes on switches from one to the other.

@pytest.mark.parametrize("case", [(0.05, 500, 100, 400), (0.1, 100, 50, 100), (1, 100, 20, 50)])
def test_runs_crossing_from_direct_draws_to_the_state(case):
    for seed in range(8):
        random.seed(seed)
        got = Quorvex.Quorvex_Simulator(*case), Quorvex.Quorvex_Simulator(*case)
        after = random.getstate()
        random.seed(seed)
        assert got == (oracle.simulator(*case), oracle.simulator(*case))
        assert random.getstate() == after
