"""Ctrl-C latency of a benchmark's child process on Windows, which sends no
SIGINT to another process: the child's own thread raises it through the C
run-time, as the console's Ctrl-C thread does, and the child tells how long
the work took to stop."""

import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import ctypes, threading, time
    SETUP
    c_raise = ctypes.CDLL("ucrtbase")["raise"]
    sent = []

    def ctrl_c():
        time.sleep(DELAY)
        sent.append(time.perf_counter())
        c_raise(2)

    threading.Thread(target=ctrl_c).start()
    try:
        CALL
    except KeyboardInterrupt:
        print("interrupted", time.perf_counter() - sent[0], flush=True)
""")


def latency(setup, call, delay, env):
    """Seconds from Ctrl-C, `delay` seconds into `call` (one statement, after
    the statements of `setup`), to KeyboardInterrupt; None when the call did
    not stop with it."""
    code = CHILD.replace("SETUP", setup).replace("DELAY", repr(delay)).replace("CALL", call)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    words = done.stdout.split()
    return float(words[1]) if len(words) == 2 and words[0] == "interrupted" else None
