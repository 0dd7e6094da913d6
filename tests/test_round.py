"""The native amount arithmetic against the interpreter's, bit for bit.

A small probe program (tests/round_probe.cpp), built by the project's CMake
with the core's own floating-point flags when the test probes are built
(`make build` does), is installed beside the probe module _quorvex_probe;
QUORVEX_ROUND_PROBE may name another build of it. Every request is answered
with the bit pattern of the double it computes, and held against what the
interpreter computes for the same amounts."""

import math
import os
from fractions import Fraction
import struct
import subprocess
from pathlib import Path

import pytest
from hypothesis import assume, example, given, settings
from hypothesis import strategies as st

TWO52 = 2.0 ** 52


def _installed_probe():
    try:
        import _quorvex_probe
    except ImportError:
        pytest.skip("the test probes are not built (QUORVEX_TEST_PROBE=ON builds them)")
    exe = Path(_quorvex_probe.__file__).with_name("round_probe.exe" if os.name == "nt" else "round_probe")
    if not exe.exists():
        pytest.skip(f"no rounding probe beside {_quorvex_probe.__file__}")
    return exe


@pytest.fixture(scope="module")
def probe():
    exe = os.environ.get("QUORVEX_ROUND_PROBE") or _installed_probe()
    proc = subprocess.Popen([str(exe)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def ask(op, *args):
        words = [op] + [f"i{a}" if isinstance(a, int) else f"{struct.unpack('<Q', struct.pack('<d', a))[0]:016x}"
                        for a in args]
        proc.stdin.write(" ".join(words) + "\n")
        answer = proc.stdout.readline().strip()
        return struct.unpack("<d", struct.pack("<Q", int(answer, 16)))[0]

    yield ask
    proc.stdin.close()
    proc.wait(timeout=10)


def same(a, b):
    """Equal as doubles, bit for bit (so -0.0 differs from 0.0, and NaN equals NaN)."""
    return struct.pack("<d", float(a)) == struct.pack("<d", float(b))


def _halves():
    """Doubles at or next to an odd number of thousandths: where rounding to
    two decimals turns on the last bit of the stored value."""
    def build(k, scale, step):
        x = (2 * k + 1) / 200 * scale
        for _ in range(abs(step)):
            x = math.nextafter(x, math.inf if step > 0 else -math.inf)
        return x
    return st.builds(build, st.integers(-10**9, 10**9), st.sampled_from([1, 10**-3, 10**3, 10**9]),
                     st.integers(-2, 2))


def _near_the_top():
    """Where x * 100 reaches 2**52 the fast route stops: both sides of it,
    and exact eighths there (true halves of a hundredth)."""
    edge = TWO52 / 100
    return st.one_of(
        st.floats(edge / 2, TWO52 * 2),
        st.builds(lambda n, j: float(n) + j / 8, st.integers(int(edge) - 1000, 2**52 - 1), st.integers(0, 7)),
    )


any_double = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True),
    st.integers(0, 2**64 - 1).map(lambda b: struct.unpack("<d", struct.pack("<Q", b))[0]),
    _halves(),
    _near_the_top(),
    _near_the_top().map(lambda x: -x),
)


@settings(max_examples=1500, deadline=None)
@given(any_double)
@example(0.005)
@example(-0.005)
@example(0.015)
@example(0.125)
@example(-0.001)
@example(2.675)
@example(1e300)
@example(-0.0)
@example(5e-324)
@example(TWO52 / 100)
@example(45035996273704.96)
@example(45035996273705.125)
@example(math.inf)
@example(-math.inf)
@example(math.nan)
def test_round_matches_the_interpreter(probe, x):
    expected = round(x, 2)
    assert same(probe("r", x), expected)
    assert same(probe("k", x), expected)
    assert same(probe("a", x), expected)


@settings(max_examples=300, deadline=None)
@given(any_double)
def test_rounding_twice_changes_nothing(probe, x):
    # The native path skips rounding an amount that was already rounded.
    once = round(x, 2)
    assert same(round(once, 2), once)
    assert same(probe("k", once), once)


# Amounts as a run meets them: cents, with now and then more decimals, ints.
money = st.one_of(
    st.integers(-10**6, 10**6).map(lambda c: c / 100),
    st.floats(-1e7, 1e7),
    st.floats(-1e13, 1e13),
    st.integers(-10**12, 10**12),
    _halves(),
)


@settings(max_examples=600, deadline=None)
@given(money, money)
def test_sums_of_rounded_amounts(probe, a, b):
    assert same(probe("s", a, b), round(round(a, 2) + round(b, 2), 2))
    assert same(probe("d", a, b), round(round(a, 2) - round(b, 2), 2))


@settings(max_examples=600, deadline=None)
@given(st.sampled_from([6, 12, 18, 60, 600, 6 * 10**6]), money)
def test_stake_of_a_level(probe, n, base_unit):
    assume(not isinstance(base_unit, int) or abs(n * base_unit) < 2**52)
    assert same(probe("m", n, base_unit), round(n * base_unit, 2))


@settings(max_examples=600, deadline=None)
@given(st.sampled_from([9, 18]), money)
@example(9, 0.01)
@example(9, 0.03)
@example(18, 0.05)
@example(9, 0.6)
@example(9, 1.7)
@example(9, 12345.67)
def test_credit_of_a_hit(probe, n, bet):
    assert same(probe("c", n, bet), round(n * round(bet, 2) / 6, 2))


@settings(max_examples=600, deadline=None)
@given(money, money, money, money)
@example(0.3, 0.1, -0.2, 0.0)
@example(94, 100, 10, 6)
@example(96, 100, 10, 6)
@example(0.3, 0.6, 0.4, 0.1)
def test_stake_fits_comparison(probe, balance, initial, loss, bet):
    expected = round(balance, 2) >= (round(initial, 2) - round(loss, 2)) + round(bet, 2)
    assert probe("g", balance, initial, loss, bet) == (1.0 if expected else 0.0)


def _product_factor():
    """Doubles of any significand whose products stay clear of overflow and of
    the subnormal range, where the error-free product is exact."""
    return st.builds(lambda m, e, sign: sign * math.ldexp(m, e),
                     st.integers(2**52, 2**53 - 1), st.integers(-500, 447), st.sampled_from([1, -1]))


@settings(max_examples=1500, deadline=None)
@given(st.one_of(_product_factor(), _halves().filter(lambda x: abs(x) >= 0.005), money.map(float)
                 .filter(lambda x: abs(x) >= 0.005)),
       st.one_of(st.just(100.0), _product_factor()))
@example(0.005, 100.0)
@example(2.675, 100.0)
@example(1.005, 100.0)
@example(45035996273704.955, 100.0)
@example(1 + 2**-52, 1 - 2**-53)
@example(2.0**499 * (2 - 2**-52), 2.0**499 * (2 - 2**-52))
def test_product_error_is_exact(probe, x, y):
    # The round-to-cents decides exact halves by this error: it must be the
    # exact difference between the product and its rounded value, whatever
    # the C run-time library's fma would have said.
    exact = Fraction(x) * Fraction(y) - Fraction(x * y)
    assert Fraction(probe("e", x, y)) == exact
