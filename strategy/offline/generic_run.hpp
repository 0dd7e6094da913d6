// A simulated run played generically: on interpreter numbers, each spin
// drawn with random.randint(0, 36) from the module's `random` at the moment
// of the draw. It plays a whole run, or goes on with one from where the
// native run left it (a Detour).
#pragma once

#include "native_run.hpp"
#include "py_number.hpp"

namespace quorvex::offline {

// A simulated run on interpreter numbers, from where `run` stands to its
// end. `pending`, when 0 or more, is the score of the next spin (a Spin),
// drawn already.
PyObject* finish_generic(PyObject* module, Run<PyKind>& run, int pending);

// One simulated run on interpreter numbers from its start.
PyObject* simulate_generic(PyObject* module, PyObject* const* argv);

// Goes on with a run generically from a detour. The base unit is the
// caller's own object, and the stake is worked out anew from the level, as
// the generic run would hold it.
PyObject* finish_detour(PyObject* module, PyObject* const* argv, const Detour& detour);

// A detour (or, without one, a whole run) to its end as the module-level
// function plays it, with its traceback entry when it fails (for runs played
// from inside an estimate).
frame::Ref finish_as_function(PyObject* module, PyObject* const* argv, const Detour* detour);

}  // namespace quorvex::offline
