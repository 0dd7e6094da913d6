"""The strategy module as the host's interpreter sees it: what importing it
binds, how often it runs, what it refuses, and how its errors are reported."""

import sys
import textwrap
import traceback

import pytest

import Quorvex

IMPORTED_NAMES = [
    "Velmora", "time", "datetime", "os", "Percentages", "tk", "messagebox", "iio",
    "pyautogui", "json", "Button", "Controller", "Listener", "Image", "ImageTk", "np",
    "Live_Graph", "re", "math", "random", "Decimal", "Counter", "threading", "simpledialog",
]
FUNCTIONS = ["Quorvex_Strategy", "Quorvex_Simulator", "Quorvex_Percentage",
             "Quorvex_Optimal_Base_Unit"]


def test_namespace_holds_the_import_list_then_the_functions_in_order():
    names = [n for n in vars(Quorvex) if not n.startswith("__")]
    assert names == IMPORTED_NAMES + FUNCTIONS
    import datetime, imageio.v3, tkinter, numpy, pynput.mouse, PIL
    assert Quorvex.datetime is datetime.datetime
    assert Quorvex.iio is imageio.v3
    assert Quorvex.tk is tkinter and Quorvex.np is numpy
    assert Quorvex.Listener is pynput.mouse.Listener and Quorvex.ImageTk is PIL.ImageTk
    assert Quorvex.__file__.endswith(".so") or Quorvex.__file__.endswith(".pyd")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_plain_module_functions(name):
    fn = getattr(Quorvex, name)
    assert fn.__doc__ is None
    assert fn.__module__ == "Quorvex"
    assert fn.__self__ is Quorvex


def test_second_import_in_one_process_gives_the_same_module_and_runs_nothing(py):
    # What the module keeps (its constants, the proven generator, the level
    # table) must come through every later import and reload whole: the
    # answers and the generator's state after them are those of the first.
    out = py(textwrap.dedent("""
        import importlib, random, sys
        import Quorvex as first
        simulator = first.Quorvex_Simulator

        def answers(module):
            random.seed(11)
            found = (module.Quorvex_Simulator(0.05, 500, 100, 400),
                     module.Quorvex_Percentage(1, 100, 20, 50, True),
                     module.Quorvex_Simulator(0.5, 100, 20, 50))
            return found, random.getrandbits(64)

        before = answers(first)
        for _ in range(3):
            del sys.modules["Quorvex"]
            import Quorvex as second
            assert second is first, "new module object"
            assert second.Quorvex_Simulator is simulator, "import steps ran again"
            assert answers(second) == before, "answers changed after an import"
        assert importlib.reload(second) is first
        assert first.Quorvex_Simulator is simulator
        assert answers(first) == before, "answers changed after a reload"
        print("ok")
    """))
    assert out.stdout.strip() == "ok", out.stderr


def test_a_second_interpreter_is_refused(py):
    out = py(textwrap.dedent("""
        import _xxsubinterpreters as interpreters
        import Quorvex
        sub = interpreters.create(isolated=False)
        try:
            interpreters.run_string(sub, "import Quorvex")
        except interpreters.RunFailedError as exc:
            print(exc)
    """))
    assert out.stdout.strip() == (
        "<class 'ImportError'>: Interpreter change detected - this module can only be "
        "loaded into one interpreter per process."), out.stderr


HIDE_PYNPUT = """
import importlib.abc, sys
class Hide(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "pynput.mouse":
            raise ModuleNotFoundError("No module named 'pynput.mouse'", name=name)
hider = Hide()
sys.meta_path.insert(0, hider)
"""


def test_a_missing_dependency_fails_the_import_and_leaves_nothing_behind(py):
    out = py(HIDE_PYNPUT + textwrap.dedent("""
        import traceback
        try:
            import Quorvex
        except ImportError as exc:
            entries = [f.name for f in traceback.extract_tb(exc.__traceback__)]
            print("failed:", "init Quorvex" in entries, "mouse" in str(exc))
        print("in sys.modules:", "Quorvex" in sys.modules)
        sys.meta_path.remove(hider)
        import Quorvex
        print("second import:", [n for n in vars(Quorvex) if n.startswith("Quorvex_")])
    """))
    lines = out.stdout.splitlines()
    assert lines == [
        "failed: True True",
        "in sys.modules: False",
        "second import: ['Quorvex_Strategy', 'Quorvex_Simulator', 'Quorvex_Percentage', "
        "'Quorvex_Optimal_Base_Unit']",
    ], out.stderr


def test_a_missing_builtin_fails_the_import_with_name_error(py):
    out = py("import builtins\ndel builtins.range\ntry:\n    import Quorvex\n"
             "except NameError as exc:\n    print(exc)\n")
    assert out.stdout.strip() == "name 'range' is not defined", out.stderr


# A builtins dict whose look-up of `name` fails (a key of the same hash whose
# comparison raises), as a failed allocation during the look-up would: the
# failure must come out as it is, the way the interpreter's own look-up
# reports it, never as "not defined".
FAILING_LOOKUP = textwrap.dedent("""
    import builtins, sys

    class FailingKey:
        def __init__(self, name):
            self.h = hash(name)
        def __hash__(self):
            return self.h
        def __eq__(self, other):
            raise ZeroDivisionError("look-up failed")

    def break_builtin(name):
        delattr(builtins, name)
        vars(builtins)[FailingKey(name)] = None

    def outcome(fn):
        try:
            fn()
        except BaseException as exc:
            return type(exc).__name__ + ": " + str(exc)
        return "no error"
""")


@pytest.mark.parametrize("name", ["round", "range", "max"])
def test_a_failing_builtin_lookup_at_import_is_reported_as_it_is(py, name):
    out = py(FAILING_LOOKUP + textwrap.dedent(f"""
        import numpy, pyautogui, pynput.mouse, PIL.ImageTk, imageio.v3, tkinter.simpledialog
        import tkinter.messagebox, decimal, collections, threading, json, datetime
        import Velmora, Percentages, Live_Graph
        break_builtin({name!r})
        print(outcome(lambda: {name}))
        print(outcome(lambda: __import__("Quorvex")))
    """))
    assert out.stdout.splitlines() == ["ZeroDivisionError: look-up failed"] * 2, out.stderr


def test_a_failing_print_lookup_is_reported_as_it_is(py):
    out = py(FAILING_LOOKUP + textwrap.dedent("""
        import Quorvex
        break_builtin("print")
        sys.stdout.write(outcome(lambda: print) + "\\n")
        sys.stdout.write(outcome(lambda: Quorvex.Quorvex_Percentage(1, 100, 20, 50, False)) + "\\n")
    """))
    assert out.stdout.splitlines() == ["ZeroDivisionError: look-up failed"] * 2, out.stderr


def test_print_is_found_at_the_first_print_and_kept_for_the_process(py):
    # Not at import: a print put in the builtins after the import is the one
    # found; after the first print the module keeps it, through later imports
    # of the one module object too, and its state holds it for the collector.
    out = py(textwrap.dedent("""
        import builtins, gc, sys
        import Quorvex
        real_print = builtins.print
        seen = []

        def first(*args):
            seen.append(("first",) + args)

        def later(*args):
            seen.append(("later",) + args)

        builtins.print = first
        Quorvex.Quorvex_Percentage(1, 100, 20, 50, False)
        builtins.print = later
        del sys.modules["Quorvex"]
        import Quorvex as again
        assert again is Quorvex
        again.Quorvex_Percentage(1, 100, 20, 50, False)
        builtins.print = real_print
        print(seen)
        print(first in gc.get_referents(Quorvex), later in gc.get_referents(Quorvex))
    """))
    line = "Please wait while calculating the probability ..."
    assert out.stdout.splitlines() == [str([("first", line)] * 2), "True False"], out.stderr


S = "Quorvex_Simulator() takes exactly 4 positional arguments ({} given)"


@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 100, 20), {}, S.format(3)),
    ((1, 100, 20, 50, 0), {}, S.format(5)),
    ((), {}, S.format(0)),
    ((1, 100), {"max_loss": 50}, S.format(2)),          # third missing: count is its position
    ((1,), {"goal": 20, "max_loss": 50}, S.format(1)),
    ((1, 100, 20, 50), {"extra": 1},
     "Quorvex_Simulator() got an unexpected keyword argument 'extra'"),
    ((1, 100, 20), {"base_unit": 1, "max_loss": 50},
     "Quorvex_Simulator() got multiple values for keyword argument 'base_unit'"),
])
def test_wrong_calls_are_refused_with_the_interpreter_texts(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Quorvex.Quorvex_Simulator(*args, **kwargs)
    assert str(info.value) == message


def test_argument_counts_name_each_function():
    cases = {
        Quorvex.Quorvex_Strategy: "Quorvex_Strategy() takes exactly 11 positional arguments (1 given)",
        Quorvex.Quorvex_Percentage: "Quorvex_Percentage() takes exactly 5 positional arguments (1 given)",
        Quorvex.Quorvex_Optimal_Base_Unit:
            "Quorvex_Optimal_Base_Unit() takes exactly 6 positional arguments (1 given)",
    }
    for fn, message in cases.items():
        with pytest.raises(TypeError) as info:
            fn(1)
        assert str(info.value) == message


def test_errors_leaving_a_function_carry_its_traceback_entry():
    with pytest.raises(TypeError) as info:
        Quorvex.Quorvex_Simulator(1, "100", 20, 50)
    last = traceback.extract_tb(info.value.__traceback__)[-1]
    assert (last.name, last.filename) == ("Quorvex.Quorvex_Simulator", "Quorvex")


def test_keyword_call_in_any_order_is_the_positional_call(monkeypatch):
    calls = []

    class Host:
        @staticmethod
        def get_base_units(casino, table, currency):
            calls.append((casino, table, currency))
            return [5, 2, 7]

    def estimate(base_unit, initial_balance, goal, max_loss, already_checked):
        return {5: 10.0, 2: 30.5, 7: 30.5}[base_unit]

    monkeypatch.setattr(Quorvex, "Velmora", Host)
    monkeypatch.setattr(Quorvex, "Quorvex_Percentage", estimate)
    positional = Quorvex.Quorvex_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 50)
    keywords = Quorvex.Quorvex_Optimal_Base_Unit(max_loss=50, currency="EUR", goal=20,
                                                 table="t", initial_balance=100, casino="c")
    assert positional == keywords == (2, 30.5)
    assert calls == [("c", "t", "EUR")] * 2
