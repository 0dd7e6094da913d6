"""The page replaced on Windows by the system's own replacement (ReplaceFileW,
through ctypes), which keeps the page's ACL, alternate streams and
attributes: every way that call can stop ends with the page old or new,
never missing, and without ctypes the page is replaced as by os.replace,
or written in place where it carries attributes that os cannot give."""

import os
import sys

import pytest
from installer_pages import (ENCODING, PAGE_AFTER, PAGE_BEFORE, Kernel32, as_written, failing_with,
                             use_kernel32)

pytestmark = pytest.mark.skipif(os.name != "nt", reason="the Windows replacement")

HIDDEN, SYSTEM = 0x2, 0x4


def same_file(a, b):
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def set_attributes(path, attributes):
    import ctypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    assert kernel32.SetFileAttributesW(str(path), attributes), ctypes.get_last_error()


@pytest.fixture
def page(tmp_path):
    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    return page


def test_the_page_is_replaced_by_the_systems_call(page, edit, monkeypatch):
    kernel32 = use_kernel32(monkeypatch, Kernel32())
    before = page.stat()

    assert edit(str(page), "\nNEW\n", "ANCHOR") == ""

    assert page.read_bytes() == as_written(PAGE_AFTER)
    assert not same_file(page.stat(), before)
    assert os.listdir(page.parent) == ["page.html"]
    [(replaced, replacement, backup, *rest)] = kernel32.calls
    assert os.path.samefile(replaced, page)
    assert os.path.dirname(replacement) == os.path.dirname(backup) == os.path.dirname(replaced)
    assert rest == [0, None, None]


@pytest.mark.parametrize("attributes", [HIDDEN, SYSTEM, HIDDEN | SYSTEM],
                         ids=["hidden", "system", "hidden and system"])
def test_a_hidden_or_system_page_keeps_its_attributes(page, edit, attributes):
    set_attributes(page, attributes)

    assert edit(str(page), "\nNEW\n", "ANCHOR") == ""

    assert page.read_bytes() == as_written(PAGE_AFTER)
    assert page.stat().st_file_attributes & (HIDDEN | SYSTEM) == attributes
    assert os.listdir(page.parent) == ["page.html"]


def test_a_pages_alternate_stream_is_kept(page, edit):
    # On NTFS the stream goes with the page's file; Wine keeps none, and a
    # name with a colon is a file beside the page there, which stays too.
    stream = str(page) + ":Zone.Identifier"
    with open(stream, "w") as f:
        f.write("[ZoneTransfer]\nZoneId=3\n")

    assert edit(str(page), "\nNEW\n", "ANCHOR") == ""

    assert page.read_bytes() == as_written(PAGE_AFTER)
    with open(stream) as f:
        assert f.read() == "[ZoneTransfer]\nZoneId=3\n"


def page_moved_to_the_backup(replaced, replacement, backup):
    os.rename(replaced, backup)


def page_gone(replaced, replacement, backup):
    # As without a backup name: the page no longer there, the new file still
    # under its own name.
    os.remove(replaced)


# id, the system's error, what the call did before it stopped, the page
# written in place (else it is the new file), calls of ReplaceFileW
STOPS = [
    ("ERROR_UNABLE_TO_REMOVE_REPLACED: tried again, then in place", 1175, None, True, 5),
    ("ERROR_UNABLE_TO_MOVE_REPLACEMENT with a backup name: in place", 1176, None, True, 1),
    ("ERROR_UNABLE_TO_MOVE_REPLACEMENT, the page gone: the new file put in its place", 1176,
     page_gone, False, 1),
    ("ERROR_UNABLE_TO_MOVE_REPLACEMENT_2: the page put back, then in place", 1177,
     page_moved_to_the_backup, True, 1),
    ("ERROR_SHARING_VIOLATION: tried again, then in place", 32, None, True, 5),
    ("ERROR_ACCESS_DENIED: tried again, then in place", 5, None, True, 5),
    ("ERROR_INVALID_PARAMETER: in place", 87, None, True, 1),
]


@pytest.mark.parametrize("code, first, in_place, calls", [c[1:] for c in STOPS],
                         ids=[c[0] for c in STOPS])
def test_a_stopped_replacement_leaves_the_page_whole(page, edit, monkeypatch, code, first,
                                                     in_place, calls):
    kernel32 = use_kernel32(monkeypatch, Kernel32(failing_with(code, first)))
    set_attributes(page, HIDDEN)
    before = page.stat()

    assert edit(str(page), "\nNEW\n", "ANCHOR") == ""

    assert page.read_bytes() == as_written(PAGE_AFTER)
    assert same_file(page.stat(), before) == in_place
    assert page.stat().st_file_attributes & HIDDEN
    assert os.listdir(page.parent) == ["page.html"]
    assert len(kernel32.calls) == calls


def test_a_page_that_cannot_be_put_back_gets_the_new_file(page, edit, monkeypatch):
    # ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, and the moved page held by a program
    # that shares no deletion: the new file takes the page's name, as
    # os.replace would have put it; the old text stays under the backup name.
    held = []

    def moved_and_held(replaced, replacement, backup):
        os.rename(replaced, backup)
        held.append(open(backup, "rb"))

    use_kernel32(monkeypatch, Kernel32(failing_with(1177, moved_and_held)))
    try:
        assert edit(str(page), "\nNEW\n", "ANCHOR") == ""
    finally:
        for f in held:
            f.close()

    assert page.read_bytes() == as_written(PAGE_AFTER)
    [backup] = set(os.listdir(page.parent)) - {"page.html"}
    assert (page.parent / backup).read_bytes() == PAGE_BEFORE.encode(ENCODING)


def test_a_refused_attribute_gets_the_page_written_in_place(page, edit, monkeypatch):
    import ctypes

    class RefusingAttributes(Kernel32):
        def SetFileAttributesW(self, path, attributes):  # noqa: N802
            ctypes.set_last_error(5)
            return 0

    set_attributes(page, HIDDEN)
    kernel32 = use_kernel32(monkeypatch, RefusingAttributes())
    before = page.stat()

    assert edit(str(page), "\nNEW\n", "ANCHOR") == ""

    assert page.read_bytes() == as_written(PAGE_AFTER)
    assert same_file(page.stat(), before)
    assert page.stat().st_file_attributes & HIDDEN
    assert os.listdir(page.parent) == ["page.html"]
    assert kernel32.calls == []


@pytest.mark.parametrize("attributes, in_place", [(0, False), (HIDDEN, True)],
                         ids=["plain page: os.replace", "hidden page: in place"])
def test_without_ctypes(page, edit, monkeypatch, attributes, in_place):
    if attributes:
        set_attributes(page, attributes)
    # A frozen program may come without ctypes.
    monkeypatch.setitem(sys.modules, "ctypes", None)
    before = page.stat()

    assert edit(str(page), "\nNEW\n", "ANCHOR") == ""

    assert page.read_bytes() == as_written(PAGE_AFTER)
    assert same_file(page.stat(), before) == in_place
    assert page.stat().st_file_attributes & HIDDEN == attributes
    assert os.listdir(page.parent) == ["page.html"]


@pytest.mark.parametrize("error", [ValueError("refused"), KeyboardInterrupt()],
                         ids=["ValueError", "KeyboardInterrupt"])
@pytest.mark.parametrize("call", ["ReplaceFileW", "SetFileAttributesW"])
def test_an_error_raised_through_ctypes_keeps_the_page(page, installer, capsys, monkeypatch, call,
                                                       error):
    def raising(*args):
        raise error

    set_attributes(page, HIDDEN)  # so that the new file is given it first
    kernel32 = Kernel32(raising) if call == "ReplaceFileW" else Kernel32()
    if call == "SetFileAttributesW":
        kernel32.SetFileAttributesW = raising
    use_kernel32(monkeypatch, kernel32)
    capsys.readouterr()

    if isinstance(error, KeyboardInterrupt):
        with pytest.raises(KeyboardInterrupt):
            installer.add_code_after_line(str(page), "\nNEW\n", "ANCHOR")
        assert capsys.readouterr().out == ""
    else:
        installer.add_code_after_line(str(page), "\nNEW\n", "ANCHOR")
        assert capsys.readouterr().out == f"An error occurred: {error}\n"

    assert page.read_bytes() == PAGE_BEFORE.encode(ENCODING)
    assert page.stat().st_file_attributes & HIDDEN
    assert os.listdir(page.parent) == ["page.html"]
