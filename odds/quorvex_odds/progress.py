"""Progress bars on standard error, drawn by tqdm, for any stretch of work
that lasts over a second. None where standard error is closed or missing
(the work goes on), and plain lines where tqdm is not installed."""

import sys
import time

SHOWN_AFTER = 1.0  # seconds of work before a bar appears


def stderr_usable():
    err = sys.stderr
    try:
        return err is not None and not err.closed
    except Exception:  # a replaced stream without the usual attributes
        return False


class Bar:
    """A bar for `total` steps (None while not known); `set(done, total)`
    moves it to a count, `update(n)` on by `n`. Quiet when it cannot draw:
    a failing standard error never stops the work."""

    def __init__(self, desc, total=None, unit="it"):
        self.desc, self.total, self.done = desc, total, 0
        self._bar = None
        self._plain = False
        self._started = time.monotonic()
        self._tenth = -1
        if not stderr_usable():
            return
        try:
            from tqdm import tqdm
        except ImportError:
            self._plain = True
            return
        try:
            self._bar = tqdm(total=total, desc=desc, unit=unit, delay=SHOWN_AFTER, file=sys.stderr,
                             leave=False, dynamic_ncols=True, unit_scale=unit == "states")
        except Exception:
            self._bar = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def set(self, done, total):
        self.total, self.done = total, done
        self._draw(lambda bar: (setattr(bar, "total", total), setattr(bar, "n", done), bar.refresh()))

    def update(self, n=1):
        self.done += n
        self._draw(lambda bar: bar.update(n))

    def _draw(self, step):
        try:
            if self._bar is not None:
                step(self._bar)
            elif self._plain and self.total and time.monotonic() - self._started >= SHOWN_AFTER:
                tenth = int(10 * self.done / self.total)
                if tenth > self._tenth:
                    self._tenth = tenth
                    print(f"{self.desc}: {10 * tenth} %", file=sys.stderr, flush=True)
        except (OSError, ValueError, AttributeError):
            self._bar, self._plain = None, False  # standard error failed: no more progress

    def close(self):
        try:
            if self._bar is not None:
                self._bar.close()
        except (OSError, ValueError, AttributeError):
            pass
        self._bar = None
