"""How `_odds` binds its arguments: each function's parameters as its stub
declares them, and every wrong call refused with the very text, in the very
order, of the interpreter's own parser for built-in functions given the same
parameter list."""

import ast
import ctypes
import inspect
import re
from pathlib import Path

import pytest

from quorvex_odds import _odds

STUB = Path(_odds.__file__).with_name("_odds.pyi")
FUNCTIONS = sorted(n for n, v in vars(_odds).items() if callable(v) and not isinstance(v, type))


def stub_signatures():
    """The stub's functions as signatures: names, kinds and defaults (no annotations)."""
    found = {}
    for node in ast.parse(STUB.read_text()).body:
        if not isinstance(node, ast.FunctionDef):
            continue
        a = node.args
        assert not a.posonlyargs and a.vararg is None and a.kwarg is None
        positional = [inspect.Parameter(p.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in a.args]
        for p, default in zip(positional[len(positional) - len(a.defaults):], a.defaults):
            positional[positional.index(p)] = p.replace(default=ast.literal_eval(default))
        keyword = [inspect.Parameter(p.arg, inspect.Parameter.KEYWORD_ONLY,
                                     default=inspect.Parameter.empty if d is None else ast.literal_eval(d))
                   for p, d in zip(a.kwonlyargs, a.kw_defaults)]
        found[node.name] = inspect.Signature(positional + keyword)
    return found


def test_the_stub_holds_each_functions_signature():
    stub = stub_signatures()
    assert FUNCTIONS == sorted(stub)
    assert {"exact_odds", "exact_chance", "exact_chances", "_run_start", "_host_estimate"} <= set(FUNCTIONS)
    for name in FUNCTIONS:
        assert inspect.signature(getattr(_odds, name)) == stub[name], name


@pytest.mark.parametrize("name", FUNCTIONS)
def test_the_doc_is_the_docstring_after_the_signature(name):
    fn = getattr(_odds, name)
    assert fn.__doc__ and not fn.__doc__.startswith(name) and "--" not in fn.__doc__.splitlines()[0]
    assert re.fullmatch(r"\(\$module(, .+)?\)", fn.__text_signature__)


# PyArg_ParseTupleAndKeywords itself, as the oracle: the interpreter's parser
# for built-in functions, with the format of the signature shown.
_parse = ctypes.pythonapi.PyArg_ParseTupleAndKeywords
_parse.restype = ctypes.c_int


def interpreters_refusal(name, signature, args, kwargs):
    params = list(signature.parameters.values())
    fmt = ""
    for p in params:
        if p.default is not inspect.Parameter.empty and "|" not in fmt:
            fmt += "|"
        if p.kind is inspect.Parameter.KEYWORD_ONLY and "$" not in fmt:
            fmt += "$"
        fmt += "O"
    names = [p.name.encode() for p in params]
    kwlist = (ctypes.c_char_p * (len(names) + 1))(*names, None)
    slots = [ctypes.c_void_p() for _ in params]
    try:
        _parse(ctypes.py_object(tuple(args)), ctypes.py_object(dict(kwargs)),
               f"{fmt}:{name}".encode(), kwlist, *[ctypes.byref(s) for s in slots])
    except TypeError as e:
        return str(e)
    return None


def wrong_calls(signature):
    """Wrong calls of every shape, from the parameter list: (args, kwargs)."""
    params = list(signature.parameters.values())
    positional = [p.name for p in params if p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD]
    keywords = [p.name for p in params if p.kind is inspect.Parameter.KEYWORD_ONLY]
    n = len(positional)
    values = list(range(1, len(params) + 3))
    every = dict(zip(positional, values))
    some_keyword = {keywords[0]: None} if keywords else {}
    calls = [
        (values[:n + 1], {}),
        (values[:n + 2], {}),
        (values[:n + 1], some_keyword),
        (values[:n], {"bogus": 1}),
        (values[:n], {**some_keyword, "bogus": 1}),
        ((), {**every, "bogus": 1}),
        (values[:n], {k: None for k in keywords} | {"bogus": 1}),  # more than all the parameters
        ((), {f"k{i}": i for i in range(len(params) + 1)}),
        (values[:len(params) + 1], {}),
    ]
    if n:
        first, last = positional[0], positional[-1]
        calls += [
            ((), {}),
            ((), {"bogus": 1}),
            (values[:n - 1], {}),
            (values[:n - 1], {"bogus": 1}),                       # a missing one and a stray one
            (values[:n], {first: 1}),                             # by position and by name
            (values[:n], {last: 1, "bogus": 1}),                  # both faults: which is told
            (values[:n], {"bogus": 1, first: 1}),
        ]
    if n > 1:
        calls += [(values[:1], {}), (values[:n - 2], {last: 1})]  # one in the middle missing
    return calls


CASES = [(name, args, kwargs) for name in FUNCTIONS
         for args, kwargs in wrong_calls(inspect.signature(getattr(_odds, name)))]


@pytest.mark.parametrize("name, args, kwargs", CASES,
                         ids=[f"{n}-{len(a)}-{'-'.join(k)}" for n, a, k in CASES])
def test_a_wrong_call_is_refused_as_the_interpreters_parser_refuses_it(name, args, kwargs):
    fn = getattr(_odds, name)
    told = interpreters_refusal(name, inspect.signature(fn), args, kwargs)
    assert told is not None, "a wrong call in the table is accepted"
    with pytest.raises(TypeError) as refused:
        fn(*args, **kwargs)
    assert str(refused.value) == told


def test_a_keyword_that_is_no_string_is_refused_by_the_call_itself():
    for name in FUNCTIONS:
        with pytest.raises(TypeError, match="^keywords must be strings$"):
            getattr(_odds, name)(**{1: 2})


def test_settings_by_keyword_are_the_settings_by_position():
    settings = {"base_unit": 0.2, "initial_balance": 100.456, "goal": 20.5, "max_loss": 50.25}
    assert _odds._run_start(**settings) == _odds._run_start(*settings.values())
    assert (_odds.exact_chance(**settings, threads=1) ==
            _odds.exact_chance(*settings.values(), progress=None, max_states=None, threads=1,
                               corner_limit=None, max_seconds=None))
    # A default is None itself: the record keeps the corner limit it was given.
    assert _odds.exact_odds(1, 100, 20, 50).corner_limit is None
    assert (_odds.exact_chances(base_unit=1, initial_balance=100, cells=[(20, 50)]) ==
            _odds.exact_chances(1, 100, [(20, 50)]))
