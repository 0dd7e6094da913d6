// The interpreter's shared random generator as the native runs use it: the
// proof that it is the interpreter's own, and its state taken into the
// mirror (core/mt_mirror.hpp) and handed back to it, so that spins drawn
// there continue the interpreter's own stream word for word. Both modules
// that play the strategy natively (Quorvex, _odds) draw through it.
#pragma once

#include "mt_mirror.hpp"
#include "ref.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>

namespace quorvex {

// The names of the random module and its class that the proof looks up,
// interned, and the code of the methods that randint(0, 36) runs through as
// the random module held them when the module keeping these was executed
// (null when they were not what the interpreter ships): a method whose code
// was replaced since draws something else. Made once into a module's state.
struct RandomNames {
    frame::Ref n_random;  // the module-level name under which `random` is found
    frame::Ref a_randint, a_Random, a_randrange, a_randbelow, a_randbelow_with_getrandbits, a_getrandbits,
        a_getstate, a_setstate;
    frame::Ref n_index;  // the random module's name for operator.index
    frame::Ref i6;       // randint's getrandbits(6)
    frame::Ref code_randint, code_randrange, code_randbelow;

    // The texts and the number; false with an error set.
    bool make();
    // Notes the methods' code from `random_module` (null or anything but a
    // module: none noted); false with an error set when a look-up failed.
    bool remember_code(PyObject* random_module);

    // Calls `visit(ref)` on every reference held, for the module's traverse
    // and clear steps.
    template <class Visit>
    int each(Visit&& visit) {
        for (frame::Ref* r : {&n_random, &a_randint, &a_Random, &a_randrange, &a_randbelow,
                              &a_randbelow_with_getrandbits, &a_getrandbits, &a_getstate, &a_setstate, &n_index,
                              &i6, &code_randint, &code_randrange, &code_randbelow})
            if (int e = visit(*r)) return e;
        return 0;
    }
};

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

// The last proof that `random` is the interpreter's own generator, kept in
// a module's state while nothing it rests on changes. The dicts it
// looked names up in (the random module's, the class's, the generator type's,
// the instance's) are watched, and any change to one drops it; what can
// change without touching them (the instance's class or dict, the class's
// bases, a method's code or defaults) is checked again at every use. The
// pointers are borrowed: those dicts hold every object named here, and drop
// the proof before they let one go.
struct KeptProof {
    static constexpr int kNotAsked = -2, kNone = -1;
    bool valid = false;
    std::uint64_t changes = 0;  // the watched dicts' change count it was made at
    // The dict watcher's id, asked for at the first proof (ids are the
    // interpreter's, and the module lives in one interpreter); kNone when
    // none was to be had.
    int watcher = kNotAsked;
    PyObject* random_module = nullptr;
    PyObject* module_dict = nullptr;
    PyObject* instance = nullptr;
    PyObject* instance_dict = nullptr;
    PyTypeObject* cls = nullptr;
    PyTypeObject* base = nullptr;
    PyObject* mro = nullptr;
    PyObject* randint = nullptr;
    PyObject* randrange = nullptr;
    PyObject* randbelow = nullptr;
    PyObject* randrange_defaults = nullptr;
    PyObject* getstate = nullptr;
    PyObject* setstate = nullptr;
    PyObject* getrandbits = nullptr;
};

// Gives the kept proof's dict watcher back to the interpreter.
void release_watcher(KeptProof& kept);

// 1 when `random_module` (the module-level `random`) is the interpreter's own
// random module with its shared generator in its ordinary state, filling
// `out` and keeping the proof in `kept`; 0 otherwise. `c`: the module's
// names. Runs no interpreter code and raises nothing.
int find_shared_generator(KeptProof& kept, const RandomNames& c, PyObject* random_module, SharedGenerator& out);

// The next numbers randint(0, 36) would draw, read straight from the
// generator's instance memory word for word as its own getrandbits(6) draws
// them, without moving its index (the words used up are regenerated first,
// as its next draw would, for a caller that draws at least the first): up to
// `most` of them into `numbers`, the index once each is drawn into `after`,
// and how many (1 or more; fewer where the words run out); -2 when its
// memory layout is not proven (draw through its method instead), -1 with an
// error set. move_index_in_memory then moves the index past those drawn.
int list_numbers_in_memory(const SharedGenerator& gen, int most, std::uint8_t* numbers, int* after);
void move_index_in_memory(const SharedGenerator& gen, int index);

// Takes the generator's state into `stream`, and hands it back.
bool load_state(const SharedGenerator& gen, MtStream& stream);
bool store_state(const SharedGenerator& gen, const MtStream& stream);

}  // namespace quorvex
