// The refusal of a run whose stake is 0 or below, in the strategy's words:
// live play, the simulation and the exact odds say it the same way.
#pragma once

#include <Python.h>

namespace frame {

// Sets the ValueError for `base_unit`, whose stake per spin is `stake`.
inline void raise_void_stake(PyObject* base_unit, PyObject* stake) {
    PyErr_Format(PyExc_ValueError, "base_unit %R gives a stake of %R per spin; a run needs a stake above 0",
                 base_unit, stake);
}

// A stake the native paths worked out as a double, as the interpreter's
// arithmetic gives it: an int where the amounts were ints (`whole`), else a
// float. A new reference, or null with an error set.
inline PyObject* stake_object(double stake, bool whole) {
    return whole ? PyLong_FromLongLong(static_cast<long long>(stake)) : PyFloat_FromDouble(stake);
}

}  // namespace frame
