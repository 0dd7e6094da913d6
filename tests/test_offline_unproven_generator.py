"""A generator that is not provably the interpreter's own, in its ordinary
state, is drawn from through random.randint at every spin: replaced
functions, methods and their code, another class or dict, and other
instances of the class."""

import contextlib
import random

import _random
import pytest

import oracle
import Quorvex
from generic_path import generic_random, randint_calls, replaced

_original_randrange = random.Random.randrange


def _randbelow(self, n):
    return random.Random._randbelow_with_getrandbits(self, n)


def _randrange(self, start, stop=None, step=1):
    return _original_randrange(self, start, stop, step)


def _getrandbits(self, k, _original=_random.Random.getrandbits):
    return _original(self, k)


class Subclassed(random.Random):
    pass


@contextlib.contextmanager
def swapped(obj, name, value):
    """obj.name = value for the duration, for attributes that always exist
    (an instance's __class__ and __dict__, a function's __defaults__)."""
    old = getattr(obj, name)
    setattr(obj, name, value)
    try:
        yield
    finally:
        setattr(obj, name, old)


# Replacements that draw exactly what the originals draw, so the answers
# must not change; only the way they are drawn does. Some touch only what a
# proof kept from an earlier native call rests on.
REPLACEMENTS = {
    "module function": lambda: replaced(random, "randint", lambda a, b: random._inst.randint(a, b)),
    "class method": lambda: replaced(random.Random, "randint",
                                     lambda self, a, b: self.randrange(a, b + 1)),
    "class _randbelow": lambda: replaced(random.Random, "_randbelow", _randbelow),
    "class randrange": lambda: replaced(random.Random, "randrange", _randrange),
    "generator type's getrandbits": lambda: replaced(_random.Random, "getrandbits", _getrandbits),
    "instance attribute": lambda: replaced(random._inst, "getrandbits", random._inst.getrandbits),
    "module's random": generic_random,
    "instance's class": lambda: swapped(random._inst, "__class__", Subclassed),
    "instance's dict": lambda: swapped(random._inst, "__dict__",
                                       dict(vars(random._inst), getrandbits=random._inst.getrandbits)),
}


@pytest.mark.parametrize("how", REPLACEMENTS)
def test_replaced_randint_takes_the_generic_path(how):
    case = (1, 100, 20, 50)
    Quorvex.Quorvex_Percentage(*case, True)  # a native call just before
    with REPLACEMENTS[how]():
        random.seed(5)
        with randint_calls() as calls:
            got = [Quorvex.Quorvex_Simulator(*case) for _ in range(20)], Quorvex.Quorvex_Percentage(*case, True)
        after = random.getstate()
    random.seed(5)
    want = [oracle.simulator(*case) for _ in range(20)], oracle.percentage(*case)
    assert random.getstate() == after
    assert got == want
    assert calls[0] > 0


def plays_as_the_model(case):
    """An estimate and 20 runs from one seed, by the module and by the model:
    the same answers, and the generator left in the same state. Gives the
    model's answers."""
    random.seed(5)
    got = Quorvex.Quorvex_Percentage(*case, True), [Quorvex.Quorvex_Simulator(*case) for _ in range(20)]
    after = random.getstate()
    random.seed(5)
    want = oracle.percentage(*case), [oracle.simulator(*case) for _ in range(20)]
    assert random.getstate() == after
    assert got == want
    return want


def test_a_changed_default_step_takes_the_generic_path():
    """randint leaves randrange's step at its default: a default of 2 draws
    only even numbers, in the module as in the model."""
    case = (1, 100, 20, 50)
    Quorvex.Quorvex_Percentage(*case, True)  # a native call just before
    with swapped(random.Random.randrange, "__defaults__", (None, 2)):
        plays_as_the_model(case)


# Method code replaced in place: the functions are the class's own, with
# their names, but they no longer draw what the interpreter's randint draws.
def randint(self, a, b):
    return 5                      # a double hit, every spin


def randrange(self, start, stop=None, step=1):
    return start + 5


def _randbelow_with_getrandbits(self, n):
    return 36                     # a miss, every spin


@pytest.mark.parametrize("patch", [randint, randrange, _randbelow_with_getrandbits])
def test_replaced_method_code_takes_the_generic_path(patch):
    case = (1, 100, 20, 50)
    method = vars(random.Random)[patch.__name__]
    original = method.__code__
    method.__code__ = patch.__code__
    try:
        want = plays_as_the_model(case)
    finally:
        method.__code__ = original
    assert want[0] in (0.0, 100.0)


def test_other_instances_of_the_class_are_drawn_from_natively():
    own = random.Random(9)
    twin = random.Random(9)
    with replaced(random, "randint", own.randint), randint_calls() as calls:
        got = Quorvex.Quorvex_Percentage(0.5, 200, 40, 100, True)
    assert calls[0] == 0
    with replaced(random, "randint", twin.randint):
        assert got == oracle.percentage(0.5, 200, 40, 100)
    assert own.getstate() == twin.getstate()


def test_a_subclass_generator_is_drawn_from_through_randint():
    own, twin = Subclassed(3), Subclassed(3)
    with replaced(random, "randint", own.randint), randint_calls() as calls:
        got = Quorvex.Quorvex_Percentage(1, 100, 20, 50, True)
    assert calls[0] > 0
    with replaced(random, "randint", twin.randint):
        assert got == oracle.percentage(1, 100, 20, 50)
    assert own.getstate() == twin.getstate()
