// Which interpreter numbers the native paths take as amounts: floats, bools
// and ints well inside the range where doubles hold them exactly. The
// simulation and the exact odds take the same ones.
#pragma once

#include <Python.h>

#include "cents.hpp"
#include "native_amount_rule.hpp"

namespace quorvex {

// False for anything else, which then stays on the interpreter's own numbers.
inline bool native_amount(PyObject* x, Amount& out) {
    if (PyFloat_CheckExact(x)) {
        out = DoubleKind::argument(PyFloat_AS_DOUBLE(x));
        return true;
    }
    if (!PyLong_CheckExact(x) && !PyBool_Check(x)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    if (!native_integer(v)) return false;
    out = DoubleKind::integer(v);
    return true;
}

}  // namespace quorvex
