// Constants of the strategy module: made once at import into the module's
// state (strategy/module_state.hpp) and shared by every call, together with
// the three builtins the functions use. The named ones are listed once, in
// consts.def.
#pragma once

#include "ref.hpp"
#include "shared_generator.hpp"

#include <initializer_list>

namespace quorvex {

using frame::Ref;

struct Consts {
    // Builtins bound at import.
    Ref round, range, max;
    // `round` is the interpreter's own: the native rounding gives what it gives.
    bool round_is_interpreters = false;

    // The random module's names (`random` itself among them, which the
    // functions look up at each use) and its methods' code.
    RandomNames random;

#define QUORVEX_HOST_CALL(op) Ref a_##op;
#define QUORVEX_TEXT(member, s) Ref member;
#define QUORVEX_INT(member, v) Ref member;
#define QUORVEX_REAL(member, v) Ref member;
#include "consts.def"
#undef QUORVEX_HOST_CALL
#undef QUORVEX_TEXT
#undef QUORVEX_INT
#undef QUORVEX_REAL

    Ref k_from_addr;  // ("from_addr",) keyword names of send_email

    // The covered numbers, for membership tests with the interpreter's equality.
    Ref winning_numbers;

    // Calls `visit(ref)` on every reference held, for the module's
    // traverse and clear steps.
    template <class Visit>
    int each(Visit&& visit) {
        for (Ref* r : {&round, &range, &max})
            if (int e = visit(*r)) return e;
        if (int e = random.each(visit)) return e;
#define QUORVEX_HOST_CALL(op) \
    if (int e = visit(a_##op)) return e;
#define QUORVEX_TEXT(member, s) \
    if (int e = visit(member)) return e;
#define QUORVEX_INT(member, v) QUORVEX_TEXT(member, v)
#define QUORVEX_REAL(member, v) QUORVEX_TEXT(member, v)
#include "consts.def"
#undef QUORVEX_HOST_CALL
#undef QUORVEX_TEXT
#undef QUORVEX_INT
#undef QUORVEX_REAL
        for (Ref* r : {&k_from_addr, &winning_numbers})
            if (int e = visit(*r)) return e;
        return 0;
    }
};

// Makes the constants into `c` (the module's state).
bool create_consts(Consts& c);
// Binds round, range and max from the builtins (NameError when one is missing).
bool bind_builtins(Consts& c);
// Notes the code of the random module's methods, once `random` is imported
// (none when they are not what the interpreter ships); false with an error
// set when a look-up failed.
bool remember_random_code(Consts& c, PyObject* module);

}  // namespace quorvex
