"""Other installers at the same page: hosts starting together register the
strategy once, an edit waits for another's lock, a lock held far too long
ends the edit with the error line and the page as it was, and one left by a
dead host blocks nothing."""

import errno
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from conftest import INSTALLER, built_installer_file
from installer_pages import (ENCODING, OPTION, PAGE_BEFORE, SAMPLE_PAGE, OsStandIn, as_written,
                             registered, sample_text, unchanged_or_rewritten)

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


def start_editor(page, line="NEW"):
    """A child that adds `line` to `page` and reports how long it took (the
    last line of its output, after what the edit printed; the module's own
    import-time run may print before)."""
    code = textwrap.dedent(f"""
        import importlib.util, time
        where = importlib.util.spec_from_file_location("{INSTALLER}", {built_installer_file()!r})
        m = importlib.util.module_from_spec(where)
        where.loader.exec_module(m)
        print("editing", flush=True)
        began = time.monotonic()
        m.add_code_after_line({str(page)!r}, "\\n{line}\\n", "ANCHOR")
        print(round(time.monotonic() - began, 3))
    """)
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            cwd=page.parent)


# How long an edit waits for another installer's lock, by the same clock.
LOCK_PATIENCE = 15.0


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


def test_many_editors_behind_a_long_lock_lose_no_line_and_double_none(tmp_path):
    # Two pages, each with many editors behind a lock someone else holds:
    # one lock is let go later than an edit ever takes, the other is held
    # past the patience. Each editor adds a line of its own: it is then in
    # the page exactly once, or the editor printed the error line and its
    # line is nowhere.
    editors_per_page = 12 if os.name != "nt" else 4
    pages = {name: tmp_path / name / "page.html" for name in ("let go", "held")}
    holders, editors = {}, {}
    for name, page in pages.items():
        page.parent.mkdir()
        page.write_bytes(PAGE_BEFORE.encode(ENCODING))
        holders[name] = hold_page_lock(page)
    try:
        for name, page in pages.items():
            editors[name] = [(f"LINE {name} {i}", start_editor(page, f"LINE {name} {i}"))
                             for i in range(editors_per_page)]
        for _, editor in editors["let go"] + editors["held"]:
            while editor.stdout.readline() not in ("editing\n", ""):
                pass
        time.sleep(LOCK_PATIENCE / 2)
        holders["let go"].stdin.close()
        holders["let go"].wait(timeout=60)
        outcomes = {}
        for name in pages:
            for line, editor in editors[name]:
                out, err = editor.communicate(timeout=120)
                assert (editor.returncode, err) == (0, ""), line
                outcomes[line] = (out.splitlines()[:-1], float(out.split()[-1]))
    finally:
        for holder in holders.values():
            holder.kill()
            holder.wait(timeout=60)
    text = {name: page.read_bytes().decode(ENCODING) for name, page in pages.items()}
    for line, editor in editors["let go"]:
        assert outcomes[line][0] == [] and text["let go"].count(line + os.linesep) == 1, line
    refused = ("An error occurred: the page stayed locked by another program for "
               f"{LOCK_PATIENCE:.0f} seconds: {str(pages['held'])!r}")
    for line, editor in editors["held"]:
        assert outcomes[line][0] == [refused] and outcomes[line][1] >= LOCK_PATIENCE, line
    assert unchanged_or_rewritten(pages["held"]) == "old"
    # On Windows the lock's own file stays while the killed holder had it.
    lock_file = {"page.html.quorvex-lock"} if os.name == "nt" else set()
    for name, page in pages.items():
        assert set(os.listdir(page.parent)) - lock_file == {"page.html"}


def test_a_lock_left_by_a_dead_host_blocks_nothing(tmp_path):
    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    holder = hold_page_lock(page)
    holder.kill()  # a host dying with the lock in its hands
    holder.wait(timeout=60)
    editor = start_editor(page)
    out, err = editor.communicate(timeout=60)
    assert editor.returncode == 0, err
    assert float(out.split()[-1]) < LOCK_PATIENCE  # not waiting for the dead one
    assert unchanged_or_rewritten(page) == "new"
    assert os.listdir(tmp_path) == ["page.html"]


def test_where_no_lock_can_be_had_the_page_is_only_written_in_place(tmp_path, edit, installer,
                                                                     monkeypatch):
    # An edit without the lock may meet another one: a replacement by each
    # would lose one's line, while writing in place stays checked.
    page = tmp_path / "page.html"
    page.write_bytes(PAGE_BEFORE.encode(ENCODING))
    inode = page.stat().st_ino
    opened = []

    def open_without_locks(path, flags, *args, **kwargs):
        opened.append(path)
        if len(opened) == 1:  # the lock's own opening comes first
            raise OSError(errno.ENOLCK, "No locks available")
        return os.open(path, flags, *args, **kwargs)

    monkeypatch.setattr(installer, "os", OsStandIn(open=open_without_locks))
    assert edit(str(page), "\nNEW\n", "ANCHOR") == ""
    assert unchanged_or_rewritten(page) == "new"
    assert page.stat().st_ino == inode
    assert os.listdir(tmp_path) == ["page.html"]
