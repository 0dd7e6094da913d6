"""The odds command (python -m quorvex_odds): its table, how often the
host's search picks another base unit, its chart, and its refusal of bad
settings."""

import importlib.util
import math
import os
import random
import re
import subprocess
import sys
import time

import pytest
from conftest import ROOT

import Quorvex
from quorvex_odds import exact_odds
from quorvex_odds.compare import binomial, chance_of_another

# The odds command draws its chart with matplotlib, an optional extra (the
# Windows leg under Wine runs without it).
HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
CHART_HINT = 'Chart: not drawn, it needs matplotlib: pip install "quorvex[odds]"'


# ---------------------------------------------------------------------------
# How often the host's search picks another base unit.

def close(a, b):
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)


def test_chance_of_another_pick_from_binomials():
    pmf = binomial(1000, 0.5)
    assert close(sum(pmf), 1.0)
    tie = sum(x * x for x in pmf)
    # Two equal candidates: the second is picked only when its count is higher.
    assert close(chance_of_another([0.5, 0.5], [True, True], 0), (1 - tie) / 2)
    assert close(chance_of_another([0.5, 0.5], [True, True], 1), (1 + tie) / 2)
    assert close(chance_of_another([0.9, 0.1], [True, True], 0), 0.0)
    # A candidate the search skips counts 0.0, and wins the tie at 0 when first.
    assert close(chance_of_another([0.3, 0.0], [False, True], 1), 1.0)
    assert close(chance_of_another([0.0, 0.3], [False, True], 1), 0.0)


# ---------------------------------------------------------------------------
# The command.

def run_command(*args, timeout=300):
    return subprocess.run([sys.executable, "-m", "quorvex_odds", *args], cwd=ROOT,
                          capture_output=True, text=True, timeout=timeout)


def chart_line(chart):
    """The command's last line: where the chart went, or how to get it."""
    return f"Chart: {chart}" if HAVE_MATPLOTLIB else CHART_HINT


def test_command_prints_the_table_names_the_best_and_draws_the_chart(tmp_path):
    chart = tmp_path / "odds.png"
    proc = run_command("--balance", "100", "--goal", "20", "--max-loss", "50",
                       "--base-units", "0.2", "1", "5", "60", "--searches", "30",
                       "--chart", str(chart))
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    # The best marked "<" after its base unit.
    lines = {line.split()[0].rstrip("<="): line for line in out.splitlines() if line.strip()}
    assert lines["60*"].split()[1:3] == ["cannot", "play:"]  # its first stake is beyond the loss limit
    random.seed(2024)
    for unit in (0.2, 1, 5):
        odds = exact_odds(unit, 100, 20, 50)
        estimate = Quorvex.Quorvex_Percentage(unit, 100, 20, 50, True)
        line = lines[f"{unit}"]
        assert f"{100 * odds.goal_probability:.2f}" in line
        assert f"{estimate:.2f} [" in line  # the same seeded estimate as the host's
        assert f"{odds.expected_spins:.1f}" in line and f"{odds.expected_final_balance:.2f}" in line
    assert "Truly best base unit: 0.2 EUR (chance 58.03 %" in out
    assert "* outside the host's limit test" in out
    assert "From the exact chances, the host's 1000-run search picks another base unit" in out
    assert "searches (" in out and "of 30 searches" in out
    assert out.splitlines()[-1] == chart_line(chart)
    assert sorted(p.name for p in tmp_path.iterdir()) == (["odds.png"] if HAVE_MATPLOTLIB else [])


def png_colours(path):
    from PIL import Image

    with Image.open(path) as image:
        assert image.format == "PNG" and image.size == (960, 790)
        return {"#%02x%02x%02x" % c for _, c in image.convert("RGB").getcolors(1 << 20)}


def svg_colours(path):
    import xml.etree.ElementTree as ET

    text = path.read_text()
    assert ET.fromstring(text).tag == "{http://www.w3.org/2000/svg}svg"
    return {c.lower() for c in re.findall(r"#[0-9a-fA-F]{6}\b", text)}


def pdf_colours(path):
    data = path.read_bytes()
    assert data.startswith(b"%PDF-") and data.rstrip().endswith(b"%%EOF")
    return None  # the drawing is compressed: its colours are not read here


# The chart's colours: the exact chance, the host's estimates, the final balance.
CHART_COLOURS = {"#1f77b4", "#e67814", "#2ca02c"}


@pytest.mark.parametrize("name, colours_of", [
    ("odds.png", png_colours),
    ("odds.svg", svg_colours),
    ("odds.pdf", pdf_colours),
    ("ODDS.SVG", svg_colours),
])
def test_chart_format_follows_the_extension_and_shows_every_figure(tmp_path, name, colours_of):
    pytest.importorskip("matplotlib")
    chart = tmp_path / name
    proc = run_command("--base-units", "0.2", "1", "5", "60", "--searches", "0", "--chart", str(chart))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == f"Chart: {chart}"
    colours = colours_of(chart)
    if colours is not None:
        assert CHART_COLOURS <= colours
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]  # nothing left beside it


@pytest.mark.parametrize("drawn", [
    {"odds": [0.2, 1]},                       # the exact odds of each
    {"odds": [1], "million": [0.2]},          # one beyond the exact limits
    {"odds": [5], "estimate": [0.2, 5]},      # one with the host's estimate only
    {},                                       # nothing known: no strategy module
])
def test_every_base_unit_is_in_view_on_both_panels(drawn):
    pytest.importorskip("matplotlib")
    from types import SimpleNamespace

    from quorvex_odds.chart import chart_figure
    from quorvex_odds.session import Row

    units = [0.2, 1, 5]
    rows = [Row(u, fits=True, odds=exact_odds(u, 100, 20, 50) if u in drawn.get("odds", []) else None,
                million=0.58 if u in drawn.get("million", []) else None,
                estimate=0.55 if u in drawn.get("estimate", []) else None) for u in units]
    opts = SimpleNamespace(currency="EUR", balance=100, goal=20, max_loss=50, seed=1)
    figure = chart_figure(rows, opts)
    for axes in figure.axes:
        low, high = axes.get_xlim()
        assert low < min(units) and max(units) < high
        assert [t.get_text() for t in axes.get_xticklabels()] == ["0.2", "1", "5"]


@pytest.mark.parametrize("currency", ["$", "US$", "$x$", "$\\frac$", "\\", "€"])
def test_chart_takes_any_currency_as_plain_text(tmp_path, currency):
    pytest.importorskip("matplotlib")
    proc = run_command("--base-units", "1", "2", "--searches", "0", "--currency", currency,
                       "--chart", str(tmp_path / "c.png"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == f"Chart: {tmp_path / 'c.png'}"


def test_command_without_matplotlib_prints_its_table_and_how_to_get_the_chart(tmp_path, py):
    chart = tmp_path / "new" / "c.png"
    code = f"""
import runpy, sys
sys.modules["matplotlib"] = None  # as where it is not installed
sys.argv = ["quorvex_odds", "--base-units", "0.2", "1", "--searches", "0", "--chart", {str(chart)!r}]
runpy.run_module("quorvex_odds", run_name="__main__")
"""
    proc = py(code, cwd=ROOT, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr
    assert "Truly best base unit: 0.2 EUR (chance 58.03 %" in proc.stdout
    assert proc.stdout.splitlines()[-1] == CHART_HINT
    assert list(tmp_path.iterdir()) == []  # no chart, not even its folder


@pytest.mark.parametrize("args, words", [
    (["--base-units", "0"], "argument --base-units: no candidate can play a spin (0: a stake of 0 EUR "
                            "per spin: no spin to play)"),
    (["--goal", "abc"], "not a number: 'abc'"),
    (["--balance", "inf"], "not a finite amount"),
    (["--max-states", "-5"], "argument --max-states: -5 is not a count of states from 0 to 2**64 - 1"),
    (["--max-states", "99999999999999999999999"],
     "argument --max-states: 99999999999999999999999 is not a count of states from 0 to 2**64 - 1"),
    (["--max-states", "many"], "argument --max-states: not a whole number: 'many'"),
    (["--balance=-1e300"], "argument --balance: -1e+300 lies beyond the amounts the command takes "
                           "(within 2**52 of zero)"),
    (["--goal", str(2**52)], "argument --goal: 4503599627370496 lies beyond"),
    (["--base-units", "1", "1e20"], "argument --base-units: 1e+20 lies beyond"),
    (["--chart", "{tmp}"], "argument --chart: {tmp} is a folder: name the PNG file to write"),
    (["--chart", "{tmp}/a-file/c.png"], "argument --chart: {tmp}/a-file is not a folder"),
    (["--chart", "{tmp}/a-file/more/c.png"], "argument --chart: {tmp}/a-file is not a folder"),
])
def test_command_refuses_bad_settings_clearly(args, words, tmp_path):
    (tmp_path / "a-file").write_text("not a folder")
    args = [a.replace("{tmp}", str(tmp_path)) for a in args]
    words = words.replace("{tmp}/a-file", str(tmp_path / "a-file")).replace("{tmp}", str(tmp_path))
    before = sorted(tmp_path.rglob("*"))
    started = time.perf_counter()
    proc = run_command("--searches", "0", "--chart", str(tmp_path / "c.png"), *args)
    assert proc.returncode == 2
    # One line with the reason (after argparse's usage, for a bad option).
    assert words in proc.stderr.splitlines()[-1], proc.stderr
    assert "Traceback" not in proc.stderr
    assert sorted(tmp_path.rglob("*")) == before  # no chart, no scratch file
    if words.startswith("argument "):
        assert proc.stdout == ""  # refused before any work


@pytest.mark.skipif(sys.platform == "win32" or os.geteuid() == 0,
                    reason="a folder the user may not write: POSIX, not as root")
def test_command_refuses_a_chart_it_could_not_write_before_the_work(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    try:
        for chart in (locked / "c.png", locked / "new" / "c.png"):
            proc = run_command("--searches", "0", "--chart", str(chart))
            assert proc.returncode == 2 and "Traceback" not in proc.stderr
            assert f"argument --chart: cannot write in {locked}" in proc.stderr.splitlines()[-1]
            assert proc.stdout == ""
        assert list(locked.iterdir()) == []
    finally:
        locked.chmod(0o700)


def test_command_makes_the_charts_missing_folders(tmp_path):
    pytest.importorskip("matplotlib")
    chart = tmp_path / "new" / "deeper" / "c.png"
    proc = run_command("--base-units", "1", "--searches", "0", "--chart", str(chart))
    assert proc.returncode == 0, proc.stderr
    assert chart.is_file() and sorted(p.name for p in chart.parent.iterdir()) == ["c.png"]


def test_chart_axes_hold_amounts_the_floats_barely_tell_apart(tmp_path, py):
    pytest.importorskip("matplotlib")
    # Balances where a tenth is below the floats' resolution, and a single
    # base unit: drawn in a child, so that a drawing that never ends fails.
    # The caller's matplotlib stays as it was: its settings, and no pyplot
    # (which would choose a backend for the whole process).
    code = f"""
import sys
from pathlib import Path
from types import SimpleNamespace
import matplotlib
from quorvex_odds import exact_odds
from quorvex_odds.chart import draw_chart
from quorvex_odds.session import Row
def settings():  # all but the backend, which pyplot resolves when it is read
    return {{key: matplotlib.rcParams[key] for key in matplotlib.rcParams if key != "backend"}}
before = settings()
chart = Path({str(tmp_path / "c.png")!r})
for balance in (4e15, 2.0**52 - 1, -(2.0**51), 123.45):
    odds = exact_odds(1e9, balance, 20, 50)
    rows = [Row(1e9, fits=False, odds=odds)]
    opts = SimpleNamespace(currency="EUR", balance=balance, goal=20, max_loss=50, seed=1)
    draw_chart(chart, rows, opts)
    print("drawn", balance)
print("pyplot" if "matplotlib.pyplot" in sys.modules else "no pyplot",
      "same settings" if settings() == before else "settings changed")
"""
    proc = py(code, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("drawn") == 4
    assert proc.stdout.splitlines()[-1] == "no pyplot same settings"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.png"]
