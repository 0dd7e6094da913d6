// The refusal of a run whose stake is 0 or below, in the strategy's words:
// live play, the simulation and the exact odds say it the same way.
#pragma once

#include <Python.h>

#include "cents.hpp"
#include "ref.hpp"

namespace quorvex::bindings {

// Sets the ValueError for `base_unit`, whose stake per spin is `stake`.
inline void raise_void_stake(PyObject* base_unit, PyObject* stake) {
    PyErr_Format(PyExc_ValueError, "base_unit %R gives a stake of %R per spin; a run needs a stake above 0",
                 base_unit, stake);
}

// An amount the native paths worked out, as the interpreter's arithmetic
// holds it: an int where the amounts were ints, else a float. A new
// reference, or null with an error set.
inline PyObject* amount_object(const Amount& amount) {
    return amount.whole() ? PyLong_FromLongLong(static_cast<long long>(amount.v)) : PyFloat_FromDouble(amount.v);
}

// The same refusal for a stake the native paths worked out.
inline void raise_void_stake(PyObject* base_unit, const Amount& stake) {
    frame::Ref value = frame::Ref::steal(amount_object(stake));
    if (value) raise_void_stake(base_unit, value.get());
}

}  // namespace quorvex::bindings
