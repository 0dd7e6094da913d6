"""The registration of the strategy in the host page when the installer is
imported, each import in a fresh interpreter: which page, what it prints,
the module it leaves, and a page registered once however often it runs."""

import errno
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import INSTALLER, built_installer_file
from installer_pages import (ANCHOR, CODE1, ENCODING, OPTION, SAMPLE_PAGE, as_written, not_found,
                             registered, sample_text)


PAGE_CASES = [
    # id, page text (None: no page), printed ({page} is the page's path as a str)
    ("registers the strategy", "sample", ""),
    ("no page", None, "An error occurred: [Errno 2] No such file or directory: {page!r}\n"),
    ("anchor without its trailing space", "sample without the space", not_found(ANCHOR)),
    ("already registered", "registered", ""),
    ("already registered, other indentation and CR LF", "registered, tabs and CR LF", ""),
    ("option only inside a comment", "commented", ""),
]


def page_text(kind):
    sample = sample_text()
    return {
        "sample": sample,
        "sample without the space": sample.replace(ANCHOR, ANCHOR.rstrip()),
        "registered": registered(sample),
        "registered, tabs and CR LF": registered(sample).replace(" " * 48 + OPTION, "\t" + OPTION)
        .replace("\n", "\r\n"),
        "commented": sample.replace("</select>", f"<!-- {OPTION} -->\n</select>"),
    }[kind]


def expected_page(kind):
    """The page's bytes after the import, from its kind."""
    if kind in ("sample", "commented"):
        return as_written(registered(page_text(kind)))
    return page_text(kind).encode(ENCODING)


@pytest.mark.parametrize("meipass", [False, True], ids=["beside the module", "_MEIPASS"])
@pytest.mark.parametrize("kind, printed", [c[1:] for c in PAGE_CASES],
                         ids=[c[0] for c in PAGE_CASES])
def test_import_edits_the_page(tmp_path, app, run_import, meipass, kind, printed):
    packaged = tmp_path / "packaged"
    packaged.mkdir()
    folder = packaged if meipass else app
    other = app if meipass else packaged
    page = folder / "index.html"
    decoy = other / "index.html"
    decoy.write_bytes(SAMPLE_PAGE.read_bytes())
    if kind is not None:
        page.write_bytes(page_text(kind).encode(ENCODING))

    out = run_import(
        before=f"sys._MEIPASS = {str(packaged)!r}\n" if meipass else "",
        after="print(repr((m.base_path, m.file_path_html)), file=sys.stderr)\n")

    assert out.returncode == 0, out.stderr
    assert out.stdout == printed.format(page=str(page))
    assert out.stderr == repr((str(folder), str(page))) + "\n"
    if kind is None:
        assert not page.exists()
    else:
        assert page.read_bytes() == expected_page(kind)
    assert decoy.read_bytes() == SAMPLE_PAGE.read_bytes()
    assert [n for n in os.listdir(folder) if n.endswith(".tmp")] == []


def test_module_globals(run_import, app):
    out = run_import(after=f"""
        names = [n for n in vars(m) if not n.startswith("__")]
        assert names == ["os", "sys", "add_code_after_line", "code1", "base_path",
                         "file_path_html"], names
        import os
        assert m.os is os and m.sys is sys
        assert m.code1 == {CODE1!r}
        assert m.__doc__ is None
        assert m.add_code_after_line.__module__ == "{INSTALLER}"
        print("ok")
    """)
    assert out.stdout.startswith("An error occurred: ")  # no page beside the module
    assert out.stdout.endswith("ok\n"), out.stderr


def test_second_import_in_one_process_inserts_once(run_import, app):
    (app / "index.html").write_bytes(SAMPLE_PAGE.read_bytes())
    out = run_import(after=f"""
        import importlib, _xxsubinterpreters as interpreters
        first = m
        del sys.modules["{INSTALLER}"]
        import {INSTALLER} as second
        assert second is first, "new module object"
        assert importlib.reload(second) is first
        # A subinterpreter sharing the main one's GIL, as embedding hosts make
        # them (the Windows distribution has no _testcapi to make one).
        interpreters.run_string(interpreters.create(isolated=False), r'''if 1:
            import sys
            sys.path.insert(0, {str(app)!r})
            try:
                import {INSTALLER}
            except ImportError as exc:
                print("refused:", exc)
        ''')
        print("ok")
    """)
    assert out.stdout == ("refused: Interpreter change detected - this module can only be "
                          "loaded into one interpreter per process.\nok\n"), out.stderr
    assert (app / "index.html").read_bytes() == as_written(registered(sample_text()))


def test_open_is_looked_up_once_at_import_and_print_found_at_the_first_print(run_import, app):
    # The open in the builtins when the module initialises opens every file
    # of every later edit; print is the one there at the module's first
    # print. Both stay the module's through a later import of the same
    # object, held in its state where the collector sees them.
    (app / "index.html").write_bytes(SAMPLE_PAGE.read_bytes())
    (app / "other.html").write_text("no line to add after\n")
    out = run_import(before="""
        import builtins, gc
        real_open, real_print = builtins.open, builtins.print
        opened, seen = [], []

        def first_open(*args, **kwargs):
            opened.append("first")
            return real_open(*args, **kwargs)

        builtins.open = first_open
    """, after=f"""
        builtins.open = real_open
        assert opened, "the import's edit opened nothing"
        opened.clear()

        def refused_open(*args, **kwargs):
            raise AssertionError("an open put in the builtins after the import")

        def first_print(*args):
            seen.append(("first",) + args)

        def later_print(*args):
            seen.append(("later",) + args)

        builtins.open, builtins.print = refused_open, first_print
        m.add_code_after_line({str(app / "other.html")!r}, "x", "missing")
        builtins.print = later_print
        del sys.modules["{INSTALLER}"]
        import {INSTALLER} as again
        assert again is m
        again.add_code_after_line({str(app / "other.html")!r}, "x", "missing")
        builtins.open, builtins.print = real_open, real_print
        print(seen == [("first", "Target line 'missing' not found in file. Code not added.")] * 2)
        print(len(opened) >= 2)
        held = gc.get_referents(m)
        print(first_open in held, first_print in held, later_print in held, refused_open in held)
    """)
    assert out.stdout.splitlines() == ["True", "True", "True True False False"], out.stderr
    assert (app / "index.html").read_bytes() == as_written(registered(sample_text()))


def test_page_on_a_persisting_disk_is_registered_once_over_many_runs(run_import, app):
    page = app / "index.html"
    page.write_bytes(SAMPLE_PAGE.read_bytes())
    for _ in range(3):
        out = run_import()
        assert (out.returncode, out.stdout) == (0, ""), out.stderr
    assert page.read_bytes() == as_written(registered(sample_text()))


def test_without_file_the_import_fails_even_with_meipass(run_import, app, tmp_path):
    packaged = tmp_path / "packaged"
    packaged.mkdir()
    (packaged / "index.html").write_bytes(SAMPLE_PAGE.read_bytes())
    out = run_import(before=f"""
        import importlib.machinery, traceback
        sys._MEIPASS = {str(packaged)!r}
        path = {str(app / Path(built_installer_file()).name)!r}
        loader = importlib.machinery.ExtensionFileLoader("{INSTALLER}", path)

        class Entry:
            # Names the file for loading it, but gives the module no __file__.
            name, parent, submodule_search_locations = "{INSTALLER}", "", None
            creating = False

            @property
            def loader(self):
                self.creating = True
                return loader

            @property
            def origin(self):
                if self.creating:
                    raise AttributeError("origin")
                return path

        half = loader.create_module(Entry())
        try:
            loader.exec_module(half)
        except NameError as exc:
            print(exc)
            print(traceback.extract_tb(exc.__traceback__)[-1].name)
        print("{INSTALLER}" in sys.modules)
    """)
    assert out.stdout == "name '__file__' is not defined\ninit Add_strategy_Quorvex\nFalse\n", \
        out.stderr
    # A later ordinary import starts afresh and registers the packaged page.
    assert out.returncode == 0, out.stderr
    assert (packaged / "index.html").read_bytes() == as_written(registered(sample_text()))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="file size limit")
def test_failed_write_keeps_the_old_page(run_import, app):
    page = app / "index.html"
    old = SAMPLE_PAGE.read_bytes()
    page.write_bytes(old)
    # Files may not grow past the page's present size: the new text cannot be written.
    out = run_import(before=f"""
        import resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({len(old)}, resource.RLIM_INFINITY))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "An error occurred: [Errno 27] File too large\n"
    assert page.read_bytes() == old
    assert sorted(os.listdir(app)) == sorted([page.name, Path(built_installer_file()).name])


def fifo_page(page):
    os.mkfifo(page)


def socket_page(page):
    with socket.socket(socket.AF_UNIX) as listening:
        listening.bind(str(page))  # the socket's name stays after it is closed


def device_page(page):
    page.symlink_to(os.devnull)


def not_regular(page):
    return f"not a regular file: {str(page)!r}"


def no_such_device(page):
    # The system refuses to open a socket by its name: its own error, at once.
    return f"[Errno {errno.ENXIO}] {os.strerror(errno.ENXIO)}: {str(page)!r}"


NOT_REGULAR_PAGES = [
    # id, how the page is made, the error printed
    ("a FIFO (its open would wait for a writer for ever)", fifo_page, not_regular),
    ("a socket", socket_page, no_such_device),
    ("a link to a device", device_page, not_regular),
]


@pytest.mark.skipif(os.name != "posix", reason="FIFOs, sockets and devices by name")
@pytest.mark.parametrize("make, error", [c[1:] for c in NOT_REGULAR_PAGES],
                         ids=[c[0] for c in NOT_REGULAR_PAGES])
def test_a_page_that_is_no_regular_file_is_reported_at_once(py, app, make, error):
    page = app / "index.html"
    make(page)
    code = f"import sys\nsys.path.insert(0, {str(app)!r})\nimport {INSTALLER}\n"
    try:
        out = py(code, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the import waited at the page")
    assert out.returncode == 0, out.stderr
    assert out.stdout == f"An error occurred: {error(page)}\n"
    assert sorted(os.listdir(app)) == sorted([page.name, Path(built_installer_file()).name])
