"""The native path's ways of drawing and its manners as a guest in the host:
the generator kernels of every instruction set, short calls drawn through the
generator's own method and long ones from its state, signal handlers that
rebind `random` mid-run, and other threads running beside a long run."""

import os
import platform
import random
import shutil
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

import oracle
from interrupts import signal_after
import Quorvex

try:
    import _quorvex_probe as probe
except ImportError:  # built without the test-only module: its tests are skipped
    probe = None
needs_probe = pytest.mark.skipif(probe is None, reason="built without the test-only module _quorvex_probe")
OFFERED = probe.offered() if probe else []

N = 624


def untempered(y):
    """The word that tempers to y."""
    y ^= y >> 18
    y ^= (y << 15) & 0xEFC60000
    x = y
    for _ in range(5):
        x = y ^ ((x << 7) & 0x9D2C5680)
    y = x & 0xFFFFFFFF
    x = y
    for _ in range(3):
        x = y ^ (x >> 11)
    return x & 0xFFFFFFFF


def state_words(seed):
    random.seed(seed)
    return list(random.getstate()[1][:N])


def interpreter_twist(words):
    """The words after one regeneration, by the interpreter's own generator."""
    gen = random.Random()
    gen.setstate((3, tuple(words) + (N,), None))
    gen.getrandbits(32)
    return list(gen.getstate()[1][:N])


def score(number):
    """0 a miss, 1 a single hit, 2 a double hit, by the model's own lists."""
    return (number in oracle.WINNING_NUMBERS) + (number in (5, 17, 20))


def interpreter_listing(words, start):
    """The entries a spin keeps from word `start` on, from the interpreter's
    own tempered words: the spin's score, the index after its word, the top bit."""
    gen = random.Random()
    gen.setstate((3, tuple(words) + (start,), None))
    kept = []
    for i in range(start, N):
        top = gen.getrandbits(32) >> 26
        if top < 37:
            kept.append(score(top) | (i + 1) << 8 | 1 << 31)
    return kept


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
    emulated = subprocess.run([QEMU, "-cpu", model, *command], capture_output=True, text=True, env=env,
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


# ---------------------------------------------------------------------------
# A signal handler that rebinds `random` during a native run: the run goes on
# with whatever is bound from its next spin.

class Stop(Exception):
    pass


def stopping_randint(calls):
    def randint(a, b):
        calls.append((a, b))
        raise Stop
    return randint


REBINDINGS = {
    "module's random": lambda calls: ("Quorvex", "random", types.SimpleNamespace(randint=stopping_randint(calls))),
    "random.randint": lambda calls: ("random", "randint", stopping_randint(calls)),
}


@pytest.mark.parametrize("how", REBINDINGS)
@pytest.mark.parametrize("call", ["simulator", "percentage"])
def test_a_handler_rebinding_random_takes_effect_at_the_next_spin(how, call):
    calls, fired = [], []
    where, name, value = REBINDINGS[how](calls)
    owner = Quorvex if where == "Quorvex" else random
    old = getattr(owner, name)

    def handler(signum, frame):
        fired.append((time.perf_counter(), time.process_time()))
        setattr(owner, name, value)

    random.seed(4)
    try:
        with signal_after(0.2, handler):
            started = time.perf_counter()
            with pytest.raises(Stop):
                if call == "simulator":
                    Quorvex.Quorvex_Simulator(1, 100, 10**12, float("inf"))
                else:
                    Quorvex.Quorvex_Percentage(1, 100, 10**12, float("inf"), True)
            ended, ended_cpu = time.perf_counter(), time.process_time()
    finally:
        setattr(owner, name, old)
    assert len(fired) == 1 and started < fired[0][0] < ended
    # The first spin after the handler came from the new binding, at once:
    # in processor time, which a loaded machine does not stretch.
    assert calls == [(0, 36)]
    assert ended_cpu - fired[0][1] < 0.5


def test_a_handler_drawing_from_random_sees_the_spins_drawn():
    """A handler that draws from the shared generator draws where the run's
    spins left it; its error ends the run, the generator where the handler
    left it."""
    seen = []

    def handler(signum, frame):
        seen.append(random.getstate())
        seen.append(random.getrandbits(32))
        raise Stop

    random.seed(5)
    with signal_after(0.1, handler), pytest.raises(Stop):
        Quorvex.Quorvex_Simulator(1, 100, 10**12, float("inf"))
    state, drawn = seen
    twin = random.Random()
    twin.setstate(state)
    assert twin.getrandbits(32) == drawn
    assert random.getstate() == twin.getstate()
    # The state is one that the run's spins reach: the word before it ended a spin.
    words, index = state[1][:N], state[1][N]
    if index > 0:
        twin.setstate((3, tuple(words) + (index - 1,), None))
        assert twin.getrandbits(32) >> 26 < 37


# ---------------------------------------------------------------------------
# Other threads keep running during a long native run.

TICKING = textwrap.dedent("""
    import sys, threading, time, _thread
    sys.path[:0] = sys.argv[1:]
    import Quorvex
    ticks, period, wanted = [], 0.025, 40
    fired = []

    def ticker(then=lambda: None):
        while len(ticks) < wanted:
            time.sleep(period)
            ticks.append(time.monotonic())
        then()

    def pace(work):
        ticks.clear()
        start = time.monotonic()
        work()
        return len(ticks) * period / (time.monotonic() - start)

    # The pace with the main thread idle, on this machine as loaded now.
    alone = pace(ticker)

    def long_run():
        timer = threading.Timer(0.3, lambda: fired.append(time.monotonic()))
        thread = threading.Thread(target=ticker, args=(_thread.interrupt_main,))
        timer.start()
        thread.start()
        try:
            Quorvex.Quorvex_Simulator(1, 100, 10**12, float("inf"))
        except KeyboardInterrupt:
            pass
        thread.join()

    print(pace(long_run) / alone, len(fired))
""")


def test_a_ticking_thread_keeps_its_pace_during_a_long_run():
    here = os.path.dirname(__file__)
    done = subprocess.run([sys.executable, "-c", TICKING, here, os.path.join(here, "..", "host")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    ratio, fired = done.stdout.split()
    # The pace during the run against the pace with nothing running, both
    # measured in this run: a run that held the interpreter would give about 0.
    assert float(ratio) > 0.5
    assert fired == "1"


def test_a_thread_drawing_from_random_interleaves_whole_spins():
    """Another thread draws 64-bit values from the shared generator while
    estimates run natively: the words taken are an interleaving of the
    thread's draws and the estimates' spins, as the interpreter could
    produce it, and the estimates are what those spins give."""
    case = (0.5, 200, 50, 100)
    drawn, done = [], threading.Event()

    def drawer():
        while not done.is_set():
            drawn.append(random.getrandbits(64))

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0001)
    random.seed(31)
    thread = threading.Thread(target=drawer)
    try:
        thread.start()
        while not drawn:
            time.sleep(0.001)
        # The thread asks for the interpreter after waiting a whole switch
        # interval; on a loaded machine it may wake too late for one call.
        got, during = [], 0
        while not during and len(got) < 20:
            before = len(drawn)
            got.append(Quorvex.Quorvex_Percentage(*case, True))
            during = len(drawn) - before
    finally:
        done.set()
        thread.join()
        sys.setswitchinterval(old_interval)
    after = random.getstate()
    assert during > 0

    # Replay from the seed: a pair of words that matches the thread's next
    # value is the thread's; every other word belongs to the estimates.
    gen, words = random.Random(31), []
    theirs = iter(drawn)
    pending = next(theirs, None)
    used = 0

    def at(i):
        while len(words) <= i:
            words.append(gen.getrandbits(32))
        return words[i]

    def draw():
        nonlocal used, pending
        while True:
            while pending is not None and at(used) | at(used + 1) << 32 == pending:
                used += 2
                pending = next(theirs, None)
            used += 1
            if at(used - 1) >> 26 < 37:
                return at(used - 1) >> 26

    want = [round(sum(oracle.simulator(*case, draw=draw) == "yes" for _ in range(1000)) * 100 / 1000, 2)
            for _ in got]
    assert got == want
    # What follows is the thread's, to its last draw, and the generator is
    # where all of them together leave it.
    while pending is not None:
        assert at(used) | at(used + 1) << 32 == pending
        used += 2
        pending = next(theirs, None)
    replay = random.Random(31)
    for _ in range(used):
        replay.getrandbits(32)
    assert replay.getstate() == after


# ---------------------------------------------------------------------------
# The module binds the builtin `round` when it is imported, and every way of
# playing a run uses that binding: a host that installed its own `round`
# first gets it everywhere, and its code never sees the generator in a state
# that the spins drawn so far would not leave.

HOST_ROUND = textwrap.dedent("""
    import builtins, math, random, sys
    sys.path[:0] = sys.argv[2:]
    interpreters_round = builtins.round
    seen = []

    def floored(x, n=None):
        # Another rounding than the interpreter's: down, to n decimals.
        if n is None:
            return math.floor(x)
        return math.floor(x * 10**n) / 10**n

    def watching(x, n=None):
        # The interpreter's values; the generator as it stands at each call.
        seen.append(random.getstate())
        return interpreters_round(x) if n is None else interpreters_round(x, n)

    builtins.round = floored if sys.argv[1] == "floored" else watching
    import oracle, Quorvex, Velmora

    def distinct(states):
        return [s for i, s in enumerate(states) if i == 0 or s != states[i - 1]]

    if sys.argv[1] == "floored":
        for seed, case in enumerate([(1, 100, 20, 50), (0.2, 100.456, 20.5, 50.25),
                                     (0.15, 100.005, 20.5, 50.25)]):
            random.seed(seed)
            got = Quorvex.Quorvex_Percentage(*case, True), [Quorvex.Quorvex_Simulator(*case) for _ in range(30)]
            after = random.getstate()
            random.seed(seed)
            want = oracle.percentage(*case), [oracle.simulator(*case) for _ in range(30)]
            assert (got, after) == (want, random.getstate()), (case, got[0], want[0])
    else:
        Velmora.configure("C", "T", base_units=[1, 2])
        random.seed(13)
        got = Quorvex.Quorvex_Optimal_Base_Unit("C", "T", "EUR", 100, 20, 50)
        got_seen, seen[:] = distinct(seen), []
        random.seed(13)
        want = [oracle.percentage(unit, 100, 20, 50) for unit in (1, 2)]
        want = (1, want[0]) if want[0] >= want[1] else (2, want[1])
        assert got == want, (got, want)
        assert got_seen == distinct(seen), (len(got_seen), len(distinct(seen)))
    print("agreed")
""")


@pytest.mark.parametrize("host_round", ["floored", "watching"])
def test_a_round_installed_before_import_is_the_one_every_run_uses(host_round):
    here = os.path.dirname(__file__)
    done = subprocess.run([sys.executable, "-c", HOST_ROUND, host_round, here, os.path.join(here, "..", "host")],
                          capture_output=True, text=True, timeout=600)
    # The search prints its progress line first.
    assert done.stdout.splitlines()[-1:] == ["agreed"], done.stderr
