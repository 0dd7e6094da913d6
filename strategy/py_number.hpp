// Amounts as interpreter numbers: every operation is the interpreter's own,
// so ints, floats, bools, big ints and Decimals behave exactly as they do in
// the interpreter, errors included.
#pragma once

#include "bet_model.hpp"
#include "ref.hpp"

namespace quorvex {

struct Consts;

struct PyKind {
    using Num = frame::Ref;

    // `c`: the strategy module's constants (its state's), whose `round`
    // the kind rounds with.
    explicit PyKind(const Consts& c) : c_(&c) {}

    static bool ok(const Num& x) { return static_cast<bool>(x); }
    static Num copy(const Num& x) { return x.dup(); }

    // round(x, 2) through the builtin bound at import.
    Num round2(const Num& x) const;

    static Num add(const Num& a, const Num& b) { return Num::steal(PyNumber_Add(a.get(), b.get())); }
    static Num sub(const Num& a, const Num& b) {
        return Num::steal(PyNumber_Subtract(a.get(), b.get()));
    }
    static Num mul(const Num& a, const Num& b) {
        return Num::steal(PyNumber_Multiply(a.get(), b.get()));
    }
    static Num truediv(const Num& a, const Num& b) {
        return Num::steal(PyNumber_TrueDivide(a.get(), b.get()));
    }
    // A whole count (6, 18, level * 6, ...) as an interpreter int.
    static Num count(long long v) { return Num::steal(PyLong_FromLongLong(v)); }

    // Comparisons: 1 true, 0 false, -1 error (the truth of the rich comparison).
    static int ge(const Num& a, const Num& b) { return compare(a, b, Py_GE); }
    static int gt(const Num& a, const Num& b) { return compare(a, b, Py_GT); }
    static int lt(const Num& a, const Num& b) { return compare(a, b, Py_LT); }
    static int le(const Num& a, const Num& b) { return compare(a, b, Py_LE); }
    static int ne(const Num& a, const Num& b) { return compare(a, b, Py_NE); }

    // The level counter ran out of its native range: unreachable in any real run.
    static bool level_overflow() {
        PyErr_SetString(PyExc_OverflowError, "progression level out of range");
        return false;
    }

private:
    static int compare(const Num& a, const Num& b, int op) {
        Num r = Num::steal(PyObject_RichCompare(a.get(), b.get(), op));
        return r ? PyObject_IsTrue(r.get()) : -1;
    }

    const Consts* c_;
};

// Scores a spin's number with the interpreter's membership test and equality
// (against the covered numbers of `c`), so a number of another type (None,
// "17") is a miss. False on error.
bool score_spin(const Consts& c, PyObject* number, Spin& out);

// A run whose stake is 0 or below would never move the balance: refuse its
// base unit with a ValueError before any spin. 1 refused, 0 fine, -1 error.
int refuse_void_stake(const Consts& c, const Run<PyKind>& run);

}  // namespace quorvex
