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
