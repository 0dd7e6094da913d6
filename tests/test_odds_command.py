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
CHART_HINT = 'Chart: not drawn, it needs matplotlib: pip install "quorvex-odds[chart]"'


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
    from quorvex_odds.chart import chart_figure
    from quorvex_odds.session import Row
    from quorvex_odds.settings import Settings

    units = [0.2, 1, 5]
    rows = [Row(u, fits=True, odds=exact_odds(u, 100, 20, 50) if u in drawn.get("odds", []) else None,
                million=0.58 if u in drawn.get("million", []) else None,
                estimate=0.55 if u in drawn.get("estimate", []) else None) for u in units]
    figure = chart_figure(rows, Settings(balance=100, goals=(20,), losses=(50,), base_units=tuple(units), seed=1))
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
    # Settings a run cannot have: each named, with why.
    (["--balance", "-100"], "argument --balance: must be a positive amount, not -100"),
    (["--balance", "0"], "argument --balance: must be a positive amount, not 0"),
    (["--goal", "0"], "argument --goal: must be a positive amount, not 0"),
    (["--goal", "-0.0"], "argument --goal: must be a positive amount, not -0.0"),
    (["--goal", "nan"], "argument --goal: not a finite amount: 'nan'"),
    (["--goal", "10", "-5"], "argument --goal: must be a positive amount, not -5"),
    (["--max-loss", "0"], "argument --max-loss: must be a positive amount, not 0"),
    (["--max-loss", "500"], "argument --max-loss: 500 is above the balance of 100: "
                            "a run cannot lose more than it starts with"),
    (["--balance", "100", "--max-loss", "20:120:20"], "argument --max-loss: 120 is above the balance"),
    (["--goal", "10:5:1"], "argument --goal: a range needs a step above 0 and STOP at or above START"),
    (["--goal", "10:20:0"], "argument --goal: a range needs a step above 0"),
    (["--goal", "1:20"], "argument --goal: a range is START:STOP:STEP, not '1:20'"),
    (["--goal", "1:100000:1"], "argument --goal: '1:100000:1' gives 100,000 values; at most 1,000"),
    (["--base-units", "200"], "argument --base-units: no candidate can play a spin (200: its first stake "
                              "of 1200 EUR is beyond the loss limit of 50 EUR)"),
    (["--searches", "-1"], "argument --searches: must be 0 or more"),
    (["--chart", "{tmp}/c.jpg"], "argument --chart: c.jpg does not end in .png, .svg or .pdf"),
    (["--chart", "{tmp}/c"], "argument --chart: c does not end in .png, .svg or .pdf"),
    # A mistyped option: argparse's refusal, and the option meant.
    (["--gaol", "5"], "unrecognized arguments: --gaol 5 (--gaol: did you mean --goal?)"),
    (["--bsae-units=1"], "unrecognized arguments: --bsae-units=1 (--bsae-units: did you mean --base-units?)"),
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
import matplotlib
from quorvex_odds import exact_odds
from quorvex_odds.chart import draw_chart
from quorvex_odds.session import Row
from quorvex_odds.settings import Settings
def settings():  # all but the backend, which pyplot resolves when it is read
    return {{key: matplotlib.rcParams[key] for key in matplotlib.rcParams if key != "backend"}}
before = settings()
chart = Path({str(tmp_path / "c.png")!r})
for balance in (4e15, 2.0**52 - 1, -(2.0**51), 123.45):
    odds = exact_odds(1e9, balance, 20, 50)
    rows = [Row(1e9, fits=False, odds=odds)]
    # Balances the command refuses: the chart copes with any the settings hold.
    draw_chart(chart, rows, Settings(balance=balance, goals=(20,), losses=(50,), base_units=(1e9,), seed=1))
    print("drawn", balance)
print("pyplot" if "matplotlib.pyplot" in sys.modules else "no pyplot",
      "same settings" if settings() == before else "settings changed")
"""
    proc = py(code, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("drawn") == 4
    assert proc.stdout.splitlines()[-1] == "no pyplot same settings"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.png"]


# ---------------------------------------------------------------------------
# Candidates that play no spin, and help with the decision.

def test_a_candidate_that_plays_no_spin_is_a_row_and_the_others_go_on(tmp_path):
    proc = run_command("--base-units", "0", "1", "2", "--searches", "0", "--chart", str(tmp_path / "c.png"))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert any(line.split() == ["0", "cannot", "play:", "a", "stake", "of", "0", "EUR", "per", "spin:", "no",
                                "spin", "to", "play"] for line in lines)
    assert "Truly best base unit: 1 EUR (chance 56.00 %" in proc.stdout


@pytest.mark.parametrize("units, chances, best, ties", [
    ([0.1, 0.2, 0.5], [0.5249, 0.5246, 0.40], 0, [1]),
    ([0.1, 0.2, 0.5], [0.5249, 0.5239, 0.5240], 0, [2]),   # 0.1 points apart: told apart
    ([0.1, 0.2], [0.30, 0.30], 0, [1]),
    ([0.1, 0.2, 0.5], [0.2, 0.6, 0.59999], 1, [2]),
])
def test_near_ties_are_candidates_within_one_run_in_a_thousand(units, chances, best, ties):
    from quorvex_odds.compare import best_candidate, near_ties
    from quorvex_odds.session import Row

    rows = [Row(u, fits=True) for u in units]
    assert best_candidate(rows, chances) == best
    assert near_ties(rows, chances, best) == ties


# The figures take what plays as a test handed in: here a rule of the test's
# own, not the strategy's run start.
@pytest.mark.parametrize("cells, plays, units", [
    ([(20, 50)], lambda u, g, l: u <= 1, [0.1, 0.2, 0.5, 1]),
    ([(20, 50)], lambda u, g, l: 1 <= u <= 5, [1, 2, 5]),
    ([(20, 50), (10, 30)], lambda u, g, l: u <= g / 10, [0.05, 0.1, 0.2, 0.5, 1, 2]),   # any cell's
    ([(20, 50)], lambda u, g, l: False, []),
])
def test_the_candidates_follow_the_units_that_play(cells, plays, units):
    from quorvex_odds.compare import following_the_amounts

    assert following_the_amounts(cells, plays) == units


@pytest.mark.parametrize("best, plays, found", [
    (2, lambda v: v <= 5, ("largest", [5])),
    (2, lambda v: False, ("largest", [])),
    (0, lambda v: True, ("smallest", [0.1, 0.2])),
    (1, lambda v: True, None),
])
def test_an_edge_names_the_units_beyond_it_that_play(best, plays, found):
    from quorvex_odds.compare import beyond_edge
    from quorvex_odds.session import Row

    rows = [Row(u, fits=True) for u in (0.5, 1, 2)]
    assert beyond_edge(rows, best, plays) == found


def test_the_settings_are_made_once_from_the_arguments_and_stay_so(tmp_path, monkeypatch):
    from dataclasses import FrozenInstanceError
    from pathlib import Path

    from quorvex_odds.command import parse_args

    monkeypatch.chdir(tmp_path)
    table = parse_args(["--json", "t.json"])
    assert (table.goal, table.max_loss, table.is_map, table.json) == (20, 50, False, Path("t.json"))
    assert table.base_units == (0.1, 0.2, 0.5, 1, 2, 5) and table.chart == Path("out", "quorvex_odds.png")
    grid = parse_args(["--goal", "10", "20", "--max-loss", "30", "--base-units", "1", "2", "--no-chart"])
    assert (grid.goals, grid.losses, grid.base_units, grid.is_map, grid.chart) == ((10, 20), (30,), (1, 2), True, None)
    assert grid.candidates_are == "as given by --base-units, in that order"
    with pytest.raises(FrozenInstanceError):
        grid.balance = 50
    assert not list(tmp_path.iterdir())   # the files' checks leave nothing behind


@pytest.mark.parametrize("units, words", [
    (["1", "2", "5"], "The best is the smallest candidate: the optimum may lie beyond it; "
                      "try --base-units 0.2 0.5 1"),
    (["0.01", "0.02", "0.05"], "The best is the largest candidate: the optimum may lie beyond it; "
                               "try --base-units 0.05 0.1 0.2"),
    (["0.2", "0.1", "1"], None),
])
def test_command_marks_the_best_and_suggests_values_beyond_an_edge(units, words, tmp_path):
    proc = run_command("--base-units", *units, "--searches", "0", "--chart", str(tmp_path / "c.png"))
    assert proc.returncode == 0, proc.stderr
    hints = [line for line in proc.stdout.splitlines() if line.startswith("The best is")]
    assert hints == ([words] if words else [])
    marked = [line.split()[0] for line in proc.stdout.splitlines() if line.split() and line.split()[0].endswith("<")]
    best = re.search(r"Truly best base unit: (\S+) EUR", proc.stdout).group(1)
    assert marked == [best + "<"]


def test_heading_and_chart_give_the_goal_as_profit_and_the_balance_it_stops_at(tmp_path):
    pytest.importorskip("matplotlib")
    proc = run_command("--balance", "100.456", "--goal", "20", "--base-units", "1", "--searches", "0",
                       "--chart", str(tmp_path / "c.svg"))
    assert proc.returncode == 0, proc.stderr
    assert ("goal +20 EUR profit (stops at a balance of 120.46 EUR)") in proc.stdout.splitlines()[0]
    svg = (tmp_path / "c.svg").read_text()
    assert "#d62728" in svg  # the best's star


def test_limit_message_has_separators_and_names_the_option(tmp_path):
    proc = run_command("--base-units", "0.1", "1", "--max-states", "1000", "--searches", "0",
                       "--chart", str(tmp_path / "c.png"))
    assert proc.returncode == 0, proc.stderr
    assert ("base unit 0.1: beyond the limits of the exact odds: 662,990 states exceed the limit of 1,000 "
            "(--max-states raises the limit)") in proc.stdout.splitlines()


# ---------------------------------------------------------------------------
# The "what if" map.

def test_map_cells_are_the_best_of_the_exact_chances(tmp_path):
    from odds_outputs import grid_cells

    chart = tmp_path / "map.png"
    proc = run_command("--balance", "100", "--goal", "10:100:10", "--max-loss", "20:100:10",
                       "--chart", str(chart), timeout=600)
    assert proc.returncode == 0, proc.stderr
    # The candidates follow the amounts: the 1-2-5 series from a two-hundredth
    # of the smallest goal to the largest unit that plays in some cell.
    assert "Candidates: 0.05 0.1 0.2 0.5 1 2 5 10 EUR (the 1-2-5 series" in proc.stdout
    cells = {(int(g), int(l)): v for (g, l), v in grid_cells(proc.stdout).items()}
    assert len(cells) == 90
    units = [0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10]
    for (goal, loss), (unit, shown) in cells.items():
        chances = [exact_odds(u, 100, goal, loss).goal_probability if 6 * u <= loss else -1 for u in units]
        fits = [u <= goal and u <= loss for u in units]
        pool = [i for i in range(len(units)) if fits[i] and chances[i] >= 0] or \
               [i for i in range(len(units)) if chances[i] >= 0]
        best = max(pool, key=lambda i: (chances[i], -i))
        assert (unit.rstrip("^v=!"), shown) == (f"{units[best]:g}", f"{100 * chances[best]:.2f}"), (goal, loss)
    # Two cells against single runs of the command with the same candidates.
    for goal, loss in [(10, 20), (70, 90)]:
        single = run_command("--balance", "100", "--goal", str(goal), "--max-loss", str(loss),
                             "--base-units", *map(str, units), "--searches", "0", "--chart", str(tmp_path / "one.png"))
        unit, shown = cells[goal, loss]
        assert f"Truly best base unit: {unit.rstrip('^v=!')} EUR (chance {shown} %" in single.stdout
    lines = proc.stdout.splitlines()
    assert lines[-1].startswith("Map cells: 90; left out ")
    if HAVE_MATPLOTLIB:
        assert lines[-2] == f"Chart: {chart}"
        assert chart.read_bytes().startswith(b"\x89PNG")


# ---------------------------------------------------------------------------
# Files written safely, and failing streams.

@pytest.mark.skipif(sys.platform == "win32", reason="symbolic links need privileges on Windows")
def test_chart_never_follows_a_name_planted_beside_it(tmp_path):
    pytest.importorskip("matplotlib")
    precious = tmp_path / "precious.txt"
    precious.write_text("the user's own file")
    chart = tmp_path / "c.png"
    # The names a predictable writer would use, planted as links to that file.
    for name in ("c.png.tmp", ".c.png.tmp", "c.png.part"):
        (tmp_path / name).symlink_to(precious)
    proc = run_command("--base-units", "1", "--searches", "0", "--chart", str(chart))
    assert proc.returncode == 0, proc.stderr
    assert precious.read_text() == "the user's own file"
    assert chart.is_file() and not chart.is_symlink()
    assert chart.read_bytes().startswith(b"\x89PNG")
    assert oct(chart.stat().st_mode & 0o777) == oct(0o666 & ~current_umask())
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["precious.txt", "c.png", "c.png.tmp", ".c.png.tmp", "c.png.part"])


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX pipes and devices")
def test_a_closed_pipe_ends_the_command_quietly(tmp_path):
    proc = subprocess.Popen([sys.executable, "-m", "quorvex_odds", "--searches", "0", "--goal", "10:100:10",
                             "--chart", str(tmp_path / "c.png")],
                            cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=300) == 1
    assert first.startswith(b"Quorvex what-if map")
    assert "Traceback" not in err and "Exception ignored" not in err and "rror" not in err, err


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_an_unwritable_standard_output_gives_one_line_and_exit_1(tmp_path):
    with open("/dev/full", "w") as full:
        proc = subprocess.run([sys.executable, "-m", "quorvex_odds", "--searches", "0",
                               "--chart", str(tmp_path / "c.png")],
                              cwd=ROOT, stdout=full, stderr=subprocess.PIPE, text=True, timeout=300)
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [
        "python -m quorvex_odds: error: standard output could not be written: No space left on device"]


@pytest.mark.skipif(sys.platform == "win32", reason="a POSIX shell closes standard error")
def test_without_standard_error_the_work_goes_on_without_progress(tmp_path, py):
    chart = tmp_path / "c.png"
    proc = subprocess.run(["sh", "-c", f'exec "$0" -m quorvex_odds --searches 0 --chart "$1" 2>&-',
                           sys.executable, str(chart)], cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0
    assert "Truly best base unit: 0.2 EUR" in proc.stdout
    # In process: bars of long work with standard error missing or closed.
    code = """
import io, sys
from quorvex_odds.progress import Bar
for err in (None, io.StringIO()):
    if err is not None:
        err.close()
    sys.stderr = err
    with Bar("work", total=10) as bar:
        for i in range(10):
            bar.update()
        bar.set(5, 20)
print("went on")
"""
    done = py(code)
    assert done.returncode == 0 and done.stdout == "went on\n"


def test_a_long_stretch_shows_a_progress_bar(py):
    code = """
import io, sys, time
import quorvex_odds.progress as progress
progress.SHOWN_AFTER = 0.05
sys.stderr = io.StringIO()
sys.stderr.isatty = lambda: True
with progress.Bar("simulated host searches", total=4, unit="searches") as bar:
    for _ in range(4):
        time.sleep(0.05)
        bar.update()
sys.__stdout__.write(repr(sys.stderr.getvalue()))
"""
    done = py(code)
    assert done.returncode == 0, done.stderr
    assert "simulated host searches" in done.stdout and "4/4" in done.stdout


@pytest.mark.skipif(sys.platform == "win32", reason="arguments as bytes: POSIX")
def test_a_currency_that_cannot_be_encoded_is_refused_before_any_work(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "quorvex_odds", "--currency", b"\xff\xfe",
                           "--chart", str(tmp_path / "c.png")],
                          cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.splitlines()[-1] == (
        "python -m quorvex_odds: error: argument --currency: '\\udcff\\udcfe' cannot be written as utf-8")
    assert list(tmp_path.iterdir()) == []


def test_long_simulated_searches_are_skipped_with_a_line_saying_how_to_ask(tmp_path):
    proc = run_command("--base-units", "0.2", "1", "--searches", "200000", "--chart", str(tmp_path / "c.png"))
    assert proc.returncode == 0, proc.stderr
    [line] = [line for line in proc.stdout.splitlines() if "searches" in line and "Simulated" in line]
    assert re.fullmatch(r"Simulated host searches skipped: 200000 would take about [\d,]+ s, more than a "
                        r"tenth of the exact work \([\d.,]+ s\); --simulate-searches runs them\.", line), line


@pytest.mark.skipif(sys.platform == "win32", reason="the timer's signal: POSIX")
def test_ctrl_c_ends_the_map_within_moments(tmp_path, py):
    code = f"""
import signal, sys, time
sys.path.insert(0, {str(ROOT / "tests")!r})
from interrupts import signal_after
from quorvex_odds.command import run
started = time.monotonic()
with signal_after(1.0, signal.default_int_handler):
    # Cells long enough to outlast the second on any number of processors.
    status = run(["--balance", "500", "--goal", "100:300:20", "--max-loss", "400:500:100", "--base-units", "0.02",
                  "--chart", {str(tmp_path / "map.png")!r}])
print(status, time.monotonic() - started)
"""
    done = py(code, timeout=120)
    assert done.returncode == 0, done.stderr
    status, seconds = done.stdout.split()
    assert status == "130" and float(seconds) < 5, done.stdout
    assert "interrupted" in done.stderr and "Traceback" not in done.stderr
    assert list(tmp_path.iterdir()) == []
