"""Ctrl-C during an endless simulated run or estimate, in a child
interpreter: the run ends at once, with the generator where its spins
left it."""

import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

# ---------------------------------------------------------------------------
# Ctrl-C ends even an endless run at once, and leaves the generator where
# the spins drawn so far left it. On POSIX systems Ctrl-C arrives as SIGINT
# from outside. On Windows the console runs the C run-time's Ctrl-C handler
# on a thread of its own, which raises SIGINT in the process: the run here
# arms a system timer whose thread-pool thread calls the C run-time's raise,
# holding no interpreter lock, just as the console's thread would
# (tests/interrupts.py, shared with the tests that interrupt in-process).

INTERRUPTED_RUN = textwrap.dedent("""
    import contextlib, random, signal, sys, time
    import Quorvex
    call = sys.argv[1]
    random.seed(7)
    if sys.platform == "win32":
        sys.path.insert(0, TESTS)
        from interrupts import signal_after
        ctrl_c = signal_after(0.4, signal.default_int_handler)
    else:
        ctrl_c = contextlib.nullcontext()
""").replace("TESTS", repr(str(Path(__file__).resolve().parent))) + textwrap.dedent("""
    print("ready", flush=True)
    try:
        with ctrl_c:
            sent = time.monotonic() + 0.4
            if call == "simulator":
                Quorvex.Quorvex_Simulator(1, 100, 10**12, float("inf"))
            else:
                Quorvex.Quorvex_Percentage(1, 100, 10**12, float("inf"), True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        if sys.platform == "win32":
            print(time.monotonic() - sent, flush=True)
        else:
            print(time.process_time(), flush=True)
    else:
        print("not interrupted", flush=True)
        sys.exit(1)
    words, index = random.getstate()[1][:624], random.getstate()[1][624]
    # Find the regeneration the state belongs to, counting from the seed: the
    # first word each regeneration yields is its first state word, tempered,
    # so a whole state is compared only where that word matches.
    def tempered(y):
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)
    first = tempered(words[0])
    random.seed(7)
    for regenerations in range(1, 20_000_000):
        if random.getrandbits(32 * 624) & 0xFFFFFFFF == first:
            if list(random.getstate()[1][:624]) == list(words):
                break
    else:
        print("unreachable state"); sys.exit(1)
    drawn = 624 * (regenerations - 1) + index
    # The last word drawn ended a spin: randint keeps only draws below 37.
    state = random.getstate()
    random.setstate((state[0], tuple(words) + (index - 1,), state[2]))
    last = random.getrandbits(32) >> 26
    print("drawn", drawn, "last", last, flush=True)
    sys.exit(0 if drawn > 624 and last < 37 else 1)
""")


def read_line(stream, timeout=60.0):
    """The next line of a child's output; a child that never says it fails
    the test rather than hanging the suite."""
    lines = queue.Queue()
    threading.Thread(target=lambda: lines.put(stream.readline()), daemon=True).start()
    try:
        return lines.get(timeout=timeout).strip()
    except queue.Empty:
        pytest.fail(f"no line from the child within {timeout} s")


def cpu_seconds(pid):
    """The processor time a process has used so far, where the system tells
    (Linux), else None."""
    import os
    from pathlib import Path
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("call", ["simulator", "percentage"])
def test_ctrl_c_interrupts_an_endless_run(call):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_RUN, call],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert read_line(child.stdout) == "ready"
        if sys.platform == "win32":  # the run sends itself its Ctrl-C
            assert read_line(child.stdout) == "interrupted"
            latency = float(read_line(child.stdout))
        else:
            time.sleep(0.4)
            sent, cpu_sent = time.monotonic(), cpu_seconds(child.pid)
            child.send_signal(signal.SIGINT)
            line = read_line(child.stdout)
            latency = time.monotonic() - sent
            assert line == "interrupted"
            cpu_stopped = float(read_line(child.stdout))
            if cpu_sent is not None:
                # The processor time the run still took: a loaded machine
                # delays the child's turns, not the work it does in them.
                latency = cpu_stopped - cpu_sent
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, out + err
    # Generous, for a loaded machine: the poll itself comes every few
    # hundred microseconds.
    assert latency < 1.0
