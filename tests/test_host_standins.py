"""The simulated host: table, reports and graph behave as the plug-in relies on."""

import csv
import json
import random
from email import policy
from email.parser import BytesParser

import pytest

import Live_Graph
import Percentages  # noqa: F401  (must merely import)
import Velmora

CORNERS = (2, 4, 14, 16, 20, 31)


@pytest.fixture(autouse=True)
def fresh_host():
    Velmora.reset()
    Live_Graph.reset()
    yield
    Velmora.reset()
    Live_Graph.reset()


def place_units(casino, table, amount):
    """One `amount` on each corner, the way the plug-in's unit placement clicks it."""
    for chip, count in Velmora.find_best_combination(casino, table, "EUR", amount, 1).items():
        Velmora.click_at_base_unit(casino, table, "EUR", chip, 100, 100, 1)
        for _ in range(count):
            for corner in CORNERS:
                Velmora.click_on_square(casino, table, corner)


@pytest.mark.parametrize("chips, amount, expected", [
    ((0.1, 0.5, 1, 5), 0.3, {0.1: 3}),
    ((0.1, 0.5, 1, 5), 0.7, {0.5: 1, 0.1: 2}),
    ((0.1, 0.5, 1, 2, 5, 10, 25, 100), 17.6, {10.0: 1, 5.0: 1, 2.0: 1, 0.5: 1, 0.1: 1}),
    ((1, 5), 12, {5.0: 2, 1.0: 2}),
    ((0.2, 0.5), 0.6, {0.2: 3}),     # greedy alone would strand 0.1
    ((0.1, 1), 0, {}),
])
def test_chip_composer_adds_up_exactly(chips, amount, expected):
    Velmora.configure("C", "T", chips=chips)
    combo = Velmora.find_best_combination("C", "T", "EUR", amount, 1)
    assert combo == expected
    assert sum(round(chip * 100) * n for chip, n in combo.items()) == round(amount * 100)


def test_chip_composer_sums_every_cent_amount():
    Velmora.configure("C", "T", chips=(0.01, 0.05, 0.1, 0.25, 1, 5, 25))
    for cents in range(0, 5001, 7):
        combo = Velmora.find_best_combination("C", "T", "EUR", cents / 100, 1)
        assert sum(round(chip * 100) * n for chip, n in combo.items()) == cents


@pytest.mark.parametrize("call, error, text", [
    (lambda: Velmora.find_best_combination("C", "T", "EUR", 0.3, 1), ValueError, "cannot be made"),
    (lambda: Velmora.find_best_combination("C", "T", "EUR", 0.125, 1), ValueError, "whole number of cents"),
    (lambda: Velmora.find_best_combination("C", "T", "EUR", -1, 1), ValueError, "negative"),
    (lambda: Velmora.find_best_combination("C", "T", "EUR", "1", 1), TypeError, "number"),
    (lambda: Velmora.click_at_base_unit("C", "T", "EUR", 1, 0, 0, 1), ValueError, "no chip"),
    (lambda: Velmora.click_on_square("C", "T", 2), RuntimeError, "no chip selected"),
    (lambda: Velmora.click_on_square("C", "T", 3), ValueError, "does not name a corner"),
    (lambda: Velmora.result_check("C", "T", 1), RuntimeError, "no spin"),
    (lambda: Velmora.format_time(2.5), TypeError, "whole seconds"),
    (lambda: Velmora.save_data([1, 2]), ValueError, "9 items"),
    (lambda: Velmora.configure("C", "T", forced_results=[37]) and Velmora.bet_time_closed("C", "T"),
     ValueError, "0 to 36"),
])
def test_bad_input_is_refused_clearly(call, error, text):
    Velmora.configure("C", "T", chips=(0.2, 0.5))
    with pytest.raises(error, match=text):
        call()


@pytest.mark.parametrize("number, paid", [
    (5, 18), (17, 18), (20, 18),    # each lies on two of the six corners
    (2, 9), (24, 9), (35, 9),
    (0, 0), (1, 0), (36, 0),
])
def test_spin_settles_and_accounts(number, paid):
    t = Velmora.configure("C", "T", forced_results=[number])
    assert Velmora.can_I_bet("C", "T")
    place_units("C", "T", 1)
    assert t.layout == {c: 1.0 for c in CORNERS}

    assert Velmora.bet_time_closed("C", "T") is True
    assert t.window_log == ["open", "closed", "open"]
    assert Velmora.can_I_bet("C", "T")
    assert Velmora.result_check("C", "T", 1) == number
    assert (t.staked, t.paid) == (6.0, float(paid))
    assert t.layout == {}
    assert 100 - t.staked + t.paid == 100 - 6 + paid


def test_double_repeats_previous_layout_and_limits_hold():
    t = Velmora.configure("C", "T", forced_results=[0, 0, 2], max_corner_bet=2)
    assert Velmora.max_bets("C", "T")[3] == 2
    Velmora.click_at_double("C", "T", 100, 1)           # nothing played yet: nothing to repeat
    assert t.layout == {}

    place_units("C", "T", 1)
    Velmora.bet_time_closed("C", "T")
    Velmora.click_at_double("C", "T", 100, 1)           # repeat after a miss
    assert t.layout == {c: 1.0 for c in CORNERS}
    Velmora.bet_time_closed("C", "T")
    Velmora.click_at_double("C", "T", 100, 1)           # raise: repeat plus one more unit
    place_units("C", "T", 1)
    assert t.layout == {c: 2.0 for c in CORNERS}
    with pytest.raises(ValueError, match="above the table limit"):
        Velmora.click_on_square("C", "T", 2)
    Velmora.bet_time_closed("C", "T")
    assert (t.staked, t.paid, t.history) == (24.0, 18.0, [0, 0, 2])


def test_wheel_is_seeded_private_and_takes_over_from_forced_results():
    before = random.getstate()
    spins = {}
    for name in ("A", "B"):
        Velmora.configure(name, "T", seed=7, forced_results=[17, 3])
        for _ in range(40):
            Velmora.bet_time_closed(name, "T")
        spins[name] = Velmora.table_for(name, "T").history
    assert random.getstate() == before
    assert spins["A"] == spins["B"]
    assert spins["A"][:2] == [17, 3]
    assert all(0 <= n <= 36 for n in spins["A"]) and len(set(spins["A"][2:])) > 5


def test_readiness_speech_and_base_units():
    t = Velmora.configure("C", "T", not_ready_polls=2, base_units=(1, 0.5))
    assert [Velmora.is_light("C", "T") for _ in range(4)] == [True, True, False, False]
    Velmora.mute("C", "T")
    Velmora.speak_message()
    assert t.muted and t.mute_calls == 1 and len(Velmora.spoken_messages) == 1
    assert Velmora.get_base_units("C", "T", "EUR") == [1, 0.5]
    assert Velmora.get_base_units("X", "Y", "EUR") == [0.1, 0.2, 0.5, 1, 2, 5]
    assert [Velmora.format_time(s) for s in (0, 65, 3725)] == ["0h 00m 00s", "0h 01m 05s", "1h 02m 05s"]


def test_reports_are_written_and_email_parses_back(tmp_path):
    spins, balances = [0, 1], [100, 94]
    Velmora.save_balance(spins)
    Velmora.save_balance(balances)
    spins.append(2)                                      # the saved copy must not follow
    record = ["05/03/2024", "Casino", "Quorvex", 1, 100, 20, 121, "Won", "0h 00m 09s"]
    Velmora.save_data(record)
    Velmora.send_email("Casino", "Table 1", "player@example.com", "Won", "EUR", 1, 100, 121, 20,
                       "0h 00m 09s", "Quorvex", from_addr="support@example.com")

    out = Velmora.write_outputs(tmp_path / "out")
    assert json.loads(out["series"].read_text()) == {
        "fields": Velmora.SERIES_FIELDS,
        "runs": [{"spins": [0, 1], "balance": [100, 94], "currency": "EUR"}]}
    with open(out["records"], newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == list(Velmora.RECORD_HEADER)
    assert rows[1] == [str(v) for v in record]

    [eml] = out["emails"]
    msg = BytesParser(policy=policy.default).parse(eml.open("rb"))
    assert (msg["From"], msg["To"]) == ("support@example.com", "player@example.com")
    assert "Quorvex" in msg["Subject"] and "Won" in msg["Subject"]
    body = msg.get_content()
    for line in ("Casino: Casino", "Table: Table 1", "Currency: EUR", "Base unit: 1",
                 "Initial balance: 100.00", "Final balance: 121.00", "Goal: 20.00",
                 "Result: Won", "Duration: 0h 00m 09s"):
        assert line in body


def test_live_graph_keeps_copies_and_draws_png(tmp_path, monkeypatch):
    xs, ys = [0], [100.0]
    g = Live_Graph.LiveGraph("Live Stats", "Quorvex", "assets/Velmora_logo.ico", 100.0)
    g.update_graph("Quorvex", xs, ys, 6)
    g.keep_alive()
    xs.append(1)
    ys.append(94.0)
    assert (g.xs, g.ys, g.pending_stake) == ([0], [100.0], 6)
    g.run()
    assert g.last_png_path is None                        # no folder set: nothing drawn

    monkeypatch.setattr(Live_Graph, "OUTPUT_DIR", tmp_path)
    g.update_graph("Quorvex", xs + [2], ys + [121.0], 0)
    g.run()
    from PIL import Image
    with Image.open(g.last_png_path) as img:
        assert img.format == "PNG" and img.size == Live_Graph.SIZE
    assert Live_Graph.instances == [g] and g.run_calls == 2
