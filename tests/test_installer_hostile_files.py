"""A folder that others can write, the page's own or one above it: whatever
is moved there and whenever, an edit touches only the page it read and
checked, in the folder it read it from, and its new file beside the page has
a name no one can foresee."""

import json
import os
import shutil
import threading
import time

import pytest
from conftest import INSTALLER, built_installer_file
from installer_pages import (ENCODING, PAGE_AFTER, PAGE_BEFORE, OsStandIn, as_written,
                             unchanged_or_rewritten)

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


# The page's folder swapped, at one moment of the edit, for a link to another
# folder that holds a page of its own, by whoever can write the folder above.
# Run in a child as above, once per moment (each os call of an undisturbed
# edit); at every later os call it notes any file in the other folder that
# holds this page's text.
FOLDER_SWAP_CHILD = """
import importlib.util, io, json, os, sys
from pathlib import Path

TOP = Path({top!r})
SHARED, AWAY, OTHER = TOP / "shared", TOP / "away", TOP / "other"
OLD, NEW, OTHER_OLD, OTHER_NEW = {old!r}, {new!r}, {other_old!r}, {other_new!r}
calls, plan, strays = [], {{"at": None}}, []


def moment(name):
    calls.append(name)
    for entry in OTHER.iterdir():
        if entry.name != "page.html" and entry.is_file() and entry.read_bytes() in (OLD, NEW):
            strays.append(entry.name)
    if len(calls) - 1 == plan["at"]:
        os.rename(SHARED, AWAY)
        os.symlink(OTHER, SHARED)


where = importlib.util.spec_from_file_location({module!r}, {module_file!r})
m = importlib.util.module_from_spec(where)
sys.stdout = io.StringIO()
where.loader.exec_module(m)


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
    if SHARED.is_symlink():
        SHARED.unlink()
        os.rename(AWAY, SHARED)
    for folder, text in ((SHARED, OLD), (OTHER, OTHER_OLD)):
        for entry in folder.iterdir():
            entry.unlink()
        (folder / "page.html").write_bytes(text)


def state(page, old, new):
    data = page.read_bytes()
    return "old" if data == old else "new" if data == new else data.decode()


def edit(at):
    set_up()
    calls.clear()
    strays.clear()
    plan["at"] = at
    sys.stdout = io.StringIO()
    m.add_code_after_line(str(SHARED / "page.html"), "\\nNEW\\n", "ANCHOR")
    printed = sys.stdout.getvalue()
    first = AWAY if SHARED.is_symlink() else SHARED
    return dict(
        moment=calls[at] if at is not None else None, printed=printed, strays=sorted(strays),
        page=state(first / "page.html", OLD, NEW),
        other=state(OTHER / "page.html", OTHER_OLD, OTHER_NEW),
        left=sorted(os.listdir(first)) + sorted(os.listdir(OTHER)))


undisturbed = edit(None)
found = [undisturbed] + [edit(at) for at in range(len(calls))]
sys.stdout = sys.__stdout__
print(json.dumps(found))
"""


@pytest.mark.skipif(os.name != "posix", reason="symbolic links without privilege")
def test_the_pages_folder_swapped_at_any_moment_sends_no_text_elsewhere(tmp_path, py):
    # Once the folder is swapped, the page's path names the other folder's
    # page: an edit that starts again from there edits that page, from its
    # own text. This page's text never goes there, and nothing is left in
    # either folder.
    for name in ("shared", "other", "module"):
        (tmp_path / name).mkdir()
    other_old = "other\nANCHOR\nc\n"
    code = FOLDER_SWAP_CHILD.format(
        top=str(tmp_path), old=PAGE_BEFORE.encode(ENCODING), new=as_written(PAGE_AFTER),
        other_old=other_old.encode(ENCODING),
        other_new=as_written(other_old.replace("ANCHOR\n", "ANCHOR\nNEW\n")), module=INSTALLER,
        module_file=shutil.copy(built_installer_file(), tmp_path / "module"))
    out = py(code)
    assert out.returncode == 0, out.stderr
    undisturbed, *moved = json.loads(out.stdout)
    assert (undisturbed["page"], undisturbed["other"], undisturbed["printed"]) == \
        ("new", "old", "")
    assert len(moved) > 5

    for case in moved:
        assert case["strays"] == [], case
        assert case["page"] in ("old", "new"), case
        assert case["other"] in ("old", "new"), case
        assert case["left"] == ["page.html", "page.html"], case
        assert case["printed"].count("\n") <= 1, case


def test_a_file_number_as_the_page_is_refused_untouched_while_a_thread_takes_freed_numbers(
        tmp_path, edit):
    # A number freed during an edit is taken at once by whoever opens a file
    # next: a second opening of the number would write that other file.
    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    theirs = tmp_path / "theirs"
    theirs.write_bytes(b"their text\n")
    stop = threading.Event()

    def take_freed_numbers():
        while not stop.is_set():
            fd = os.open(theirs, os.O_RDWR | getattr(os, "O_BINARY", 0))
            time.sleep(0.002)
            os.close(fd)

    def still_the_page(fd):
        try:
            return os.path.samestat(os.fstat(fd), os.stat(page))
        except OSError:
            return False

    takers = [threading.Thread(target=take_freed_numbers) for _ in range(4)]
    for taker in takers:
        taker.start()
    outcomes = []
    try:
        for _ in range(200):
            fd = os.open(page, os.O_RDWR | getattr(os, "O_BINARY", 0))
            printed = edit(fd, "\nNEW\n", "ANCHOR")
            kept = still_the_page(fd)  # the number is the caller's, open as it was
            if kept:
                os.close(fd)
            refused = printed == ("An error occurred: a page is edited by its path, not by a "
                                  f"file number: {fd}\n")
            outcomes.append((refused, kept, theirs.read_bytes(), printed))
            theirs.write_bytes(b"their text\n")
    finally:
        stop.set()
        for taker in takers:
            taker.join()
    assert [o for o in outcomes if o[:3] != (True, True, b"their text\n")] == []
    assert unchanged_or_rewritten(page) == "old"
    assert sorted(os.listdir(tmp_path)) == ["page.html", "theirs"]
