// The strategy module's state: everything it keeps from its import and from
// one call to the next, held by the module object (its PyModuleDef's m_size)
// and released with it. The create step makes one module object per process,
// in one interpreter, so that object's state is the one every call reaches.
#pragma once

#include "consts.hpp"
#include "shared_generator.hpp"
#include "native_run.hpp"

namespace quorvex {

struct ModuleState {
    Consts consts;                         // made at import
    Ref print;                             // the builtins' print, found at the first print
    KeptProof kept_proof;                  // the generator last proven the interpreter's own
    offline::LevelsFor::Kept kept_levels;  // the per-level table last played
};

// The state of the strategy module `module` (a function's own module).
ModuleState& module_state(PyObject* module);

}  // namespace quorvex
