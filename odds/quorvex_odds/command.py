"""Compare base units by their exact odds, beside the host's 1000-run estimates.

    quorvex-odds --balance 100 --goal 20 --max-loss 50 --base-units 0.1 0.2 0.5 1 2 5
    quorvex-odds --balance 100 --goal 10:100:10 --max-loss 20:100:10   (a "what if" map)

For each base unit: the exact chance of reaching the goal (the profit at
which a run stops), the host's estimate from one seeded 1000-run
Quorvex_Percentage with its 95 % band, the expected spins and the expected
final balance. Then the truly best base unit, its near-ties, how often the
host's 1000-run search would pick another one, and a chart (PNG, SVG or PDF,
by the file's extension; it needs matplotlib: pip install "quorvex-odds[chart]").
With several goals or loss limits: for each pair, the best base unit and its
exact chance, and a heatmap of them.
"""

import argparse
import difflib
import io
import math
import os
import random
import signal
import sys
import tempfile
import traceback
from decimal import Decimal, InvalidOperation
from pathlib import Path

from .settings import Settings

CHART_HINT = 'Chart: not drawn, it needs matplotlib: pip install "quorvex-odds[chart]"'
CHART_FORMATS = (".png", ".svg", ".pdf")

# Amounts the command takes: within 2**52 of zero, where the native runs
# take ints, and floats still hold every whole amount.
AMOUNT_LIMIT = 2**52
# Counts of states that --max-states takes.
STATES_LIMIT = 2**64
# Most values one list or range of --goal or --max-loss gives.
MOST_VALUES = 1000


def program_name():
    name = Path(sys.argv[0]).name if sys.argv and sys.argv[0] else ""
    return "quorvex-odds" if name.startswith("quorvex-odds") else "python -m quorvex_odds"


def as_number(text):
    """A number as the host would pass it: an int when it is written as one."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite amount: {text!r}")
    return value


def amount(text):
    value = as_number(text)
    if abs(value) >= AMOUNT_LIMIT:
        raise argparse.ArgumentTypeError(
            f"{value} lies beyond the amounts the command takes (within 2**52 of zero)")
    return value


def amounts(text):
    """One amount, or a range START:STOP:STEP from START to STOP inclusive."""
    if ":" not in text:
        return [amount(text)]
    parts = text.split(":")
    if len(parts) != 3:
        raise argparse.ArgumentTypeError(f"a range is START:STOP:STEP, not {text!r}")
    start, stop, step = (amount(p) for p in parts)
    if not step > 0 or stop < start:
        raise argparse.ArgumentTypeError(f"a range needs a step above 0 and STOP at or above START: {text!r}")
    try:
        first, last, by = (Decimal(p) for p in parts)
    except InvalidOperation:
        raise argparse.ArgumentTypeError(f"not a range of amounts: {text!r}") from None
    count = int((last - first) / by) + 1
    if count > MOST_VALUES:
        raise argparse.ArgumentTypeError(f"{text!r} gives {count:,} values; at most {MOST_VALUES:,}")
    whole = all(isinstance(v, int) for v in (start, stop, step))
    return [int(v) if whole else float(v) for v in (first + i * by for i in range(count))]


def state_count(text):
    """A count of states as people write large ones: 30000000000,
    30,000,000,000, 30_000_000_000 or 3e10."""
    plain = text.strip().replace(",", "").replace("_", "")
    try:
        value = int(plain)
    except ValueError:
        try:
            exact = Decimal(plain)
        except InvalidOperation:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if not exact.is_finite() or exact != exact.to_integral_value():
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        value = int(exact)
    if not 0 <= value < STATES_LIMIT:
        raise argparse.ArgumentTypeError(f"{value} is not a count of states from 0 to 2**64 - 1")
    return value


def seconds(text):
    value = as_number(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be a number of seconds above 0, not {text!r}")
    return value


def chart_problem(chart):
    """Why the chart could not be written at `chart`, or None."""
    if not chart.is_dir() and chart.suffix.lower() not in CHART_FORMATS:
        return f"{chart.name} does not end in .png, .svg or .pdf: name the format by the extension"
    return file_problem(chart, "PNG")


def file_problem(path, kind):
    """Why a file of `kind` could not be written at `path`, or None. Looked
    at before any work; the folders on its way that do not exist yet are
    made when it is written, in the nearest one that does."""
    folder = path.parent
    try:
        if path.is_dir():
            return f"{path} is a folder: name the {kind} file to write"
        while not (folder.exists() or folder.is_symlink()) and folder != folder.parent:
            folder = folder.parent
        if not folder.is_dir():
            return f"{folder} is not a folder"
        # A scratch file made and removed again: the folder takes new files.
        handle, scratch = tempfile.mkstemp(prefix=".quorvex_odds-", suffix=".probe", dir=folder)
        os.close(handle)
        os.remove(scratch)
    except OSError as exc:
        why = exc.strerror or exc
        if folder != path.parent:   # the file's own folder is to be made in this one
            return f"cannot make the folder {path.parent}: {folder} takes no new folder ({why})"
        return f"cannot write in {folder}: {why}"
    return None


def currency_problem(currency):
    """Why the currency cannot be shown (on standard output and in a chart), or None."""
    if not currency.strip():
        return "must name the currency (a word or a sign)"
    encodings = ["utf-8"]
    out_encoding = getattr(sys.stdout, "encoding", None) if sys.stdout is not None else None
    if out_encoding:
        encodings.append(out_encoding)
    for encoding in encodings:
        try:
            currency.encode(encoding)
        except (UnicodeError, LookupError):
            return f"{currency!r} cannot be written as {encoding}"
    if not currency.isprintable():
        return f"{currency!r} holds characters that cannot be shown (a line break, a control character)"
    return None


class Parser(argparse.ArgumentParser):
    """argparse with close matches for a mistyped option."""

    def parse_args(self, args=None, namespace=None):
        opts, extras = self.parse_known_args(args, namespace)
        if extras:
            hints = []
            for word in extras:
                option = word.split("=", 1)[0]
                if option.startswith("--"):
                    close = difflib.get_close_matches(option, [o for o in self._option_string_actions
                                                               if o.startswith("--")], n=1)
                    if close:
                        hints.append(f"{option}: did you mean {close[0]}?")
            self.error(f"unrecognized arguments: {' '.join(extras)}" + (f" ({'; '.join(hints)})" if hints else ""))
        return opts


def parser():
    p = Parser(prog=program_name(), description=__doc__.split("\n\n")[0],
               formatter_class=argparse.RawDescriptionHelpFormatter,
               epilog="Amounts of --goal and --max-loss: one or more, each a value or a range "
                      "START:STOP:STEP (both ends included); several make a map.")
    p.add_argument("--balance", type=amount, default=100, help="starting balance (default 100)")
    p.add_argument("--goal", type=amounts, nargs="+", default=[[20]], metavar="PROFIT",
                   help="profit at which a run stops, added to the balance (default 20)")
    p.add_argument("--max-loss", type=amounts, nargs="+", default=[[50]], metavar="LOSS",
                   help="loss limit below the balance (default 50)")
    p.add_argument("--base-units", type=amount, nargs="+", default=None, metavar="UNIT",
                   help="candidate base units, in the host's order (default: the 1-2-5 series over the "
                        "units that can play the amounts; the host's own are 0.1 0.2 0.5 1 2 5)")
    p.add_argument("--currency", default="EUR", help="currency shown in the table and chart (default EUR)")
    p.add_argument("--seed", type=int, default=2024, help="seed of the host's estimates (default 2024)")
    p.add_argument("--searches", type=int, default=1000,
                   help="host searches simulated to see how often it picks another base unit "
                        "(default 1000; 0 skips them); run only when quick beside the exact work")
    p.add_argument("--simulate-searches", action="store_true",
                   help="simulate the host searches however long they take")
    p.add_argument("--chart", type=Path, default=None,
                   help="where the chart goes: PNG, SVG or PDF, by its extension "
                        "(default out/quorvex_odds.png, or out/quorvex_odds_map.png for a map)")
    p.add_argument("--no-chart", action="store_true", help="draw no chart")
    p.add_argument("--json", type=Path, default=None, metavar="FILE",
                   help="also write every figure, with the settings, as JSON")
    p.add_argument("--csv", type=Path, default=None, metavar="FILE",
                   help="also write every figure as CSV, a line per candidate (and cell)")
    p.add_argument("--html", type=Path, default=None, metavar="FILE",
                   help="also write a report page that opens offline: settings, table, charts and map "
                        "(needs plotly)")
    p.add_argument("--corner-limit", type=amount, default=None, metavar="C",
                   help="the table's largest stake on one corner (item 3 of the host's max_bets): the odds "
                        "at that table, where a run whose corner stake is above it ends at \"Table Limit\"")
    p.add_argument("--spin-seconds", type=seconds, default=None, metavar="S",
                   help="seconds one spin takes at the table: the expected time of a session")
    p.add_argument("--max-states", type=state_count, default=None,
                   help="largest exact computation to attempt, in states, from 0 to 2**64 - 1, "
                        "as 30000000000, 30,000,000,000 or 3e10 (default: no count; the time limits it)")
    p.add_argument("--max-seconds", type=seconds, default=60,
                   help="longest exact computation of one setting to attempt, predicted from its states "
                        "and the machine's threads before it starts (default 60)")
    return p


def positive(p, name, values):
    for v in values:
        if not v > 0:
            p.error(f"argument {name}: must be a positive amount, not {v}")


def once_each(p, name, values):
    """Each value once: a second one would be a second row or cell of the same."""
    for i, v in enumerate(values):
        earlier = next((u for u in values[:i] if u == v), None)
        if earlier is not None:
            same = "" if repr(earlier) == repr(v) else f" (the same amount as {earlier})"
            p.error(f"argument {name}: {v} is given twice{same}")


def refuse(p, problem):
    if problem:
        p.error(problem)


def parse_args(argv):
    """The settings of a command line, made once and checked before any
    work (else the usage and the first problem found, exit 2)."""
    p = parser()
    args = p.parse_args(argv)
    goals = tuple(v for group in args.goal for v in group)
    losses = tuple(v for group in args.max_loss for v in group)
    check_amounts(p, args, goals, losses)
    is_map = len(goals) > 1 or len(losses) > 1
    chart = None if args.no_chart else args.chart or Path("out") / (
        "quorvex_odds_map.png" if is_map else "quorvex_odds.png")
    check_files(p, args, chart)
    if is_map and args.base_units is None:
        from .size import cells_problem

        refuse(p, cells_problem(goals, losses))   # before the candidates are chosen over every cell
    base_units, candidates_are = candidates(p, args, goals, losses, is_map)
    settings = Settings(balance=args.balance, goals=goals, losses=losses, base_units=base_units,
                        candidates_are=candidates_are, currency=args.currency, seed=args.seed,
                        searches=args.searches, simulate_searches=args.simulate_searches, chart=chart,
                        json=args.json, csv=args.csv, html=args.html, corner_limit=args.corner_limit,
                        spin_seconds=args.spin_seconds, max_states=args.max_states, max_seconds=args.max_seconds)
    if is_map:
        from .size import map_problem

        refuse(p, map_problem(settings))
    check_some_candidate_plays(p, settings)
    return settings


def check_amounts(p, args, goals, losses):
    """The amounts, counts and currency, each on its own and beside the others."""
    positive(p, "--balance", [args.balance])
    positive(p, "--goal", goals)
    positive(p, "--max-loss", losses)
    once_each(p, "--base-units", args.base_units or [])
    once_each(p, "--goal", goals)
    once_each(p, "--max-loss", losses)
    for loss in losses:
        if loss > args.balance:
            p.error(f"argument --max-loss: {loss} is above the balance of {args.balance}: "
                    f"a run cannot lose more than it starts with")
    if args.searches < 0:
        p.error("argument --searches: must be 0 or more")
    if args.corner_limit is not None and not args.corner_limit > 0:
        p.error(f"argument --corner-limit: must be a positive amount, not {args.corner_limit}")
    problem = currency_problem(args.currency)
    if problem:
        p.error(f"argument --currency: {problem}")


def check_files(p, args, chart):
    """The files to write (the chart unless --no-chart), before any work."""
    problem = chart and chart_problem(chart)
    if problem:
        p.error(f"argument --chart: {problem}")
    for name, kind in (("json", "JSON"), ("csv", "CSV"), ("html", "HTML")):
        path = getattr(args, name)
        problem = path and file_problem(path, kind)
        if problem:
            p.error(f"argument --{name}: {problem}")
    if args.html is not None:
        from .outputs import html_problem

        problem = html_problem()
        if problem:
            p.error(f"argument --html: {problem}")


def check_some_candidate_plays(p, settings):
    """Some candidate plays a spin (in some cell of a map)."""
    from .session import why_it_cannot_play

    s = settings
    if s.is_map and all(why_it_cannot_play(b, s.balance, g, l, s.currency)
                        for b in s.base_units for g in s.goals for l in s.losses):
        why = why_it_cannot_play(s.base_units[0], s.balance, s.goals[0], s.losses[-1], s.currency)
        p.error(f"argument --base-units: no candidate can play a spin in any cell "
                f"({s.base_units[0]} at the largest loss limit: {why})")
    if not s.is_map and all(why_it_cannot_play(b, s.balance, s.goal, s.max_loss, s.currency)
                            for b in s.base_units):
        why = why_it_cannot_play(s.base_units[0], s.balance, s.goal, s.max_loss, s.currency)
        p.error(f"argument --base-units: no candidate can play a spin ({s.base_units[0]}: {why})")


def candidates(p, args, goals, losses, is_map):
    """The candidates and how they were chosen: --base-units as given, in
    the host's order, or the 1-2-5 series over the units that can play the
    amounts (in a map, those of any cell)."""
    if args.base_units is not None:
        return tuple(args.base_units), "as given by --base-units, in that order"
    from .compare import SMALLEST_SHARE, following_the_amounts
    from .session import why_it_cannot_play

    def plays(unit, goal, loss):
        return why_it_cannot_play(unit, args.balance, goal, loss, args.currency) is None

    base_units = following_the_amounts([(g, l) for l in losses for g in goals], plays)
    if not base_units:
        p.error("argument --base-units: no base unit of a hundredth or more can play a spin with these "
                "amounts (its first stake, six units, is beyond the loss limit)")
    return tuple(base_units), (f"the 1-2-5 series over the base units that can play "
                               f"{'in some cell' if is_map else 'here'}, from {SMALLEST_SHARE * 100:g} % "
                               f"of the smallest goal or loss limit; --base-units names others")


def main(argv=None):
    opts = parse_args(sys.argv[1:] if argv is None else argv)
    if opts.is_map:
        from .whatif import last_line, run_map

        cells = run_map(opts)
        status = write_chart(opts, lambda draw: draw.draw_map(opts.chart, cells, opts))
        status = max(status, write_outputs(opts, cells=cells))
        print(last_line(cells))
        return status
    from .report import decide, print_best, print_heading, print_search, print_table, print_table_limit
    from .session import estimate_the_refused, rows_of

    print_heading(opts)
    sys.stdout.flush()
    random.seed(opts.seed)
    rows = rows_of(opts)
    estimate_the_refused(rows, opts)
    best, ties = decide(rows)
    print_table(rows, opts, best, ties)
    print_table_limit(rows, opts, best)
    print_best(rows, opts, best, ties)
    search = print_search(rows, opts, best)
    status = write_chart(opts, lambda draw: draw.draw_chart(opts.chart, rows, opts, best))
    return max(status, write_outputs(opts, rows=rows, best=best, ties=ties, search=search))


def write_outputs(opts, **figures):
    """The files --json, --csv and --html name. Exit status: 1 when one
    could not be written."""
    from . import outputs

    status = 0
    for name, write in (("json", outputs.write_json), ("csv", outputs.write_csv),
                        ("html", outputs.write_html)):
        path = getattr(opts, name)
        if path is None:
            continue
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
            write(path, opts, **figures)
        except OSError as exc:
            say(f"{program_name()}: error: the {name.upper()} file could not be written: {exc}")
            status = 1
            continue
        print(f"{name.upper()}: {path}")
    return status


def write_chart(opts, drawing):
    """Draws the chart where --chart names it (unless --no-chart); without
    matplotlib, says how to get it. Exit status: 1 when the file could not
    be written."""
    if opts.chart is None:
        return 0
    try:
        from . import chart
    except ImportError:
        print(CHART_HINT)
        return 0
    try:
        opts.chart.parent.mkdir(parents=True, exist_ok=True)
        drawing(chart)
    except OSError as exc:  # the folder changed while the work ran, or a full disk
        say(f"{program_name()}: error: the chart could not be written: {exc}")
        return 1
    print(f"Chart: {opts.chart}")
    return 0


def say(line):
    """One line on standard error, when there is one to write to."""
    try:
        if sys.stderr is not None:
            print(line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def silence_stdout():
    """Standard output to the null device, so that the interpreter's last
    flush at exit finds nothing to fail on (as the Python docs advise for a
    broken pipe)."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


class OutputFailed(Exception):
    """Standard output could not take what was written; the OSError is its cause."""


class GuardedOutput:
    """Standard output, whose failures are told apart from every other
    OSError of the work (a chart's folder, say)."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        try:
            return self._stream.write(text)
        except OSError as exc:
            raise OutputFailed() from exc

    def flush(self):
        try:
            self._stream.flush()
        except OSError as exc:
            raise OutputFailed() from exc

    def __getattr__(self, name):
        return getattr(self._stream, name)


class Discard(io.TextIOBase):
    """Standard output where there is none (pythonw, a frozen GUI program, a
    closed stream): the table goes nowhere, the work and its files go on."""

    encoding = "utf-8"

    def writable(self):
        return True

    def write(self, text):
        return len(text)


def usable(stream):
    try:
        return stream is not None and not stream.closed
    except Exception:  # a replaced stream without the usual attributes
        return True


class Terminated(KeyboardInterrupt):
    """A termination request (SIGTERM, SIGHUP; Ctrl-Break on Windows), taken
    as Ctrl-C is: the work stops and every file being written is removed."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _terminated(signum, frame):
    raise Terminated(signum)


# A console closed, a service stopped or `kill`: what each system sends.
TERMINATIONS = ("SIGBREAK",) if sys.platform == "win32" else ("SIGTERM", "SIGHUP")


def stop_on_termination():
    """The termination signals raise Terminated in the main thread while the
    command runs, where nobody else has taken them; the handlers it replaced."""
    replaced = {}
    for name in TERMINATIONS:
        number = getattr(signal, name, None)
        try:
            if number is not None and signal.getsignal(number) in (signal.SIG_DFL, None):
                replaced[number] = signal.signal(number, _terminated)
        except (ValueError, OSError):  # not the main thread: the signals stay as they are
            pass
    return replaced


def internal_error():
    """A fault of the program's own, not of the settings: its traceback and
    one line that says so."""
    try:
        if sys.stderr is not None:
            traceback.print_exc()
    except (OSError, ValueError):
        pass
    say(f"{program_name()}: internal error (a fault of the program, not of the settings): "
        f"please report the lines above")


# Exit status of a fault of the program's own (EX_SOFTWARE of sysexits).
INTERNAL_ERROR = 70


def run(argv=None):
    """The command: bad settings (exit 2) and Ctrl-C or a termination end it
    with a short message; a closed pipe quietly, an unwritable standard
    output with one line; an internal error with its traceback (exit 70)."""
    stdout = sys.stdout
    sys.stdout = GuardedOutput(stdout) if usable(stdout) else Discard()
    replaced = stop_on_termination()
    try:
        status = main(argv)
        sys.stdout.flush()
        return status
    except Terminated as stop:
        say("\nterminated")
        return 128 + stop.signum
    except KeyboardInterrupt:
        say("\ninterrupted")
        return 130
    except OutputFailed as failed:
        sys.stdout = stdout
        if not isinstance(failed.__cause__, BrokenPipeError):
            cause = failed.__cause__
            say(f"{program_name()}: error: standard output could not be written: {cause.strerror or cause}")
        silence_stdout()
        return 1
    except Exception:
        internal_error()
        return INTERNAL_ERROR
    finally:
        for number, handler in replaced.items():
            signal.signal(number, handler)
        sys.stdout = stdout
