"""A recording stand-in for the host, and a plain-Python live run to replay against it.

Every operation the live run reaches (Velmora, the live graph, the clock, the
date, print) is written into one log, in call order, with its arguments shown
as they were at the moment of the call: numbers by repr (so 94 and 94.0 differ)
and lists by contents plus identity (list0, list1, ... in order of first
appearance), so a copy handed where the run's own list is due shows up.

The table's answers are scripted. A script that runs out gives the table's
resting answer (ready, bets open, window closed), except the winning numbers:
a run that asks for more results than scripted fails loudly instead of looping.
"""

import datetime as _datetime
import operator
import sys


class HostFault(Exception):
    """What a scripted host failure raises."""


class ScriptExhausted(Exception):
    pass


class Log:
    MAX_EVENTS = 20000

    def __init__(self):
        self.events = []
        self._lists = []  # kept alive so identities stay unique

    def show(self, value):
        if isinstance(value, list):
            for k, kept in enumerate(self._lists):
                if kept is value:
                    break
            else:
                k = len(self._lists)
                self._lists.append(value)
            return f"list{k}{value!r}"
        return repr(value)

    def add(self, name, *args, **kwargs):
        if len(self.events) >= self.MAX_EVENTS:
            raise RuntimeError("runaway run: too many host calls")
        shown = tuple(self.show(a) for a in args)
        shown += tuple(f"{k}={self.show(v)}" for k, v in kwargs.items())
        self.events.append((name,) + shown)


class _Answers:
    """Scripted answers, one per call; `rest` when the script runs out."""

    def __init__(self, answers, rest):
        self._answers = list(answers)
        self._rest = rest

    def next(self, what):
        if self._answers:
            return self._answers.pop(0)
        if isinstance(self._rest, ScriptExhausted):
            raise ScriptExhausted(what)
        return self._rest


class FakeVelmora:
    """The host module Velmora, recording each call; `fail` maps an operation
    to the call number (from 1) at which it raises HostFault."""

    def __init__(self, log, *, is_light=(), can_I_bet=(), bet_time_closed=(), results=(),
                 max_bets=((0.1, 25, 50, 1000),), combination=None, fail=None, prefix="Velmora",
                 log_lookups=False):
        self._log = log
        self._prefix = prefix
        self._log_lookups = log_lookups
        self._is_light = _Answers(is_light, False)
        self._can_I_bet = _Answers(can_I_bet, True)
        self._closed = _Answers(bet_time_closed, True)
        self._results = _Answers(results, ScriptExhausted())
        max_bets = list(max_bets)
        self._max_bets = _Answers(max_bets, max_bets[-1])
        self._combination = {1: 1} if combination is None else combination
        self._fail = dict(fail or {})
        self._calls = {}

    def __getattribute__(self, name):
        # With log_lookups, the moment each operation is looked up shows too.
        if not name.startswith("_") and object.__getattribute__(self, "_log_lookups"):
            object.__getattribute__(self, "_log").add(f"lookup {name}")
        return object.__getattribute__(self, name)

    def _call(self, name, *args, **kwargs):
        self._log.add(f"{self._prefix}.{name}", *args, **kwargs)
        n = self._calls[name] = self._calls.get(name, 0) + 1
        if self._fail.get(name) == n:
            raise HostFault(f"{name} failed")

    def is_light(self, casino, table):
        self._call("is_light", casino, table)
        return self._is_light.next("is_light")

    def mute(self, casino, table):
        self._call("mute", casino, table)
        return "muted"  # dropped by the run

    def speak_message(self):
        self._call("speak_message")

    def max_bets(self, casino, table):
        self._call("max_bets", casino, table)
        return self._max_bets.next("max_bets")

    def can_I_bet(self, casino, table):
        self._call("can_I_bet", casino, table)
        return self._can_I_bet.next("can_I_bet")

    def bet_time_closed(self, casino, table):
        self._call("bet_time_closed", casino, table)
        return self._closed.next("bet_time_closed")

    def result_check(self, casino, table, attempt):
        self._call("result_check", casino, table, attempt)
        number = self._results.next("result_check")
        return number(self._log) if callable(number) else number

    def find_best_combination(self, casino, table, currency, amount, version):
        self._call("find_best_combination", casino, table, currency, amount, version)
        c = self._combination
        return c(amount) if callable(c) else c

    def click_at_base_unit(self, casino, table, currency, chip, balance, initial_balance, version):
        self._call("click_at_base_unit", casino, table, currency, chip, balance, initial_balance,
                   version)

    def click_on_square(self, casino, table, corner):
        self._call("click_on_square", casino, table, corner)

    def click_at_double(self, casino, table, initial_balance, version):
        self._call("click_at_double", casino, table, initial_balance, version)

    def format_time(self, seconds):
        self._call("format_time", seconds)
        return f"{seconds}s"

    def save_balance(self, series):
        self._call("save_balance", series)

    def save_data(self, record):
        self._call("save_data", record)

    def send_email(self, *values, **keywords):
        self._call("send_email", *values, **keywords)


class FakeClock:
    """The `time` module: time() reads scripted values (then the virtual clock),
    sleep() is logged and moves the virtual clock on."""

    def __init__(self, log, reads=(), prefix="time"):
        self._log = log
        self._reads = list(reads)
        self._prefix = prefix
        self.now = 1_700_000_000.0

    def time(self):
        self._log.add(f"{self._prefix}.time")
        if not self._reads:
            return self.now
        read = self._reads.pop(0)
        return read(self._log) if callable(read) else read

    def sleep(self, seconds):
        self._log.add(f"{self._prefix}.sleep", seconds)
        self.now += seconds


def fake_datetime(log, when):
    """The `datetime` class as the run reaches it: now() is logged."""

    class FakeDatetime:
        @staticmethod
        def now():
            log.add("datetime.now")
            return when

    return FakeDatetime


def fake_graph_module(log, fail=None, log_lookups=False):
    """The `Live_Graph` module: a LiveGraph that logs each of its calls."""
    fail = dict(fail or {})

    def check(name):
        if name in fail:
            raise HostFault(f"{name} failed")

    class LiveGraph:
        def __getattribute__(self, name):
            if log_lookups and not name.startswith("_"):
                log.add(f"lookup graph.{name}")
            return object.__getattribute__(self, name)

        def __init__(self, *args):
            log.add("LiveGraph", *args)
            check("LiveGraph")

        def update_graph(self, *args):
            log.add("graph.update_graph", *args)
            check("update_graph")

        def keep_alive(self, *args):
            log.add("graph.keep_alive", *args)

        def run(self, *args):
            log.add("graph.run", *args)
            check("run")

    return type("Live_Graph", (), {"LiveGraph": LiveGraph})


class Switch:
    """A liveStats value whose truth is scripted (the last answer holds) and
    logged each time it is asked; an exception among the answers is raised."""

    def __init__(self, log, answers):
        self._log = log
        self._answers = list(answers)

    def __bool__(self):
        self._log.add("liveStats?")
        answer = self._answers.pop(0) if len(self._answers) > 1 else self._answers[0]
        if isinstance(answer, Exception):
            raise answer
        return answer

    def __repr__(self):
        return "Switch"


class Traced:
    """A number that logs each operation done on it, with the side of the
    operator it stood on (add or radd), so operand order and every round()
    show up in the log. Results are traced numbers again; comparisons give bools."""

    def __init__(self, log, value):
        self.log = log
        self.value = value

    def __repr__(self):
        return f"T({self.value!r})"

    def _op(name, fn, wrap=True):
        def method(self, *others):
            self.log.add(f"T.{name}", self, *others)
            plain = [o.value if isinstance(o, Traced) else o for o in others]
            result = fn(self.value, *plain)
            return Traced(self.log, result) if wrap and result is not NotImplemented else result
        return method

    __add__ = _op("add", operator.add)
    __radd__ = _op("radd", lambda a, b: b + a)
    __sub__ = _op("sub", operator.sub)
    __rsub__ = _op("rsub", lambda a, b: b - a)
    __mul__ = _op("mul", operator.mul)
    __rmul__ = _op("rmul", lambda a, b: b * a)
    __truediv__ = _op("truediv", operator.truediv)
    __rtruediv__ = _op("rtruediv", lambda a, b: b / a)
    __round__ = _op("round", round)
    __int__ = _op("int", int, wrap=False)
    __lt__ = _op("lt", operator.lt, wrap=False)
    __le__ = _op("le", operator.le, wrap=False)
    __gt__ = _op("gt", operator.gt, wrap=False)
    __ge__ = _op("ge", operator.ge, wrap=False)
    __eq__ = _op("eq", operator.eq, wrap=False)
    __ne__ = _op("ne", operator.ne, wrap=False)
    __hash__ = None
    del _op


class PrintLog:
    """sys.stdout while a run is played: each printed line goes into the log."""

    def __init__(self, log):
        self._log = log
        self._pending = ""

    def write(self, text):
        self._pending += text
        *lines, self._pending = self._pending.split("\n")
        for line in lines:
            self._log.add("print", line)
        return len(text)

    def flush(self):
        pass


class Host:
    """One recording host: Velmora, the graph module, the clock and the date."""

    def __init__(self, *, clock_reads=(), when=_datetime.datetime(2024, 3, 5, 21, 30),
                 graph_fail=None, log_lookups=False, **velmora_script):
        self.log = Log()
        self.Velmora = FakeVelmora(self.log, log_lookups=log_lookups, **velmora_script)
        self.time = FakeClock(self.log, clock_reads)
        self.datetime = fake_datetime(self.log, when)
        self.Live_Graph = fake_graph_module(self.log, graph_fail, log_lookups)

    def play(self, strategy, *args):
        """Runs strategy(*args) with stdout logged; (events, exception or None)."""
        saved, sys.stdout = sys.stdout, PrintLog(self.log)
        try:
            strategy(*args)
            error = None
        except Exception as exc:  # the whole point: compare how runs fail
            error = exc
        finally:
            sys.stdout = saved
        return self.log.events, error

    def bind(self, monkeypatch, module):
        for name in ("Velmora", "time", "datetime", "Live_Graph"):
            monkeypatch.setattr(module, name, getattr(self, name))


def unpack2(item):
    """`a, b = item` with the plug-in's refusal texts."""
    values = iter(item)
    got = []
    for value in values:
        got.append(value)
        if len(got) == 2:
            break
    if len(got) < 2:
        n = len(got)
        raise ValueError(f"need more than {n} value{'' if n == 1 else 's'} to unpack")
    for _ in values:
        raise ValueError("too many values to unpack (expected 2)")
    return got


def reference_strategy(env, from_addr, casino, table, currency, base_unit, initial_balance, goal,
                       max_loss, number, to_addr, version, liveStats):
    """The live run in plain Python, step by step as the strategy states it;
    `env` supplies Velmora, time, datetime and Live_Graph."""
    Velmora, time, datetime, Live_Graph = env.Velmora, env.time, env.datetime, env.Live_Graph

    # Set-up.
    print("Loading ...")
    start = time.time()
    initial_balance = round(initial_balance, 2)
    last_balance = balance = initial_balance
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    corners = [2, 4, 14, 16, 20, 31]
    winning_numbers = [2, 3, 5, 6, 4, 7, 8, 14, 15, 18, 16, 17, 19, 20, 21, 23, 24, 31, 32, 34, 35]
    level = 1
    bet_amount = round(6 * base_unit, 2)
    if bet_amount <= 0:
        raise ValueError(f"base_unit {base_unit!r} gives a stake of {bet_amount!r} per spin; "
                         f"a run needs a stake above 0")
    can_I_repeat = False
    spin = 1
    spins = []
    balances = []
    mute_called = False
    message_told = False
    while Velmora.is_light(casino, table):
        if not mute_called:
            Velmora.mute(casino, table)
            mute_called = True
        if not message_told:
            Velmora.speak_message()
            time.sleep(7)
            Velmora.speak_message()
            message_told = True
    if liveStats:
        live_graph = Live_Graph.LiveGraph("Live Stats", "Quorvex", "assets/Velmora_logo.ico",
                                          initial_balance)
        live_graph.update_graph("Quorvex", [0], [initial_balance], 0)
        live_graph.keep_alive()

    def unit_placement():
        unit_counts_dict = Velmora.find_best_combination(casino, table, currency,
                                                         round(base_unit, 2), version)
        for item in unit_counts_dict.items():
            base_unit_1, count = unpack2(item)
            Velmora.click_at_base_unit(casino, table, currency, base_unit_1, balance,
                                       initial_balance, version)
            for click in range(count):
                for corner in corners:
                    Velmora.click_on_square(casino, table, corner)
                    time.sleep(0.01)

    # Betting loop.
    while (balance >= (initial_balance - max_loss) + bet_amount
           and balance < initial_balance + goal
           and round(bet_amount / 6, 2) <= Velmora.max_bets(casino, table)[3]):
        if Velmora.can_I_bet(casino, table):
            spins.append(spin - 1)
            balances.append(balance)
            if liveStats:
                live_graph.update_graph("Quorvex", spins, balances, round(bet_amount, 2))
                live_graph.keep_alive()
            if can_I_repeat:
                Velmora.click_at_double(casino, table, initial_balance, version)
            elif level == 1:
                unit_placement()
            else:
                Velmora.click_at_double(casino, table, initial_balance, version)
                time.sleep(0.2)
                unit_placement()
        balance = balance - round(bet_amount, 2)
        balance = round(balance, 2)
        time.sleep(1)
        if Velmora.bet_time_closed(casino, table):
            if Velmora.can_I_bet(casino, table):
                spin = spin + 1
                result = Velmora.result_check(casino, table, 1)
                if result in winning_numbers:
                    can_I_repeat = False
                    if result == 5 or result == 17 or result == 20:
                        balance = balance + round(18 * bet_amount / 6, 2)
                    else:
                        balance = balance + round(9 * bet_amount / 6, 2)
                    balance = round(balance, 2)
                    if balance >= round(last_balance, 2):
                        last_balance = round(balance, 2)
                        level = 1
                    else:
                        level = level + 1
                else:
                    can_I_repeat = True
                bet_amount = round((level * 6) * base_unit, 2)

    # End and report.
    spins.append(spin - 1)
    balances.append(balance)
    if liveStats:
        live_graph.update_graph("Quorvex", spins, balances, 0)
        live_graph.keep_alive()
    if balance >= initial_balance + goal:
        result = "Won"
    elif (balance < (initial_balance - max_loss) + round(bet_amount, 2)
          and balance != initial_balance):
        result = "Lost"
    elif round(bet_amount / 6, 2) > Velmora.max_bets(casino, table)[3]:
        result = "Table Limit"
    else:
        result = "Tied"
    end = time.time()
    total_time = Velmora.format_time(int(end - start))
    current_date = datetime.now().date()
    formatted_date = current_date.strftime("%d/%m/%Y")
    Velmora.save_balance(spins)
    Velmora.save_balance(balances)
    Velmora.save_data([formatted_date, casino, "Quorvex", base_unit, initial_balance, goal,
                       balance, result, total_time])
    Velmora.send_email(casino, table, to_addr, result, currency, base_unit, initial_balance,
                       balance, goal, total_time, "Quorvex", from_addr=from_addr)
    if liveStats:
        live_graph.run()
