"""Offline analysis, native against plain Python, side by side in one process.

- The floor: the generator alone (regeneration and listing of the spins
  randint(0, 36) keeps), per spin, for every instruction set this machine
  offers; the fastest is the physical floor of a native spin.
- Single Quorvex_Simulator runs, native against the fastest plain-Python
  transcription of the strategy (bench/plain_quorvex.py, module-level
  look-ups as a host has them), from the same seeds.
- Quorvex_Percentage on four settings and Quorvex_Optimal_Base_Unit over the
  host stand-in's six candidates: medians of native and plain-Python passes,
  each pass from a seed of its own, the same seeds for both (answers and the
  generator's state after the first pass must agree), the generator's own
  cost for the spins of a pass (the floor per spin times the spins of the
  first pass), the ratio of each to native, the native cost per spin, and
  that cost over the floor's. A seed of its own for each pass: the same
  spins again and again would let the processor learn the run's branches.
- Ctrl-C to KeyboardInterrupt in an endless run, and a ticking thread's pace
  beside a long run.

Run: .venv/bin/python bench/bench_offline.py   (or `make bench`)
It prints which targets are met; it is a benchmark, not a test.
"""

import os

# numpy (imported with the module) would otherwise keep worker threads
# spinning beside the measurements on a small machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import contextlib
import io
import random
import signal
import statistics
import subprocess
import sys
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests"), str(ROOT / "tools")]

from display import virtual_display  # noqa: E402
import windows_ctrl_c  # noqa: E402

SETTINGS = [
    # base_unit, initial_balance, goal, max_loss
    (1, 100, 20, 50),
    (0.5, 200, 50, 100),
    (0.2, 100.456, 20.5, 50.25),
    (0.05, 500, 100, 400),
]
SEARCH = ("C", "T", "EUR", 100, 20, 50)
SINGLE = (1, 100, 20, 50)

# Targets.
SINGLE_RATIO = 40
ESTIMATE_RATIO = 400            # every 1000-run estimate, and the search
OVER_GENERATOR = 3              # a 1000-run estimate: at most this times the generator's own cost ...
OVER_GENERATOR_US = 5           # ... plus this
LONG_NS_PER_SPIN = 3.5
LONG_OVER_FLOOR = 6
LONG_SPINS_PER_RUN = 100  # a setting whose runs average this many spins is a long one


def floors(repeats):
    """ns per spin of the generator alone, per instruction set offered."""
    try:
        import _quorvex_probe as probe
    except ImportError:
        return {}
    result = {}
    for isa in probe.offered():
        per_spin = []
        for _ in range(repeats):
            seconds, spins, _ = probe.floor(isa, 20000)
            per_spin.append(seconds / spins * 1e9)
        result[isa] = statistics.median(per_spin)
    return result


def median_time(fn, seed, repeats, fastest=None, beside=None, times=None):
    """Median time of `repeats` passes, pass k from seed `seed + k` (the
    same spins again and again would let the processor's branch predictor
    learn them, which no host's fresh spins allow), and the answer and the
    generator's state after the first; `beside` runs after each pass (a
    measurement taken in turn with them)."""
    times = [] if times is None else times
    for k in range(repeats):
        random.seed(seed + k)
        start = time.perf_counter()
        answer = fn()
        times.append(time.perf_counter() - start)
        if k == 0:
            result, state = answer, random.getstate()
        if beside is not None:
            beside()
    if fastest is not None:
        fastest.append(min(times))
    return statistics.median(times), result, state


def floor_sample(isa, spins):
    """ns per spin of the generator alone, one pass of five times `spins`
    (about as long as a native pass that draws `spins`)."""
    import _quorvex_probe as probe
    seconds, drawn, _ = probe.floor(isa, max(50, spins * 5 // 360))
    return seconds / drawn * 1e9


def counted_spins(run_all, seed):
    """Spins the runs take, replayed through the model with a draw that
    counts (randint(0, 36) keeps a word's top six bits when below 37)."""
    import oracle
    count = [0]

    def draw():
        while True:
            r = random.getrandbits(6)
            if r < 37:
                count[0] += 1
                return r

    random.seed(seed)
    run_all(lambda *a: oracle.simulator(*a, draw=draw))
    return count[0], random.getstate()


def percentage_with(simulator, *settings):
    return round(sum(simulator(*settings) == "yes" for _ in range(1000)) * 100 / 1000, 2)


def search_with(percentage, base_units, initial, goal, max_loss):
    estimates = [percentage(u, initial, goal, max_loss)
                 if u <= goal and u <= initial and u <= max_loss else 0.0 for u in base_units]
    best = max(estimates)
    return base_units[estimates.index(best)], best


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def interrupt_latency(repeats):
    if os.name == "nt":
        return interrupt_latency_windows(repeats)
    code = ("import random, sys, time, Quorvex\n"
            "random.seed(1)\nprint('ready', flush=True)\n"
            "try:\n    Quorvex.Quorvex_Simulator(1, 100, 10**12, float('inf'))\n"
            "except KeyboardInterrupt:\n    print('interrupted', flush=True)\n")
    latencies = []
    for _ in range(repeats):
        child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, env=child_env())
        child.stdout.readline()
        time.sleep(0.3)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().strip()
        latencies.append(time.perf_counter() - sent)
        child.wait(timeout=30)
        if line != "interrupted":
            return None
    return latencies


def interrupt_latency_windows(repeats):
    latencies = []
    for _ in range(repeats):
        seconds = windows_ctrl_c.latency("import random, Quorvex; random.seed(1)",
                                         'Quorvex.Quorvex_Simulator(1, 100, 10**12, float("inf"))', 0.3, child_env())
        if seconds is None:
            return None
        latencies.append(seconds)
    return latencies


TICKING = textwrap.dedent("""
    import sys, threading, time, _thread
    import Quorvex
    ticks, period, wanted = [], 0.05, 40

    def ticker():
        while len(ticks) < wanted:
            time.sleep(period)
            ticks.append(time.monotonic())
        _thread.interrupt_main()

    thread = threading.Thread(target=ticker)
    start = time.monotonic()
    thread.start()
    try:
        Quorvex.Quorvex_Simulator(1, 100, 10**12, float("inf"))
    except KeyboardInterrupt:
        pass
    elapsed = time.monotonic() - start
    thread.join()
    # The same ticker beside an idle main thread, for the sleeps' own overshoot.
    ticks.clear()
    start = time.monotonic()
    ticker_alone = threading.Thread(target=lambda: [time.sleep(period) or ticks.append(1) for _ in range(wanted)])
    ticker_alone.start()
    ticker_alone.join()
    idle = time.monotonic() - start
    print(elapsed, idle)
""")


def ticking_pace():
    """(seconds for 40 ticks of 50 ms beside an endless native run, the same
    with the main thread idle); None when the run never let the thread tick."""
    try:
        done = subprocess.run([sys.executable, "-c", TICKING], capture_output=True, text=True,
                              env=child_env(), timeout=60)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        return None
    busy, idle = map(float, done.stdout.split())
    return busy, idle


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native-repeats", type=int, default=21)
    parser.add_argument("--python-repeats", type=int, default=3)
    args = parser.parse_args()

    # pyautogui and pynput need an X display when the module is imported.
    with virtual_display():
        import plain_quorvex
        import Quorvex
        import Velmora

        print(f"Quorvex from {Quorvex.__file__}")
        floor = floors(7)
        if floor:
            print("generator alone, ns per spin: "
                  + ", ".join(f"{isa} {ns:.2f}" for isa, ns in floor.items()))
        else:
            print("generator alone: not measured (built without the test-only probe module)")
        widest = list(floor)[-1] if floor else None
        print(f"medians of {args.native_repeats} native and {args.python_repeats} plain-Python passes\n")

        checks = []  # (label, what, met)
        seed = 20240601

        # Single simulated runs: short native and plain-Python passes taken
        # in turn, many times, so that both meet the same load on a shared
        # machine; then the medians per call.
        native_calls, python_calls, rounds = 200, 10, 15 * args.native_repeats
        per_call = {"native": [], "python": []}
        for round_number in range(rounds):
            outcomes = {}
            for kind, fn, calls in (("native", Quorvex.Quorvex_Simulator, native_calls),
                                    ("python", plain_quorvex.Quorvex_Simulator, python_calls)):
                random.seed(seed + round_number)
                start = time.perf_counter()
                answers = [fn(*SINGLE) for _ in range(calls)]
                per_call[kind].append((time.perf_counter() - start) / calls)
                outcomes[kind] = answers[:python_calls], random.getstate() if kind == "python" else None
            random.seed(seed + round_number)
            same = [Quorvex.Quorvex_Simulator(*SINGLE) for _ in range(python_calls)], random.getstate()
            if same != outcomes["python"] or outcomes["native"][0] != same[0]:
                print("single runs: native and Python DISAGREE")
                return 1
        t_native, t_python = statistics.median(per_call["native"]), statistics.median(per_call["python"])
        ratio = t_python / t_native
        print(f"Quorvex_Simulator{SINGLE}, {rounds} alternating passes: median "
              f"{t_native * 1e6:.2f} us native, {t_python * 1e6:.1f} us plain Python, ratio {ratio:.1f} "
              f"(fastest passes {min(per_call['native']) * 1e6:.2f} and {min(per_call['python']) * 1e6:.1f} us)\n")
        checks.append((f"Quorvex_Simulator{SINGLE}", f"ratio >= {SINGLE_RATIO}", ratio >= SINGLE_RATIO))

        print(f"native ms, ns/spin: medians; floor: the generator alone ({widest}), a pass of it after "
              "each native pass; x floor: median of each native pass's ns/spin over the floor pass after "
              "it; fastest: the fastest native pass's ns/spin and its ratio to the fastest floor pass")
        print("gen ms: the generator's own cost for the same spins (floor x spins); "
              "python/native and native/gen: the ratios")
        header = (f"{'call':<46}{'native ms':>10}{'python ms':>11}{'gen ms':>8}{'py/nat':>8}{'nat/gen':>8}"
                  f"{'spins':>10}{'ns/spin':>9}{'floor':>7}{'x floor':>9}{'fastest':>9}{'x':>6}")
        print(header)
        print("-" * len(header))
        cases = [(f"Quorvex_Percentage{s}", s) for s in SETTINGS]
        cases.append(("Quorvex_Optimal_Base_Unit" + str(SEARCH[3:]), None))
        for label, setting in cases:
            if setting is not None:
                native = lambda s=setting: Quorvex.Quorvex_Percentage(*s, True)  # noqa: E731
                python = lambda s=setting: plain_quorvex.Quorvex_Percentage(*s, True)  # noqa: E731
                replay = lambda sim, s=setting: percentage_with(sim, *s)  # noqa: E731
                runs = 1000
            else:
                Velmora.reset()
                units = Velmora.get_base_units(*SEARCH[:3])
                native = lambda: Quorvex.Quorvex_Optimal_Base_Unit(*SEARCH)  # noqa: E731
                python = lambda: plain_quorvex.Quorvex_Optimal_Base_Unit(units, *SEARCH[3:])  # noqa: E731
                replay = lambda sim: search_with(  # noqa: E731
                    lambda *a: percentage_with(sim, *a), units, *SEARCH[3:])
                runs = 1000 * sum(u <= SEARCH[4] and u <= SEARCH[3] and u <= SEARCH[5] for u in units)
            spins, s_replay = counted_spins(replay, seed)
            # Long settings take seconds in plain Python: fewer passes there.
            python_repeats = args.python_repeats if spins < 1_000_000 else 1
            with contextlib.redirect_stdout(io.StringIO()):
                fastest, alongside = [], []
                beside = (lambda: alongside.append(floor_sample(widest, spins))) if widest else None
                times_native = []
                t_native, r_native, s_native = median_time(native, seed, args.native_repeats, fastest, beside,
                                                           times_native)
            t_python, r_python, s_python = median_time(python, seed, python_repeats)
            if (r_native, s_native) != (r_python, s_python) or s_replay != s_native:
                print(f"{label}: native and Python DISAGREE: {r_native} vs {r_python}")
                return 1
            ratio = t_python / t_native
            ns_spin = t_native / spins * 1e9
            ns_fastest = fastest[0] / spins * 1e9
            floor_ns = statistics.median(alongside) if alongside else float("nan")
            over = (statistics.median(t / spins * 1e9 / f for t, f in zip(times_native, alongside))
                    if alongside else float("nan"))
            over_fastest = ns_fastest / min(alongside) if alongside else float("nan")
            t_gen = floor_ns * spins * 1e-9
            print(f"{label:<46}{t_native * 1e3:>10.3f}{t_python * 1e3:>11.1f}{t_gen * 1e3:>8.3f}{ratio:>8.0f}"
                  f"{t_native / t_gen:>8.2f}"
                  f"{spins:>10}{ns_spin:>9.2f}{floor_ns:>7.2f}{over:>9.1f}{ns_fastest:>9.2f}{over_fastest:>6.1f}")
            checks.append((label, f"ratio >= {ESTIMATE_RATIO}", ratio >= ESTIMATE_RATIO))
            if setting is not None and alongside:
                bound = OVER_GENERATOR * t_gen + OVER_GENERATOR_US * 1e-6
                checks.append((label, f"<= {OVER_GENERATOR} x gen + {OVER_GENERATOR_US} us "
                               f"({bound * 1e6:.0f} us)", t_native <= bound))
            if setting is not None and spins >= LONG_SPINS_PER_RUN * runs:
                # In absolute time, the fastest pass: the median carries the
                # load of whatever else shares the machine (the ratio to the
                # floor, measured alike, does not).
                checks.append((label, f"<= {LONG_NS_PER_SPIN} ns/spin (fastest pass)", ns_fastest <= LONG_NS_PER_SPIN))
                if alongside:
                    checks.append((label, f"<= {LONG_OVER_FLOOR} x floor", over <= LONG_OVER_FLOOR))

        latencies = interrupt_latency(5)
        if latencies is None:
            print("\nCtrl-C in an endless run: NOT INTERRUPTED")
            checks.append(("Ctrl-C", "interrupts", False))
        else:
            print(f"\nCtrl-C to KeyboardInterrupt in an endless run: median {statistics.median(latencies) * 1e3:.1f} ms"
                  f" (range {min(latencies) * 1e3:.1f} to {max(latencies) * 1e3:.1f}, 5 runs, "
                  f"including the pipe back)")
        pace = ticking_pace()
        if pace is None:
            print("ticking thread beside an endless run: NEVER TICKED")
            checks.append(("ticking thread", "keeps its pace", False))
        else:
            busy, idle = pace
            print(f"ticking thread beside an endless run: 40 ticks of 50 ms took {busy:.2f} s "
                  f"({idle:.2f} s beside an idle main thread): pace {idle / busy:.2f}")

        print("\ntargets:")
        for label, what, met in checks:
            print(f"  {label:<46}{what:<32}{'met' if met else 'NOT met'}")
        return 0


if __name__ == "__main__":
    sys.exit(main())
