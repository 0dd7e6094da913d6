"""A failed allocation at every index of an edit and of the installer's
import: each ends soundly, with the page whole and nothing left beside it."""

import shutil
import textwrap
from pathlib import Path

import pytest
from conftest import INSTALLER, built_installer_file
from installer_pages import (ENCODING, PAGE_AFTER, PAGE_BEFORE, SAMPLE_PAGE, as_written, registered,
                             sample_text)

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
