"""The page kept whole by an edit: an os call failing at every step, a
status it cannot use, and another writer changing the page before the
write."""

import os
import warnings
from pathlib import Path

import pytest
from installer_pages import (ENCODING, PAGE_AFTER, PAGE_BEFORE, OsStandIn, as_written, not_found,
                             unchanged_or_rewritten)


# On Windows the page's lock is a file of its own beside the page.
WINDOWS_LOCK_FILE = "page.html.quorvex-lock"


class Recording(OsStandIn):
    """Records the name of every os function called, and fails the call
    at position `fail_at` (counted from 0) by raising `error`."""

    def __init__(self, fail_at=None, error=None):
        super().__init__()
        self.calls = []
        self.fail_at, self.error = fail_at, error

    def __getattr__(self, name):
        real = getattr(os, name)
        if not callable(real):
            return real

        def called(*args, **kwargs):
            self.calls.append(name)
            if len(self.calls) - 1 == self.fail_at:
                if name == "close":  # a failing close still lets go of the descriptor
                    real(*args, **kwargs)
                raise self.error
            return real(*args, **kwargs)

        return called


def open_descriptors():
    """The descriptors this process holds (where the system lists them)."""
    where = Path("/proc/self/fd")
    return sorted(os.listdir(where)) if where.is_dir() else None


class ModeWithoutBits(int):
    """A file mode that tells the file's kind but refuses to give its bits."""

    def __and__(self, other):
        raise TypeError("this mode gives no permission bits")

    __rand__ = __and__


UNUSABLE_MODES = [
    # id, st_mode, the error reported
    ("no number: the check that the page is a regular file fails", "rw-r--r--",
     "an integer is required"),
    ("a number without bits: working out the permission bits fails",
     ModeWithoutBits(0o100644), "this mode gives no permission bits"),
]


@pytest.mark.parametrize("mode, error", [c[1:] for c in UNUSABLE_MODES],
                         ids=[c[0] for c in UNUSABLE_MODES])
def test_unusable_permission_bits_are_reported_not_crashing(tmp_path, edit, installer,
                                                            monkeypatch, mode, error):
    # A status whose st_mode cannot be used: the first step that needs it
    # fails, and that error is the one reported, with nothing else called
    # while it is pending.
    class Status:
        def __init__(self, real):
            self._real = real
            self.st_mode = mode

        def __getattr__(self, name):
            return getattr(self._real, name)

    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    monkeypatch.setattr(installer, "os",
                        OsStandIn(stat=lambda path, **kw: Status(os.stat(path, **kw)),
                                  fstat=lambda fd: Status(os.fstat(fd))))

    assert edit(str(page), "\nNEW\n", "ANCHOR") == f"An error occurred: {error}\n"
    assert unchanged_or_rewritten(page) == "old"
    assert os.listdir(tmp_path) == ["page.html"]


@pytest.mark.parametrize("error", [OSError(5, "Input/output error"), ValueError("refused"),
                                   KeyboardInterrupt()],
                         ids=["OSError", "ValueError", "KeyboardInterrupt"])
def test_every_os_call_failing_in_turn_keeps_the_page_whole(tmp_path, installer, monkeypatch,
                                                            capsys, error):
    """Each os call of an edit fails in turn. Every time: the page holds its
    old text (with one printed error line) or the new one (nothing printed),
    no other file is left beside it and no file stays open; an interrupt
    passes through, an error of the Exception family does not."""
    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    clean = Recording()
    monkeypatch.setattr(installer, "os", clean)
    installer.add_code_after_line(str(page), "\nNEW\n", "ANCHOR")
    assert unchanged_or_rewritten(page) == "new"
    mode_call = "fchmod" if hasattr(os, "fchmod") else "chmod"
    # Windows replaces the page by the system's own call, not os.replace.
    replace_call = {"fsdecode"} if os.name == "nt" else {"replace"}
    assert {"stat", "fstat", "fsync", mode_call} | replace_call <= set(clean.calls), clean.calls

    descriptors = open_descriptors()
    for position, name in enumerate(clean.calls):
        page.write_bytes(PAGE_BEFORE.encode(ENCODING))
        capsys.readouterr()
        failing = Recording(position, error)
        monkeypatch.setattr(installer, "os", failing)
        case = f"{name} (call {position}) raising {error!r}"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                installer.add_code_after_line(str(page), "\nNEW\n", "ANCHOR")
                raised = None
            except BaseException as exc:  # noqa: BLE001 - every outcome is checked
                raised = exc
        printed = capsys.readouterr().out
        state = unchanged_or_rewritten(page)

        assert len(failing.calls) > position, case
        assert state in ("old", "new"), case
        left = sorted(os.listdir(tmp_path))
        if name == "remove" and left == sorted(["page.html", WINDOWS_LOCK_FILE]):
            # Only the lock file beside the page on Windows, whose removal
            # failed: the next edit takes it over and removes it.
            os.remove(tmp_path / WINDOWS_LOCK_FILE)
        else:
            assert left == ["page.html"], case
        assert not [w for w in caught if issubclass(w.category, ResourceWarning)], case
        assert open_descriptors() == descriptors, case
        if isinstance(error, KeyboardInterrupt):
            assert raised is error and printed == "", case
        else:
            assert raised is None, case
            assert printed in ("", f"An error occurred: {error}\n"), case
            assert (printed == "") == (state == "new"), case


def rewrite_in_place(text):
    """Another writer's change that keeps the page's file (same size)."""
    def change(page):
        page.write_bytes(text.encode(ENCODING))
    return change


def replace_with_copy(page):
    """Another writer putting a new file with the same text in the page's place."""
    copy = page.with_name("copy.html")
    copy.write_bytes(page.read_bytes())
    os.replace(copy, page)


CHANGES_BEFORE_WRITE = [
    # id, what the other writer does, how often, printed, page after
    ("another line changed, same size", rewrite_in_place("a\nANCHOR\nB\n"), 1, "",
     "a\nANCHOR\nNEW\nB\n"),
    ("the anchor moved", rewrite_in_place("ANCHOR\na\nb\n"), 1, "", "ANCHOR\nNEW\na\nb\n"),
    ("the page replaced by a copy", replace_with_copy, 1, "", PAGE_AFTER),
    ("the anchor removed", rewrite_in_place("a\nANCHOX\nb\n"), 1, not_found("ANCHOR"),
     "a\nANCHOX\nb\n"),
    ("the page removed", lambda page: page.unlink(), 1,
     "An error occurred: [Errno 2] No such file or directory: {page!r}\n", None),
    ("changed again on every try", None, 99,
     "An error occurred: file changed while the code was being added: {page!r}\n",
     "a\nANCHOR\nb\n"),
]


@pytest.mark.parametrize("change, times, printed, after", [c[1:] for c in CHANGES_BEFORE_WRITE],
                         ids=[c[0] for c in CHANGES_BEFORE_WRITE])
def test_a_page_changed_before_the_write_is_read_again(tmp_path, edit, installer, monkeypatch,
                                                       change, times, printed, after):
    """Another writer changes the page while the new text is being written
    beside it: the edit notices, reads the page again and decides anew,
    never writing over the other writer's text."""
    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    count = [0]

    def fsync(fd):
        os.fsync(fd)
        if count[0] < times:
            count[0] += 1
            if change is None:  # a new version each time, the text alternating
                text = PAGE_BEFORE if count[0] % 2 == 0 else PAGE_BEFORE.replace("b", "c")
                time_ns = os.stat(page).st_mtime_ns + 1_000_000_000
                page.write_bytes(text.encode(ENCODING))
                os.utime(page, ns=(time_ns, time_ns))
            else:
                change(page)

    monkeypatch.setattr(installer, "os", OsStandIn(fsync=fsync))
    assert edit(str(page), "\nNEW\n", "ANCHOR") == printed.format(page=str(page))
    if after is None:
        assert not page.exists()
    elif change is None:
        assert page.read_bytes() in (PAGE_BEFORE.encode(ENCODING),
                                     PAGE_BEFORE.replace("b", "c").encode(ENCODING))
    else:
        assert page.read_bytes() == (as_written(after) if printed == "" else
                                     after.encode(ENCODING))
    assert sorted(os.listdir(tmp_path)) == (["page.html"] if after is not None else [])


def write_before_the_replacement(page, real_replace):
    def replace(*args, **kwargs):
        rewrite_in_place("a\nANCHOR\nB\n")(page)
        return real_replace(*args, **kwargs)
    return replace


def write_after_the_replacement(page, real_replace):
    # The host holds the page open from before the edit and writes through it.
    held = os.open(page, os.O_WRONLY)

    def replace(*args, **kwargs):
        done = real_replace(*args, **kwargs)
        try:
            os.write(held, "a\nANCHOR\nB\n".encode(ENCODING))
        finally:
            os.close(held)
        return done
    return replace


@pytest.mark.skipif(os.name == "nt", reason="Windows replaces no file held open, so the edit "
                    "closes the page before it is replaced and cannot look at it after")
@pytest.mark.parametrize("host_write", [write_before_the_replacement, write_after_the_replacement],
                         ids=["right before the replacement", "right after, through a file "
                              "held open"])
def test_a_hosts_write_at_the_moment_of_the_replacement_is_kept(tmp_path, edit, installer,
                                                                monkeypatch, host_write):
    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    replace = host_write(page, os.replace)
    once = [replace]

    def replace_once(*args, **kwargs):
        return (once.pop() if once else os.replace)(*args, **kwargs)

    monkeypatch.setattr(installer, "os", OsStandIn(replace=replace_once))
    assert edit(str(page), "\nNEW\n", "ANCHOR") == ""
    assert page.read_bytes() == as_written("a\nANCHOR\nNEW\nB\n")
    assert os.listdir(tmp_path) == ["page.html"]
