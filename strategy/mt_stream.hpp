// The interpreter's shared random generator as the native runs use it: the
// proof that it is the interpreter's own, and its state taken into the
// mirror (core/mt_mirror.hpp) and handed back to it, so that spins drawn
// there continue the interpreter's own stream word for word.
#pragma once

#include "mt_mirror.hpp"
#include "ref.hpp"

#include <array>
#include <cstdint>

namespace quorvex {

// The interpreter's shared generator, when it is provably the one that
// `random.randint(0, 36)` draws from in the ordinary way: the object to hand
// state to and from, and the generator type's own getstate, setstate and
// getrandbits.
struct SharedGenerator {
    frame::Ref instance, getstate, setstate, getrandbits;
    // getrandbits' own C function when it takes its one argument as is
    // (what calling the method comes to, without the call's dispatch).
    PyCFunction getrandbits_o = nullptr;
};

// 1 when `random_module` (the module-level `random`) is the interpreter's own
// random module with its shared generator in its ordinary state, filling
// `out`; 0 otherwise. Runs no interpreter code and raises nothing.
int find_shared_generator(PyObject* random_module, SharedGenerator& out);

// randint(0, 36) drawn straight from the generator's instance memory, word
// for word as its own getrandbits(6) draws it, the generator up to date after
// each word: the number, -2 when its memory layout is not proven (draw
// through its method instead), -1 with an error set.
int draw_number_in_memory(const SharedGenerator& gen);

// Takes the generator's state into `stream`, and hands it back.
bool load_state(const SharedGenerator& gen, MtStream& stream);
bool store_state(const SharedGenerator& gen, const MtStream& stream);

}  // namespace quorvex
