"""The native path's manners as a guest in the host: signal handlers that
rebind `random` or draw from it mid-run, other threads running beside a
long run, and a `round` the host installed before the import."""

import os
import random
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
from mt_words import N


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
    produce it, and the estimates are what those spins give. Each estimate
    lasts a few milliseconds, longer than the pause between the native
    run's polls, where the thread gets its turn."""
    case = (0.05, 500, 100, 400)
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
