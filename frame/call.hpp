// Small call helpers over the vectorcall protocol; every result is owned.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace frame {

// callable(*args)
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    return Ref::steal(PyObject_Vectorcall(callable, const_cast<PyObject* const*>(args.begin()),
                                          args.size(), nullptr));
}

// getattr(obj, name)(*args): the attribute is looked up at the moment of the call.
inline Ref call_attr(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
    Ref fn = Ref::steal(PyObject_GetAttr(obj, name));
    if (!fn) return {};
    return call(fn.get(), args);
}

// obj.name(*args)
inline Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args) {
    Ref fn = Ref::steal(PyObject_GetAttrString(obj, name));
    if (!fn) return {};
    return call(fn.get(), args);
}

// Truth value of an object: 1, 0, or -1 with an exception set.
inline int truth(PyObject* value) { return PyObject_IsTrue(value); }

}  // namespace frame
