"""The installer's add_code_after_line on temporary files, in this process:
where the text goes, the paths it takes, the errors it prints or raises,
and the line ends it writes."""

import errno
import os
import shutil
import struct
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest
from conftest import INSTALLER, built_installer_file
from installer_pages import (ANCHOR, CODE1, ENCODING, OPTION, OsStandIn, as_written, not_found,
                             sample_text)


def open_error(path):
    """The text of the interpreter's own error for reading `path`."""
    try:
        with open(path, "r") as f:
            f.readlines()
    except Exception as exc:
        return str(exc)
    raise AssertionError(f"{path} can be read")


SAME = object()  # the file keeps its bytes and is not written again

LINES_3_AND_7 = "one\ntwo\nthe ANCHOR here\nfour\nfive\nsix\nANCHOR again\neight\n"

EDIT_CASES = [
    # id, file before, code_to_add, target_line, file after, printed
    ("anchor on lines 3 and 7", LINES_3_AND_7, "\nNEW\n", "ANCHOR",
     "one\ntwo\nthe ANCHOR here\nNEW\nfour\nfive\nsix\nANCHOR again\neight\n", ""),
    ("anchor inside a longer line", "<li>a</li><li>xANCHORy</li>\nnext\n", "\nNEW\n", "ANCHOR",
     "<li>a</li><li>xANCHORy</li>\nNEW\nnext\n", ""),
    ("trailing-space anchor keeps the space", f"x\n{ANCHOR}\ny\n", CODE1, ANCHOR,
     f"x\n{ANCHOR}{CODE1}y\n", ""),
    ("trailing-space anchor misses a line without the space",
     f"x\n{ANCHOR.rstrip()}\ny\n", CODE1, ANCHOR, SAME, not_found(ANCHOR)),
    ("anchor on a last line without line end", f"x\n{ANCHOR}", CODE1, ANCHOR,
     f"x\n{ANCHOR}{CODE1}", ""),
    ("text without line feeds is joined onto the lines around it", "a\nANCHOR\nb\n", "NEW",
     "ANCHOR", "a\nANCHORNEWb\n", ""),
    ("only line feeds are taken off the anchor line", "a\nANCHOR \t\nb\n", "|", "ANCHOR",
     "a\nANCHOR \t|b\n", ""),
    ("CR LF line ends", "a\r\nANCHOR\r\nb\r\n", "\nNEW\n", "ANCHOR", "a\nANCHOR\nNEW\nb\n", ""),
    ("lone CR line ends", "a\rANCHOR\rb", "\nNEW\n", "ANCHOR", "a\nANCHOR\nNEW\nb", ""),
    ("text outside ASCII", "caf\u00e9\n\u00e9ANCHOR\n", "\n\u00fc\n", "ANCHOR",
     "caf\u00e9\n\u00e9ANCHOR\n\u00fc\n", ""),
    ("case counts", "a\nanchor\n", "\nNEW\n", "ANCHOR", SAME, not_found("ANCHOR")),
    ("empty file", "", CODE1, ANCHOR, SAME, not_found(ANCHOR)),
    ("anchor that is not text", "a\nb\n", "x", 5, SAME,
     "An error occurred: 'in <string>' requires string as left operand, not int\n"),
    ("anchor that is not text, empty file", "", "x", 5, SAME, not_found(5)),
    ("text to add that is not text: the write fails", "a\nANCHOR\nb\n", 7, "ANCHOR", SAME,
     "An error occurred: write() argument must be str, not int\n"),
    ("text to add that is not text, anchor missing", "a\nb\n", 7, "ANCHOR", SAME,
     not_found("ANCHOR")),
]


@pytest.mark.parametrize("before, code_to_add, target_line, after, printed",
                         [c[1:] for c in EDIT_CASES], ids=[c[0] for c in EDIT_CASES])
def test_edit_cases(tmp_path, edit, before, code_to_add, target_line, after, printed):
    page = tmp_path / "page.html"
    page.write_bytes(before.encode(ENCODING))
    written = page.stat()

    assert edit(str(page), code_to_add, target_line) == printed

    if after is SAME:
        assert page.read_bytes() == before.encode(ENCODING)
        now = page.stat()
        assert (now.st_ino, now.st_mtime_ns) == (written.st_ino, written.st_mtime_ns)
    else:
        assert page.read_bytes() == as_written(after)
    assert os.listdir(tmp_path) == ["page.html"]


def test_two_calls_insert_twice_newest_first(tmp_path, edit):
    page = tmp_path / "page.html"
    page.write_bytes(b"a\nANCHOR\nb\n")
    assert edit(str(page), "\nFIRST\n", "ANCHOR") == ""
    assert edit(str(page), "\nSECOND\n", "ANCHOR") == ""
    assert page.read_bytes() == as_written("a\nANCHOR\nSECOND\nFIRST\nb\n")


@pytest.mark.parametrize("kind", [str, bytes, Path], ids=["str", "bytes", "Path"])
def test_any_path_that_open_accepts(tmp_path, edit, kind):
    page = tmp_path / "page.html"
    page.write_bytes(b"ANCHOR\n")
    path = os.fsencode(page) if kind is bytes else kind(page)
    assert edit(path, "\nNEW\n", "ANCHOR") == ""
    assert page.read_bytes() == as_written("ANCHOR\nNEW\n")


def test_relative_path(tmp_path, edit, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Path("page.html").write_bytes(b"ANCHOR\n")
    assert edit("page.html", "\nNEW\n", "ANCHOR") == ""
    assert Path("page.html").read_bytes() == as_written("ANCHOR\nNEW\n")
    assert os.listdir(tmp_path) == ["page.html"]


def undecodable_page(folder):
    """A page the default encoding cannot read: bytes that are no UTF-8, or
    the five bytes that the Windows code page 1252 leaves undefined."""
    for bad in (b"\xff\xfe\x80", b"\x81\x8d\x8f\x90\x9d"):
        try:
            bad.decode(ENCODING)
        except UnicodeDecodeError:
            page = folder / "page.html"
            page.write_bytes(b"ANCHOR " + bad + b"\n")
            return page
    pytest.skip(f"the default encoding {ENCODING} reads every byte")


READ_ERRORS = {
    "missing file": lambda folder: folder / "missing.html",
    "folder in place of a file": lambda folder: folder,
    "text the default encoding cannot read": undecodable_page,
}


@pytest.mark.parametrize("make_path", READ_ERRORS.values(), ids=READ_ERRORS.keys())
def test_read_errors_are_printed_not_raised(tmp_path, edit, make_path):
    path = make_path(tmp_path)
    before = sorted(os.listdir(tmp_path))
    page_bytes = path.read_bytes() if path.is_file() else None

    assert edit(str(path), "\nNEW\n", "ANCHOR") == f"An error occurred: {open_error(path)}\n"

    assert sorted(os.listdir(tmp_path)) == before  # nothing created
    if page_bytes is not None:
        assert path.read_bytes() == page_bytes


@pytest.mark.skipif(os.name != "posix", reason="POSIX permission bits and links")
def test_rewrite_keeps_permissions_and_links(tmp_path, edit):
    real = tmp_path / "real.html"
    real.write_bytes(b"ANCHOR\n")
    real.chmod(0o640)
    link = tmp_path / "link.html"
    link.symlink_to(real)

    assert edit(str(link), "\nNEW\n", "ANCHOR") == ""

    assert link.is_symlink() and link.resolve() == real
    assert real.read_bytes() == b"ANCHOR\nNEW\n"
    assert real.stat().st_mode & 0o7777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.html", "real.html"]


# An access ACL as Linux keeps it (system.posix_acl_access): the owner, one
# more user (uid 12345) allowed to write the page, the group, the mask, the
# others.
ACL_ANOTHER_USER_WRITES = struct.pack("<I", 2) + b"".join(
    struct.pack("<HHI", tag, perm, ident) for tag, perm, ident in [
        (0x01, 6, 0xFFFFFFFF), (0x02, 6, 12345), (0x04, 4, 0xFFFFFFFF), (0x10, 6, 0xFFFFFFFF),
        (0x20, 4, 0xFFFFFFFF)])
PAGE_ATTRIBUTES = {"user.label": b"the host's own",
                   "system.posix_acl_access": ACL_ANOTHER_USER_WRITES}


def refused_setxattr(*args, **kwargs):
    raise PermissionError(errno.EPERM, "Operation not permitted")


@pytest.mark.skipif(not hasattr(os, "setxattr"), reason="extended attributes through os")
@pytest.mark.parametrize("refused", [False, True], ids=["copied", "cannot be copied"])
def test_the_pages_extended_attributes_and_acl_are_kept(tmp_path, edit, installer, monkeypatch,
                                                        refused):
    page = tmp_path / "page.html"
    page.write_bytes(b"ANCHOR\n")
    try:
        for name, value in PAGE_ATTRIBUTES.items():
            os.setxattr(page, name, value)
    except OSError as exc:
        pytest.skip(f"this file system keeps no {name}: {exc}")
    before = {name: os.getxattr(page, name) for name in os.listxattr(page)}
    mode, inode = page.stat().st_mode, page.stat().st_ino
    if refused:  # where they cannot be copied, the page is written in place
        monkeypatch.setattr(installer, "os", OsStandIn(setxattr=refused_setxattr))

    assert edit(str(page), "\nNEW\n", "ANCHOR") == ""

    assert page.read_bytes() == b"ANCHOR\nNEW\n"
    assert {name: os.getxattr(page, name) for name in os.listxattr(page)} == before
    assert page.stat().st_mode == mode
    assert (page.stat().st_ino == inode) == refused
    assert os.listdir(tmp_path) == ["page.html"]


@pytest.mark.skipif(os.name != "posix", reason="POSIX permission bits")
def test_read_only_page_is_reported_and_kept(py):
    # A folder that a user other than root can reach, since root ignores the
    # permission bits and the check drops to such a user when run as root.
    folder = Path(tempfile.mkdtemp())
    try:
        folder.chmod(0o777)
        shutil.copy(built_installer_file(), folder)
        page = folder / "page.html"
        page.write_bytes(b"ANCHOR\n")
        page.chmod(0o444)
        out = py(textwrap.dedent(f"""
            import os, sys
            sys.path.insert(0, {str(folder)!r})
            import {INSTALLER} as m
            print("imported")
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            m.add_code_after_line({str(page)!r}, "\\nNEW\\n", "ANCHOR")
        """))
        assert out.stdout.split("imported\n")[1] == \
            f"An error occurred: [Errno 13] Permission denied: {str(page)!r}\n", out.stderr
        assert page.read_bytes() == b"ANCHOR\n"
        assert sorted(os.listdir(folder)) == sorted([page.name, Path(built_installer_file()).name])
    finally:
        shutil.rmtree(folder)


def test_keyword_arguments_in_any_order(tmp_path, edit):
    page = tmp_path / "page.html"
    page.write_bytes(b"ANCHOR\n")
    assert edit(target_line="ANCHOR", file_path=str(page), code_to_add="\nNEW\n") == ""
    assert edit(str(page), target_line="ANCHOR", code_to_add="\nTWO\n") == ""
    assert page.read_bytes() == as_written("ANCHOR\nTWO\nNEW\n")


WRONG_CALLS = [
    ("two arguments", ("p", "c"), {},
     "add_code_after_line() takes exactly 3 positional arguments (2 given)"),
    ("four arguments", ("p", "c", "t", "x"), {},
     "add_code_after_line() takes exactly 3 positional arguments (4 given)"),
    ("third one missing", ("p",), {"code_to_add": "c"},
     "add_code_after_line() takes exactly 3 positional arguments (2 given)"),
    ("unexpected keyword", ("p", "c", "t"), {"encoding": "utf-8"},
     "add_code_after_line() got an unexpected keyword argument 'encoding'"),
    ("repeated keyword", ("p", "c", "t"), {"file_path": "p"},
     "add_code_after_line() got multiple values for keyword argument 'file_path'"),
]


@pytest.mark.parametrize("args, kwargs, message", [c[1:] for c in WRONG_CALLS],
                         ids=[c[0] for c in WRONG_CALLS])
def test_wrong_calls_raise_before_any_file_work(installer, capsys, tmp_path, args, kwargs,
                                                message):
    missing = str(tmp_path / "p")  # opening it would print an error line
    args = (missing,) + args[1:]
    kwargs = {k: missing if k == "file_path" else v for k, v in kwargs.items()}
    with pytest.raises(TypeError) as raised:
        installer.add_code_after_line(*args, **kwargs)
    assert str(raised.value) == message
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_errors_outside_exception_pass_through(installer, capsys, error):
    class Interrupting:
        def __fspath__(self):
            raise error("stop")

    with pytest.raises(error):
        installer.add_code_after_line(Interrupting(), "x", "y")
    assert capsys.readouterr().out == ""


def test_function_is_a_plain_module_function(installer):
    fn = installer.add_code_after_line
    assert fn.__doc__ is None
    assert fn.__name__ == "add_code_after_line"
    assert fn.__self__ is installer


def test_sample_page_has_the_anchor_once_with_its_trailing_space():
    lines = sample_text().split("\n")
    assert [line for line in lines if ANCHOR.rstrip() in line] == [" " * 48 + ANCHOR]
    assert OPTION not in sample_text()


# The page is read and written in text mode: whatever its line ends, it comes
# back with the platform's own, CR LF on Windows (as the host's editor saves
# pages there) and LF elsewhere.
LINE_ENDS = [
    # id, page, after on Windows, after elsewhere
    ("LF", b"ANCHOR\nEND\n", b"ANCHOR\r\nNEW\r\nEND\r\n", b"ANCHOR\nNEW\nEND\n"),
    ("CR LF", b"ANCHOR\r\nEND\r\n", b"ANCHOR\r\nNEW\r\nEND\r\n", b"ANCHOR\nNEW\nEND\n"),
    ("CR", b"ANCHOR\rEND\r", b"ANCHOR\r\nNEW\r\nEND\r\n", b"ANCHOR\nNEW\nEND\n"),
    ("no line end", b"ANCHOR", b"ANCHOR\r\nNEW\r\n", b"ANCHOR\nNEW\n"),
]


@pytest.mark.parametrize("page_bytes, on_windows, elsewhere", [c[1:] for c in LINE_ENDS],
                         ids=[c[0] for c in LINE_ENDS])
def test_line_ends_are_the_platforms(tmp_path, edit, page_bytes, on_windows, elsewhere):
    page = tmp_path / "page.html"
    page.write_bytes(page_bytes)
    assert edit(str(page), "\nNEW\n", "ANCHOR") == ""
    assert page.read_bytes() == (on_windows if sys.platform == "win32" else elsewhere)
