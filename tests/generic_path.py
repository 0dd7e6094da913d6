"""The strategy module plays an offline run either natively (plain doubles
and a mirror of the interpreter's generator) or generically (interpreter
objects, one random.randint call per spin). These helpers send a call the
generic way, tell which of the two ran by counting the calls that reach
random.Random.randint, and stand in for the module's own names."""

import contextlib
import random
import sys
import types

import Quorvex

_MISSING = object()
RANDINT_CODE = random.Random.randint.__code__


@contextlib.contextmanager
def replaced(obj, name, value):
    """obj.name = value for the duration; an attribute that obj did not hold
    itself (a method reached through the class) is removed again after."""
    own = vars(obj) if not isinstance(obj, type) else obj.__dict__
    old = own.get(name, _MISSING)
    setattr(obj, name, value)
    try:
        yield
    finally:
        if old is _MISSING:
            delattr(obj, name)
        else:
            setattr(obj, name, old)


def generic_random():
    """A `random` for the module that draws from the same shared generator,
    but that the native path cannot prove to be the interpreter's own."""
    return replaced(Quorvex, "random", types.SimpleNamespace(randint=random.randint))


@contextlib.contextmanager
def randint_calls():
    """Counts the calls that reach random.Random.randint (the generic path
    makes one per spin; the native path none)."""
    count = [0]

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is RANDINT_CODE:
            count[0] += 1

    old = sys.getprofile()
    sys.setprofile(profile)
    try:
        yield count
    finally:
        sys.setprofile(old)


class Counting:
    """Wraps a callable and counts its calls."""

    def __init__(self, fn):
        self.fn, self.calls = fn, 0

    def __call__(self, *args):
        self.calls += 1
        return self.fn(*args)


class ScriptedWheel:
    """Stands in for the `random` module: hands out the scripted spins."""

    def __init__(self, spins):
        self.spins = list(spins)
        self.drawn = 0

    def randint(self, a, b):
        assert (a, b) == (0, 36)
        value = self.spins[self.drawn]
        self.drawn += 1
        return value
