"""The pages the installer's tests edit and what each becomes: the host's
sample page with the strategy's option line, the small page of most edits,
and the os module as the installer sees it, with some calls replaced."""

import locale
import os
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SAMPLE_PAGE = ROOT / "tools" / "sample_index.html"

ANCHOR = '<option value="Orvandel">Orvandel</option> '
OPTION = '<option value="Quorvex">Quorvex</option>'
CODE1 = "\n" + " " * 48 + OPTION + "\n"
ENCODING = locale.getpreferredencoding(False)


def as_written(text):
    """The bytes of `text` written in text mode with the interpreter's defaults."""
    return text.replace("\n", os.linesep).encode(ENCODING)


def sample_text():
    return SAMPLE_PAGE.read_bytes().decode(ENCODING)


def registered(text):
    """`text` with the strategy's option line added after the anchor line."""
    head, sep, tail = text.partition(ANCHOR + "\n")
    assert sep, "no anchor line"
    return head + ANCHOR + CODE1 + tail


def not_found(anchor):
    return f"Target line '{anchor}' not found in file. Code not added.\n"


PAGE_BEFORE = "a\nANCHOR\nb\n"
PAGE_AFTER = "a\nANCHOR\nNEW\nb\n"


class OsStandIn:
    """The os module as the installer sees it (it looks `os` up at each use),
    with some of its functions replaced."""

    def __init__(self, **replaced):
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(os, name)


def unchanged_or_rewritten(page):
    """"old" or "new" for a page holding one of the two texts, else its bytes."""
    data = page.read_bytes()
    if data == PAGE_BEFORE.encode(ENCODING):
        return "old"
    if data == as_written(PAGE_AFTER):
        return "new"
    return data


class Kernel32:
    """kernel32 as the installer reaches it on Windows (through ctypes, with
    its own copy of the last error), with ReplaceFileW answered by
    `replace(real, replaced, replacement, backup)`, which returns what the
    call returns; the calls are recorded. Every other function is the real
    one."""

    def __init__(self, replace=None):
        import ctypes

        self.real = ctypes.WinDLL("kernel32", use_last_error=True)
        self.replace = replace or (lambda real, *names: real.ReplaceFileW(*names, 0, None, None))
        self.calls = []

    def ReplaceFileW(self, replaced, replacement, backup, flags, exclude, reserved):  # noqa: N802
        self.calls.append((replaced, replacement, backup, flags, exclude, reserved))
        return self.replace(self.real, replaced, replacement, backup)

    def __getattr__(self, name):
        return getattr(self.real, name)


def use_kernel32(monkeypatch, kernel32):
    """Makes ctypes give the installer `kernel32`."""
    import ctypes

    def loader(name, **kwargs):
        assert (name, kwargs) == ("kernel32", {"use_last_error": True})
        return kernel32

    monkeypatch.setattr(ctypes, "WinDLL", loader)
    return kernel32


def failing_with(code, first=None):
    """A ReplaceFileW that does `first(replaced, replacement, backup)`, where
    given, and then fails with the system's error `code`."""
    import ctypes

    def replace(real, replaced, replacement, backup):
        if first:
            first(replaced, replacement, backup)
        ctypes.set_last_error(code)
        return 0

    return replace
