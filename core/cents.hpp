// Amounts as plain doubles: the number kind of the native simulation path.
// Every operation gives exactly what the interpreter gives for ints (exact
// below 2**52) and floats (one IEEE-754 operation each), and to-two-decimals
// is the interpreter's round(x, 2) bit for bit. Pure C++: no interpreter calls.
#pragma once

#include <cfloat>
#include <cmath>
#include <limits>

namespace quorvex {

namespace cents {

// The exact steps below need each operation rounded once to a 64-bit IEEE
// double, with no wider intermediates (x87) in between.
static_assert(std::numeric_limits<double>::is_iec559 && FLT_EVAL_METHOD == 0,
              "amount arithmetic needs plain IEEE-754 double operations");

inline constexpr double kTwo52 = 4503599627370496.0;  // 2**52: from here on every double is whole

// Veltkamp's split of x into hi + lo, each of at most 26 significant bits, so
// that the product of two halves is exact. Needs |x| below 2**995.
inline void split(double x, double& hi, double& lo) {
    const double c = 134217729.0 * x;  // 2**27 + 1
    hi = c - (c - x);
    lo = x - hi;
}

// The rounding error of p = x * y: exactly x * y - p, from plain IEEE
// operations only (Dekker's two-product), so it holds whatever the C run-time
// library's fma does. Exact while the product neither overflows nor comes
// near the subnormal range (|x * y| of 2**-969 or more is plenty).
inline double product_error(double x, double y, double p) {
    double xh, xl, yh, yl;
    split(x, xh, xl);
    split(y, yh, yl);
    return ((xh * yh - p) + xh * yl + xl * yh) + xl * yl;
}

// Nearest whole number of a non-negative p below 2**52, exact halves to even
// (adding 2**52 leaves no fraction bits, and the addition rounds half to even).
inline double nearest_whole(double p) { return (p + kTwo52) - kTwo52; }

// Hundredths of a non-negative a with a * 100 below 2**52: p = a * 100
// rounded to a whole number, exact halves to even. p is itself rounded, so
// when it lands on a half the exact error of the product decides, and only a
// true half goes to the even neighbour.
inline double hundredths(double a) {
    const double p = a * 100.0;
    double k = nearest_whole(p);
    if (std::fabs(p - k) == 0.5) {  // p - k is exact
        const double e = product_error(a, 100.0, p);  // p is at least 0.5 here
        if (e > 0.0) k = p + 0.5;
        else if (e < 0.0) k = p - 0.5;
    }
    return k;
}

// round(x, 2) as the interpreter computes it: the exact binary value of x to
// two decimal places, exact halves to even, then the double nearest to that
// decimal. Non-finite x comes back unchanged; the sign of zero is kept.
inline double round2(double x) {
    const double a = std::fabs(x);
    if (!(a < kTwo52)) return x;  // NaN, infinities, and doubles with no fraction
    double r;
    if (a * 100.0 < kTwo52) {
        r = hundredths(a) / 100.0;  // correctly rounded: the double nearest to k hundredths
    } else {
        // Here a has at most seven fraction bits, so its fraction times 100 is
        // exact; whole + c/100 rounds once to the nearest double (c/100 is
        // either exact or never meets a midpoint of doubles this large).
        const double whole = std::floor(a);
        const double c = nearest_whole((a - whole) * 100.0);
        r = whole + c / 100.0;
    }
    return std::copysign(r, x);
}

}  // namespace cents

// One amount of the native path. Besides its value it records what the
// interpreter would make of it and what is already known about it:
// - on grid: it is a to-two-decimals result, so round(x, 2) gives it back;
// - whole: the interpreter would hold it as an int, not a float;
// - hundredths: `c`, the exact result in hundredths of the operations it came
//   from, and `err`, a bound on how far `v` lies from it, in units of 2**-19.
//   Kept while c stands for less than 2**33 and err is at most 2047 units, that
//   is less than 0.004: such an amount rounds to `c` hundredths and compares
//   by `c` with another one, so no division (and no rounding) stands between
//   one spin's balance and the next. Without known hundredths, err is kNoCents.
// The error and the flags share one word, written and read whole.
struct Amount {
    static constexpr unsigned kErrMask = 0xffffu, kNoCents = 0x8000u;
    static constexpr unsigned kOnGrid = 1u << 16, kWhole = 1u << 17;

    double v = 0.0;
    long long c = 0;
    unsigned flags = kNoCents;  // the error in the low half, then the bits above

    Amount() = default;
    Amount(double v_, long long c_, unsigned flags_) : v(v_), c(c_), flags(flags_) {}
    // Copied field by field: a copy in one wide move right after the fields
    // were written one by one would stall the processor on every spin.
    Amount(const Amount& o) : v(o.v), c(o.c), flags(o.flags) {}
    Amount& operator=(const Amount& o) {
        v = o.v;
        c = o.c;
        flags = o.flags;
        return *this;
    }

    bool on_grid() const { return (flags & kOnGrid) != 0; }
    bool whole() const { return (flags & kWhole) != 0; }
    unsigned err() const { return flags & kErrMask; }
    bool cents() const { return err() <= kErrBudget; }

    static constexpr unsigned kErrBudget = 2047;
};

// The bet model's number kind for doubles. Int results must stay exact: one
// that reaches 2**52 in magnitude fails `ok`, and the caller hands the run to
// the interpreter-object path instead.
//
// Why the hundredths are safe: amounts tracked stand for less than 2**33, so
// the results of the operations tracked stay below 2**35, where one rounding
// moves a value by at most 2**-19, one unit. A rounded amount lies within a
// unit of its hundredths, an int exactly on them; a sum adds one unit to its
// operands' bounds, a product by a count n multiplies the other's bound by n
// and adds one, a quotient by 6 divides it (rounding up) and adds one. 2047
// units are less than 0.004, under half a hundredth.
struct DoubleKind {
    using Num = Amount;

    static constexpr double kCentsRange = 8589934592.0;      // 2**33
    static constexpr long long kCentsLimit = 858993459200;  // 2**33, in hundredths
    static constexpr unsigned kBudget = Num::kErrBudget;

    // A float result, and a float argument of a run: one that is already a
    // to-two-decimals value (as most amounts are) is known in hundredths.
    static Num real(double v) { return Num{v, 0, Num::kNoCents}; }
    static Num argument(double v) {
        const double a = std::fabs(v);
        if (!(a < kCentsRange) || cents::round2(v) != v) return real(v);
        const auto c = static_cast<long long>(cents::hundredths(a));
        return Num{v, v < 0.0 ? -c : c, 1u | Num::kOnGrid};
    }
    // An int (below 2**52 in magnitude).
    static Num integer(long long n) {
        if (n > -kCentsLimit / 100 && n < kCentsLimit / 100)
            return Num{static_cast<double>(n), n * 100, Num::kOnGrid | Num::kWhole};
        return Num{static_cast<double>(n), 0, Num::kNoCents | Num::kOnGrid | Num::kWhole};
    }

    static bool ok(const Num& x) { return !x.whole() || std::fabs(x.v) < cents::kTwo52; }
    static Num copy(const Num& x) { return x; }

    // round(n, 2) gives an int back unchanged, and a rounded float again
    // gives itself; an amount of known hundredths rounds to them.
    static Num round2(const Num& x) {
        if (x.flags & (Num::kOnGrid | Num::kWhole)) return Num{x.v, x.c, x.flags | Num::kOnGrid};
        if (x.cents()) {
            // A zero takes the sign of the computed value, as round does.
            if (x.c == 0) return Num{std::copysign(0.0, x.v), 0, 1u | Num::kOnGrid};
            // The double nearest to c hundredths, within a unit of them.
            return Num{static_cast<double>(x.c) / 100.0, x.c, 1u | Num::kOnGrid};
        }
        const double a = std::fabs(x.v);
        if (!(a < kCentsRange)) return Num{cents::round2(x.v), 0, Num::kNoCents | Num::kOnGrid};
        const double k = cents::hundredths(a);
        const double r = k / 100.0;
        const auto c = static_cast<long long>(k);
        if (std::signbit(x.v)) return Num{-r, -c, 1u | Num::kOnGrid};
        return Num{r, c, 1u | Num::kOnGrid};
    }

    static Num add(const Num& a, const Num& b) { return sum(a, b, a.v + b.v, a.c + b.c); }
    static Num sub(const Num& a, const Num& b) { return sum(a, b, a.v - b.v, a.c - b.c); }

    static Num mul(const Num& a, const Num& b) {
        const double v = a.v * b.v;
        const unsigned whole = a.flags & b.flags & Num::kWhole;
        if (whole) {
            // Ints multiply exactly while ok() holds.
            if (std::fabs(v) < cents::kTwo52) return integer(static_cast<long long>(v));
            return Num{v, 0, Num::kNoCents | whole};
        }
        if (a.whole()) return scaled(b, a, v);
        if (b.whole()) return scaled(a, b, v);
        return real(v);
    }

    // True division always yields a float. The model only ever divides by
    // 6, and hundredths divisible by 6 stay known.
    static Num truediv(const Num& a, const Num& b) {
        const double v = a.v / b.v;
        if (b.whole() && b.c == 600 && a.cents() && a.c % 6 == 0) {
            const unsigned err = a.err() / 6 + 2;
            return Num{v, a.c / 6, err};
        }
        return real(v);
    }

    // A whole count.
    static Num count(long long n) { return integer(n); }

    // Ints and floats compare exactly in the interpreter, as exact doubles do
    // here; amounts a hundredth or more apart compare by their hundredths.
    static int ge(const Num& a, const Num& b) {
        if (a.cents() && b.cents() && a.c != b.c) return a.c > b.c;
        return a.v >= b.v;
    }
    static int gt(const Num& a, const Num& b) {
        if (a.cents() && b.cents() && a.c != b.c) return a.c > b.c;
        return a.v > b.v;
    }
    static int lt(const Num& a, const Num& b) { return gt(b, a); }
    static int le(const Num& a, const Num& b) { return ge(b, a); }
    static int ne(const Num& a, const Num& b) {
        if (a.cents() && b.cents() && a.c != b.c) return 1;
        return a.v != b.v;
    }

    // The level counter ran out: the caller replays the run on interpreter
    // objects, which raise the error there.
    static bool level_overflow() { return false; }

private:
    static bool within(long long c) {
        return static_cast<unsigned long long>(c + kCentsLimit) <
               static_cast<unsigned long long>(2 * kCentsLimit);
    }

    // a + b or a - b, with `c` the same sum of their hundredths (amounts
    // without known hundredths carry 0 there, and their sums are not kept).
    static Num sum(const Num& a, const Num& b, double v, long long c) {
        const unsigned whole = a.flags & b.flags & Num::kWhole;
        const unsigned err = a.err() + b.err() + 1;
        if (err <= kBudget && within(c)) return Num{v, c, err | whole};
        return Num{v, 0, Num::kNoCents | whole};
    }

    // x times the count n (an int, so exactly on its hundredths), as the float v.
    static Num scaled(const Num& x, const Num& n, double v) {
        if (x.cents() && n.cents()) {
            const long long times = n.c / 100;
            const unsigned long long err =
                static_cast<unsigned long long>(x.err()) *
                    static_cast<unsigned long long>(times < 0 ? -times : times) + 1;
            if (err <= kBudget) {
                const long long c = x.c * times;  // below 2**33 * 100 * 2047: no overflow
                if (within(c)) return Num{v, c, static_cast<unsigned>(err)};
            }
        }
        return real(v);
    }
};

}  // namespace quorvex
