"""Long work of the exact odds: progress reported to a callback, and an end
on request, from the callback or by Ctrl-C."""

import statistics
import time

import pytest

from quorvex_odds import OddsLimitError, exact_chance, exact_odds

# About 1.5e9 states of the grid: half a second of work on one thread, and a
# tenth of that on fifteen.
LONG = (0.05, 500, 100, 400)
# About 7.3e9: seconds on one thread, and a second on two.
LONGER = (0.05, 800, 200, 600)
# About 1.3e9 reachable states of a grid of 2.7e10: most of a second on one
# thread.
LONG_REACHABLE = (0.375, 500, 100, 300)
# 17 marks, each a long excursion (about 1.1e9 states, a few tenths of a
# second): on two threads the calling thread waits for a helper's.
LONG_EXCURSIONS = (0.1, 20000, 5, 19995)
# Three marks, each an excursion of about 2.5e9 states, a second or so.
THREE_LONG_EXCURSIONS = (0.1, 30000, 0.9, 29999)


def planned_states(setting):
    with pytest.raises(OddsLimitError) as info:
        exact_odds(*setting, max_states=0)
    return info.value.states


@pytest.mark.parametrize("setting, threads, states", [
    (LONG, 1, 1_504_932_340), (LONGER, 2, 7_308_715_865), (LONG_REACHABLE, 1, None)])
def test_a_failing_progress_callback_ends_the_work(setting, threads, states):
    calls, called_at = [], []

    def progress(done, total):
        calls.append((done, total))
        called_at.append(time.process_time())
        raise RuntimeError("stop here")

    states = states or planned_states(setting)
    # Processor time: a loaded machine delays the work's turns, not the work
    # done in them. The work ends at the error, in far less than it had done.
    started = time.process_time()
    with pytest.raises(RuntimeError, match="stop here"):
        exact_odds(*setting, progress=progress, threads=threads)
    ended = time.process_time()
    assert ended - called_at[0] < 0.5 * (called_at[0] - started)
    (done, total), = calls
    assert 0 < done < total == states


class Enough(Exception):
    pass


def test_a_slow_progress_callback_leaves_the_work_its_time():
    # Each call takes longer than the pause between calls: the pause runs from
    # when a call returns, so between calls the work still gets about as much
    # time as the callback takes, instead of a callback at every poll.
    spans = []

    def progress(done, total):
        began = time.perf_counter()
        time.sleep(0.3)
        spans.append((began, time.perf_counter()))
        if len(spans) == 6:
            raise Enough

    # On one thread, these states outlast six calls on any machine.
    with pytest.raises(Enough):
        exact_odds(*LONGER, progress=progress, threads=1)
    in_callback = statistics.median(end - began for began, end in spans)
    working = statistics.median(next_began - end
                                for (_, end), (next_began, _) in zip(spans, spans[1:]))
    assert working >= in_callback / 4, (working, in_callback)


def test_progress_keeps_its_pace_while_a_helper_walks_a_long_excursion():
    # Three marks, each an excursion of about a second: on two threads the
    # calling thread closes its own and then waits for a helper's last one.
    # It polls while it waits, so reports keep their quarter-second pace
    # instead of waiting out the helper's excursion.
    # Which thread walks which mark varies from run to run: a few runs.
    for _ in range(6):
        reported = [time.perf_counter()]
        exact_chance(*THREE_LONG_EXCURSIONS, threads=2, max_states=2**64 - 1,
                     progress=lambda done, total: reported.append(time.perf_counter()))
        gaps = [b - a for a, b in zip(reported, reported[1:])]
        assert len(gaps) >= 3 and max(gaps) < 2 * statistics.median(gaps), gaps


MEDIUM = (0.05, 300, 60, 250)  # about 3.5e8 states: a second or two of work


def test_progress_closes_at_the_total_once():
    calls = []
    started = time.perf_counter()
    odds = exact_odds(*MEDIUM, progress=lambda *a: calls.append(a))
    elapsed = time.perf_counter() - started
    # Work that outlasts the pause between calls reports at least once.
    assert calls or elapsed < 0.5
    if calls:
        total = odds.states
        assert calls[-1] == (total, total)
        assert all(t == total for _, t in calls)
        dones = [d for d, _ in calls]
        assert dones == sorted(dones) and dones.count(total) == 1


def test_short_work_reports_no_progress():
    calls = []
    exact_odds(1, 100, 20, 50, progress=lambda *a: calls.append(a))
    assert calls == []


@pytest.mark.parametrize("setting, keywords", [
    (LONGER, {}), (LONG_REACHABLE, {}), (LONG_EXCURSIONS, {"threads": 2, "max_states": 2**64 - 1})])
def test_ctrl_c_ends_the_work_at_once(py, setting, keywords):
    # SIGINT raised in another thread reaches the main one, as Ctrl-C does
    # (on Windows too, where os.kill would end the process instead).
    code = f"""
import signal, threading, time
from quorvex_odds import exact_odds
sent = []
def ctrl_c():
    sent.append(time.process_time())
    signal.raise_signal(signal.SIGINT)
threading.Timer(0.5, ctrl_c).start()
started = time.process_time()
try:
    while True:  # at work when the Ctrl-C comes, on every thread there is
        exact_odds(*{setting!r}, **{keywords!r})
except KeyboardInterrupt:
    print("interrupted", time.process_time() - sent[0], sent[0] - started)
"""
    proc = py(code, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("interrupted")
    # Processor time, after the Ctrl-C against before it: the work ends in a
    # small part of what it had done, however loaded the machine.
    after, before = map(float, proc.stdout.split()[1:])
    assert after < 0.5 * before
