// The host's 1000-run estimate without the strategy module (host_estimate.cpp).
#pragma once

#include <Python.h>

// _odds._host_estimate(base_unit, initial_balance, goal, max_loss, state):
// (percentage, state after) from random.getstate()[1], or None where the
// native play does not take the settings.
PyObject* quorvex_host_estimate(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
