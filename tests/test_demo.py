"""The demo explains itself: its settings before the run, one row per spin
that the bet model confirms, the reason the run ended in words, a series file
that names its fields, and a balance picture whose labels never overlap."""

import json
import math
import re
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st

import Live_Graph
import oracle

ROOT = Path(__file__).resolve().parent.parent
ROW = re.compile(r"^\s*(\d+)\s+(\d+)\s+(miss|hit|hit x2)\s+([\d.]+)\s+([\d.]+)\s+(\d+)$")


def run_demo(tmp_path, *args):
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "demo.py"), "--out",
                           str(tmp_path), *args], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def number_after(label, text):
    return float(re.search(rf"^\s*{label}\s+([+\d.]+)", text, re.M).group(1))


@pytest.mark.parametrize("args, outcome", [
    (["--seed", "2024"], "Lost"),
    (["--seed", "2"], "Won"),
    (["--seed", "3", "--max-corner", "0.5"], "Table Limit"),
    (["--seed", "4", "--max-loss", "0.5"], "Tied"),
], ids=["loss floor", "goal", "table limit", "stake above the loss limit"])
def test_console_shows_settings_each_spin_and_why_the_run_ended(tmp_path, args, outcome):
    out = run_demo(tmp_path, *args)
    settings_part, _, rest = out.partition("Loading ...")
    start = number_after("starting balance", settings_part)
    goal = start + number_after("goal", settings_part)  # the goal is the profit
    floor = number_after("loss floor", settings_part)
    assert f"the profit at which the run stops: at a balance of {goal:.2f}" in settings_part and "no stake may take the balance below it" \
        in settings_part
    base_unit = float(re.search(r"Base unit ([\d.]+) EUR", settings_part).group(1))

    # Every row replayed through the plain-Python bet model.
    rows = [ROW.match(line).groups() for line in rest.splitlines() if ROW.match(line)]
    run = oracle.Run(base_unit, start, goal - start, start - floor)
    for k, (spin, number, result, stake, balance, level) in enumerate(rows, 1):
        assert run.may_continue() and int(spin) == k
        assert (float(stake), int(level)) == (run.bet_amount, run.level)
        run.stake_step()
        run.result_step(int(number))
        hits = sum(int(number) in (c, c + 1, c + 3, c + 4) for c in oracle.CORNERS)
        assert result == {0: "miss", 1: "hit", 2: "hit x2"}[hits]
        assert float(balance) == run.balance
    table_limit_stop = run.may_continue()
    assert f"Outcome: {outcome} after {len(rows)} spins, final balance {run.balance:.2f} EUR" in out

    why = re.search(r"It ended because (.*)\.$", out, re.M).group(1)
    if outcome == "Won":
        assert run.goal_reached()
        assert why == (f"the balance {run.balance:.2f} reached {goal:.2f} EUR, where the goal of "
                       f"+{goal - start:.2f} EUR stops the run")
    elif table_limit_stop:
        assert why.startswith(f"the next stake of {run.bet_amount:.2f} puts "
                              f"{run.bet_amount / 6:.2f} on each corner, above the table's limit")
    else:
        assert run.balance < floor + run.bet_amount
        assert why.startswith(f"the next stake of {run.bet_amount:.2f} would take the balance "
                              f"below the {floor:.2f} EUR floor")
        assert (outcome == "Tied") == why.endswith("so the run is even")

    series = json.loads((tmp_path / "balance_series.json").read_text())
    assert set(series["fields"]) == {"spins", "balance"}
    [saved] = series["runs"]
    assert saved["currency"] == "EUR"
    assert saved["spins"] == list(range(len(rows) + 1))
    assert saved["balance"][-1] == run.balance and len(saved["balance"]) == len(rows) + 1


def picture(xs, ys, start, goal=None, floor=None, currency="EUR"):
    graph = Live_Graph.LiveGraph("Live Stats", "Quorvex", "assets/Velmora_logo.ico", start)
    graph.set_limits(goal, floor, currency)
    graph.update_graph("Quorvex", xs, ys, 0)
    image = graph.draw()
    return graph, image


def texts_overlapping(labels):
    return [(a[0], b[0]) for i, a in enumerate(labels) for b in labels[i + 1:]
            if Live_Graph.boxes_overlap(a[1], b[1])]


def test_picture_names_axes_limits_and_legend_with_the_currency():
    graph, image = picture([0, 1, 2], [100, 94, 99.1], 100, goal=120, floor=50)
    texts = [text for text, _ in graph.labels]
    for expected in ("balance (EUR)", "spins played", "start 100.00", "goal 120.00",
                     "loss floor 50.00", "end 99.10", "balance", "start", "goal", "loss floor"):
        assert expected in texts, expected
    assert image.size == Live_Graph.SIZE
    inside = [box for _, box in graph.labels]
    assert all(0 <= x0 and 0 <= y0 and x1 <= image.size[0] and y1 <= image.size[1]
               for x0, y0, x1, y1 in inside)
    # The three limit lines and the balance are drawn in their legend colours.
    colours = {colour for _, colour in image.getcolors(1 << 16)}
    assert {Live_Graph.BALANCE, Live_Graph.START, Live_Graph.GOAL, Live_Graph.FLOOR} <= colours


@pytest.mark.parametrize("ys, goal, floor", [
    ([100, 99.4, 98.8, 99.1], 120, 50),       # the end just under the start (seed 2 once)
    ([100, 94, 121], 120, 50),                 # the end just over the goal
    ([100, 52, 50.6], 120, 50),                # the end just over the floor
    ([100, 100.01], 100.02, 99.99),            # every line within a few hundredths
])
def test_picture_labels_never_overlap(ys, goal, floor):
    graph, _ = picture(list(range(len(ys))), ys, ys[0], goal, floor)
    assert texts_overlapping(graph.labels) == []


@settings(max_examples=40, deadline=None)
@given(st.lists(st.floats(0, 1000, allow_nan=False), min_size=1, max_size=60),
       st.floats(0, 1000), st.floats(0, 1000))
def test_picture_labels_never_overlap_for_any_series(ys, goal, floor):
    graph, _ = picture(list(range(len(ys))), ys, ys[0], goal, floor)
    assert texts_overlapping(graph.labels) == []


@settings(max_examples=200)
@given(st.lists(st.floats(0, 400), min_size=1, max_size=8), st.floats(5, 30))
def test_label_placement_keeps_order_and_distance(wanted, height):
    placed = Live_Graph.place_labels(wanted, height, 0, 400)
    order = sorted(range(len(wanted)), key=lambda i: (wanted[i], i))
    ys = [placed[i] for i in order]
    assert all(b - a >= height - 1e-9 for a, b in zip(ys, ys[1:]))
    if len(wanted) * height <= 400:
        assert all(0 - 1e-9 <= y <= 400 + 1e-9 for y in ys)
    # A label with room around it stays where it was wanted.
    for i, y in enumerate(wanted):
        if all(abs(y - other) >= 2 * len(wanted) * height for j, other in enumerate(wanted)
               if j != i) and height * len(wanted) <= y <= 400 - height * len(wanted):
            assert math.isclose(placed[i], y, abs_tol=1e-9)


def test_label_placement_of_100_over_99_10():
    # 100.00 and 99.10 are 4 px apart on a 400 px axis spanning 50 to 120:
    # the pair is pulled apart symmetrically around where they want to be.
    wanted = [400 - (100 - 50) / 70 * 400, 400 - (99.1 - 50) / 70 * 400]
    placed = Live_Graph.place_labels(wanted, 17, 0, 400)
    assert math.isclose(placed[1] - placed[0], 17)
    assert math.isclose((placed[0] + placed[1]) / 2, sum(wanted) / 2)
