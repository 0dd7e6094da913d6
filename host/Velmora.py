"""Stand-in for the host's Velmora module: a simulated single-zero roulette table.

The real host drives a casino web page through the screen. Here every (casino,
table) pair gets an in-memory Table with a seeded wheel, a betting window, chips
on corners and its own accounting, so the plug-in can be run and checked on a
machine without a screen. Reports (series, records, e-mails) are kept in module
lists and written to files only on request; nothing is ever sent.
"""

import csv
import json
import math
import numbers
import random
from collections import namedtuple
from decimal import Decimal
from email.message import EmailMessage
from email.utils import formatdate
from fractions import Fraction
from pathlib import Path

WAITING_MESSAGE = "Please wait, the table is getting ready."
ECHO_SPEECH = False  # set True to print spoken messages

DEFAULT_CHIPS = (0.1, 0.5, 1, 2, 5, 10, 25, 100)
DEFAULT_BASE_UNITS = (0.1, 0.2, 0.5, 1, 2, 5)
DEFAULT_MAX_CORNER_BET = 100
CORNER_PAYOUT = 9  # 8 to 1 plus the stake back
RECORD_HEADER = ("date", "casino", "strategy", "base_unit", "initial_balance",
                 "goal", "final_balance", "result", "total_time")
EMAIL_FIELDS = ("casino", "table", "to_addr", "result", "currency", "base_unit",
                "initial_balance", "final_balance", "goal", "total_time", "strategy")

# What the two series of a run hold, written beside them in balance_series.json.
SERIES_FIELDS = {
    "spins": "spins played before each point of the balance graph (its x values)",
    "balance": "the balance at each point, in the run's currency (its y values)",
}

TableLimits = namedtuple("TableLimits", "min_bet max_straight max_split max_corner")

# What the host has been asked to keep; tests read these directly.
saved_series = []
saved_records = []
sent_emails = []
spoken_messages = []
_tables = {}


def _to_cents(value, what):
    """Exact integer cents of a money amount; floats are read as their shortest decimal form."""
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, Decimal)):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    if not math.isfinite(value):
        raise ValueError(f"{what} must be finite, got {value!r}")
    exact = Fraction(repr(value)) if isinstance(value, float) else Fraction(value)
    cents = exact * 100
    if cents.denominator != 1:
        raise ValueError(f"{what} {value!r} is not a whole number of cents")
    return int(cents)


def _money(cents):
    return round(cents / 100, 2)


def _is_corner(n):
    # A corner is named by its lowest number: 1..32, not in the right-hand column.
    return isinstance(n, int) and not isinstance(n, bool) and 1 <= n <= 32 and n % 3 != 0


def corner_numbers(corner):
    if not _is_corner(corner):
        raise ValueError(f"{corner!r} does not name a corner (lowest number 1-32, not a multiple of 3)")
    return (corner, corner + 1, corner + 3, corner + 4)


class Table:
    """One simulated table. Money is held in integer cents; floats are only shown outward."""

    def __init__(self, *, seed=None, max_corner_bet=DEFAULT_MAX_CORNER_BET, chips=DEFAULT_CHIPS,
                 base_units=DEFAULT_BASE_UNITS, forced_results=None, not_ready_polls=0):
        chip_cents = sorted({_to_cents(c, "chip value") for c in chips}, reverse=True)
        if not chip_cents or chip_cents[-1] <= 0:
            raise ValueError("a table needs at least one chip, all of positive value")
        if not isinstance(base_units, (list, tuple)):
            raise TypeError("base_units must be a list or tuple")
        if not isinstance(not_ready_polls, int) or not_ready_polls < 0:
            raise ValueError("not_ready_polls must be a non-negative integer")
        self.max_corner_cents = _to_cents(max_corner_bet, "max_corner_bet")
        if self.max_corner_cents <= 0:
            raise ValueError("max_corner_bet must be positive")
        self.seed = seed
        self.chip_cents = tuple(chip_cents)          # largest first
        self.base_units = list(base_units)
        self.not_ready_polls = not_ready_polls
        self._wheel = random.Random(seed)            # never the global generator
        self._forced = iter(forced_results) if forced_results is not None else None
        self.window_open = True
        self.window_log = ["open"]
        self.selected_chip = None                   # cents
        self.on_table = {}                           # corner -> cents, this spin
        self.last_layout = {}                        # corner -> cents, previous spin
        self.history = []                            # winning numbers, oldest first
        self.staked_cents = 0
        self.paid_cents = 0
        self.muted = False
        self.mute_calls = 0
        self.is_light_calls = 0
        self.events = []                             # ("chip", v) ("square", c) ("double",) ("spin", n)

    # What the table shows outward, as 2-decimal floats.
    chips = property(lambda self: tuple(_money(c) for c in self.chip_cents))
    max_corner = property(lambda self: _money(self.max_corner_cents))
    staked = property(lambda self: _money(self.staked_cents))
    paid = property(lambda self: _money(self.paid_cents))
    net = property(lambda self: _money(self.paid_cents - self.staked_cents))
    layout = property(lambda self: {c: _money(v) for c, v in self.on_table.items()})
    last_number = property(lambda self: self.history[-1] if self.history else None)

    def limits(self):
        m = self.max_corner_cents
        return TableLimits(_money(self.chip_cents[-1]), _money(m // 4), _money(m // 2), _money(m))

    def compose(self, amount):
        """Chips adding up to `amount` exactly: greedy, largest first, with an exact fallback."""
        total = left = _to_cents(amount, "amount")
        if total < 0:
            raise ValueError(f"amount must not be negative, got {amount!r}")
        counts = {}
        for chip in self.chip_cents:
            n, left = divmod(left, chip)
            if n:
                counts[chip] = n
        if left:
            # Greedy can miss (0.6 from 0.5/0.2); a small change-making search settles it.
            counts = self._fewest_chips(total)
        return {_money(c): n for c, n in sorted(counts.items(), reverse=True)}

    def _cannot_make(self, target):
        chips = ", ".join(f"{_money(c):g}" for c in self.chip_cents)
        return ValueError(f"{_money(target):.2f} cannot be made from the table's chips ({chips})")

    def _fewest_chips(self, target):
        # Work in steps of the chips' common divisor, so the table stays small.
        step = math.gcd(*self.chip_cents)
        chips = [c // step for c in self.chip_cents]
        size = target // step
        if target % step:
            raise self._cannot_make(target)
        if size > 200_000:
            raise ValueError(f"{_money(target):.2f} is too large to compose from these chips")
        best = [0] + [None] * size                   # fewest chips for each sum
        for s in range(1, size + 1):
            options = [best[s - c] for c in chips if c <= s and best[s - c] is not None]
            best[s] = min(options) + 1 if options else None
        if best[size] is None:
            raise self._cannot_make(target)
        counts, s = {}, size
        while s:
            chip = next(c for c in chips if c <= s and best[s - c] == best[s] - 1)
            counts[chip * step] = counts.get(chip * step, 0) + 1
            s -= chip
        return counts

    def select_chip(self, value):
        cents = _to_cents(value, "chip value")
        if cents not in self.chip_cents:
            raise ValueError(f"no chip of value {value!r} at this table (chips: {self.chips})")
        self.selected_chip = cents
        self.events.append(("chip", _money(cents)))

    def _add(self, extra):
        """Put chips {corner: cents} down, all or none, within the corner limit."""
        if not self.window_open:
            raise RuntimeError("bets are closed: wait for the next betting window")
        totals = {c: self.on_table.get(c, 0) + cents for c, cents in extra.items()}
        for corner, total in totals.items():
            if total > self.max_corner_cents:
                raise ValueError(f"corner {corner} would carry {_money(total):.2f}, above the table "
                                 f"limit {self.max_corner:.2f}")
        self.on_table.update(totals)

    def place(self, corner):
        corner_numbers(corner)
        if self.selected_chip is None:
            raise RuntimeError("no chip selected: call click_at_base_unit first")
        self._add({corner: self.selected_chip})
        self.events.append(("square", corner))

    def double(self):
        # The rebet button: the previous spin's layout again, on top of what is there now.
        self._add(self.last_layout)
        self.events.append(("double",))

    def _draw(self):
        if self._forced is not None:
            n = next(self._forced, None)
            if n is not None:
                if isinstance(n, bool) or not isinstance(n, int) or not 0 <= n <= 36:
                    raise ValueError(f"forced result {n!r} is not a number from 0 to 36")
                return n
            self._forced = None                      # used up: the seeded wheel takes over
        return self._wheel.randrange(37)

    def spin(self):
        """Close the window, spin, settle every corner, clear the table, reopen."""
        n = self._draw()                             # a bad forced result leaves the table as it was
        self.window_open = False
        self.window_log.append("closed")
        self.history.append(n)
        self.staked_cents += sum(self.on_table.values())
        self.paid_cents += sum(CORNER_PAYOUT * cents for corner, cents in self.on_table.items()
                               if n in corner_numbers(corner))
        self.last_layout, self.on_table = self.on_table, {}
        self.events.append(("spin", n))
        self.window_open = True
        self.window_log.append("open")
        return n


def _key(casino, table):
    key = (casino, table)
    try:
        hash(key)
    except TypeError:
        raise TypeError("casino and table must be hashable values to name a simulated table") from None
    return key


def configure(casino, table, *, seed=None, max_corner_bet=DEFAULT_MAX_CORNER_BET, chips=DEFAULT_CHIPS,
              base_units=DEFAULT_BASE_UNITS, forced_results=None, not_ready_polls=0):
    """Set up a fresh table for (casino, table) and return it.

    forced_results: winning numbers to use first; once used up, the seeded wheel carries on.
    not_ready_polls: how many is_light calls answer "not ready" before the table is.
    """
    t = Table(seed=seed, max_corner_bet=max_corner_bet, chips=chips, base_units=base_units,
              forced_results=forced_results, not_ready_polls=not_ready_polls)
    _tables[_key(casino, table)] = t
    return t


def table_for(casino, table):
    """The table for (casino, table), made with defaults the first time it is used."""
    key = _key(casino, table)
    if key not in _tables:
        _tables[key] = Table()
    return _tables[key]


def reset():
    """Forget every table and everything recorded (lists are emptied in place)."""
    _tables.clear()
    for recorded in (saved_series, saved_records, sent_emails, spoken_messages):
        recorded.clear()


# ---- host operations, as the plug-in calls them ----

def is_light(casino, table):
    t = table_for(casino, table)
    t.is_light_calls += 1
    if t.not_ready_polls:
        t.not_ready_polls -= 1
        return True
    return False


def mute(casino, table):
    t = table_for(casino, table)
    t.muted = True
    t.mute_calls += 1


def speak_message():
    spoken_messages.append(WAITING_MESSAGE)
    if ECHO_SPEECH:
        print(WAITING_MESSAGE)


def max_bets(casino, table):
    return table_for(casino, table).limits()


def can_I_bet(casino, table):
    return table_for(casino, table).window_open


def bet_time_closed(casino, table):
    # The simulated dealer never keeps anyone waiting: asking means the ball is dropped.
    table_for(casino, table).spin()
    return True


def result_check(casino, table, attempt):
    n = table_for(casino, table).last_number
    if n is None:
        raise RuntimeError("no spin has been played at this table yet")
    return n


def find_best_combination(casino, table, currency, amount, version):
    return table_for(casino, table).compose(amount)


def click_at_base_unit(casino, table, currency, chip_value, balance, initial_balance, version):
    table_for(casino, table).select_chip(chip_value)


def click_on_square(casino, table, corner):
    table_for(casino, table).place(corner)


def click_at_double(casino, table, initial_balance, version):
    table_for(casino, table).double()


def get_base_units(casino, table, currency):
    return list(table_for(casino, table).base_units)


def format_time(seconds):
    if isinstance(seconds, bool) or not isinstance(seconds, int):
        raise TypeError(f"format_time takes whole seconds as an int, not {type(seconds).__name__}")
    if seconds < 0:
        raise ValueError(f"a duration cannot be negative: {seconds}")
    h, rest = divmod(seconds, 3600)
    return f"{h}h {rest // 60:02d}m {rest % 60:02d}s"


def save_balance(series):
    if not isinstance(series, (list, tuple)):
        raise TypeError(f"save_balance takes a list, not {type(series).__name__}")
    saved_series.append(list(series))


def save_data(record):
    if not isinstance(record, (list, tuple)) or len(record) != len(RECORD_HEADER):
        raise ValueError(f"save_data takes a list of {len(RECORD_HEADER)} items: {', '.join(RECORD_HEADER)}")
    saved_records.append(list(record))


def send_email(casino, table, to_addr, result, currency, base_unit, initial_balance,
               final_balance, goal, total_time, strategy, *, from_addr):
    values = (casino, table, to_addr, result, currency, base_unit, initial_balance,
              final_balance, goal, total_time, strategy)
    sent_emails.append(dict(zip(EMAIL_FIELDS, values), from_addr=from_addr))


# ---- writing what was recorded ----

def _show(value):
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return f"{value:.2f}"
    return str(value)


def build_email(report):
    """An RFC 5322 message for one recorded report."""
    msg = EmailMessage()
    msg["From"] = str(report["from_addr"])
    msg["To"] = str(report["to_addr"])
    msg["Subject"] = f"{report['strategy']} run report: {report['result']}"
    msg["Date"] = formatdate(localtime=True)
    lines = [
        f"Strategy: {report['strategy']}",
        f"Casino: {report['casino']}",
        f"Table: {report['table']}",
        f"Currency: {report['currency']}",
        f"Base unit: {report['base_unit']}",
        f"Initial balance: {_show(report['initial_balance'])}",
        f"Final balance: {_show(report['final_balance'])}",
        f"Goal: {_show(report['goal'])}",
        f"Result: {report['result']}",
        f"Duration: {report['total_time']}",
    ]
    msg.set_content("\n".join(lines) + "\n")
    return msg


def series_by_run():
    """The saved series as runs: each run saves its spins, then its balances,
    and then sends its report, which names the currency."""
    runs = []
    for k in range(0, len(saved_series), 2):
        run = {"spins": saved_series[k]}
        if k + 1 < len(saved_series):
            run["balance"] = saved_series[k + 1]
        if k // 2 < len(sent_emails):
            run["currency"] = sent_emails[k // 2]["currency"]
        runs.append(run)
    return runs


def write_outputs(folder):
    """Write series (JSON), records (CSV) and one .eml per report; returns the paths."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    series_path = folder / "balance_series.json"
    # One line per field description and per run, so the file reads well.
    runs = ",\n".join(f"  {json.dumps(run, default=str)}" for run in series_by_run())
    fields = json.dumps(SERIES_FIELDS, indent=2).replace("\n}", "\n }")
    series_path.write_text(f'{{\n "fields": {fields},\n'
                           f' "runs": [\n{runs}\n ]\n}}\n')
    records_path = folder / "records.csv"
    with open(records_path, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(RECORD_HEADER)
        writer.writerows(saved_records)
    email_paths = []
    for i, report in enumerate(sent_emails, 1):
        path = folder / f"report_{i:03d}.eml"
        path.write_bytes(build_email(report).as_bytes())
        email_paths.append(path)
    return {"series": series_path, "records": records_path, "emails": email_paths}
