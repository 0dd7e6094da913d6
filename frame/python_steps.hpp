// Steps that behave the way the same Python statements do: a `with` block,
// an `except` block, a tidying step on the way out of one. Both modules use
// them where their own code stands for Python code, so that errors, their
// contexts and interrupts travel as they would there.
#pragma once

#include "call.hpp"
#include "ref.hpp"

#include <string_view>

namespace frame {

// A str of the text.
inline Ref text(std::string_view s) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// getattr(obj, name)
inline Ref attr(PyObject* obj, const char* name) {
    return Ref::steal(PyObject_GetAttrString(obj, name));
}

// A float of the value.
inline Ref number(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

// a == b: 1 when equal, 0 when not, -1 on error.
inline int equal(PyObject* a, PyObject* b) { return PyObject_RichCompareBool(a, b, Py_EQ); }

// Whether the pending exception is one of `type`'s; it stays pending.
inline bool raised(PyObject* type) { return PyErr_ExceptionMatches(type) != 0; }

// Runs `step` the way an except block runs: with `exc` as the exception being
// handled, so that an error raised there names it as its context.
template <class Step>
auto while_handling(PyObject* exc, Step&& step) {
    Ref outer = Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(exc);
    auto result = step();
    PyErr_SetHandledException(outer.get());
    return result;
}

// A tidying step on the way out (closing, removing a file of our own). An
// error already on its way stays the one that is reported, and an error of
// the tidying itself is dropped, unless it is an interrupt or an exit
// request: that one goes on instead. False when such an error is now set.
template <class Step>
bool tidy(Step&& step) {
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    const bool done = pending ? static_cast<bool>(while_handling(pending.get(), step))
                              : static_cast<bool>(step());
    if (!done) {
        if (!raised(PyExc_Exception)) return false;
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending.release());
    return true;
}

// `with cm as value: body(value)`. The exit method runs on every way out of
// the body, so a file is closed also when an error leaves the block.
template <class Body>
bool with_block(PyObject* cm, Body&& body) {
    Ref enter = attr(cm, "__enter__");
    if (!enter) return false;
    Ref exit = attr(cm, "__exit__");
    if (!exit) return false;
    Ref value = call(enter.get(), {});
    if (!value) return false;
    if (body(value.get())) {
        return static_cast<bool>(call(exit.get(), {Py_None, Py_None, Py_None}));
    }
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
    Ref suppress = while_handling(exc.get(), [&] {
        return call(exit.get(), {reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get(),
                                 tb ? tb.get() : Py_None});
    });
    if (!suppress) return false;
    const int swallowed = PyObject_IsTrue(suppress.get());
    if (swallowed < 0) return false;
    if (swallowed) return true;
    PyErr_SetRaisedException(exc.release());
    return false;
}

}  // namespace frame
