#include "functions.hpp"

namespace quorvex {

PyObject* strategy_body(PyObject*, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "live play is not built yet");
    return nullptr;
}

}  // namespace quorvex
