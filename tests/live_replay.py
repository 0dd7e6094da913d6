"""Live play replayed: the plug-in and the plain-Python reference play
against two recording hosts scripted alike, and must leave the same log."""

import copy
import functools
import os
import traceback

import Quorvex
from recording_host import Host, Switch, reference_strategy

FROM_ADDR = os.environ.get("QUORVEX_REPORT_SENDER", "support@quorvex.example")
CORNERS = (2, 4, 14, 16, 20, 31)
ARGS = dict(casino="Casino", table="T1", currency="EUR", base_unit=1, initial_balance=100,
            goal=20, max_loss=50, number=7, to_addr="player@example.org", version="v2",
            liveStats=True)
CT = ("'Casino'", "'T1'")


def play_both(monkeypatch, args=None, switch=None, **script):
    """Plays the plug-in and the reference on two hosts scripted alike.
    `args`: overrides of ARGS, or a function of the host's log giving them;
    `switch`: scripted truth answers for a liveStats that logs each test."""
    runs = []
    for plugin in (True, False):
        host = Host(**copy.deepcopy(script))
        call_args = dict(ARGS, **((args(host.log) if callable(args) else args) or {}))
        if switch is not None:
            call_args["liveStats"] = Switch(host.log, switch)
        if plugin:
            host.bind(monkeypatch, Quorvex)
            strategy = Quorvex.Quorvex_Strategy
        else:
            strategy = functools.partial(reference_strategy, host, FROM_ADDR)
        runs.append(host.play(strategy, *call_args.values()))
    return runs


def replay(monkeypatch, args=None, switch=None, **script):
    """The plug-in's log and error, checked against the reference's."""
    (got, error), (want, want_error) = play_both(monkeypatch, args, switch, **script)
    assert got == want
    assert type(error) is type(want_error)
    assert str(error) == str(want_error)
    return got, error


def names(events):
    return [e[0] for e in events]


def strategy_entry_in(error):
    return any(f.name == "Quorvex.Quorvex_Strategy" and f.filename == "Quorvex"
               for f in traceback.extract_tb(error.__traceback__))
