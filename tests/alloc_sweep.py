"""Allocation-failure sweeps: one call of a module's entry point with the
allocation at index i failing, for every index i the call reaches.

A sweep runs in one child interpreter. The child runs the set-up code once
(imports, host stand-ins, the callable to sweep), then forks once per index,
so every index starts from the same state, and a crash (death by a signal) is
pinned to its index while the sweep goes on with the next one. In the forked
process:

    go = make()                        # outside the swept region
    _testcapi.set_nomemory(i, i + 1)   # the allocation at index i fails
    result = go()                      # or an exception
    _testcapi.remove_mem_hooks()
    again = make()()                   # the interpreter still works

The set-up code must define `make()`, returning a fresh zero-argument callable
(use functools.partial over the plug-in's function, so the interpreter checks
the function's result: a failure without an exception, or a result with an
exception pending, becomes a SystemError), and may define `answer(result)`,
returning the comparable form of a result (default: repr), and
`position()`, returning where the call left some state it shares (an int
that grows as the call goes on, or a text saying why there is none): it is
taken after every index, failed or not, before `answer`. Code that the
interpreter itself cannot run under failed allocation (a generator expression's
function creation, for one) belongs in `make()`, not in the call.

The count of indices is found as the sweep goes: the sweep ends at the first
index where the call gives the right answer and also does so with every
allocation from that index on failing, i.e. where no failure is injected any
more.

Linux and other POSIX systems with fork; `_testcapi` must be importable.
Run this file as a script to print every sweep of tests/test_alloc_sweep.py.
"""

import json
import os
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

# A sweep that does not find its end by then is reported as runaway.
MAX_INDICES = 100_000


def available():
    """(True, "") when sweeps can run here, else (False, reason)."""
    if not hasattr(os, "fork"):
        return False, "allocation sweeps fork once per index (no fork on this system)"
    try:
        import _testcapi  # noqa: F401
    except ImportError:
        return False, "allocation sweeps need _testcapi, which this interpreter lacks"
    return True, ""


@dataclass
class Sweep:
    """What a sweep found: one record per index, and the summary of them."""

    name: str
    expected: str
    count: int = 0                                # indices swept: 0 .. count - 1
    records: list = field(default_factory=list)
    seconds: float = 0.0
    finished: bool = False                        # the end was found
    final_position: object = None                 # position() after the call with no failure

    def outcomes(self):
        """How many indices gave each outcome: "answer", an exception type
        name, "crash <signal>", "wrong answer"."""
        tally = {}
        for r in self.records[: self.count]:
            tally[outcome(r, self.expected)] = tally.get(outcome(r, self.expected), 0) + 1
        return dict(sorted(tally.items()))

    def faults(self, allowed=("MemoryError",), last_failure_at_end=False):
        """Every index whose outcome is not sound: a crash, an exception other
        than the allowed ones (type names, or "Type: message start"), a wrong answer, output on stderr, or an
        interpreter that no longer gives the right answer afterwards."""
        found = []
        for r in self.records:
            what = outcome(r, self.expected)
            if what != "answer" and not _allowed(r, allowed):
                found.append((r["i"], what, r.get("error") or r.get("answer") or r.get("stderr")))
            elif r.get("after") != self.expected and "crash" not in r:
                found.append((r["i"], "not usable afterwards", r.get("after")))
            elif r.get("stderr"):
                found.append((r["i"], "stderr", r["stderr"]))
        if not self.finished:
            found.append((self.count, "sweep did not reach its end", None))
        return found + self.position_faults(last_failure_at_end)

    def position_faults(self, last_failure_at_end=False):
        """Where the indices left the shared state (when the set-up gives
        `position()`): each at a point the call passes through, a failed
        call's never behind an earlier failed one (a later failure happens
        later in the call), and
        never beyond where the whole call leaves it. With
        `last_failure_at_end`, the call's last allocation comes after all its
        work, so a failure there must leave the state where the whole call does."""
        found = []
        swept = [r for r in self.records[: self.count] if "position" in r]
        if not swept:
            return found
        furthest = None
        for r in swept:
            at = r["position"]
            if not isinstance(at, int):
                found.append((r["i"], "position", at))
            elif "error" not in r:
                continue  # a failure the call got over: it went on to its end
            elif furthest is not None and at < furthest:
                found.append((r["i"], "position behind an earlier index", (at, furthest)))
            elif isinstance(self.final_position, int) and at > self.final_position:
                found.append((r["i"], "position beyond the whole call's", (at, self.final_position)))
            if isinstance(at, int):
                furthest = at if furthest is None else max(furthest, at)
        failed = [r for r in swept if "error" in r]
        last = failed[-1] if failed else None
        if last_failure_at_end and last and last["position"] != self.final_position:
            found.append((last["i"], "last failure short of the whole call's position",
                          (last["position"], self.final_position)))
        return found

    def summary(self):
        return (f"{self.name}: {self.count} indices in {self.seconds:.1f} s: "
                f"{', '.join(f'{k} {v}' for k, v in self.outcomes().items())}")


def _allowed(record, allowed):
    """An error is allowed by its type name, or by "Type: message start"."""
    if "error" not in record:
        return False
    kind, text = record["error"]
    return any(kind == a or f"{kind}: {text}".startswith(a) for a in allowed)


def outcome(record, expected):
    if "crash" in record:
        return f"crash {record['crash']}"
    if "error" in record:
        return record["error"][0]
    return "answer" if record["answer"] == expected else "wrong answer"


def sweep(name, setup, *, start=0, limit=MAX_INDICES, timeout=1800, env=None):
    """Sweeps `make()` of the set-up code over every allocation index from
    `start` on; returns the Sweep. `setup` is Python source (dedented here)."""
    config = {"setup": textwrap.dedent(setup), "start": start, "limit": limit}
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(ROOT / "host"), str(HERE), child_env.get("PYTHONPATH", "")) if p)
    # setuptools (which PyInstaller brings) puts a Python import hook first in
    # sys.meta_path; the interpreter itself crashes in it under some failed
    # allocations. Kept out, so that an import sweeps the module's own steps.
    child_env["SETUPTOOLS_USE_DISTUTILS"] = "stdlib"
    child_env.update(env or {})
    began = time.monotonic()
    done = subprocess.run([sys.executable, str(Path(__file__)), "--child"],
                          input=json.dumps(config), capture_output=True, text=True,
                          timeout=timeout, env=child_env, cwd=str(ROOT))
    result = None
    records = []
    for line in done.stdout.splitlines():
        if not line.startswith("{"):
            continue
        item = json.loads(line)
        if item.get("kind") == "index":
            records.append(item)
        elif item.get("kind") == "result":
            result = item
    if result is None:
        raise RuntimeError(f"sweep {name}: the child failed (exit {done.returncode}):\n"
                           f"{done.stderr[-4000:]}")
    if result["expected"] is None:
        raise RuntimeError(f"sweep {name}: the call fails with no failed allocation: "
                           f"{result['setup_failure']}")
    found = Sweep(name, result["expected"], records=records)
    found.count = result["count"]
    found.finished = result["finished"]
    found.final_position = result.get("final_position")
    found.seconds = time.monotonic() - began
    return found


# ---- the child ----

def _child():
    import warnings

    # The set-up may leave helper threads behind (numpy's, for one); the
    # forked process only runs the call and exits.
    warnings.filterwarnings("ignore", category=DeprecationWarning, message=".*fork.*")
    config = json.loads(sys.stdin.read())
    namespace = {"__name__": "__sweep__"}
    exec(compile(config["setup"], "<sweep set-up>", "exec"), namespace)
    make = namespace["make"]
    answer = namespace.get("answer", repr)
    position = namespace.get("position")
    stderr_file = _scratch_file()
    out = sys.stdout

    def emit(item):
        out.write(json.dumps(item) + "\n")
        out.flush()

    expected = _forked(make, answer, None, None, stderr_file, position)
    if "answer" not in expected:
        emit({"kind": "result", "expected": None, "count": 0, "finished": False,
              "setup_failure": expected})
        sys.stderr.write(f"the call fails without any failed allocation: {expected}\n")
        return 1
    want = expected["answer"]

    i = config["start"]
    finished = False
    while i < config["start"] + config["limit"]:
        record = _forked(make, answer, i, i + 1, stderr_file, position)
        record["kind"] = "index"
        emit(record)
        if record.get("answer") == want and record.get("after") == want:
            # No failure injected any more? Then every later one fails too,
            # and the call still gives its answer.
            tail = _forked(make, answer, i, 0, stderr_file, position)
            if tail.get("answer") == want:
                finished = True
                break
        i += 1
    emit({"kind": "result", "expected": want, "count": i, "finished": finished,
          "final_position": expected.get("position")})
    return 0


def _scratch_file():
    import tempfile

    handle = tempfile.TemporaryFile(mode="w+b")
    return handle


def _forked(make, answer, start, stop, stderr_file, position=None):
    """Runs one index in a forked process; the record it reports, or the
    signal that ended it."""
    sys.stdout.flush()
    sys.stderr.flush()
    stderr_file.seek(0)
    stderr_file.truncate()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.dup2(stderr_file.fileno(), 2)
            record = _one_index(make, answer, start, stop, position)
            os.write(write_end, json.dumps(record).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    chunks = []
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    stderr_file.seek(0)
    stderr_text = stderr_file.read().decode("utf-8", "replace")
    if os.WIFSIGNALED(status):
        record = {"i": start, "crash": _signal_name(os.WTERMSIG(status))}
    elif chunks:
        record = json.loads(b"".join(chunks))
    else:
        record = {"i": start, "crash": f"exit {os.WEXITSTATUS(status)}"}
    if stderr_text:
        record["stderr"] = stderr_text[-2000:]
    return record


def _signal_name(number):
    import signal

    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def _one_index(make, answer, start, stop, position=None):
    import _testcapi

    fail_from = _testcapi.set_nomemory
    unhook = _testcapi.remove_mem_hooks
    go = make()
    error = None
    result = None
    # The swept region: nothing but the call itself.
    if start is not None:
        fail_from(start, stop)
    try:
        result = go()
    except BaseException as e:  # noqa: BLE001 - every outcome is recorded
        error = e
    unhook()

    record = {"i": start}
    if position is not None:
        try:
            record["position"] = position()
        except BaseException as e:  # noqa: BLE001
            record["position"] = f"position() failed: {type(e).__name__}: {e}"
    if error is None:
        try:
            record["answer"] = answer(result)
        except BaseException as e:  # noqa: BLE001
            record["error"] = ["answer() failed", f"{type(e).__name__}: {e}"]
    else:
        record["error"] = [type(error).__name__, _describe(error)]
    # The interpreter is still usable: a normal call gives the normal answer.
    try:
        record["after"] = answer(make()())
    except BaseException as e:  # noqa: BLE001
        record["after"] = f"raised {type(e).__name__}: {_describe(e)}"
    return record


def _describe(error):
    import traceback

    frames = traceback.extract_tb(error.__traceback__)[-3:]
    text = f"{error}"[:300]
    if frames:
        text += " at " + " < ".join(f"{f.name} ({Path(f.filename).name}:{f.lineno})"
                                   for f in reversed(frames))
    cause = error.__cause__ or error.__context__
    if cause is not None:
        text += f" (from {type(cause).__name__}: {str(cause)[:200]})"
    return text


if __name__ == "__main__":
    if sys.argv[1:] == ["--child"]:
        sys.exit(_child())
    # As a script: every sweep of the test module, with its summary.
    sys.path.insert(0, str(HERE))
    import test_alloc_sweep

    every_sweep = {**test_alloc_sweep.SWEEPS, **test_alloc_sweep.ODDS_SWEEPS}
    for name, setup in every_sweep.items():
        found = sweep(name, setup)
        print(found.summary(), flush=True)
        for fault in found.faults(test_alloc_sweep.ALLOWED.get(name, ("MemoryError",)),
                                  name in test_alloc_sweep.LAST_FAILURE_AT_END):
            print("   ", fault, flush=True)
