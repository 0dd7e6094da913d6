"""Exact odds against the host's estimates, side by side in one process.

For each setting: the states of the whole grid, the states the exact odds
walk (those a run can reach, when that is far cheaper) and their time
(median), against the time of one 1000-run estimate (Quorvex_Percentage), the
ratio of the two (the median over passes of each taken in turn; for the
largest setting, the ratio of the medians), and one million native runs (1000
estimates) at the same settings. The largest setting runs in a child process, which reports its peak
memory and progress, and is then interrupted with Ctrl-C to time how fast it
stops.

Run: .venv/bin/python bench/bench_odds.py   (or `make bench`)
Targets: the host's defaults (balance 100, goal 20, loss limit 50) over six
base units 0.1-5 exact in under 10 ms in all; balance 200, goal 50, loss limit
100, base unit 0.5 in under 100 ms; (0.375, 100, 7.775, 30), whose stakes and
gains share a single hundredth, within 10 times one 1000-run estimate of it;
balance 500, goal 100, loss limit 400, base unit 0.05 (about 900 spins a run)
within 150 times one 1000-run estimate and 2 GiB, interruptible and showing
progress.
"""

import os

# numpy (imported with the strategy module) would otherwise keep worker
# threads spinning beside the measurements on a small machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import json
import math
import random
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tools")]

import windows_ctrl_c  # noqa: E402

DEFAULTS = (100, 20, 50)
CANDIDATES = (0.1, 0.2, 0.5, 1, 2, 5)
MIDDLE = (0.5, 200, 50, 100)
ODD = (0.375, 100, 7.775, 30)  # stakes and gains one hundredth apart: few balances reachable
LARGE = (0.05, 500, 100, 400)
TARGET_RATIOS = {ODD: 10, LARGE: 150}

LARGE_CHILD = """
import json, sys, time
try:
    import resource
except ImportError:  # Windows: no peak figure
    resource = None
from quorvex_odds import exact_odds
seen = []
def progress(done, total):
    seen.append(done / total)
    sys.stderr.write(f"\\r  progress: {done / total:6.1%} of {total:,} states")
times = []
for _ in range(REPEATS):
    seen.clear()
    started = time.perf_counter()
    odds = exact_odds(*SETTING, progress=progress)
    times.append(time.perf_counter() - started)
    sys.stderr.write("\\n")
seconds = sorted(times)[len(times) // 2]
print(json.dumps({"seconds": seconds, "states": odds.states, "grid_states": odds.grid_states,
                  "chance": odds.goal_probability,
                  "spins": odds.expected_spins, "final": odds.expected_final_balance,
                  "error": odds.probability_error, "reports": len(seen),
                  "peak_kib": resource and resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""

INTERRUPTED_CHILD = """
import sys, time
from quorvex_odds import exact_odds
print("ready", flush=True)
try:
    exact_odds(*SETTING)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""

def interrupt_latency(env):
    """Seconds from Ctrl-C, after a second of work on the largest setting, to
    KeyboardInterrupt; inf when the work did not stop with it."""
    if os.name == "nt":
        seconds = windows_ctrl_c.latency("from quorvex_odds import exact_odds", f"exact_odds(*{LARGE!r})", 1.0, env)
        return math.inf if seconds is None else seconds
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD.replace("SETTING", repr(LARGE))],
                            env=env, stdout=subprocess.PIPE, text=True)
    proc.stdout.readline()
    time.sleep(1.0)
    sent = time.perf_counter()
    proc.send_signal(signal.SIGINT)
    line = proc.stdout.readline().strip()
    proc.wait(timeout=120)
    return time.perf_counter() - sent if line == "interrupted" else math.inf


def median_seconds(fn, repeats):
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        fn()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def side_by_side(exact, estimate, repeats):
    """Median times of the exact odds and of one 1000-run estimate, each pass
    of one followed by a pass of the other, and the median of the passes'
    ratios: a burst of other work on the machine then weighs on both."""
    exact_times, estimate_times = [], []
    for _ in range(repeats):
        for fn, times in ((exact, exact_times), (estimate, estimate_times)):
            started = time.perf_counter()
            fn()
            times.append(time.perf_counter() - started)
    ratio = statistics.median(e / o for e, o in zip(exact_times, estimate_times))
    return statistics.median(exact_times), statistics.median(estimate_times), ratio


def million_runs(Quorvex, setting):
    """The time and share of one million runs (1000 estimates, each an exact
    count of 1000 runs)."""
    random.seed(8)
    started = time.perf_counter()
    reached = sum(round(Quorvex.Quorvex_Percentage(*setting, True) * 10) for _ in range(1000))
    return time.perf_counter() - started, reached / 1_000_000


def band(share, runs=1_000_000):
    return 1.96 * math.sqrt(share * (1 - share) / runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=21)
    parser.add_argument("--repeats-large", type=int, default=3,
                        help="passes over the largest setting (seconds each)")
    parser.add_argument("--skip-large", action="store_true", help="leave out the largest setting")
    args = parser.parse_args()

    from display import virtual_display
    from quorvex_odds import exact_odds

    with virtual_display():
        import Quorvex

        print(f"quorvex_odds and Quorvex, medians of {args.repeats} passes "
              f"({args.repeats_large} for the largest setting)\n")
        header = (f"{'setting (unit, balance, goal, loss limit)':<38}{'grid states':>15}{'walked':>15}"
                  f"{'exact ms':>11}{'1000 runs ms':>14}{'ratio':>9}{'1e6 runs s':>12}"
                  f"{'exact chance %':>16}{'1e6 runs %':>17}")
        print(header)
        print("-" * len(header))
        results, ratios = {}, {}

        def estimate(setting):
            return lambda: Quorvex.Quorvex_Percentage(*setting, True)

        def row(label, setting, exact_seconds, one, ratio, odds, chance=None):
            million, share = million_runs(Quorvex, setting)
            chance = odds.goal_probability if chance is None else chance
            ratios[setting] = ratio
            print(f"{label:<38}{odds.grid_states:>15,}{odds.states:>15,}{exact_seconds * 1e3:>11.3f}"
                  f"{one * 1e3:>14.3f}{ratio:>8.1f}x{million:>12.2f}"
                  f"{100 * chance:>16.2f}{100 * share:>11.2f}±{100 * band(share):.2f}")
            return million

        def measured_row(setting):
            odds = exact_odds(*setting)
            random.seed(7)
            seconds, one, ratio = side_by_side(lambda: exact_odds(*setting), estimate(setting), args.repeats)
            million = row(str(setting), setting, seconds, one, ratio, odds)
            return seconds, one, million

        # The host's defaults over six candidates.
        total = median_seconds(lambda: [exact_odds(u, *DEFAULTS) for u in CANDIDATES], args.repeats)
        all_one = all_million = 0.0
        for unit in CANDIDATES:
            _, one, million = measured_row((unit, *DEFAULTS))
            all_one += one
            all_million += million
        print(f"{'  all six candidates':<38}{'':>30}{total * 1e3:>11.3f}{all_one * 1e3:>14.3f}"
              f"{total / all_one:>8.1f}x{all_million:>12.2f}")
        results["defaults"] = total

        for setting in (MIDDLE, ODD):
            results[setting], _, _ = measured_row(setting)

        if not args.skip_large:
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
            code = LARGE_CHILD.replace("SETTING", repr(LARGE)).replace("REPEATS", str(args.repeats_large))
            child = subprocess.run([sys.executable, "-c", code], env=env,
                                   stdout=subprocess.PIPE, text=True, check=True)
            large = json.loads(child.stdout)
            counts = argparse.Namespace(states=large["states"], grid_states=large["grid_states"])
            # Seconds of exact work against milliseconds of estimate: the
            # ratio of the two medians.
            random.seed(7)
            one = median_seconds(estimate(LARGE), args.repeats)
            row(str(LARGE), LARGE, large["seconds"], one, large["seconds"] / one, counts, chance=large["chance"])
            peak = ("not measured on this system" if large["peak_kib"] is None
                    else f"{large['peak_kib'] / 1024:.0f} MiB (whole process)")
            print(f"  expected spins {large['spins']:.1f}, final balance {large['final']:.2f}, "
                  f"error bound {large['error']:.1e}, peak memory {peak}, {large['reports']} progress reports")

            latencies = [interrupt_latency(env) for _ in range(3)]
            print(f"  Ctrl-C to KeyboardInterrupt after 1 s of work (median of 3): "
                  f"{statistics.median(latencies) * 1e3:.0f} ms")

    print("\ntargets:")
    print(f"  defaults, six candidates exact: {results['defaults'] * 1e3:.2f} ms (target < 10 ms): "
          f"{'met' if results['defaults'] < 0.010 else 'MISSED'}")
    print(f"  {MIDDLE}: {results[MIDDLE] * 1e3:.2f} ms (target < 100 ms): "
          f"{'met' if results[MIDDLE] < 0.100 else 'MISSED'}")
    for setting, most in TARGET_RATIOS.items():
        if setting in ratios:
            print(f"  {setting}: exact odds {ratios[setting]:.1f} times one 1000-run estimate "
                  f"(target within {most}x): {'met' if ratios[setting] <= most else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
