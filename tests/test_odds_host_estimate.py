"""The host's 1000-run estimate as the odds package plays it without the
strategy module: the same percentage as Quorvex_Percentage and the shared
generator left in the same state, no estimate where the native play does
not go, and no host module or display needed for it."""

import array
import contextlib
import os
import random
import signal
import sys
import threading
import time

import pytest

import Quorvex
from generic_path import ScriptedWheel, replaced
from interrupts import signal_after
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
    got = host.run_start(*settings)
    assert got == (stake, plays) and type(got[0]) is type(stake)


@pytest.mark.parametrize("settings, why", [
    ((1, 100, 20, 50), None),
    ((10, 100, 20, 50), "its first stake of 60 EUR is beyond the loss limit of 50 EUR"),
    ((0.0001, 100, 20, 50), "a stake of 0.0 EUR per spin: no spin to play"),
])
def test_a_candidates_run_start_is_one_native_call(settings, why, monkeypatch):
    from quorvex_odds.session import why_it_cannot_play

    calls = []
    start = _odds._run_start
    monkeypatch.setattr(_odds, "_run_start", lambda *args: calls.append(args) or start(*args))
    assert why_it_cannot_play(*settings, "EUR") == why
    assert calls == [settings]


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


# ---------------------------------------------------------------------------
# One step for other threads and signal handlers, as Quorvex_Percentage is:
# every few milliseconds the generator has its state back and the
# interpreter is let go; what others draw or seed meanwhile is theirs, and
# the estimate goes on from the generator as they left it.

SHORT = (0.05, 500, 100, 400)      # a few milliseconds, about a million spins
MIDDLE = (0.01, 10000, 1000, 10000)  # some 40 milliseconds
LONG = (1, 100, 10**12, 10**8)     # about a second: every run ends at its loss limit


def stream(seed, count):
    """The first `count` words the generator seeded with `seed` draws."""
    gen = random.Random(seed)
    return array.array("I", gen.getrandbits(32 * count).to_bytes(4 * count, "little"))


def tempered(y):
    y ^= y >> 11
    y ^= (y << 7) & 0x9D2C5680
    y ^= (y << 15) & 0xEFC60000
    return y ^ (y >> 18)


def continues_seed(seed, most=400_000):
    """Whether the shared generator's state lies on the stream of `seed`:
    its words are those of some regeneration of it (found by the first word
    each regeneration yields, its first state word tempered)."""
    words = list(random.getstate()[1][:624])
    gen = random.Random(seed)
    if list(gen.getstate()[1][:624]) == words:
        return True
    first = tempered(words[0])
    for _ in range(most):
        if gen.getrandbits(32 * 624) & 0xFFFFFFFF == first and list(gen.getstate()[1][:624]) == words:
            return True
    return False


@contextlib.contextmanager
def switching_every(seconds):
    old = sys.getswitchinterval()
    sys.setswitchinterval(seconds)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


def test_another_threads_draws_are_its_own_and_the_estimate_plays_the_words_between():
    # A thread draws words as fast as it can while the estimate runs. Each
    # word of the stream goes to one of them: the thread's words lie in the
    # stream in their order, and the estimate's answer is that of the
    # strategy's generic estimate played on the words in between, to the
    # last of them. Whether the thread gets the interpreter at the estimate's
    # first few let-gos is the system's to decide: a trial or two more until
    # it has drawn while an estimate was under way.
    gen = random.Random(1)
    assert list(stream(1, 3)) == [gen.getrandbits(32) for _ in range(3)]
    for seed in range(101, 109):
        random.seed(seed)
        drawn, stop = [], threading.Event()

        def draw():
            while not stop.is_set():
                drawn.append(random.getrandbits(32))

        thread = threading.Thread(target=draw)
        with switching_every(1e-4):
            thread.start()
            try:
                got = host_estimate(*SHORT)
            finally:
                stop.set()
                thread.join()
        last = random.getrandbits(32), random.getrandbits(32)
        words = stream(seed, 4_000_000)
        taken, at = set(), 0
        for w in drawn:
            at = words.index(w, at)
            taken.add(at)
            at += 1
        while (words[at], words[at + 1]) != last:
            at = words.index(last[0], at + 1)
        between = [words[k] for k in range(at) if k not in taken]
        # A word of the thread's with words of the estimate's on each side.
        last_of_estimate = max(k for k in range(at) if k not in taken)
        interleaved = any(0 < k < last_of_estimate and k - 1 not in taken for k in taken)
        spins = [w >> 26 for w in between if w >> 26 < 37]
        wheel = ScriptedWheel(spins)
        with replaced(Quorvex, "random", wheel):
            expected = Quorvex.Quorvex_Percentage(*SHORT, True)
        assert (got, wheel.drawn) == (expected, len(spins))
        if interleaved:
            break
    else:
        pytest.fail("the thread never drew while an estimate was under way")


class OtherRandom(random.Random):
    pass


def reseed():
    random.seed(99)


def rebind():
    host.random = OtherRandom(5)


def patch():
    random.randint = lambda a, b: 0


@pytest.mark.parametrize("who", ["thread", "handler"])
@pytest.mark.parametrize("act", [reseed, rebind, patch], ids=["reseed", "rebind", "patch"])
def test_a_change_made_meanwhile_is_kept_and_the_estimate_goes_on_from_it(monkeypatch, who, act):
    # Another thread, or a signal handler, reseeds the generator, binds
    # another generator as `random` or patches randint while the estimate
    # runs. A seed is kept: the generator ends on that seed's stream, where
    # the estimate went on. Where `random` stopped being the interpreter's
    # own generator, Quorvex_Percentage would go on generically: no estimate.
    monkeypatch.setattr(host, "random", random)
    monkeypatch.setattr(random, "randint", random.randint)
    random.seed(7)
    if who == "thread":
        go = threading.Event()

        def change():
            go.wait()
            act()

        thread = threading.Thread(target=change)
        thread.start()
        go.set()
        with switching_every(1e-3):
            got = host_estimate(*MIDDLE)
        thread.join()
    else:
        with signal_after(0.005, lambda *_: act()):
            got = host_estimate(*MIDDLE)
            # The handler has run by now, whatever the timer's pace.
            time.sleep(0.1)
    if act is reseed:
        assert type(got) is float and continues_seed(99)
    else:
        assert got is None


class LoadedRandom(random.Random):
    def randint(self, a, b):
        return 0


@pytest.mark.parametrize("patched", ["module function", "class method randint", "class method randrange",
                                     "subclass instance", "subclass instance of its own randint"])
def test_a_patched_random_gives_the_strategys_answer_or_none(monkeypatch, patched):
    # Quorvex_Percentage plays these generically, on what the patched
    # `random` draws (random.randint stays bound to the method the class had
    # at import); the package has no generic play: it has no estimate then,
    # and leaves the generator as it was.
    if patched == "module function":
        monkeypatch.setattr(random, "randint", lambda a, b: 0)
    elif patched == "class method randint":
        monkeypatch.setattr(random.Random, "randint", lambda self, a, b: 0)
    elif patched == "class method randrange":
        monkeypatch.setattr(random.Random, "randrange", lambda self, start, stop=None, step=1: 0)
    else:
        kind = OtherRandom if patched == "subclass instance" else LoadedRandom
        monkeypatch.setattr(Quorvex, "random", kind(5))
        monkeypatch.setattr(host, "random", kind(5))
    random.seed(2024)
    expected = Quorvex.Quorvex_Percentage(1, 100, 20, 50, True), random.getstate()
    random.seed(2024)
    before = random.getstate()
    got = host_estimate(1, 100, 20, 50)
    assert (got, random.getstate()) in [expected, (None, before)]


def longest_pause(work):
    """`work`'s time, and the longest another thread ticking every 10 ms
    went without running meanwhile."""
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    thread = threading.Thread(target=tick)
    thread.start()
    while not ticks:
        time.sleep(0.001)
    started = time.monotonic()
    try:
        work()
    finally:
        ended = time.monotonic()
        stop.set()
        thread.join()
    seen = [started] + [t for t in ticks if started < t < ended] + [ended]
    return ended - started, max(b - a for a, b in zip(seen, seen[1:]))


def test_other_threads_run_during_a_long_estimate():
    seconds, pause = longest_pause(lambda: host_estimate(*LONG))
    assert pause < seconds / 4, (seconds, pause)


@pytest.mark.parametrize("where", ["main thread", "worker thread"])
def test_ctrl_c_is_answered_at_once_on_any_thread(where):
    # Ctrl-C is answered on the main thread: when the estimate runs there it
    # ends with KeyboardInterrupt, and when it runs on another thread the
    # main thread gets the interpreter to answer it meanwhile.
    random.seed(3)
    started = time.monotonic()
    host_estimate(*LONG)
    alone = time.monotonic() - started
    random.seed(3)
    done = []
    worker = threading.Thread(target=lambda: done.append(host_estimate(*LONG)))
    answered = finished = None
    with signal_after(0.05, signal.default_int_handler):
        sent = time.monotonic() + 0.05
        try:
            if where == "main thread":
                host_estimate(*LONG)
            else:
                worker.start()
                while worker.is_alive():
                    time.sleep(0.005)
        except KeyboardInterrupt:
            answered = time.monotonic()
            finished = bool(done)
    if where == "worker thread":
        worker.join()
        assert len(done) == 1
    assert answered is not None and not finished
    assert answered - sent < alone / 4, (answered - sent, alone)
