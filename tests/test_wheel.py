"""What the installed wheel carries beside the two modules: stub-only packages
that agree with the built modules and let a type checker refuse the calls
that go wrong at run time, the PyInstaller hook naming every import the
strategy module makes when it loads, and the licence."""

import ast
import importlib
import importlib.metadata
import os
import runpy
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import Quorvex

ROOT = Path(__file__).resolve().parent.parent


def stubtest(tmp_path, *modules, mypy_path=None):
    """mypy's stubtest on the installed stubs against the built modules. The
    installer's import-time run looks for a page in an empty folder."""
    env = dict(os.environ) | ({"MYPYPATH": str(mypy_path)} if mypy_path else {})
    code = ("import sys; sys._MEIPASS = sys.argv[1]; from mypy.stubtest import main; "
            "sys.argv = ['stubtest', *sys.argv[2:]]; sys.exit(main())")
    return subprocess.run([sys.executable, "-c", code, str(tmp_path), *modules],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)


def mypy(tmp_path, source):
    checked = tmp_path / "host_code.py"
    checked.write_text(textwrap.dedent(source))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                           "--cache-dir", str(tmp_path / "cache"), str(checked)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    return done.returncode, [line.split(": ", 1)[1] if ": " in line else line
                             for line in done.stdout.splitlines()]


def test_stubs_agree_with_the_built_modules(tmp_path):
    done = stubtest(tmp_path, "Quorvex", "Add_strategy_Quorvex")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success: no issues found in 2 modules" in done.stdout


def test_stubtest_notices_a_parameter_the_module_does_not_have(tmp_path):
    # The same stubs with one parameter renamed, found first through MYPYPATH.
    stubs = (ROOT / "python" / "Quorvex-stubs" / "__init__.pyi").read_text()
    assert "already_checked: object" in stubs
    wrong = tmp_path / "stubs"
    wrong.mkdir()
    (wrong / "Quorvex.pyi").write_text(stubs.replace("already_checked: object",
                                                     "checked: object"))
    done = stubtest(tmp_path, "Quorvex", mypy_path=wrong)
    assert done.returncode != 0
    assert 'Quorvex.Quorvex_Percentage is inconsistent, stub parameter "checked" differs ' \
           'from runtime parameter "already_checked"' in done.stdout


def test_type_checker_refuses_the_calls_that_fail_or_mislead(tmp_path):
    status, errors = mypy(tmp_path, """\
        import Add_strategy_Quorvex
        import Quorvex

        Quorvex.Quorvex_Percentage(1, 100, 20, 50)
        Quorvex.Quorvex_Simulator("1", 100, 20, 50)
        if Quorvex.Quorvex_Simulator(1, 100, 20, 50) == True:
            pass
        if Quorvex.Quorvex_Simulator(1, 100, 20, 50) == "Yes":
            pass
        won: bool = Quorvex.Quorvex_Simulator(1, 100, 20, 50)
        Quorvex.Quorvex_Strategy("Casino", "T1", "EUR", 1, 100, 20, 50, None, "a@b.c", "v2")
        Add_strategy_Quorvex.add_code_after_line("index.html", 3, "x")
        """)
    assert status == 1
    assert errors == [
        'error: Missing positional argument "already_checked" in call to '
        '"Quorvex_Percentage"  [call-arg]',
        'error: Argument 1 to "Quorvex_Simulator" has incompatible type "str"; '
        'expected "float"  [arg-type]',
        "error: Non-overlapping equality check (left operand type: \"Literal['yes', 'no']\", "
        'right operand type: "Literal[True]")  [comparison-overlap]',
        "error: Non-overlapping equality check (left operand type: \"Literal['yes', 'no']\", "
        "right operand type: \"Literal['Yes']\")  [comparison-overlap]",
        "error: Incompatible types in assignment (expression has type "
        "\"Literal['yes', 'no']\", variable has type \"bool\")  [assignment]",
        'error: Missing positional argument "liveStats" in call to "Quorvex_Strategy"  '
        '[call-arg]',
        'error: Argument 2 to "add_code_after_line" has incompatible type "int"; '
        'expected "str"  [arg-type]',
    ]


def test_type_checker_accepts_the_calls_the_host_makes(tmp_path):
    status, errors = mypy(tmp_path, """\
        from pathlib import Path

        import Add_strategy_Quorvex
        import Quorvex

        chance: float = Quorvex.Quorvex_Percentage(1, 100.5, 20, 50, already_checked=0)
        if Quorvex.Quorvex_Simulator(0.5, 100, 20, 50) == "yes":
            pass
        unit, estimate = Quorvex.Quorvex_Optimal_Base_Unit("Casino", "T1", "EUR", 100, 20, 50)
        print(unit * 6, estimate + 1)
        Quorvex.Quorvex_Strategy("Casino", 1, "EUR", unit, 100, 20, 50, None, "a@b.c", "v2", True)
        Add_strategy_Quorvex.add_code_after_line(Path("index.html"), "x", "y")
        print(Add_strategy_Quorvex.file_path_html.upper())
        """)
    assert (status, errors) == (0, [])


def hook_folder():
    """The folder that the wheel's pyinstaller40 entry point names."""
    [entry] = [e for e in importlib.metadata.entry_points(group="pyinstaller40")
               if e.value == "_quorvex_pyinstaller:get_hook_dirs"]
    assert entry.name == "hook-dirs"
    [folder] = entry.load()()
    return Path(folder)


def test_pyinstaller_finds_the_hook_through_the_wheels_entry_point():
    assert (hook_folder() / "hook-Quorvex.py").is_file()


# The strategy module's import list, as the statements it performs.
IMPORT_LIST = """
import Velmora
import time
from datetime import datetime
import os
import Percentages
import tkinter as tk
from tkinter import messagebox
import imageio.v3 as iio
import pyautogui
import json
from pynput.mouse import Button, Controller, Listener
from PIL import Image, ImageTk
import numpy as np
import Live_Graph
import re
import math
import random
from decimal import Decimal
from collections import Counter
import threading
from tkinter import simpledialog
"""


def names_bound_by(statements):
    return {alias.asname or alias.name.split(".")[0]
            for node in ast.parse(statements).body for alias in node.names}


def test_hook_names_a_module_for_every_name_the_import_binds():
    hidden = runpy.run_path(str(hook_folder() / "hook-Quorvex.py"))["hiddenimports"]
    modules = [importlib.import_module(name) for name in hidden]
    functions = {"Quorvex_Strategy", "Quorvex_Simulator", "Quorvex_Percentage",
                 "Quorvex_Optimal_Base_Unit"}
    bound = [name for name in vars(Quorvex) if not name.startswith("__") and name not in functions]
    assert set(bound) == names_bound_by(IMPORT_LIST)
    for name in bound:
        value = getattr(Quorvex, name)
        assert any(m is value or getattr(m, name, None) is value for m in modules), name


@pytest.mark.parametrize("distribution", ["quorvex", "quorvex-odds"])
def test_wheel_metadata_names_the_mit_licence_and_carries_its_text(distribution):
    meta = importlib.metadata.metadata(distribution)
    assert meta["License-Expression"] == "MIT"
    [licence] = [f for f in importlib.metadata.files(distribution) if f.name == "LICENSE"]
    assert licence.read_text() == (ROOT / "LICENSE").read_text()
    assert licence.read_text().startswith("MIT License")


@pytest.mark.parametrize("distribution", ["quorvex", "quorvex-odds"])
def test_wheel_metadata_tells_an_index_what_the_plug_in_is_for(distribution):
    meta = importlib.metadata.metadata(distribution)
    classifiers = set(meta.get_all("Classifier"))
    for wanted in ("Programming Language :: Python :: 3.12", "Operating System :: Microsoft :: Windows",
                   "Programming Language :: C++"):
        assert wanted in classifiers
    # The licence is the expression's alone: the standard refuses a classifier beside it.
    assert not any(c.startswith("License ::") for c in classifiers)
    assert "roulette" in meta["Keywords"] and meta["Author"]


def test_exact_odds_stub_agrees_with_the_built_module(tmp_path):
    done = stubtest(tmp_path, "quorvex_odds._odds")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success: no issues found in 1 module" in done.stdout


def test_type_checker_knows_the_exact_odds(tmp_path):
    status, errors = mypy(tmp_path, """\
        from quorvex_odds import MAX_STATES, Odds, OddsLimitError, exact_odds

        def shown(done: int, total: int) -> None:
            print(done, total)

        odds: Odds = exact_odds(0.5, 100, 20, 50, progress=shown, max_states=None)
        chance: float = odds.goal_probability
        states: int = odds.states + MAX_STATES
        try:
            exact_odds(0.1, 1000, 500, 500, max_states=10)
        except OddsLimitError as exc:
            print(exc.states + 1)
        """)
    assert (status, errors) == (0, [])
    status, errors = mypy(tmp_path, """\
        from quorvex_odds import exact_odds

        exact_odds("1", 100, 20, 50)
        exact_odds(1, 100, 20, 50, max_states="many")
        name: str = exact_odds(1, 100, 20, 50).goal_probability
        """)
    assert status == 1
    assert errors == [
        'error: Argument 1 to "exact_odds" has incompatible type "str"; expected "float"  [arg-type]',
        'error: Argument "max_states" to "exact_odds" has incompatible type "str"; expected "int | None"  '
        '[arg-type]',
        'error: Incompatible types in assignment (expression has type "float", variable has type "str")  '
        '[assignment]',
    ]


def test_exact_odds_signature_shows_its_real_default():
    import inspect

    from quorvex_odds import MAX_STATES, exact_odds

    parameters = inspect.signature(exact_odds).parameters
    assert parameters["max_states"].default is None and parameters["progress"].default is None
    assert exact_odds(1, 100, 20, 50, max_states=None) == exact_odds(1, 100, 20, 50, max_states=MAX_STATES)


def test_wheel_metadata_has_the_odds_command_and_the_project_links():
    [script] = [e for e in importlib.metadata.entry_points(group="console_scripts") if e.name == "quorvex-odds"]
    assert script.value == "quorvex_odds.command:run" and script.dist.name == "quorvex-odds"
    for distribution in ("quorvex", "quorvex-odds"):
        urls = importlib.metadata.metadata(distribution).get_all("Project-URL")
        assert {u.split(",")[0] for u in urls} >= {"Homepage", "Source"}
    # The odds tool needs nothing beyond the interpreter; its chart and bars are extras.
    needs = importlib.metadata.requires("quorvex-odds")
    assert all("extra ==" in r for r in needs)
    assert any(r.startswith("tqdm") and 'extra == "progress"' in r for r in needs)
    assert any(r.startswith("matplotlib") and 'extra == "chart"' in r for r in needs)
    # The plug-in keeps what the strategy module loads, and brings no odds tool.
    plugin = [r for r in importlib.metadata.requires("quorvex") if "extra ==" not in r]
    assert plugin == ["numpy", "pillow", "imageio", "pyautogui", "pynput"]
    assert not any(f.parts[0] == "quorvex_odds" for f in importlib.metadata.files("quorvex"))


@pytest.mark.slow
@pytest.mark.timeout(900)
@pytest.mark.skipif(sys.platform == "win32", reason="the wheel of this build, in a fresh Linux environment")
def test_odds_command_works_from_the_wheel_in_a_clean_environment(tmp_path):
    # The odds tool's wheel built from this tree, installed alone into a new virtual
    # environment, run from a folder with no checkout, no host stand-ins
    # and no display.
    wheels = tmp_path / "wheels"
    build = subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps",
                            "-w", str(wheels), str(ROOT / "odds")], capture_output=True, text=True, timeout=900)
    assert build.returncode == 0, build.stderr
    [wheel] = wheels.glob("quorvex_odds-*.whl")
    env_dir = tmp_path / "clean"
    subprocess.run([sys.executable, "-m", "venv", str(env_dir)], check=True, timeout=300)
    python = env_dir / "bin" / "python"
    install = subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-deps", str(wheel)],
                             capture_output=True, text=True, timeout=300)
    assert install.returncode == 0, install.stderr
    away = tmp_path / "elsewhere"
    away.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "DISPLAY", "VIRTUAL_ENV")}
    # The host's own six candidates, so that 0.1 is among them.
    proc = subprocess.run([str(env_dir / "bin" / "quorvex-odds"), "--balance", "200", "--goal", "50",
                           "--max-loss", "100", "--base-units", "0.1", "0.2", "0.5", "1", "2", "5", "--searches", "0"],
                          cwd=away, env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "host est. % [95 % band]" in proc.stdout and "n/a" not in proc.stdout
    import random

    random.seed(2024)
    estimate = Quorvex.Quorvex_Percentage(0.1, 200, 50, 100, True)
    [line] = [line for line in proc.stdout.splitlines() if line.split() and line.split()[0].rstrip("<=") == "0.1"]
    assert f"{estimate:.2f} [" in line
