"""Exact odds against the host's estimates, side by side in one process.

For each setting: the states of the whole grid, the states the exact odds
walk (those a run can reach, when that is far cheaper) and their time
(median), against the time of one 1000-run estimate (Quorvex_Percentage), the
ratio of the two (the median over passes of each taken in turn; for the
largest setting, the ratio of the medians), and one million native runs (1000
estimates) at the same settings. The largest setting runs in a child process, which reports its peak
memory and progress, and is then interrupted with Ctrl-C to time how fast it
stops.

Then the time per state walked of each instruction set's inner loops, on
one and on two threads (and the walk over the reachable states of the
setting whose stakes and gains share a single hundredth), and the odds command on a large bankroll against the
build before the exact odds' figure rows (built once from git into
build/baseline/), both run in turn.

Run: .venv/bin/python bench/bench_odds.py   (or `make bench`)
Targets: the host's defaults (balance 100, goal 20, loss limit 50) over six
base units 0.1-5 exact in under 10 ms in all; balance 200, goal 50, loss limit
100, base unit 0.5 in under 100 ms; (0.375, 100, 7.775, 30), whose stakes and
gains share a single hundredth, all figures within 5 times one 1000-run
estimate of it; balance 500, goal 100, loss limit 400, base unit 0.05 (about
900 spins a run): the chance alone within 150 times one 1000-run estimate,
all figures within 500 times, two threads at least 1.7 times as fast as one,
within 2 GiB, interruptible and showing progress; the odds command for
balance 1000, goal 500, loss limit 500 in at most a fifth of the baseline's
time; TABLE at a corner limit of 25, every figure, no slower than without
one.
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
TARGET_RATIOS = {ODD: 5}
LARGE_CHANCE_RATIO, LARGE_ALL_RATIO, TWO_THREADS = 150, 500, 1.7
PATHS_SETTING = (0.1, 500, 100, 400)  # about 1.9e8 grid states: a fraction of a second per walk
BANKROLL = ["--balance", "1000", "--goal", "500", "--max-loss", "500"]
BASELINE = "c79d04a"  # the build before the figure rows: five figures a state, one thread
MAP = ["--balance", "1000", "--goal", "100:1000:100", "--max-loss", "100:1000:100"]
HOST_SIX = ["--base-units", "0.1", "0.2", "0.5", "1", "2", "5"]
MAP_BASELINE = "baccda3"  # the build before the table's limit and the shared walks
TABLE = (1, 1000, 500, 500)  # at a corner limit of 25, against no limit
TABLE_LIMIT = 25

LARGE_CHILD = """
import json, sys, time
try:
    import resource
except ImportError:  # Windows: no peak figure
    resource = None
from quorvex_odds import exact_chance, exact_odds
seen = []
def progress(done, total):
    seen.append(done / total)
    sys.stderr.write(f"\\r  progress: {done / total:6.1%} of {total:,} states")
times = {"chance 1": [], "chance 2": [], "chance": [], "all 1": [], "all 2": [], "all": []}
def timed(key, fn):
    started = time.perf_counter()
    result = fn()
    times[key].append(time.perf_counter() - started)
    return result
for _ in range(REPEATS):
    seen.clear()
    odds = timed("all", lambda: exact_odds(*SETTING, progress=progress))
    sys.stderr.write("\\n")
    timed("all 1", lambda: exact_odds(*SETTING, threads=1))
    timed("all 2", lambda: exact_odds(*SETTING, threads=2))
    chance = timed("chance", lambda: exact_chance(*SETTING))
    timed("chance 1", lambda: exact_chance(*SETTING, threads=1))
    timed("chance 2", lambda: exact_chance(*SETTING, threads=2))
    assert chance == odds.goal_probability
seconds = {key: sorted(values)[len(values) // 2] for key, values in times.items()}
print(json.dumps({"seconds": seconds, "states": odds.states, "grid_states": odds.grid_states,
                  "chance": odds.goal_probability,
                  "spins": odds.expected_spins, "final": odds.expected_final_balance,
                  "error": odds.probability_error, "reports": len(seen),
                  "peak_kib": resource and resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""

PATHS_CHILD = """
import json, time
from quorvex_odds import exact_chance, exact_odds
import _quorvex_probe
found = {"isa": _quorvex_probe.chosen()}
for name, fn in (("chance", exact_chance), ("all", exact_odds)):
    for threads in (1, 2):
        times = []
        for _ in range(3):
            started = time.perf_counter()
            fn(*SETTING, threads=threads)
            times.append(time.perf_counter() - started)
        found[f"{name} {threads}"] = min(times)
found["states"] = exact_odds(*SETTING, threads=1).states
times = []
for _ in range(21):
    started = time.perf_counter()
    exact_odds(*REACHABLE, threads=1)
    times.append(time.perf_counter() - started)
found["reachable"] = min(times)
found["reachable states"] = exact_odds(*REACHABLE, threads=1).states
print(json.dumps(found))
"""

INTERRUPTED_CHILD = """
import sys, time
from quorvex_odds import exact_odds
print("ready", flush=True)
try:
    while True:  # still at work when the Ctrl-C comes, however fast the machine
        exact_odds(*SETTING)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""

def interrupt_latency(env):
    """Seconds from Ctrl-C, after a second of work on the largest setting
    (walked again and again), to KeyboardInterrupt; inf when the work did not
    stop with it."""
    if os.name == "nt":
        seconds = windows_ctrl_c.latency("from quorvex_odds import exact_odds", f"while True: exact_odds(*{LARGE!r})",
                                         1.0, env)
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


def paths(env):
    """Nanoseconds per state walked, per instruction set offered here, for
    the chance alone and all figures, on one and two threads."""
    import _quorvex_probe
    print(f"\ninner loops on {PATHS_SETTING}, ns per state walked (best of 3), and of the walk over the"
          f" reachable states on {ODD} (all figures, one thread, best of 21, its whole call):")
    print(f"  {'set':<8}{'chance, 1 thread':>18}{'2 threads':>11}{'all, 1 thread':>15}{'2 threads':>11}"
          f"{'reachable':>11}")
    for isa in _quorvex_probe.offered():
        code = PATHS_CHILD.replace("REACHABLE", repr(ODD)).replace("SETTING", repr(PATHS_SETTING))
        child = subprocess.run([sys.executable, "-c", code], env=dict(env, QUORVEX_MT_ISA=isa),
                               stdout=subprocess.PIPE, text=True, check=True)
        found = json.loads(child.stdout)
        ns = {key: found[key] / found["states"] * 1e9 for key in ("chance 1", "chance 2", "all 1", "all 2")}
        reachable = found["reachable"] / found["reachable states"] * 1e9
        print(f"  {found['isa']:<8}{ns['chance 1']:>18.2f}{ns['chance 2']:>11.2f}{ns['all 1']:>15.2f}"
              f"{ns['all 2']:>11.2f}{reachable:>11.2f}")


def baseline_package(revision):
    """The odds package of an older revision, built once into
    build/baseline/REVISION (its binding alone, with CMake): the folder to
    put on the path. On Windows, the one tools/windows/bench.sh built with
    the wheel's compiler."""
    home = ROOT / "build" / "baseline" / revision
    if os.name == "nt":
        return home / "windows-package"
    package = home / "package"
    if not (package / "quorvex_odds").is_dir():
        source = home / "source"
        source.mkdir(parents=True, exist_ok=True)
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", revision], stdout=subprocess.PIPE,
                                 check=True).stdout
        subprocess.run(["tar", "-x", "-C", str(source)], input=archive, check=True)
        build = home / "build"
        subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build), "--target", "_odds"], check=True,
                       stdout=subprocess.DEVNULL)
        staged = home / "staged" / "quorvex_odds"
        staged.mkdir(parents=True, exist_ok=True)
        for path in (source / "odds" / "quorvex_odds").glob("*.py"):
            (staged / path.name).write_bytes(path.read_bytes())
        for path in build.glob("_odds*"):
            (staged / path.name).write_bytes(path.read_bytes())
        staged.parent.rename(package)
    return package


def command_against_baseline(env):
    """Seconds of the odds command on a large bankroll, this build and the
    baseline's, run in turn from the project's folder."""
    print(f"\nthe odds command {' '.join(BANKROLL)}, this build and {BASELINE}'s, in turn:")
    old_path = os.pathsep.join([str(baseline_package(BASELINE)), env["PYTHONPATH"]])
    command = [sys.executable, "-m", "quorvex_odds", *BANKROLL, "--chart", str(ROOT / "out" / "bench_odds.png")]
    seconds = {}
    for name, path in (("this build", env["PYTHONPATH"]), (BASELINE, old_path)):
        started = time.perf_counter()
        subprocess.run(command, env=dict(env, PYTHONPATH=path), cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seconds[name] = time.perf_counter() - started
        print(f"  {name}: {seconds[name]:.1f} s")
    return seconds["this build"], seconds[BASELINE]


def at_a_table(repeats):
    """Median seconds of every figure of TABLE at its corner limit and
    without one, taken in turn, with the states each walks."""
    from quorvex_odds import exact_odds
    limited, plain = [], []
    for _ in range(repeats):
        for limit, times in ((TABLE_LIMIT, limited), (None, plain)):
            started = time.perf_counter()
            odds = exact_odds(*TABLE, corner_limit=limit)
            times.append(time.perf_counter() - started)
    with_limit, without = exact_odds(*TABLE, corner_limit=TABLE_LIMIT), exact_odds(*TABLE)
    print(f"\n{TABLE}, every figure, at a corner limit of {TABLE_LIMIT} and without one, in turn "
          f"(medians of {repeats}):")
    for name, odds, times in (("limit", with_limit, limited), ("none", without, plain)):
        print(f"  {name:<6}{odds.states:>12,} states{statistics.median(times) * 1e3:>10.2f} ms   "
              f"Won {odds.won_probability:.2%}  Lost {odds.lost_probability:.2%}  "
              f"Table Limit {odds.table_limit_probability:.2%}")
    return statistics.median(limited), statistics.median(plain)


def map_against_baseline(env):
    """Seconds of the what-if map, this build and MAP_BASELINE's, in turn:
    its own candidates, the host's six, and this build at a corner limit of
    25 (which the baseline lacks)."""
    print(f"\nthe what-if map {' '.join(MAP)}, this build and {MAP_BASELINE}'s, in turn:")
    old_path = os.pathsep.join([str(baseline_package(MAP_BASELINE)), env["PYTHONPATH"]])
    chart = str(ROOT / "out" / "bench_odds_map.png")
    runs = {"own candidates": [], "the host's six": HOST_SIX, "at a corner limit of 25": ["--corner-limit", "25"]}
    seconds = {}
    for label, extra in runs.items():
        builds = [("this build", env["PYTHONPATH"])]
        if label != "at a corner limit of 25":
            builds.append((MAP_BASELINE, old_path))
        for name, path in builds:
            started = time.perf_counter()
            subprocess.run([sys.executable, "-m", "quorvex_odds", *MAP, *extra, "--chart", chart],
                           env=dict(env, PYTHONPATH=path), cwd=ROOT, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            seconds[label, name] = time.perf_counter() - started
            print(f"  {label}, {name}: {seconds[label, name]:.1f} s")
    return seconds


def band(share, runs=1_000_000):
    return 1.96 * math.sqrt(share * (1 - share) / runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=21)
    parser.add_argument("--repeats-large", type=int, default=3,
                        help="passes over the largest setting (seconds each)")
    parser.add_argument("--skip-large", action="store_true",
                        help="leave out the largest setting, the inner loops and the command")
    parser.add_argument("--skip-command", action="store_true",
                        help="leave out the odds command against the baseline build")
    parser.add_argument("--map-baseline", action="store_true",
                        help="print the revision the map is measured against, and nothing else")
    args = parser.parse_args()
    if args.map_baseline:
        print(MAP_BASELINE)
        return 0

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
        results["table"] = at_a_table(args.repeats)

        if not args.skip_large:
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
            code = LARGE_CHILD.replace("SETTING", repr(LARGE)).replace("REPEATS", str(args.repeats_large))
            child = subprocess.run([sys.executable, "-c", code], env=env,
                                   stdout=subprocess.PIPE, text=True, check=True)
            large = json.loads(child.stdout)
            counts = argparse.Namespace(states=large["states"], grid_states=large["grid_states"])
            seconds = large["seconds"]
            # Seconds of exact work against milliseconds of estimate: the
            # ratio of the two medians.
            random.seed(7)
            one = median_seconds(estimate(LARGE), args.repeats)
            row(str(LARGE), LARGE, seconds["all"], one, seconds["all"] / one, counts, chance=large["chance"])
            results["large"] = {"chance": seconds["chance"] / one, "all": seconds["all"] / one,
                                "chance two": seconds["chance 1"] / seconds["chance 2"],
                                "all two": seconds["all 1"] / seconds["all 2"],
                                "chance threads": seconds["chance 1"] / seconds["chance"],
                                "all threads": seconds["all 1"] / seconds["all"]}
            peak = ("not measured on this system" if large["peak_kib"] is None
                    else f"{large['peak_kib'] / 1024:.0f} MiB (whole process)")
            print(f"  the chance alone {seconds['chance']:.2f} s ({results['large']['chance']:.0f}x), "
                  f"on two threads {seconds['chance 2']:.2f} s, on one {seconds['chance 1']:.2f} s; "
                  f"all figures {seconds['all']:.2f} s, on two threads {seconds['all 2']:.2f} s, "
                  f"on one {seconds['all 1']:.2f} s ({os.cpu_count()} processors)")
            print(f"  expected spins {large['spins']:.1f}, final balance {large['final']:.2f}, "
                  f"error bound {large['error']:.1e}, peak memory {peak}, {large['reports']} progress reports")

            latencies = [interrupt_latency(env) for _ in range(3)]
            print(f"  Ctrl-C to KeyboardInterrupt after 1 s of work (median of 3): "
                  f"{statistics.median(latencies) * 1e3:.0f} ms")

            paths(env)
            # Inside the hidden display: the baseline's command plays the
            # host's estimates through the strategy module, which needs one.
            if not args.skip_command:
                # The command's baseline plays the host's estimates through
                # its own strategy module, which only the Linux build has.
                if os.name != "nt":
                    results["command"] = command_against_baseline(env)
                if (baseline_package(MAP_BASELINE) / "quorvex_odds").is_dir():
                    results["map"] = map_against_baseline(env)


    print("\ntargets:")
    print(f"  defaults, six candidates exact: {results['defaults'] * 1e3:.2f} ms (target < 10 ms): "
          f"{'met' if results['defaults'] < 0.010 else 'MISSED'}")
    print(f"  {MIDDLE}: {results[MIDDLE] * 1e3:.2f} ms (target < 100 ms): "
          f"{'met' if results[MIDDLE] < 0.100 else 'MISSED'}")
    for setting, most in TARGET_RATIOS.items():
        if setting in ratios:
            print(f"  {setting}: exact odds {ratios[setting]:.1f} times one 1000-run estimate "
                  f"(target within {most}x): {'met' if ratios[setting] <= most else 'MISSED'}")
    if "large" in results:
        large = results["large"]
        for name, most in (("chance", LARGE_CHANCE_RATIO), ("all", LARGE_ALL_RATIO)):
            what = "the chance alone" if name == "chance" else "all figures"
            print(f"  {LARGE}: {what} {large[name]:.0f} times one 1000-run estimate "
                  f"(target within {most}x): {'met' if large[name] <= most else 'MISSED'}")
        for name in ("chance", "all"):
            what = "the chance alone" if name == "chance" else "all figures"
            gain = large[f"{name} two"]
            print(f"  {LARGE}: {what}, two threads {gain:.2f} times as fast as one "
                  f"(target at least {TWO_THREADS}x): {'met' if gain >= TWO_THREADS else 'MISSED'}; "
                  f"the machine's threads {large[f'{name} threads']:.2f} times")
    limited, plain = results["table"]
    print(f"  {TABLE}, every figure at a corner limit of {TABLE_LIMIT}: {limited * 1e3:.2f} ms against "
          f"{plain * 1e3:.2f} ms without ({limited / plain:.2f}; target at most 1): "
          f"{'met' if limited <= plain else 'MISSED'}")
    if "map" in results:
        m = results["map"]
        before = m["own candidates", MAP_BASELINE]
        for label in ("own candidates", "the host's six", "at a corner limit of 25"):
            new = m[label, "this build"]
            print(f"  the what-if map, {label}: {new:.1f} s against {before:.1f} s before "
                  f"({new / before:.2f}; target at most 0.25): {'met' if new <= 0.25 * before else 'MISSED'}")
    if "command" in results:
        new, old = results["command"]
        print(f"  the odds command {' '.join(BANKROLL)}: {new:.1f} s against {old:.1f} s before "
              f"({new / old:.2f}; target at most 0.2): {'met' if new <= 0.2 * old else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
