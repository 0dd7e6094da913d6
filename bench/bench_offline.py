"""Offline analysis, native against plain Python, in one process.

For each setting: the median time of Quorvex_Percentage and of the plain-Python
model of tests/oracle.py from the same seed (their answers and the generator's
state after must be the same), the ratio of the two, and the native cost per
spin against the cost of drawing the same number of 32-bit words from a plain
C++ Mersenne Twister (std::mt19937, built here with the same compiler). Then
the same for Quorvex_Optimal_Base_Unit over the host stand-in's six candidates,
and the time from Ctrl-C to KeyboardInterrupt in an endless run.

Run: .venv/bin/python bench/bench_offline.py   (or `make bench`)
Targets: at least 200 times the plain-Python speed on every setting, and a
per-spin cost within 3 times that of the spin's generator words.
"""

import os

# numpy (imported with the module) would otherwise keep worker threads
# spinning beside the measurements on a small machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import contextlib
import io
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests")]

SETTINGS = [
    # base_unit, initial_balance, goal, max_loss
    (1, 100, 20, 50),
    (0.1, 100, 50, 100),
    (0.5, 1000, 200, 500),
]
SEARCH = ("C", "T", "EUR", 100, 20, 50)


def ensure_display():
    """pyautogui and pynput need an X display when the module is imported."""
    if sys.platform != "linux" or os.environ.get("DISPLAY"):
        return None
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        sys.exit("no DISPLAY and no Xvfb: the module cannot be imported")
    for number in range(90, 110):
        if Path(f"/tmp/.X11-unix/X{number}").exists() or Path(f"/tmp/.X{number}-lock").exists():
            continue
        proc = subprocess.Popen([xvfb, f":{number}", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(50):
            if Path(f"/tmp/.X11-unix/X{number}").exists():
                os.environ["DISPLAY"] = f":{number}"
                return proc
            time.sleep(0.1)
        proc.kill()
    sys.exit("could not start Xvfb")


def raw_mt_ns_per_word():
    """ns per std::mt19937 word, from bench/mt_raw.cpp built here; None without a compiler."""
    cxx = next((shutil.which(c) for c in (os.environ.get("CXX"), "c++", "g++", "clang++") if c and shutil.which(c)),
               None)
    if cxx is None:
        return None, "no C++ compiler found"
    with tempfile.TemporaryDirectory() as tmp:
        exe = Path(tmp) / "mt_raw"
        build = subprocess.run([cxx, "-std=c++20", "-O3", "-DNDEBUG", str(ROOT / "bench" / "mt_raw.cpp"),
                                "-o", str(exe)], capture_output=True, text=True)
        if build.returncode != 0:
            return None, build.stderr.strip()
        out = subprocess.run([str(exe), "50000000", "7"], capture_output=True, text=True, check=True)
        return float(out.stdout.split()[0]), cxx


def median_time(fn, seed, repeats):
    times = []
    for _ in range(repeats):
        random.seed(seed)
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result, random.getstate()


def spins_and_words(run_all, seed):
    """Spins and generator words the runs take, replayed through the model
    with a draw that counts (randint(0, 36) keeps a word's top six bits
    when they are below 37)."""
    import oracle
    count = {"spins": 0, "words": 0}

    def draw():
        while True:
            count["words"] += 1
            r = random.getrandbits(6)
            if r < 37:
                count["spins"] += 1
                return r

    random.seed(seed)
    run_all(lambda *a: oracle.simulator(*a, draw=draw))
    return count["spins"], count["words"], random.getstate()


def percentage_with(simulator, *settings):
    return round(sum(simulator(*settings) == "yes" for _ in range(1000)) * 100 / 1000, 2)


def search_with(percentage, base_units, initial, goal, max_loss):
    estimates = [percentage(u, initial, goal, max_loss)
                 if u <= goal and u <= initial and u <= max_loss else 0.0 for u in base_units]
    best = max(estimates)
    return base_units[estimates.index(best)], best


def interrupt_latency(repeats=3):
    code = ("import random, sys, time, Quorvex\n"
            "random.seed(1)\nprint('ready', flush=True)\n"
            "try:\n    Quorvex.Quorvex_Simulator(1, 100, 10**12, float('inf'))\n"
            "except KeyboardInterrupt:\n    print('interrupted', flush=True)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    latencies = []
    for _ in range(repeats):
        child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, env=env)
        child.stdout.readline()
        time.sleep(0.3)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().strip()
        latencies.append(time.perf_counter() - sent)
        child.wait(timeout=30)
        if line != "interrupted":
            return None
    return statistics.median(latencies)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native-repeats", type=int, default=21)
    parser.add_argument("--python-repeats", type=int, default=3)
    args = parser.parse_args()

    xvfb = ensure_display()
    try:
        import oracle
        import Quorvex
        import Velmora

        ns_word, how = raw_mt_ns_per_word()
        print(f"Quorvex from {Quorvex.__file__}")
        print(f"raw std::mt19937: {'%.2f ns/word' % ns_word if ns_word else 'not measured (' + how + ')'}"
              + (f" (built with {how} -O3)" if ns_word else ""))
        print(f"medians of {args.native_repeats} native and {args.python_repeats} plain-Python passes\n")
        header = (f"{'setting':<44}{'native ms':>10}{'python ms':>11}{'ratio':>8}"
                  f"{'spins':>9}{'ns/spin':>9}{'words':>9}{'raw ns':>8}{'x raw':>7}")
        print(header)
        print("-" * len(header))

        rows = []
        seed = 20240601
        cases = [(f"Quorvex_Percentage{s}", s) for s in SETTINGS]
        cases.append(("Quorvex_Optimal_Base_Unit" + str(SEARCH[3:]), None))
        for label, setting in cases:
            if setting is not None:
                native = lambda s=setting: Quorvex.Quorvex_Percentage(*s, True)  # noqa: E731
                python = lambda s=setting: oracle.percentage(*s)  # noqa: E731
                replay = lambda sim, s=setting: percentage_with(sim, *s)  # noqa: E731
            else:
                Velmora.reset()
                units = Velmora.get_base_units(*SEARCH[:3])
                native = lambda: Quorvex.Quorvex_Optimal_Base_Unit(*SEARCH)  # noqa: E731
                python = lambda: search_with(oracle.percentage, units, *SEARCH[3:])  # noqa: E731
                replay = lambda sim: search_with(  # noqa: E731
                    lambda *a: percentage_with(sim, *a), units, *SEARCH[3:])
            with contextlib.redirect_stdout(io.StringIO()):
                t_native, r_native, s_native = median_time(native, seed, args.native_repeats)
            t_python, r_python, s_python = median_time(python, seed, args.python_repeats)
            spins, words, s_replay = spins_and_words(replay, seed)
            if (r_native, s_native) != (r_python, s_python) or s_replay != s_native:
                print(f"{label}: native and Python DISAGREE: {r_native} vs {r_python}")
                return 1
            ratio = t_python / t_native
            ns_spin = t_native / spins * 1e9
            raw = words * ns_word / spins if ns_word else float("nan")
            rows.append((label, ratio, ns_spin / raw if ns_word else None))
            print(f"{label:<44}{t_native * 1e3:>10.2f}{t_python * 1e3:>11.1f}{ratio:>8.0f}"
                  f"{spins:>9}{ns_spin:>9.1f}{words:>9}{raw:>8.1f}{ns_spin / raw if ns_word else float('nan'):>7.2f}")

        latency = interrupt_latency()
        print(f"\nCtrl-C to KeyboardInterrupt in an endless run (median of 3): "
              f"{'%.0f ms' % (latency * 1e3) if latency is not None else 'NOT INTERRUPTED'}")
        print("\ntargets: ratio >= 200 on every setting; native per-spin cost <= 3 x raw cost of its words")
        for label, ratio, over_raw in rows:
            marks = ["ratio " + ("met" if ratio >= 200 else "NOT met")]
            if over_raw is not None:
                marks.append("per-spin " + ("met" if over_raw <= 3 else "NOT met"))
            print(f"  {label:<44}{', '.join(marks)}")
        return 0
    finally:
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
