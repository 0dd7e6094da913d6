"""A host application frozen with PyInstaller (onedir), as the real host is
shipped: it bundles both plug-in modules and its page, given no hidden
imports by hand, so the hook in the wheel must name what Quorvex loads.
Building takes about a minute: `pytest -m "not frozen"` leaves it out."""

import random
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import Quorvex

# Building the host takes about a minute, several on a loaded machine.
pytestmark = [pytest.mark.frozen, pytest.mark.slow, pytest.mark.timeout(900)]

ROOT = Path(__file__).resolve().parent.parent
OPTION = '<option value="Quorvex">Quorvex</option>'
ANCHOR = '<option value="Orvandel">Orvandel</option> '

HOST_APP = """\
import random
import sys

import Quorvex

random.seed(1)
print("estimate=" + repr(Quorvex.Quorvex_Percentage(1, 100, 20, 50, True)))

import Add_strategy_Quorvex

print("packaged=" + sys._MEIPASS)
print("page=" + Add_strategy_Quorvex.file_path_html)
"""


@pytest.fixture(scope="module")
def frozen_host(tmp_path_factory):
    """The built host: its executable and its folder of packaged files."""
    work = tmp_path_factory.mktemp("frozen")
    (work / "page").mkdir()
    shutil.copyfile(ROOT / "tools" / "sample_index.html", work / "page" / "index.html")
    (work / "host_app.py").write_text(HOST_APP)
    built = subprocess.run(
        [sys.executable, "-m", "PyInstaller", "--onedir", "--noconfirm", "--log-level", "WARN",
         "--distpath", str(work / "dist"), "--workpath", str(work / "build"),
         "--specpath", str(work), "--paths", str(ROOT / "host"),
         "--add-data", f"{work / 'page' / 'index.html'}:.", str(work / "host_app.py")],
        cwd=work, capture_output=True, text=True, timeout=1200)
    assert built.returncode == 0, built.stderr[-4000:]
    folder = work / "dist" / "host_app"
    return folder / "host_app", folder / "_internal"


def start(executable):
    done = subprocess.run([str(executable)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    return dict(line.split("=", 1) for line in done.stdout.splitlines())


def interpreter_estimate():
    saved = random.getstate()
    try:
        random.seed(1)
        return repr(Quorvex.Quorvex_Percentage(1, 100, 20, 50, True))
    finally:
        random.setstate(saved)


def test_frozen_host_loads_the_plugin_and_registers_it_once(frozen_host):
    executable, packaged = frozen_host
    page = packaged / "index.html"
    original = page.read_text()
    assert OPTION not in original

    first = start(executable)
    assert first["estimate"] == interpreter_estimate()
    assert Path(first["packaged"]) == packaged
    assert Path(first["page"]) == page
    after_first = page.read_text()
    head, anchor, tail = after_first.partition(ANCHOR + "\n")
    assert anchor and tail.startswith(" " * 48 + OPTION + "\n")
    assert after_first.count(OPTION) == 1
    assert after_first.replace(" " * 48 + OPTION + "\n", "", 1) == original

    second = start(executable)
    assert second["estimate"] == first["estimate"]
    assert page.read_text() == after_first
