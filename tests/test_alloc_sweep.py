"""Allocation-failure sweeps over every entry point of the strategy module and
of the exact odds.

Each sweep fails the allocation at one index of one call, for every index the
call reaches (tests/alloc_sweep.py), and holds every index to: no crash, an
exception exactly when the call failed (a MemoryError: the interpreter turns a
failure without an exception, or a result with one pending, into a
SystemError), the right answer when the call did not fail, nothing written to
stderr, and a normal call afterwards giving the normal answer.

The answers include what the call leaves behind: the shared generator's next
word after a simulated run, and the whole host log after a live run. After a
failed offline call the generator must stand where spins drawn one after
another leave it, no further back than an earlier failure left it: no spin
drawn and then lost.
"""

import pytest

import alloc_sweep

_can, _why = alloc_sweep.available()
pytestmark = [pytest.mark.slow, pytest.mark.skipif(not _can, reason=_why)]

# The modules the strategy module imports, loaded before the swept import so
# that the sweep covers the module's own steps, not theirs.
STRATEGY_DEPENDENCIES = """
    import datetime, decimal, collections, json, math, os, random, re, threading, time
    import tkinter, tkinter.messagebox, tkinter.simpledialog
    import imageio.v3, numpy, pyautogui, pynput.mouse, PIL.Image, PIL.ImageTk
    import Velmora, Percentages, Live_Graph
"""

# A simulated run's answer and the generator's next word after it.
OFFLINE_ANSWER = """
    def answer(result):
        return repr((result, random.getrandbits(32)))
"""

# Where the call left the shared generator: the words drawn since the seed
# `SEED`, when the last of them ended a spin (randint(0, 36) keeps a word
# whose top six bits are below 37). Any other state is one that no run of
# spins drawn one after another could leave.
OFFLINE_POSITION = """
    def tempered(y):
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)

    def position():
        state = random.getstate()
        twin = random.Random(SEED)
        if state == twin.getstate():
            return 0
        words, index = list(state[1][:624]), state[1][624]
        # Each draw of 624 words is one regeneration; its first word is the
        # regenerated state's first word, tempered.
        first = tempered(words[0])
        for regeneration in range(1, 100_000):
            if twin.getrandbits(32 * 624) & 0xFFFFFFFF == first and list(twin.getstate()[1][:624]) == words:
                break
        else:
            return "a state the seed's stream never reaches"
        if not 0 < index <= 624 or tempered(words[index - 1]) >> 26 >= 37:
            return f"word {index} of regeneration {regeneration} ends no spin"
        return 624 * (regeneration - 1) + index
"""

# A live host that records every call; all its code runs without creating
# functions, so that the interpreter itself stays sound under a failed
# allocation inside it.
LIVE_HOST = """
    import datetime as real_datetime
    import functools, random, types
    import Quorvex

    class SweepHost:
        def __init__(self, seed):
            self.log = []
            self.wheel = random.Random(seed)
            self.lights = [True, False]
        def _note(self, *call):
            self.log.append(call)
        def is_light(self, casino, table):
            self._note("is_light", casino, table)
            return self.lights.pop(0) if self.lights else False
        def mute(self, casino, table):
            self._note("mute")
        def speak_message(self):
            self._note("speak")
        def max_bets(self, casino, table):
            self._note("max_bets")
            return (0.1, 25, 50, 1000)
        def can_I_bet(self, casino, table):
            self._note("can_I_bet")
            return True
        def bet_time_closed(self, casino, table):
            self._note("closed")
            return True
        def result_check(self, casino, table, attempt):
            number = self.wheel.randint(0, 36)
            self._note("result", number)
            return number
        def find_best_combination(self, casino, table, currency, amount, version):
            self._note("combination", amount)
            return {0.5: 1, 0.1: 5}
        def click_at_base_unit(self, casino, table, currency, chip, balance, initial, version):
            self._note("chip", chip, balance)
        def click_on_square(self, casino, table, corner):
            self._note("square", corner)
        def click_at_double(self, casino, table, initial_balance, version):
            self._note("double")
        def format_time(self, seconds):
            self._note("format_time", seconds)
            return "0:00:%02d" % seconds
        def save_balance(self, series):
            self._note("save_balance", list(series))
        def save_data(self, record):
            self._note("save_data", list(record))
        def send_email(self, *values, **keywords):
            self._note("send_email", values, keywords)
        # time
        def time(self):
            self.clock += 1.5
            return self.clock
        def sleep(self, seconds):
            self._note("sleep", seconds)
        # datetime
        def now(self):
            return real_datetime.datetime(2026, 12, 14, 9, 30)

    class Graph:
        def __init__(self, title, name, icon, initial_balance):
            HOST._note("graph", title, name, icon, initial_balance)
        def update_graph(self, name, xs, ys, stake):
            HOST._note("update_graph", list(xs), list(ys), stake)
        def keep_alive(self):
            HOST._note("keep_alive")
        def run(self):
            HOST._note("graph_run")

    HOST = None

    def make():
        global HOST
        HOST = host = SweepHost(11)
        host.clock = 1000.0
        Quorvex.Velmora = host
        Quorvex.time = host
        Quorvex.datetime = host
        Quorvex.Live_Graph = types.SimpleNamespace(LiveGraph=Graph)
        return functools.partial(Quorvex.Quorvex_Strategy, "Casino", "T1", "EUR", 1, 100,
                                 20, 50, 7, "player@example.org", "v2", True)

    def answer(result):
        return repr((result, HOST.log))
"""

SWEEPS = {
    "import Quorvex": STRATEGY_DEPENDENCIES + """
    import functools, importlib, importlib.util
    importlib.util.find_spec("Quorvex")

    def make():
        return functools.partial(importlib.import_module, "Quorvex")

    def answer(module):
        random.seed(5)
        names = sorted(n for n in vars(module) if n.startswith("Quorvex_"))
        return repr((names, module.Quorvex_Simulator(1, 100, 20, 50), random.getrandbits(32)))
    """,
    # A run long enough (1195 spins) to take the generator's state in: a
    # short one draws through the generator's own method and allocates nothing.
    "Quorvex_Simulator (native)": """
    import functools, random
    import Quorvex

    SEED = 3

    def make():
        random.seed(SEED)
        return functools.partial(Quorvex.Quorvex_Simulator, 0.05, 500, 100, 400)
    """ + OFFLINE_ANSWER + OFFLINE_POSITION,
    "Quorvex_Simulator (interpreter numbers)": """
    import functools, random
    from decimal import Decimal
    import Quorvex

    SEED = 7

    def make():
        random.seed(SEED)
        return functools.partial(Quorvex.Quorvex_Simulator, Decimal("0.5"), 100, 20, 50)
    """ + OFFLINE_ANSWER + OFFLINE_POSITION,
    "Quorvex_Percentage": """
    import functools, random
    import Quorvex

    SEED = 3

    def make():
        random.seed(SEED)
        return functools.partial(Quorvex.Quorvex_Percentage, 1, 100, 20, 50, False)
    """ + OFFLINE_ANSWER + OFFLINE_POSITION,
    "Quorvex_Optimal_Base_Unit": """
    import functools, random
    import Quorvex, Velmora

    SEED = 3

    def make():
        random.seed(SEED)
        Velmora.configure("Casino", "T1", base_units=[1, 2, 500])
        return functools.partial(Quorvex.Quorvex_Optimal_Base_Unit, "Casino", "T1", "EUR",
                                 100, 20, 50)
    """ + OFFLINE_ANSWER + OFFLINE_POSITION,
    "Quorvex_Strategy (recording host)": LIVE_HOST,
    # The odds package's host estimate draws from the shared generator as
    # Quorvex_Percentage does.
    "quorvex_odds host estimate": """
    import functools, random
    from quorvex_odds.host import host_estimate

    SEED = 3

    def make():
        random.seed(SEED)
        return functools.partial(host_estimate, 0.5, 100, 20, 50)
    """ + OFFLINE_ANSWER + OFFLINE_POSITION,
}

# Exceptions other than MemoryError that a sweep may meet soundly. The import
# statement's own module lock turns its failed allocation into this error,
# before the module is even loaded.
IMPORT_LOCK = "RuntimeError: can't allocate lock at __init__ (<frozen importlib._bootstrap>"
ALLOWED = {"import Quorvex": ("MemoryError", IMPORT_LOCK)}

# Calls whose last allocation comes after every spin they draw (the search's
# answer): a failure there leaves the generator where the whole call does, no
# spin lost.
LAST_FAILURE_AT_END = {"Quorvex_Optimal_Base_Unit"}


@pytest.mark.parametrize("name", list(SWEEPS))
def test_every_failed_allocation_is_reported_soundly(name):
    found = alloc_sweep.sweep(name, SWEEPS[name])
    print(found.summary())
    assert found.count > 0
    assert found.faults(ALLOWED.get(name, ("MemoryError",)), name in LAST_FAILURE_AT_END) == []


# The exact odds (quorvex_odds): the start of the native module, a
# computation, and each way the call refuses its settings. The calls that
# refuse are wrapped so that their refusal is the answer, message included.
ODDS_CALLS = """
    import functools
    from decimal import Decimal
    import quorvex_odds
    from quorvex_odds import OddsLimitError, exact_odds

    class Money(float):
        pass

    class Units(int):
        pass

    def refused(error, *args, **keywords):
        try:
            exact_odds(*args, **keywords)
        except error as e:
            return (type(e).__name__, str(e), getattr(e, "states", None))
        return "not refused"
"""

ODDS_SWEEPS = {
    # The native module's own start, without the import statement's Python
    # machinery around it (which the interpreter cannot run with every
    # allocation failing).
    "load quorvex_odds._odds": """
    import _imp, functools, importlib.machinery, importlib.util, math, decimal
    package = importlib.util.find_spec("quorvex_odds")
    origin = importlib.machinery.PathFinder.find_spec(
        "_odds", package.submodule_search_locations).origin
    spec = importlib.util.spec_from_file_location("quorvex_odds._odds", origin)

    def load(spec):
        module = _imp.create_dynamic(spec)
        _imp.exec_dynamic(module)
        return module

    def make():
        return functools.partial(load, spec)

    def answer(module):
        return repr((module.exact_odds(1, 100, 20, 50), module.MAX_STATES, module.MAX_POINTS,
                     module.OddsLimitError.__mro__, module.Odds.__name__))
    """,
    "exact_odds": ODDS_CALLS + """
    def make():
        return functools.partial(exact_odds, 0.2, 100.456, 20, 50)
    """,
    "exact_odds (a run that takes no spin)": ODDS_CALLS + """
    def make():
        return functools.partial(exact_odds, 1, 100, 20, 5)
    """,
    "exact_odds (ints and floats of derived types)": ODDS_CALLS + """
    def make():
        return functools.partial(exact_odds, Money(0.5), Units(100), Money(20), 50,
                                 max_states=Units(10**9))
    """,
    "exact_odds (beyond the state limit)": ODDS_CALLS + """
    def make():
        return functools.partial(refused, OddsLimitError, 0.1, 100, 20, 50, max_states=1000)
    """,
    "exact_odds (int too large)": ODDS_CALLS + """
    def make():
        return functools.partial(refused, OddsLimitError, 1, 100, 20, 10**60)
    """,
    "exact_odds (stake of 0)": ODDS_CALLS + """
    def make():
        return functools.partial(refused, ValueError, 0.0008, 100, 20, 50)
    """,
    "exact_odds (other number type)": ODDS_CALLS + """
    def make():
        return functools.partial(refused, TypeError, 1, Decimal(100), 20, 50)
    """,
    "exact_odds (max_states out of range)": ODDS_CALLS + """
    def make():
        return functools.partial(refused, ValueError, 1, 100, 20, 50, max_states=-(2**70))
    """,
    "exact_odds (at a table)": ODDS_CALLS + """
    def make():
        return functools.partial(lambda: tuple(exact_odds(1, 100, 20, 50, corner_limit=3)) +
                                 (exact_odds(1, 100, 20, 50, corner_limit=3).lost_probability,))
    """,
    "exact_chances (a map with a refused cell)": ODDS_CALLS + """
    def make():
        return functools.partial(lambda: repr(quorvex_odds.exact_chances(
            0.5, 100, [(20, 50), (30, 40), (10, 60), (20, 3e9)], max_states=10**8)))
    """,
}

@pytest.mark.parametrize("name", list(ODDS_SWEEPS))
def test_every_failed_allocation_in_the_exact_odds_is_reported_soundly(name):
    found = alloc_sweep.sweep(name, ODDS_SWEEPS[name])
    print(found.summary())
    assert found.count > 0
    assert found.faults() == []
