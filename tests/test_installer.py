"""The installer module: add_code_after_line on temporary files, and the
registration of the strategy in the host page when the module is imported,
each import in a fresh interpreter."""

import json
import locale
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import warnings
from pathlib import Path

import pytest
from conftest import INSTALLER, built_installer_file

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


def open_error(path):
    """The text of the interpreter's own error for reading `path`."""
    try:
        with open(path, "r") as f:
            f.readlines()
    except Exception as exc:
        return str(exc)
    raise AssertionError(f"{path} can be read")


# --- add_code_after_line, in this process ---------------------------------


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


# --- the import-time run, each in a fresh interpreter ---------------------


@pytest.fixture
def app(tmp_path):
    """A folder holding a copy of the module, as the host ships it."""
    folder = tmp_path / "app"
    folder.mkdir()
    shutil.copy(built_installer_file(), folder)
    return folder


@pytest.fixture
def run_import(py, app):
    """Imports the module from `app` in a fresh interpreter, after `before`
    and followed by `after`; warnings of every kind are shown."""

    def run(before="", after=""):
        code = (f"import sys\nsys.path.insert(0, {str(app)!r})\n"
                + textwrap.dedent(before)
                + f"import {INSTALLER} as m\n"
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


# --- the page kept whole: failures at every step, changes, identity -------

PAGE_BEFORE = "a\nANCHOR\nb\n"
PAGE_AFTER = "a\nANCHOR\nNEW\nb\n"


# On Windows the page's lock is a file of its own beside the page.
WINDOWS_LOCK_FILE = "page.html.quorvex-lock"


class OsStandIn:
    """The os module as the installer sees it (it looks `os` up at each use),
    with some of its functions replaced."""

    def __init__(self, **replaced):
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(os, name)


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


def unchanged_or_rewritten(page):
    """"old" or "new" for a page holding one of the two texts, else its bytes."""
    data = page.read_bytes()
    if data == PAGE_BEFORE.encode(ENCODING):
        return "old"
    if data == as_written(PAGE_AFTER):
        return "new"
    return data


def test_unusable_permission_bits_are_reported_not_crashing(tmp_path, edit, installer,
                                                            monkeypatch):
    # A status whose st_mode is no number: working out the permission bits
    # fails, and that error is the one reported, with nothing else called
    # while it is pending.
    class Status:
        def __init__(self, real):
            self._real = real
            self.st_mode = "rw-r--r--"

        def __getattr__(self, name):
            return getattr(self._real, name)

    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    monkeypatch.setattr(installer, "os",
                        OsStandIn(stat=lambda path, **kw: Status(os.stat(path, **kw)),
                                  fstat=lambda fd: Status(os.fstat(fd))))

    assert edit(str(page), "\nNEW\n", "ANCHOR") == \
        "An error occurred: unsupported operand type(s) for &: 'str' and 'int'\n"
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
    assert {"stat", "fstat", "replace", "fsync", mode_call} <= set(clean.calls), clean.calls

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
    program holds the target open."""

    def __init__(self, times):
        self.times, self.calls = times, 0

    def __call__(self, source, target):
        self.calls += 1
        if self.calls <= self.times:
            raise PermissionError(13, "Access is denied", source, None, target)
        os.replace(source, target)


@pytest.mark.parametrize("refusals, in_place", [(2, False), (1000, True)],
                         ids=["brief hold: replaced", "lasting hold: written in place"])
def test_a_refused_replacement_is_tried_again_then_written_in_place(tmp_path, edit, installer,
                                                                    monkeypatch, refusals,
                                                                    in_place):
    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    before = page.stat()
    replace = Refusals(refusals)
    monkeypatch.setattr(installer, "os", OsStandIn(replace=replace))

    assert edit(str(page), "\nNEW\n", "ANCHOR") == ""

    assert replace.calls == (5 if in_place else 3)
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
        def _refusing(path, flags, *args, **kwargs):
            if flags & os.O_EXCL and os.path.samefile(os.path.dirname(os.fspath(path)),
                                                      {str(folder)!r}):
                raise PermissionError(13, "Permission denied", path)
            return _open(path, flags, *args, **kwargs)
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


# --- a folder that others can write: only the file that was checked is touched

# Another local user who can write the page's folder, while the host runs as
# someone else, moves things in that folder at the worst moment. Whatever the
# moment, the editor must never write, create or change the mode of a file
# other than the page it read and checked.

# Run in a child: the builtin open that the module finds when it loads is
# patched there, so that a move can come right before any opening too. The
# child plays the edit once per moment (each os call and each opening, in
# the order of an undisturbed edit) and reports, for each, what became of
# the victim and the page.
HOSTILE_CHILD = """
import builtins, importlib.util, io, json, os, sys
from pathlib import Path

FOLDER, ELSEWHERE = Path({folder!r}), Path({elsewhere!r})
PAGE, VICTIM, OTHER = FOLDER / "page.html", ELSEWHERE / "victim", FOLDER / "other name.html"
OLD, NEW = {old!r}, {new!r}
calls, plan = [], {{"at": None}}


def link_in_place_of(name, points_to):
    swap = name.with_name("swap")
    os.symlink(points_to, swap)
    os.replace(swap, name)


def move():
    if {move!r} == "page to victim":
        link_in_place_of(PAGE, VICTIM)
    elif {move!r} == "page to missing file":
        link_in_place_of(PAGE, ELSEWHERE / "created")
    else:
        for name in FOLDER.iterdir():
            if name.name.endswith(".tmp"):
                link_in_place_of(name, VICTIM)


def moment(name):
    calls.append(name)
    if len(calls) - 1 == plan["at"]:
        move()


real_open = builtins.open


def opening(*args, **kwargs):
    moment("open()")
    return real_open(*args, **kwargs)


builtins.open = opening
where = importlib.util.spec_from_file_location({module!r}, {module_file!r})
m = importlib.util.module_from_spec(where)
sys.stdout = io.StringIO()
where.loader.exec_module(m)
builtins.open = real_open


class Moving:
    def __getattr__(self, name):
        real = getattr(os, name)
        if not callable(real):
            return real

        def called(*args, **kwargs):
            moment(name)
            return real(*args, **kwargs)

        return called


m.os = Moving()


def set_up():
    for name in FOLDER.iterdir():
        name.unlink()
    PAGE.write_bytes(OLD)
    PAGE.chmod(0o644)
    if {other_name!r}:
        os.link(PAGE, OTHER)
    VICTIM.write_bytes(b"precious\\n")
    VICTIM.chmod(0o600)
    return VICTIM.stat()


def edit(at):
    before = set_up()
    calls.clear()
    plan["at"] = at
    sys.stdout = io.StringIO()
    m.add_code_after_line(str(PAGE), "\\nNEW\\n", "ANCHOR")
    printed = sys.stdout.getvalue()
    after = VICTIM.stat()
    page = None if PAGE.is_symlink() else PAGE.read_bytes()
    return dict(
        moment=calls[at] if at is not None else None,
        victim=[VICTIM.read_bytes().decode(), oct(after.st_mode),
                (after.st_ino, after.st_uid) == (before.st_ino, before.st_uid)],
        elsewhere=sorted(os.listdir(ELSEWHERE)), printed=printed,
        page="link" if page is None else "new" if page == NEW else "old" if page == OLD
        else page.decode(),
        left=sorted(set(os.listdir(FOLDER)) - {{"page.html", "other name.html"}}))


undisturbed = edit(None)
found = [undisturbed] + [edit(at) for at in range(len(calls))]
sys.stdout = sys.__stdout__
print(json.dumps(found))
"""

HOSTILE_MOVES = [
    # id, the move, whether the page has another name (it is then written in place)
    ("page swapped for a link while written in place", "page to victim", True),
    ("page swapped for a link to a missing file", "page to missing file", False),
    ("new file beside the page swapped for a link", "temp files to victim", False),
]


@pytest.mark.skipif(os.name != "posix", reason="symbolic links without privilege")
@pytest.mark.parametrize("move, other_name", [c[1:] for c in HOSTILE_MOVES],
                         ids=[c[0] for c in HOSTILE_MOVES])
def test_a_hostile_move_at_any_moment_touches_no_other_file(tmp_path, py, move, other_name):
    folder, elsewhere = tmp_path / "shared", tmp_path / "elsewhere"
    folder.mkdir()
    elsewhere.mkdir()
    module_dir = tmp_path / "module"
    module_dir.mkdir()
    code = HOSTILE_CHILD.format(
        folder=str(folder), elsewhere=str(elsewhere), old=PAGE_BEFORE.encode(ENCODING),
        new=as_written(PAGE_AFTER), move=move, other_name=other_name, module=INSTALLER,
        module_file=shutil.copy(built_installer_file(), module_dir))
    out = py(code)
    assert out.returncode == 0, out.stderr
    undisturbed, *moved = json.loads(out.stdout)
    assert (undisturbed["page"], undisturbed["printed"]) == ("new", "")
    assert len(moved) > 5

    for case in moved:
        assert case["victim"] == ["precious\n", "0o100600", True], case
        assert case["elsewhere"] == ["victim"], case
        assert case["printed"].count("\n") <= 1, case
        # A link in the page's place is one that whoever can write the
        # folder could have put there directly.
        assert case["page"] in ("old", "new", "link"), case
        assert case["left"] == [], case


def test_the_new_file_beside_the_page_has_a_name_no_one_can_foresee(tmp_path, installer,
                                                                     monkeypatch):
    # Names made from the page's name, the process and a counter can be
    # foreseen by anyone who can write the folder; each edit's new file gets
    # a name of its own, drawn from a random source.
    page = tmp_path / "page.html"
    seen = []

    def fsync(fd):
        seen.extend(n for n in os.listdir(tmp_path) if n.endswith(".tmp"))
        os.fsync(fd)

    monkeypatch.setattr(installer, "os", OsStandIn(fsync=fsync))
    for _ in range(4):
        page.write_bytes(PAGE_BEFORE.encode(ENCODING))
        installer.add_code_after_line(str(page), "\nNEW\n", "ANCHOR")
        assert unchanged_or_rewritten(page) == "new"
    assert len(seen) == len(set(seen)) == 4, seen
    for name in seen:
        assert name.startswith("page.html.") and name.endswith(".tmp"), name
        middle = name[len("page.html."):-len(".tmp")]
        assert not middle.startswith(f"{os.getpid()}-") and len(middle) >= 12, name
    assert [n for n in os.listdir(tmp_path) if n.endswith(".tmp")] == []


# --- other installers: the page's lock ------------------------------------

# A child that loads the module file (the slow part of an import) and waits;
# given the word, it runs the module's import-time registration at once.
HOST_STARTING = """
import importlib.util, sys
where = importlib.util.spec_from_file_location({module!r}, {path!r})
module = importlib.util.module_from_spec(where)
print("ready", flush=True)
sys.stdin.readline()
where.loader.exec_module(module)
"""


@pytest.mark.slow
def test_hosts_starting_together_register_the_strategy_once(app):
    page = app / "index.html"
    code = HOST_STARTING.format(module=INSTALLER, path=str(app / Path(built_installer_file()).name))
    doubled = []
    # Starting an interpreter takes far longer under Wine: fewer rounds there.
    for round_ in range(25 if os.name != "nt" else 6):
        page.write_bytes(SAMPLE_PAGE.read_bytes())
        hosts = [subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(3)]
        for host in hosts:
            assert host.stdout.readline() == "ready\n", host.communicate()[1]
        for host in hosts:  # as close together as the system allows
            host.stdin.write("go\n")
            host.stdin.flush()
        for host in hosts:
            out, err = host.communicate(timeout=60)
            assert (host.returncode, out, err) == (0, "", ""), round_
        if page.read_bytes() != as_written(registered(sample_text())):
            doubled.append((round_, page.read_bytes().count(OPTION.encode())))
        assert sorted(os.listdir(app)) == sorted([page.name, Path(built_installer_file()).name])
    assert doubled == []


def page_lock_holder(page):
    """Code for a child that takes the page's lock as the installer does,
    says so, and holds it until its input ends."""
    if os.name == "nt":
        return textwrap.dedent(f"""
            import msvcrt, os, sys
            fd = os.open({str(page) + ".quorvex-lock"!r}, os.O_RDWR | os.O_CREAT)
            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
            print("locked", flush=True)
            sys.stdin.read()
        """)
    return textwrap.dedent(f"""
        import fcntl, os, sys
        fd = os.open({str(page)!r}, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        print("locked", flush=True)
        sys.stdin.read()
    """)


def start_editor(page):
    """A child that edits `page` and reports how long it took (the last line
    of its output; the module's own import-time run may print before)."""
    code = textwrap.dedent(f"""
        import importlib.util, time
        where = importlib.util.spec_from_file_location("{INSTALLER}", {built_installer_file()!r})
        m = importlib.util.module_from_spec(where)
        where.loader.exec_module(m)
        print("editing", flush=True)
        began = time.monotonic()
        m.add_code_after_line({str(page)!r}, "\\nNEW\\n", "ANCHOR")
        print(round(time.monotonic() - began, 3))
    """)
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            cwd=page.parent)


# How long an edit waits for another installer's lock, by the same clock.
LOCK_PATIENCE = 5.0


def hold_page_lock(page):
    holder = subprocess.Popen([sys.executable, "-c", page_lock_holder(page)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "locked\n"
    return holder


def test_an_edit_waits_while_another_installer_holds_the_page(tmp_path):
    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    holder = hold_page_lock(page)
    editor = start_editor(page)
    try:
        # Timed from when the child starts its edit: starting an interpreter
        # may take longer than that on a loaded machine.
        while editor.stdout.readline() not in ("editing\n", ""):
            pass
        time.sleep(1.5)
        assert editor.poll() is None, editor.communicate()
        assert unchanged_or_rewritten(page) == "old"
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    out, err = editor.communicate(timeout=60)
    assert editor.returncode == 0, err
    assert unchanged_or_rewritten(page) == "new"
    assert os.listdir(tmp_path) == ["page.html"]


def test_a_lock_held_far_too_long_or_left_by_a_dead_host_blocks_nothing(tmp_path):
    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    holder = hold_page_lock(page)
    try:
        editor = start_editor(page)
        out, err = editor.communicate(timeout=60)
        assert editor.returncode == 0, err
        # It waited as long as its patience, then went on without the lock.
        assert float(out.split()[-1]) >= LOCK_PATIENCE
        assert unchanged_or_rewritten(page) == "new"
        holder.kill()  # a host dying with the lock in its hands
        holder.wait(timeout=60)
        page.write_bytes(PAGE_BEFORE.encode(ENCODING))
        editor = start_editor(page)
        out, err = editor.communicate(timeout=60)
        assert editor.returncode == 0, err
        assert float(out.split()[-1]) < LOCK_PATIENCE  # not waiting for the dead one
        assert unchanged_or_rewritten(page) == "new"
        assert os.listdir(tmp_path) == ["page.html"]
    finally:
        holder.kill()
        holder.wait(timeout=60)


# --- a failed allocation at every index -------------------------------------

try:
    import alloc_sweep
except ImportError:  # pragma: no cover - the harness is part of the suite
    alloc_sweep = None

# The swept call's answer is what it leaves: its result, what it printed,
# the page ("old", "new" or the bytes it holds) and the folder's other files.
# Before every call (and so after the swept one) make() checks that the page
# is whole and that nothing was left beside it.
SWEEP_COMMON = """
    import functools, importlib, importlib.util, io, os, signal, sys
    MODULE = {module!r}
    FOLDER = {folder!r}
    PAGE = os.path.join(FOLDER, {page_name!r})
    OLD, NEW = {old!r}, {new!r}
    OTHERS = {others!r}
    made = [0]

    def page_state():
        with open(PAGE, "rb") as f:
            data = f.read()
        return "new" if data == NEW else "old" if data == OLD else data

    def left_beside():
        return [n for n in sorted(os.listdir(FOLDER)) if n not in OTHERS]

    def check_left():
        state, left = page_state(), left_beside()
        if state not in ("old", "new") or left != [{page_name!r}]:
            raise AssertionError("page or folder not whole: " + repr((state, left)))

    def check_or_clear():
        # With every allocation failing (the harness's check of a sweep's
        # end), the interpreter's own exception handling can loop for ever
        # in Python code such as the import machinery's: such a child ends
        # by the alarm, seen as a crash at that index if it was a swept one.
        signal.alarm(20)
        # The second call in a child checks what the swept one left. The
        # first clears what that check of the end may leave (where every
        # allocation fails, even removing a file cannot).
        if made[0]:
            check_left()
        else:
            for name in left_beside():
                if name != {page_name!r}:
                    os.remove(os.path.join(FOLDER, name))
            with open(PAGE, "wb") as f:
                f.write(OLD)
        made[0] += 1

    def catch_output():
        sys.stdout = io.StringIO()

    def printed():
        text = sys.stdout.getvalue()
        sys.stdout = sys.__stdout__
        return text
"""

SWEEP_EDITOR = """
    where = importlib.util.spec_from_file_location(MODULE, {module_file!r})
    m = importlib.util.module_from_spec(where)
    where.loader.exec_module(m)

    def make():
        check_or_clear()
        with open(PAGE, "wb") as f:
            f.write(OLD)
        catch_output()
        return functools.partial(m.add_code_after_line, PAGE, "\\nNEW\\n", "ANCHOR")

    def answer(result):
        return repr((result, printed(), page_state(), left_beside()))
"""

# The import's own steps: the module's create and exec steps, as the import
# statement runs them (the import machinery around them is the interpreter's,
# Python code that can loop for ever in its exception handling under failed
# allocations).
SWEEP_IMPORT = """
    import _imp
    sys.path.insert(0, FOLDER)
    where = importlib.util.find_spec(MODULE)

    def load():
        module = _imp.create_dynamic(where)
        _imp.exec_dynamic(module)
        return module

    def make():
        check_or_clear()
        catch_output()
        return load

    def answer(module):
        names = [n for n in vars(module) if not n.startswith("__")]
        return repr((names, printed(), page_state(), left_beside()))
"""

# The import statement's own module lock turns its failed allocation into
# this error, before the module is even loaded.
IMPORT_LOCK = "RuntimeError: can't allocate lock at __init__ (<frozen importlib._bootstrap>"


def sweep_faults(found, reported):
    """Every index whose outcome is not sound. Sound: a MemoryError (or the
    import lock's error) raised; the normal answer; or the failure reported
    as one printed line with the page unchanged (`reported`, a function of
    the printed text giving the answer expected then). And afterwards a
    normal call gives the normal answer, or, after a reported failure, the
    same answer again when the call runs nothing anew (a repeated import)."""
    faults = []
    for r in found.records:
        where = r["i"]
        if "crash" in r:
            faults.append((where, "crash", r["crash"], r.get("stderr")))
            continue
        if "error" in r:
            kind, text = r["error"]
            if kind != "MemoryError" and not f"{kind}: {text}".startswith(IMPORT_LOCK):
                faults.append((where, "raised", kind, text))
            fine_after = [found.expected]
        elif r["answer"] == found.expected:
            fine_after = [found.expected]
        else:
            print_out = eval(r["answer"])[1]  # noqa: S307 - our own repr
            if not print_out.startswith("An error occurred: ") or \
                    r["answer"] != reported(print_out):
                faults.append((where, "wrong answer", r["answer"]))
            fine_after = [found.expected, reported("")]
        if r.get("after") not in fine_after:
            faults.append((where, "afterwards", r.get("after")))
        if r.get("stderr"):
            faults.append((where, "stderr", r["stderr"]))
    if not found.finished:
        faults.append((found.count, "the sweep did not reach its end"))
    return faults


def sweep_setup(folder, page_name, old, new, others, body, **extra):
    fill = dict(module=INSTALLER, folder=str(folder), page_name=page_name, old=old, new=new,
                others=others, **extra)
    return textwrap.dedent(SWEEP_COMMON).format(**fill) + textwrap.dedent(body).format(**fill)


def sweep_skip_reason():
    if alloc_sweep is None:
        return "the allocation-sweep harness is missing"
    can, why = alloc_sweep.available()
    return "" if can else why


@pytest.mark.slow
@pytest.mark.skipif(bool(sweep_skip_reason()), reason=sweep_skip_reason() or "-")
def test_every_failed_allocation_in_an_edit_is_sound(tmp_path):
    module_dir = tmp_path / "module"
    module_dir.mkdir()
    module_file = shutil.copy(built_installer_file(), module_dir)
    pages = tmp_path / "pages"
    pages.mkdir()
    old, new = PAGE_BEFORE.encode(ENCODING), as_written(PAGE_AFTER)
    setup = sweep_setup(pages, "page.html", old, new, [], SWEEP_EDITOR,
                        module_file=str(module_file))

    found = alloc_sweep.sweep("add_code_after_line", setup)
    print(found.summary())

    def reported(text):
        return repr((None, text, "old", ["page.html"]))

    assert found.count > 100
    assert sweep_faults(found, reported) == []


@pytest.mark.slow
@pytest.mark.skipif(bool(sweep_skip_reason()), reason=sweep_skip_reason() or "-")
def test_every_failed_allocation_in_the_import_is_sound(app):
    old = SAMPLE_PAGE.read_bytes()
    new = as_written(registered(sample_text()))
    names = ["os", "sys", "add_code_after_line", "code1", "base_path", "file_path_html"]
    setup = sweep_setup(app, "index.html", old, new, [Path(built_installer_file()).name],
                        SWEEP_IMPORT)

    found = alloc_sweep.sweep(f"import {INSTALLER}", setup)
    print(found.summary())

    def reported(text):
        return repr((names, text, "old", ["index.html"]))

    assert found.count > 100
    assert sweep_faults(found, reported) == []
