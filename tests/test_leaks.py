"""No leaks on any path: the interpreter's count of allocated memory blocks
(sys.getallocatedblocks) does not grow over repeated calls of each entry
point, on its success and on its error paths.

The way the interpreter's own leak hunting measures it: in a fresh process,
each case is called a few times to warm up (caches, interned names, the first
print), then in rounds of several calls, with the type cache cleared and the
garbage collected around each round; the last rounds must show no growth at
all. A leak of one object per call shows as a steady growth in every round.
"""

import ast
import json
import textwrap
from pathlib import Path

import pytest

ROUNDS = 8          # measured rounds, after the warm-up
LAST = 4            # the rounds that must show no growth at all
CALLS = 5           # calls of the case per round

MEASURE = textwrap.dedent(f"""
    import gc, json, os, sys

    sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
    class Discard:
        # Printed lines go nowhere, and nothing is held back for a later flush.
        def write(self, text):
            return len(text)
        def flush(self):
            pass

    sys.stdout = Discard()

    def growth(case):
        for _ in range(3):
            case()
        deltas = []
        for _ in range({ROUNDS}):
            gc.collect()
            sys._clear_type_cache()
            before = sys.getallocatedblocks()
            for _ in range({CALLS}):
                case()
            gc.collect()
            sys._clear_type_cache()
            deltas.append(sys.getallocatedblocks() - before)
        return deltas

    def raises(error, fn, *args, **kwargs):
        def case():
            try:
                fn(*args, **kwargs)
            except error:
                return
            raise AssertionError(f"{{fn}} did not raise {{error.__name__}}")
        return case

    def report(cases):
        found = {{name: growth(case) for name, case in cases.items()}}
        sys.__stdout__.write(json.dumps(found) + "\\n")
""")

STRATEGY_CASES = """
    import functools, random, sys, textwrap, types
    from decimal import Decimal
    import Quorvex, Velmora
    import test_alloc_sweep

    live = {}
    exec(textwrap.dedent(test_alloc_sweep.LIVE_HOST), live)

    class HostFault(Exception):
        pass

    def failing(name, after):
        # The live host, failing at the `after`-th call of one operation.
        def case():
            strategy = live["make"]()
            host = live["HOST"]
            original = getattr(host, name)
            calls = []
            def failing_op(*args, **keywords):
                calls.append(1)
                if len(calls) == after:
                    raise HostFault(name)
                return original(*args, **keywords)
            setattr(host, name, failing_op)
            try:
                strategy()
            except HostFault:
                return
            raise AssertionError("the host fault did not end the run")
        return case

    def seeded(fn, *args):
        def case():
            random.seed(3)
            return fn(*args)
        return case

    def plain_simulator(*args):
        return "yes" if random.random() < 0.5 else "no"

    def generic_estimate():
        own = Quorvex.Quorvex_Simulator
        Quorvex.Quorvex_Simulator = plain_simulator
        try:
            return Quorvex.Quorvex_Percentage(1, 100, 20, 50, True)
        finally:
            Quorvex.Quorvex_Simulator = own

    def failing_estimate():
        own = Quorvex.Quorvex_Simulator
        Quorvex.Quorvex_Simulator = lambda *args: 1 / 0
        try:
            return Quorvex.Quorvex_Percentage(1, 100, 20, 50, True)
        finally:
            Quorvex.Quorvex_Simulator = own

    def failing_search():
        own = Velmora.get_base_units
        Velmora.get_base_units = lambda *args: [1, "two"]
        try:
            return Quorvex.Quorvex_Optimal_Base_Unit("Casino", "T1", "EUR", 100, 20, 50)
        finally:
            Velmora.get_base_units = own

    def imported_again():
        # The same module object comes back, with its state kept.
        del sys.modules["Quorvex"]
        import Quorvex as again
        assert again is Quorvex

    Velmora.configure("Casino", "T1", base_units=[1, 2, 500])
    S, P, O = Quorvex.Quorvex_Simulator, Quorvex.Quorvex_Percentage, Quorvex.Quorvex_Optimal_Base_Unit
    report({
        "imported again": imported_again,
        "simulator, native": seeded(S, 0.05, 500, 100, 400),
        "simulator, short native run": seeded(S, 1, 100, 20, 50),
        "simulator, interpreter numbers": seeded(S, Decimal("0.5"), 100, 20, 50),
        "simulator, stake of 0": raises(ValueError, S, 0, 100, 20, 50),
        "simulator, amount not a number": raises(TypeError, S, "1", 100, 20, 50),
        "simulator, argument count": raises(TypeError, S, 1, 100, 20),
        "simulator, unknown keyword": raises(TypeError, S, 1, 100, 20, 50, extra=1),
        "simulator, keyword twice": raises(TypeError, S, 1, 100, 20, base_unit=1, max_loss=5),
        "estimate, native": seeded(P, 1, 100, 20, 50, False),
        "estimate, the module's simulator rebound": seeded(generic_estimate),
        "estimate, failing simulator": raises(ZeroDivisionError, failing_estimate),
        "estimate, argument count": raises(TypeError, P, 1, 100, 20, 50),
        "search": seeded(O, "Casino", "T1", "EUR", 100, 20, 50),
        "search, candidate that does not compare": raises(TypeError, failing_search),
        "search, argument count": raises(TypeError, O, "Casino", "T1"),
        "live run": lambda: live["make"]()(),
        "live run, host fails placing a chip": failing("click_on_square", 4),
        "live run, host fails reading the result": failing("result_check", 3),
        "live run, host fails sending the report": failing("send_email", 1),
        "live run, argument count": raises(TypeError, Quorvex.Quorvex_Strategy, "Casino"),
    })
"""

INSTALLER_CASES = """
    import importlib.util, os, shutil, sys, tempfile

    folder = tempfile.mkdtemp()
    copy = shutil.copy(importlib.util.find_spec("Add_strategy_Quorvex").origin, folder)
    spec = importlib.util.spec_from_file_location("Add_strategy_Quorvex", copy)
    installer = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(installer)
    add = installer.add_code_after_line

    page = os.path.join(folder, "index.html")
    missing = os.path.join(folder, "missing.html")

    def insert():
        with open(page, "w") as f:
            f.write("one\\nANCHOR\\nthree\\n")
        add(page, "\\nNEW\\n", "ANCHOR")

    def anchor_missing():
        with open(page, "w") as f:
            f.write("one\\ntwo\\n")
        add(page, "\\nNEW\\n", "ANCHOR")

    def write_fails():
        with open(page, "w") as f:
            f.write("one\\nANCHOR\\nthree\\n")
        add(page, 7, "ANCHOR")

    report({
        "insert": insert,
        "anchor missing": anchor_missing,
        "file missing": lambda: add(missing, "x", "ANCHOR"),
        "text to add not text": write_fails,
        "anchor not text": lambda: add(page, "x", 5),
        "argument count": raises(TypeError, add, page, "x"),
        "unknown keyword": raises(TypeError, add, page, "x", "y", extra=1),
    })
    # A loaded module file cannot be removed on Windows: the rest goes.
    shutil.rmtree(folder, ignore_errors=True)
"""


def measured(py, cases):
    out = py(MEASURE + textwrap.dedent(cases), timeout=600)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


def case_names(cases):
    """The names of the cases a measuring program hands to `report`."""
    return {key.value for node in ast.walk(ast.parse(textwrap.dedent(cases)))
            if isinstance(node, ast.Call) and getattr(node.func, "id", None) == "report"
            for key in node.args[0].keys}


def leaking(found):
    """The cases whose last rounds show any growth, with all their rounds."""
    return {name: deltas for name, deltas in found.items() if any(deltas[-LAST:])}


def test_strategy_entry_points_leak_nothing(py):
    found = measured(py, STRATEGY_CASES)
    assert set(found) == case_names(STRATEGY_CASES)   # a result for every case
    assert leaking(found) == {}


def test_installer_edit_leaks_nothing(py):
    found = measured(py, INSTALLER_CASES)
    assert set(found) == case_names(INSTALLER_CASES)
    assert leaking(found) == {}


def test_the_measure_sees_one_object_kept_per_call(py):
    found = measured(py, """
        kept = []
        report({"keeps one": lambda: kept.append(object()), "keeps none": lambda: None})
    """)
    assert found["keeps one"][-LAST:] == [CALLS] * LAST
    assert leaking(found) == {"keeps one": found["keeps one"]}


ODDS_CASES = """
    from decimal import Decimal
    from quorvex_odds import OddsLimitError, exact_chances, exact_odds

    class Money(float):
        pass

    class Units(int):
        pass

    class Stop(Exception):
        pass

    def stops_at_second_report():
        # Reported once (the callback returns), then stopped by the callback.
        calls = []
        def progress(done, total):
            calls.append(done)
            if len(calls) == 2:
                raise Stop
        try:
            exact_odds(0.05, 600, 150, 500, progress=progress, threads=1)
        except Stop:
            return
        raise AssertionError("the work was not stopped")

    def imported_again():
        # A new module object each time, its state going with the old one.
        import importlib, sys
        del sys.modules["quorvex_odds._odds"]
        module = importlib.import_module("quorvex_odds._odds")
        module.exact_odds(1, 100, 20, 50)

    report({
        "imported again": imported_again,
        "odds": lambda: exact_odds(1, 100, 20, 50),
        "odds with a progress callback, short work": lambda: exact_odds(
            0.2, 100, 20, 50, progress=lambda done, total: None, max_states=10**9),
        "odds of a run that takes no spin": lambda: exact_odds(1, 100, 0, 50),
        "odds of ints and floats of derived types": lambda: exact_odds(Money(0.2), Units(100), 20, 50),
        "progress reported, then the callback stops the work": stops_at_second_report,
        "beyond the state limit": raises(OddsLimitError, exact_odds, 0.1, 100, 20, 50, max_states=1000),
        "amounts beyond the table": raises(OddsLimitError, exact_odds, 1, 3e9, 20, 50),
        "int too large": raises(OddsLimitError, exact_odds, 1, 100, 20, 10**60),
        "stake too large": raises(OddsLimitError, exact_odds, 2**51, 100, 20, 50),
        "stake of 0": raises(ValueError, exact_odds, Units(0), 100, 20, 50),
        "other number type": raises(TypeError, exact_odds, Decimal("0.5"), 100, 20, 50),
        "not a number": raises(TypeError, exact_odds, "1", 100, 20, 50),
        "max_states out of range": raises(ValueError, exact_odds, 1, 100, 20, 50, max_states=-1),
        "max_states not an int": raises(TypeError, exact_odds, 1, 100, 20, 50, max_states="many"),
        "progress not callable": raises(TypeError, exact_odds, 1, 100, 20, 50, progress=5),
        "argument count": raises(TypeError, exact_odds, 1, 100, 20),
        "odds at a table": lambda: exact_odds(1, 100, 20, 50, corner_limit=3),
        "a map read off shared walks": lambda: exact_chances(0.5, 100, [(20, 50), (30, 40), (20, 3e9)]),
        "a map with a cell of another type": raises(TypeError, exact_chances, 0.5, 100, [(20, 50), (30, "40")]),
        "corner limit not a number": raises(TypeError, exact_odds, 1, 100, 20, 50, corner_limit="3"),
    })
"""


def test_exact_odds_leak_nothing(py):
    found = measured(py, ODDS_CASES)
    assert set(found) == case_names(ODDS_CASES)
    assert leaking(found) == {}


HOST_ESTIMATE_CASES = """
    import random
    from quorvex_odds import _odds
    from quorvex_odds.host import host_estimate

    class Units(int):
        pass

    class Other(random.Random):
        pass

    names = {"random": random}
    patched = {"random": Other(5)}

    report({
        "host estimate, state machine": lambda: _odds._host_estimate(1, 100, 20, 50, names),
        "host estimate, runs in hundredths": lambda: _odds._host_estimate(0.05, 200, 20, 100, names),
        "host estimate through random": lambda: host_estimate(0.5, 100, 20, 50),
        "host estimate declined": lambda: _odds._host_estimate(Units(1), 100, 20, 50, names),
        "host estimate of another random": lambda: _odds._host_estimate(1, 100, 20, 50, patched),
        "host estimate of a void stake": raises(ValueError, _odds._host_estimate, 0, 100, 20, 50, names),
        "run start": lambda: _odds._run_start(0.2, 100.456, 20.5, 50.25),
        "run start of another number type": raises(TypeError, _odds._run_start, "1", 100, 20, 50),
        "namespace not a dict": raises(TypeError, _odds._host_estimate, 1, 100, 20, 50, random),
        "argument count": raises(TypeError, _odds._host_estimate, 1, 100, 20, 50),
    })
"""


def test_host_estimate_leaks_nothing(py):
    found = measured(py, HOST_ESTIMATE_CASES)
    assert set(found) == case_names(HOST_ESTIMATE_CASES)
    assert leaking(found) == {}
