"""The installer module: add_code_after_line on temporary files, and the
registration of the strategy in the host page when the module is imported,
each import in a fresh interpreter."""

import importlib.util
import locale
import os
import shutil
import sys
import tempfile
import textwrap
import warnings
from pathlib import Path

import pytest

MODULE = "Add_strategy_Quorvex"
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


def built_module_file():
    found = importlib.util.find_spec(MODULE)
    assert found is not None and found.origin, f"{MODULE} is not built"
    return found.origin


def open_error(path):
    """The text of the interpreter's own error for reading `path`."""
    try:
        with open(path, "r") as f:
            f.readlines()
    except Exception as exc:
        return str(exc)
    raise AssertionError(f"{path} can be read")


# --- add_code_after_line, in this process ---------------------------------


@pytest.fixture(scope="session")
def installer(tmp_path_factory):
    """The module, loaded from a copy in a folder without a page, so that
    its own import-time run edits nothing."""
    folder = tmp_path_factory.mktemp("installer")
    copy = shutil.copy(built_module_file(), folder)
    where = importlib.util.spec_from_file_location(MODULE, copy)
    module = importlib.util.module_from_spec(where)
    where.loader.exec_module(module)
    return module


@pytest.fixture
def edit(installer, capsys):
    """Calls add_code_after_line and returns what it printed; checks that it
    returned None and left no file open."""
    capsys.readouterr()

    def run(*args, **kwargs):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = installer.add_code_after_line(*args, **kwargs)
        assert result is None
        assert not [w for w in caught if issubclass(w.category, ResourceWarning)]
        return capsys.readouterr().out

    return run


def not_found(anchor):
    return f"Target line '{anchor}' not found in file. Code not added.\n"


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


@pytest.mark.skipif(os.name != "posix", reason="POSIX permission bits")
def test_read_only_page_is_reported_and_kept(py):
    # A folder that a user other than root can reach, since root ignores the
    # permission bits and the check drops to such a user when run as root.
    folder = Path(tempfile.mkdtemp())
    try:
        folder.chmod(0o777)
        shutil.copy(built_module_file(), folder)
        page = folder / "page.html"
        page.write_bytes(b"ANCHOR\n")
        page.chmod(0o444)
        out = py(textwrap.dedent(f"""
            import os, sys
            sys.path.insert(0, {str(folder)!r})
            import {MODULE} as m
            print("imported")
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            m.add_code_after_line({str(page)!r}, "\\nNEW\\n", "ANCHOR")
        """))
        assert out.stdout.split("imported\n")[1] == \
            f"An error occurred: [Errno 13] Permission denied: {str(page)!r}\n", out.stderr
        assert page.read_bytes() == b"ANCHOR\n"
        assert sorted(os.listdir(folder)) == sorted([page.name, Path(built_module_file()).name])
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


# --- the import-time run, each in a fresh interpreter ---------------------


@pytest.fixture
def app(tmp_path):
    """A folder holding a copy of the module, as the host ships it."""
    folder = tmp_path / "app"
    folder.mkdir()
    shutil.copy(built_module_file(), folder)
    return folder


@pytest.fixture
def run_import(py, app):
    """Imports the module from `app` in a fresh interpreter, after `before`
    and followed by `after`; warnings of every kind are shown."""

    def run(before="", after=""):
        code = (f"import sys\nsys.path.insert(0, {str(app)!r})\n"
                + textwrap.dedent(before)
                + f"import {MODULE} as m\n"
                + textwrap.dedent(after))
        return py(code, env={"PYTHONDEVMODE": "1"})

    return run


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
        assert m.add_code_after_line.__module__ == "{MODULE}"
        print("ok")
    """)
    assert out.stdout.startswith("An error occurred: ")  # no page beside the module
    assert out.stdout.endswith("ok\n"), out.stderr


def test_second_import_in_one_process_inserts_once(run_import, app):
    (app / "index.html").write_bytes(SAMPLE_PAGE.read_bytes())
    out = run_import(after=f"""
        import importlib, _xxsubinterpreters as interpreters
        first = m
        del sys.modules["{MODULE}"]
        import {MODULE} as second
        assert second is first, "new module object"
        assert importlib.reload(second) is first
        # A subinterpreter sharing the main one's GIL, as embedding hosts make
        # them (the Windows distribution has no _testcapi to make one).
        interpreters.run_string(interpreters.create(isolated=False), r'''if 1:
            import sys
            sys.path.insert(0, {str(app)!r})
            try:
                import {MODULE}
            except ImportError as exc:
                print("refused:", exc)
        ''')
        print("ok")
    """)
    assert out.stdout == ("refused: Interpreter change detected - this module can only be "
                          "loaded into one interpreter per process.\nok\n"), out.stderr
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
        path = {str(app / Path(built_module_file()).name)!r}
        loader = importlib.machinery.ExtensionFileLoader("{MODULE}", path)

        class Entry:
            # Names the file for loading it, but gives the module no __file__.
            name, parent, submodule_search_locations = "{MODULE}", "", None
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
        print("{MODULE}" in sys.modules)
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
    assert sorted(os.listdir(app)) == sorted([page.name, Path(built_module_file()).name])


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
