"""The page's identity kept by an edit: a page with other names, another
owner, held open, or in a folder that takes no new files is written in
place, with its old bytes put back when that write fails."""

import ctypes
import os
import shutil
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest
from conftest import INSTALLER, built_installer_file
from installer_pages import (ENCODING, PAGE_AFTER, PAGE_BEFORE, SAMPLE_PAGE, Kernel32, OsStandIn,
                             as_written, registered, sample_text, use_kernel32)


def same_file(a, b):
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def hard_link_or_skip(page):
    other = page.with_name("other name.html")
    try:
        os.link(page, other)
    except (OSError, NotImplementedError) as exc:
        pytest.skip(f"no hard links here: {exc}")
    return other


def test_a_page_with_other_names_is_written_in_place(tmp_path, edit):
    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    other = hard_link_or_skip(page)
    before = page.stat()

    assert edit(str(page), "\nNEW\n", "ANCHOR") == ""

    assert same_file(page.stat(), before)
    assert page.read_bytes() == other.read_bytes() == as_written(PAGE_AFTER)
    assert sorted(os.listdir(tmp_path)) == ["other name.html", "page.html"]


def test_a_failing_write_in_place_puts_the_old_bytes_back(tmp_path, edit):
    # The write fails after the first items went into the file: without the
    # old bytes put back the page would be left cut short.
    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    other = hard_link_or_skip(page)

    assert edit(str(page), 7, "ANCHOR") == \
        "An error occurred: write() argument must be str, not int\n"

    assert page.read_bytes() == other.read_bytes() == PAGE_BEFORE.encode(ENCODING)
    assert sorted(os.listdir(tmp_path)) == ["other name.html", "page.html"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="file size limit")
def test_a_full_disk_in_place_puts_the_old_bytes_back(py, tmp_path):
    page = tmp_path / "page.html"
    old = (PAGE_BEFORE * 50).encode(ENCODING)
    page.write_bytes(old)
    other = hard_link_or_skip(page)
    out = py(textwrap.dedent(f"""
        import importlib.util, resource, signal
        where = importlib.util.spec_from_file_location("{INSTALLER}", {built_installer_file()!r})
        m = importlib.util.module_from_spec(where)
        where.loader.exec_module(m)
        print("imported")
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({len(old)}, resource.RLIM_INFINITY))
        m.add_code_after_line({str(page)!r}, "\\nNEW\\n", "ANCHOR")
    """))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("imported\n")[1] == "An error occurred: [Errno 27] File too large\n"
    assert page.read_bytes() == other.read_bytes() == old
    assert sorted(os.listdir(tmp_path)) == ["other name.html", "page.html"]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="giving the page another owner needs root")
def test_a_page_of_another_owner_keeps_its_owner(tmp_path, edit):
    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    os.chown(page, 65534, 65534)
    before = page.stat()

    assert edit(str(page), "\nNEW\n", "ANCHOR") == ""

    after = page.stat()
    assert same_file(after, before)
    assert (after.st_uid, after.st_gid) == (65534, 65534)
    assert page.read_bytes() == as_written(PAGE_AFTER)
    assert os.listdir(tmp_path) == ["page.html"]


class Refusals:
    """os.replace refusing the first `times` calls as Windows does while a
    program holds the target open (on Windows, the count of the system's
    replacement refused so)."""

    def __init__(self, times):
        self.times, self.calls = times, 0

    def __call__(self, source, target, **in_folder):
        self.calls += 1
        if self.calls <= self.times:
            raise PermissionError(13, "Access is denied", source, None, target)
        os.replace(source, target, **in_folder)


@pytest.mark.parametrize("refusals, in_place", [(2, False), (1000, True)],
                         ids=["brief hold: replaced", "lasting hold: written in place"])
def test_a_refused_replacement_is_tried_again_then_written_in_place(tmp_path, edit, installer,
                                                                    monkeypatch, refusals,
                                                                    in_place):
    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    before = page.stat()
    if os.name == "nt":
        # There the system's own replacement refuses, with a sharing violation.
        refused = Refusals(refusals)

        def replace(real, *names):
            refused.calls += 1
            if refused.calls <= refused.times:
                ctypes.set_last_error(32)
                return 0
            return real.ReplaceFileW(*names, 0, None, None)

        use_kernel32(monkeypatch, Kernel32(replace))
    else:
        refused = Refusals(refusals)
        monkeypatch.setattr(installer, "os", OsStandIn(replace=refused))

    assert edit(str(page), "\nNEW\n", "ANCHOR") == ""

    assert refused.calls == (5 if in_place else 3)
    assert same_file(page.stat(), before) == in_place
    assert page.read_bytes() == as_written(PAGE_AFTER)
    assert os.listdir(tmp_path) == ["page.html"]


def test_a_page_held_open_by_a_reader_is_registered(tmp_path, edit):
    # On Windows the reader's handle (opened without delete sharing, as
    # Python's open does) makes the replacement fail: the page is written in
    # place. Elsewhere the reader keeps the old text and the page is replaced.
    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    with open(page, "rb") as reader:
        assert edit(str(page), "\nNEW\n", "ANCHOR") == ""
        reader.read()
    assert page.read_bytes() == as_written(PAGE_AFTER)
    assert os.listdir(tmp_path) == ["page.html"]


def refusing_new_files_in(folder):
    """Code for a child interpreter, run before the module is imported: the
    os module refuses to make a new file in `folder`, as a folder that takes
    no new files does."""
    return textwrap.dedent(f"""
        import os
        _open = os.open
        def _refusing(path, flags, *args, dir_fd=None, **kwargs):
            # The new file's folder: the one open as dir_fd, else its path's.
            where = os.fstat(dir_fd) if dir_fd is not None else \
                os.stat(os.path.dirname(os.fspath(path)) or ".")
            if flags & os.O_EXCL and os.path.samestat(where, os.stat({str(folder)!r})):
                raise PermissionError(13, "Permission denied", path)
            return _open(path, flags, *args, dir_fd=dir_fd, **kwargs)
        os.open = _refusing
    """)


def test_a_folder_that_takes_no_new_files_gets_the_page_written_in_place(run_import, app):
    page = app / "index.html"
    page.write_bytes(SAMPLE_PAGE.read_bytes())
    before = page.stat()
    out = run_import(before=refusing_new_files_in(app))
    assert (out.returncode, out.stdout) == (0, ""), out.stderr
    assert same_file(page.stat(), before)
    assert page.read_bytes() == as_written(registered(sample_text()))
    assert sorted(os.listdir(app)) == sorted([page.name, Path(built_installer_file()).name])


@pytest.mark.skipif(os.name != "posix", reason="POSIX permission bits")
def test_a_writable_page_in_a_read_only_folder_is_registered(py):
    # As in test_read_only_page_is_reported_and_kept: root ignores the bits,
    # so the child drops to a user for whom they hold.
    folder = Path(tempfile.mkdtemp())
    try:
        shutil.copy(built_installer_file(), folder)
        page = folder / "index.html"
        page.write_bytes(SAMPLE_PAGE.read_bytes())
        page.chmod(0o666)
        folder.chmod(0o555)
        before = page.stat()
        out = py(textwrap.dedent(f"""
            import os, sys
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            try:
                open(os.path.join({str(folder)!r}, "probe"), "x")
            except PermissionError:
                pass
            else:
                sys.exit("the folder takes new files")
            sys.path.insert(0, {str(folder)!r})
            import {INSTALLER}
        """))
        assert (out.returncode, out.stdout) == (0, ""), out.stderr
        assert same_file(page.stat(), before)
        assert page.read_bytes() == as_written(registered(sample_text()))
        assert sorted(os.listdir(folder)) == sorted([page.name, Path(built_installer_file()).name])
    finally:
        folder.chmod(0o755)
        shutil.rmtree(folder)
