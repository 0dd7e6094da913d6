"""The X display that the strategy module's imports need (pyautogui and pynput
connect to one when they load), and a clean end on every way out.

`virtual_display()` starts a hidden Xvfb display only when no display is
there, and stops it when the block ends: normally, on an error, on Ctrl-C, or
on a termination request once `stop_on_termination()` has been called.

The one such helper, for the tools only (the demo, the prompt, the wheel
check, the benchmarks, the side-by-side check, the sanitizer leg): nothing
that ships needs a display. It imports nothing of the project, so it works
before the project is installed.
"""

import contextlib
import os
import signal
import sys

_starting = False      # a display is being started: a termination waits for it
_pending = None        # the termination signal that arrived meanwhile


def _leave(signum, frame):
    global _pending
    if _starting:
        _pending = signum
        return
    raise SystemExit(128 + signum)


def stop_on_termination():
    """SIGTERM and SIGHUP end the program the way an exit does, so every
    `finally` block and context manager runs and the display is stopped."""
    for name in ("SIGTERM", "SIGHUP"):
        number = getattr(signal, name, None)
        if number is not None:
            signal.signal(number, _leave)


@contextlib.contextmanager
def virtual_display():
    """A hidden display for the block, or None when one is already there."""
    global _starting, _pending
    if os.environ.get("DISPLAY") or sys.platform in ("win32", "darwin"):
        yield None      # a display is there, or the system draws without X
        return
    from pyvirtualdisplay import Display

    # Xvfb is running before start() returns; a termination in between is
    # held back until the display is in the block's care.
    _starting, _pending = True, None
    display = Display(visible=False, size=(1024, 768))
    try:
        display.start()
    finally:
        _starting = False
    try:
        if _pending is not None:
            raise SystemExit(128 + _pending)
        yield display
    finally:
        display.stop()
