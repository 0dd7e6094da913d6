"""The odds command at a real table (--corner-limit): how each candidate's
runs end, what a session costs and takes, the host's own pick, and the map
at that table; and the limits that follow the work (--max-states,
--max-seconds)."""

import importlib.util
import json
import os
import subprocess
import sys

import pytest
from conftest import ROOT

from quorvex_odds import exact_chance, exact_odds
from quorvex_odds.command import parse_args
from quorvex_odds.session import limit_text

UNITS = ["0.1", "0.2", "0.5", "1", "2", "5"]


def run_command(*args, timeout=300, encoding=None):
    env = dict(os.environ, PYTHONIOENCODING=encoding) if encoding else None
    return subprocess.run([sys.executable, "-m", "quorvex_odds", *args, "--no-chart", "--searches", "0"],
                          cwd=ROOT, capture_output=True, text=True, timeout=timeout, env=env,
                          encoding=encoding)


# UTF-8 shows the sign ±; a Windows pipe's code page gets +/-, which takes more room.
@pytest.mark.parametrize("encoding", [None, "cp1252"])
def test_the_table_at_a_corner_limit_gives_every_ending_and_what_a_session_costs(tmp_path, encoding):
    amounts = ("--balance", "1000", "--goal", "500", "--max-loss", "500")
    proc = run_command(*amounts, "--corner-limit", "10", "--spin-seconds", "40", "--base-units", *UNITS,
                       "--json", str(tmp_path / "t.json"), encoding=encoding)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    lines = out.splitlines()
    start = lines.index("At the table's limit of 10 EUR a corner, how runs end (%):")
    block = lines[start + 3:][:len(UNITS)]
    assert all(len(line) <= 80 for line in lines[start:start + 16]), out
    for unit, line in zip(UNITS, block):
        odds = exact_odds(float(unit) if "." in unit else int(unit), 1000, 500, 500, corner_limit=10)
        cells = line.split()
        assert cells[0].rstrip("<") == unit
        assert [float(x) for x in cells[1:4]] == [round(100 * p, 2) for p in (
            odds.won_probability, odds.lost_probability, odds.table_limit_probability)]
        assert float(cells[-1]) == round(odds.expected_loss, 2)
        hours, minutes, seconds = map(int, cells[-2].split(":"))
        assert hours * 3600 + minutes * 60 + seconds == round(odds.expected_spins * 40)
    # The best at this table, the host's own pick without a limit, and its ending there.
    assert block[0].split()[0] == "0.1<"
    unlimited = [exact_chance(float(u), 1000, 500, 500) for u in UNITS]
    pick = UNITS[unlimited.index(max(unlimited))]
    picked = exact_odds(float(pick), 1000, 500, 500, corner_limit=10)
    text = " ".join(lines)
    assert (f"its pick, {pick} EUR (the best without one, {100 * max(unlimited):.2f} %), ends at \"Table Limit\" "
            f"in {100 * picked.table_limit_probability:.2f} % of runs") in text
    assert "Every choice loses money on average" in text
    saved = json.loads((tmp_path / "t.json").read_text())
    assert saved["settings"]["corner_limit"] == 10


def test_the_map_at_a_corner_limit_names_the_best_for_that_table(tmp_path):
    proc = run_command("--balance", "1000", "--goal", "100", "1000", "--max-loss", "100", "1000",
                       "--corner-limit", "25", "--base-units", "0.5", "1", "5")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    first = lines.index("loss limit") + 1
    units, chances, limited = lines[first].split()[1:], lines[first + 1].split(), lines[first + 2].split()
    for goal, unit, chance, tl in zip((100, 1000), units, chances, limited):
        best = max((exact_odds(b, 1000, goal, 100, corner_limit=25), b) for b in (0.5, 1, 5))
        assert float(unit.rstrip("^v=!")) == best[1]
        assert float(chance) == round(100 * best[0].won_probability, 2)
        assert tl == f"TL{100 * best[0].table_limit_probability:.0f}"


@pytest.mark.parametrize("text, count", [
    ("30000000000", 30_000_000_000), ("30,000,000,000", 30_000_000_000), ("30_000_000_000", 30_000_000_000),
    ("1e11", 100_000_000_000), ("2.5E3", 2500), ("0", 0),
])
def test_max_states_takes_counts_as_people_write_them(text, count):
    assert parse_args(["--max-states", text]).max_states == count


@pytest.mark.parametrize("args, words", [
    (["--max-states", "1.5"], "not a whole number"),
    (["--max-states", "lots"], "not a whole number"),
    (["--max-states", "1e30"], "not a count of states"),
    (["--max-seconds", "0"], "must be a number of seconds above 0"),
    (["--corner-limit", "-5"], "--corner-limit: must be a positive amount"),
    (["--spin-seconds", "nan"], "not a finite amount"),
])
def test_bad_limits_are_refused_before_any_work(args, words):
    proc = subprocess.run([sys.executable, "-m", "quorvex_odds", *args], cwd=ROOT, capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 2 and words in proc.stderr, proc.stderr


def test_a_refusal_by_predicted_time_names_the_option_that_raises_it():
    text = limit_text("beyond the limits of the exact odds: 21597070217 states, predicted to take about 95 s "
                      "on 15 threads, exceed the limit of 60 s")
    assert text.endswith("21,597,070,217 states, predicted to take about 95 s on 15 threads, exceed the limit "
                         "of 60 s (--max-seconds raises the limit)")


def test_without_max_states_the_command_works_out_what_the_old_count_refused():
    # 21,597,070,217 states: beyond the module's 10**10, within a minute's prediction.
    proc = run_command("--balance", "1000", "--goal", "1000", "--max-loss", "1000", "--base-units", "0.1", "5")
    assert proc.returncode == 0, proc.stderr
    assert "one million runs" not in proc.stdout
    [row] = [line for line in proc.stdout.splitlines() if line.split()[:1] in (["0.1"], ["0.1<"])]
    assert float(row.split()[1]) == round(100 * exact_chance(0.1, 1000, 1000, 1000, max_states=2**64 - 1), 2)


@pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None, reason="the chart needs matplotlib")
def test_the_chart_at_a_table_draws_each_ending(tmp_path):
    chart = tmp_path / "t.svg"
    proc = subprocess.run([sys.executable, "-m", "quorvex_odds", "--balance", "1000", "--goal", "500",
                           "--max-loss", "500", "--corner-limit", "10", "--base-units", "0.5", "1", "2",
                           "--searches", "0", "--chart", str(chart)], cwd=ROOT, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    svg = chart.read_text()
    for words in ('"Won" at this table', 'exact chance of "Lost"', 'exact chance of "Table Limit"',
                  "a corner at most 10 EUR"):
        assert words.replace('"', "&quot;") in svg or words in svg, words
