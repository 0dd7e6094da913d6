"""Ctrl-C on a timer, for the tests and for the programs they start: a
module of its own, with no test set-up, so that a child process can import it
from this folder."""

import contextlib
import signal
import time


@contextlib.contextmanager
def signal_after(seconds, handler):
    """Has `handler` run as a signal handler in the main thread `seconds` from
    now, whatever that thread is busy with, and leaves no timer or handler
    behind. POSIX systems: SIGALRM from an interval timer. Windows has
    neither: there a system timer's own thread raises SIGINT through the C
    run-time, the way the console delivers Ctrl-C."""
    if hasattr(signal, "setitimer"):
        # The test's own time limit may be running on the same timer: it
        # goes on afterwards with the time it had left.
        previous = signal.signal(signal.SIGALRM, handler)
        began, limit = time.monotonic(), 0.0
        try:
            limit, _ = signal.setitimer(signal.ITIMER_REAL, seconds)
            yield
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
            if limit:
                left = limit - (time.monotonic() - began)
                signal.setitimer(signal.ITIMER_REAL, max(left, 0.001))
        return
    import ctypes
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.CreateTimerQueueTimer.argtypes = [
        ctypes.POINTER(wintypes.HANDLE), wintypes.HANDLE, ctypes.c_void_p, ctypes.c_void_p,
        wintypes.DWORD, wintypes.DWORD, wintypes.ULONG]
    kernel32.DeleteTimerQueueTimer.argtypes = [wintypes.HANDLE, wintypes.HANDLE, wintypes.HANDLE]
    c_raise = ctypes.cast(ctypes.CDLL("ucrtbase")["raise"], ctypes.c_void_p).value
    timer = wintypes.HANDLE()
    previous = signal.signal(signal.SIGINT, handler)
    try:
        # The callback is raise itself: the timer's parameter is its argument.
        if not kernel32.CreateTimerQueueTimer(ctypes.byref(timer), None, c_raise, signal.SIGINT,
                                              int(seconds * 1000), 0, 0x8):
            raise ctypes.WinError(ctypes.get_last_error())
        try:
            yield
        finally:
            # Waits for a callback under way; a timer that fired already is just freed.
            kernel32.DeleteTimerQueueTimer(None, timer, wintypes.HANDLE(-1))
    finally:
        signal.signal(signal.SIGINT, previous)
