"""The odds command where things go wrong around it: no standard output, a
termination request or Ctrl-C in the middle of the work, a map too large to
work out, an internal fault; and the small refusals and the table's width."""

import os
import signal
import subprocess
import sys
import time

import pytest
from conftest import ROOT

# A quick map: two goals, one loss limit, one candidate.
SMALL_MAP = ["--balance", "100", "--goal", "10", "20", "--max-loss", "20", "--base-units", "1"]
SMALL_TABLE = ["--balance", "100", "--goal", "10", "--max-loss", "20", "--base-units", "1", "2"]


def run_command(*args, timeout=300, **kw):
    return subprocess.run([sys.executable, "-m", "quorvex_odds", *args], cwd=ROOT,
                          capture_output=True, text=True, timeout=timeout, **kw)


def in_process(py, setup, args, tmp_path, timeout=300):
    """`run(args)` in a new interpreter after the statements of `setup`; its
    exit status, and what it wrote to the real standard error."""
    code = f"""
import io, os, signal, sys, time
from quorvex_odds.command import run
{setup}
status = run({args!r})
sys.__stderr__.write(f"status {{status}}\\n")
"""
    done = py(code, cwd=tmp_path, timeout=timeout)
    lines = done.stderr.splitlines()
    assert lines and lines[-1].startswith("status "), done.stdout + done.stderr
    return int(lines[-1].split()[1]), done.stderr


# ---------------------------------------------------------------------------
# No standard output (pythonw, a frozen GUI program, a closed stream).

@pytest.mark.parametrize("setup", [
    "sys.stdout = None",                       # pythonw, a frozen GUI program
    "sys.stdout.close()",                      # closed by the program that runs the command
    "sys.stdout = io.StringIO(); sys.stdout.close()",
], ids=["none", "closed", "closed-replacement"])
@pytest.mark.parametrize("args", [SMALL_TABLE, SMALL_MAP], ids=["table", "map"])
def test_without_standard_output_the_work_and_its_files_go_on(py, tmp_path, setup, args):
    pytest.importorskip("matplotlib")
    chart = tmp_path / "out" / "c.png"
    status, err = in_process(py, setup, args + ["--searches", "0", "--chart", str(chart)], tmp_path)
    assert status == 0, err
    assert "Traceback" not in err and "error" not in err
    assert chart.read_bytes().startswith(b"\x89PNG")


def test_without_standard_output_a_failure_is_still_told_by_the_exit_status(py, tmp_path):
    # The chart's folder turns into a file while the work runs: exit 1, and
    # the line on standard error, with no standard output at all.
    chart = tmp_path / "gone" / "c.png"
    setup = f"""
sys.stdout = None
import quorvex_odds.chart as chart
from pathlib import Path
draw = chart.draw_chart
def blocked(path, *a, **k):
    import shutil
    shutil.rmtree({str(chart.parent)!r}); Path({str(chart.parent)!r}).write_text("a file now")
    return draw(path, *a, **k)
chart.draw_chart = blocked
"""
    pytest.importorskip("matplotlib")
    status, err = in_process(py, setup, SMALL_TABLE + ["--searches", "0", "--chart", str(chart)], tmp_path)
    assert status == 1
    assert "the chart could not be written" in err


@pytest.mark.skipif(sys.platform == "win32", reason="a POSIX shell closes standard output")
def test_standard_output_closed_by_the_shell(tmp_path):
    pytest.importorskip("matplotlib")
    chart = tmp_path / "c.png"
    done = subprocess.run(["sh", "-c", 'exec "$0" -m quorvex_odds "$@" >&-', sys.executable, *SMALL_MAP,
                           "--searches", "0", "--chart", str(chart)],
                          cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    assert chart.read_bytes().startswith(b"\x89PNG")


# ---------------------------------------------------------------------------
# Termination and Ctrl-C.

TERMINATION = "SIGBREAK" if sys.platform == "win32" else "SIGTERM"


def test_a_termination_while_the_chart_is_written_leaves_no_scratch_file(py, tmp_path):
    # The request comes half-way through the chart's file, as `kill` (or, on
    # Windows, Ctrl-Break) would: the command ends as Ctrl-C ends it.
    pytest.importorskip("matplotlib")
    folder = tmp_path / "charts"
    folder.mkdir()
    setup = f"""
from matplotlib.figure import Figure
def half_written(self, out, **kw):
    out.write(b"\\x89PNG half of a chart")
    out.flush()
    signal.raise_signal(signal.{TERMINATION})
    time.sleep(30)
Figure.savefig = half_written
"""
    status, err = in_process(py, setup, SMALL_TABLE + ["--searches", "0", "--chart", str(folder / "c.png")],
                             tmp_path)
    assert status == 128 + getattr(signal, TERMINATION)
    assert err.splitlines()[-2] == "terminated" and "Traceback" not in err
    assert list(folder.iterdir()) == []


@pytest.mark.skipif(sys.platform == "win32", reason="a termination request from another process: POSIX")
def test_a_termination_ends_a_map_within_moments(tmp_path):
    chart = tmp_path / "map.png"
    # Cells long enough to outlast the second on any number of processors.
    proc = subprocess.Popen([sys.executable, "-m", "quorvex_odds", "--balance", "500", "--goal", "100:300:20",
                             "--max-loss", "400:500:100", "--base-units", "0.02", "--chart", str(chart)],
                            cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.5)
    sent = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=120)
    took = time.monotonic() - sent
    assert proc.returncode == 128 + signal.SIGTERM, err
    assert took < 5, took
    assert "terminated" in err and "Traceback" not in err
    assert list(tmp_path.iterdir()) == []


def test_ctrl_c_stops_a_map_within_a_second(py, tmp_path):
    # Ctrl-C as the console delivers it (on Windows through the C run-time
    # from another thread, see interrupts.py), one second into a map that
    # takes many seconds on two threads; the time from the signal to the
    # command's end (from the start: on Windows the handler itself runs
    # only once the main thread looks).
    code = f"""
import os, signal, sys, time
sys.path.insert(0, {str(ROOT / "tests")!r})
from interrupts import signal_after
from quorvex_odds.command import run
started = time.monotonic()
with signal_after(1.0, signal.default_int_handler):
    status = run(["--balance", "500", "--goal", "100:300:10", "--max-loss", "400:500:100", "--base-units", "0.02",
                  "--chart", {str(tmp_path / "map.png")!r}])
print(status, time.monotonic() - started - 1.0)
"""
    done = py(code, env={"QUORVEX_ODDS_THREADS": "2"}, timeout=300)
    assert done.returncode == 0, done.stderr
    status, seconds = done.stdout.split()[-2:]
    assert status == "130", done.stdout
    assert float(seconds) < 2.0, seconds
    assert "interrupted" in done.stderr and "Traceback" not in done.stderr
    assert list(tmp_path.iterdir()) == []


def test_the_maps_wait_takes_ctrl_c_while_its_cells_run(py):
    # The map's own wait for its cells, with cells that run on for seconds:
    # Ctrl-C half a second in ends it at once. (A wait without a timeout, as
    # concurrent.futures.wait, takes it on Windows only once the cells end:
    # 9.5 s here under Wine, against 0.006 s.)
    code = f"""
import signal, sys, threading, time
sys.path.insert(0, {str(ROOT / "tests")!r})
from concurrent.futures import ThreadPoolExecutor
from interrupts import signal_after
from quorvex_odds.whatif import wait_for
release = threading.Event()
with ThreadPoolExecutor(2) as pool:
    cells = [pool.submit(release.wait, 5) for _ in range(4)]
    started = time.monotonic()
    try:
        with signal_after(0.5, signal.default_int_handler):
            wait_for(cells)
        print("not interrupted", time.monotonic() - started - 0.5)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - started - 0.5)
    finally:
        release.set()
"""
    done = py(code, timeout=120)
    assert done.returncode == 0, done.stderr
    how, seconds = done.stdout.split()
    assert how == "interrupted" and float(seconds) < 1.0, done.stdout


# ---------------------------------------------------------------------------
# A map's size, checked before any work.

def ranges(count, size):
    return [f"{i * size + 1}:{(i + 1) * size}:1" for i in range(count)]


@pytest.mark.parametrize("args, words", [
    # ten ranges of 1000 goals by 1000 loss limits: 60 million chances
    (["--balance", "10000", "--goal", *ranges(10, 1000), "--max-loss", "1:1000:1"],
     "the map asks for 60,000,000 exact chances (10,000 goals x 1,000 loss limits x 6 candidates), "
     "about 167.6 GiB to keep them in; the limit is 200,000 exact chances"),
    # the same without --base-units: refused before the candidates are chosen over every cell
    (["--balance", "10000", "--goal", *ranges(10, 1000), "--max-loss", "1:1000:1", "--base-units"],
     "the map asks for 10,000,000 cells (10,000 goals x 1,000 loss limits) or more exact chances"),
    # within the limit of each range, beyond the map's
    (["--balance", "1000", "--goal", "1:1000:1", "--max-loss", "1:1000:5"],
     "the map asks for 1,200,000 exact chances (1,000 goals x 200 loss limits x 6 candidates)"),
    # few chances, each a long walk
    (["--balance", "1000", "--goal", "500:1000:5", "--max-loss", "600:1000:5", "--base-units", "0.05", "0.1"],
     "the map asks for 16,362 exact chances (101 goals x 81 loss limits x 2 candidates), about "),
])
def test_a_map_too_large_is_refused_before_any_work(args, words, tmp_path):
    # On two threads: the predicted time is the same on every machine with two cores or more.
    # The host's six candidates, unless the case says otherwise.
    if args[-1] == "--base-units":
        args = args[:-1]
    elif "--base-units" not in args:
        args = args + ["--base-units", "0.1", "0.2", "0.5", "1", "2", "5"]
    started = time.monotonic()
    proc = run_command(*args, "--chart", str(tmp_path / "map.png"), timeout=120,
                       env=os.environ | {"QUORVEX_ODDS_THREADS": "2"})
    took = time.monotonic() - started
    assert proc.returncode == 2, proc.stderr
    line = proc.stderr.splitlines()[-1]
    assert words in line, line
    assert "the limit is " in line and "narrow --goal, --max-loss or --base-units" in line
    assert proc.stdout == "" and "Traceback" not in proc.stderr
    assert list(tmp_path.iterdir()) == []
    assert took < 60


def test_the_predicted_time_of_a_map_follows_its_walks(monkeypatch):
    # The prediction from the samples against the states of every cell counted.
    from quorvex_odds import size
    from quorvex_odds.command import parse_args

    opts = parse_args(["--balance", "200", "--goal", "10:100:10", "--max-loss", "20:200:30",
                       "--base-units", "0.1", "0.5", "2", "--chart", "out/x.png"])
    from quorvex_odds import MAX_STATES

    cells = [(g, l) for g in opts.goals for l in opts.losses]
    every = sum(sum(size.states_of(b, 200, cells, MAX_STATES, 2)) for b in opts.base_units)
    assert 0.5 < size.predicted_states(opts, 2) / every < 2
    # Counted side by side, each cell as it is counted on its own (a first
    # stake that fits nowhere among them too).
    odd = [(10, 20), (50, 0.05), (100, 200)]
    assert size.states_of(0.5, 200, odd, MAX_STATES, 2) == [
        size.states_of(0.5, 200, [cell], MAX_STATES, 1)[0] for cell in odd]


# ---------------------------------------------------------------------------
# An internal fault is not a bad setting.

@pytest.mark.parametrize("fault", ["ValueError('a fault inside')", "TypeError('a fault inside')",
                                   "RuntimeError('a fault inside')"])
def test_an_internal_error_is_a_traceback_and_its_own_exit_status(py, tmp_path, fault):
    setup = f"""
import quorvex_odds.session as session
def broken(opts):
    raise {fault}
session.rows_of = broken
"""
    status, err = in_process(py, setup, SMALL_TABLE + ["--searches", "0", "--chart", str(tmp_path / "c.png")],
                             tmp_path)
    assert status == 70
    assert "Traceback" in err and "a fault inside" in err
    assert "internal error (a fault of the program, not of the settings)" in err
    assert "error: a fault inside" not in err


# ---------------------------------------------------------------------------
# Small refusals, and the table's width.

@pytest.mark.parametrize("args, words", [
    (["--base-units", "1", "2", "1"], "argument --base-units: 1 is given twice"),
    (["--base-units", "1", "1.0"], "argument --base-units: 1.0 is given twice (the same amount as 1)"),
    (["--goal", "10:30:10", "20"], "argument --goal: 20 is given twice"),
    (["--max-loss", "20", "20"], "argument --max-loss: 20 is given twice"),
    (["--currency", ""], "argument --currency: must name the currency (a word or a sign)"),
    (["--currency", "   "], "argument --currency: must name the currency (a word or a sign)"),
    (["--currency", "EU\nR"], "argument --currency: 'EU\\nR' holds characters that cannot be shown"),
])
def test_command_refuses_duplicates_and_an_empty_currency(args, words, tmp_path):
    proc = run_command("--searches", "0", "--chart", str(tmp_path / "c.png"), *args, timeout=60)
    assert proc.returncode == 2
    assert words in proc.stderr.splitlines()[-1], proc.stderr
    assert proc.stdout == "" and list(tmp_path.iterdir()) == []


@pytest.mark.skipif(sys.platform == "win32" or not os.path.isdir("/proc/self"),
                    reason="needs /proc, where no folder can be made")
def test_a_chart_folder_that_cannot_be_made_is_named(tmp_path):
    proc = run_command("--searches", "0", "--chart", "/proc/nope/x.png", timeout=60)
    assert proc.returncode == 2
    assert proc.stderr.splitlines()[-1].endswith(
        "argument --chart: cannot make the folder /proc/nope: /proc takes no new folder "
        "(No such file or directory)"), proc.stderr


def test_the_table_fits_an_80_column_console_and_names_every_mark(tmp_path):
    # --max-states 1000 sends base unit 0.5 beyond the exact limits: its row is
    # the share of a million runs, and the legend says so.
    proc = run_command("--balance", "100", "--goal", "20", "--max-loss", "50", "--base-units", "0.5", "1", "200",
                       "--max-states", "1000", "--searches", "0", "--chart", str(tmp_path / "c.png"))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.lstrip().startswith("base unit  exact chance"))
    end = next(i for i in range(start, len(lines)) if not lines[i])
    table = lines[start:end]
    assert max(len(line) for line in table) < 80, "\n".join(table)
    [beyond] = [line for line in table if line.split()[0].rstrip("<=*") == "0.5"]
    assert beyond.split()[1].startswith("~")
    # The sign as standard output takes it (see the next test).
    sign = "±" if "±" in beyond else "+/-"
    assert f"~ beyond the exact limits: the share of one million runs, {sign} its 95 % band" in table
    assert "host est.: Quorvex_Percentage's own 1000-run estimate, with its 95 % band" in table


def test_the_plus_minus_sign_is_written_so_that_it_cannot_be_mangled(py):
    # Where standard output is not UTF-8 (a pipe on Windows writes the
    # locale's code page), the sign is written in letters every code page has.
    code = """
import io, sys
from quorvex_odds.report import plus_minus
for encoding in ("utf-8", "UTF8", "cp1252", "cp437", "ascii"):
    sys.stdout = io.TextIOWrapper(io.BytesIO(), encoding=encoding)
    sign = plus_minus()
    sys.stdout = sys.__stdout__
    print(encoding, sign.encode(encoding))
"""
    done = py(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["utf-8 b'\\xc2\\xb1'", "UTF8 b'\\xc2\\xb1'", "cp1252 b'+/-'",
                                        "cp437 b'+/-'", "ascii b'+/-'"]
