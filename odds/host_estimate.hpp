// The host's 1000-run estimate without the strategy module (host_estimate.cpp).
#pragma once

#include <Python.h>

#include "shared_generator.hpp"

namespace quorvex::odds_host {

// What the module keeps to find the interpreter's generator: the names the
// proof looks up, the random module's methods' code as the module's exec
// step found it, and the last proof.
struct GeneratorWatch {
    RandomNames names;
    KeptProof kept;
};

// _odds._host_estimate: for a run's four settings in `args`, the percentage
// drawn from the generator of `random` in the dict `globals`, or None where
// the native play does not take the settings or that generator.
PyObject* host_estimate(GeneratorWatch& watch, PyObject* const* args, PyObject* globals);

}  // namespace quorvex::odds_host
