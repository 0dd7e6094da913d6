// The host's 1000-run estimate, as the strategy module's Quorvex_Percentage
// plays it natively, without the strategy module (which needs the host's
// modules and a display): the same estimate (core/native_estimate.hpp) on
// the same per-level table and state machine, its spins drawn through the
// same NativeSpins (bindings/native_spins.hpp) from the generator of the
// caller's `random`. So it is one step for other threads and signal
// handlers, as the strategy's is: every few milliseconds the generator gets
// its state back, the interpreter is let go and pending signals are handled,
// and the estimate goes on from whatever state the generator then holds.
// Where the strategy module would go on generically (settings the native
// play does not take, amounts that leave what doubles hold, a `random` that
// is not provably the interpreter's own, at the start or at a poll), the
// package has no second bet model to play with: there is no estimate.
#include "host_estimate.hpp"

#include "native_amount.hpp"
#include "native_estimate.hpp"
#include "native_spins.hpp"
#include "void_stake.hpp"

#include <new>

namespace quorvex::odds_host {

PyObject* host_estimate(GeneratorWatch& watch, PyObject* const* args, PyObject* globals) {
    if (!PyDict_Check(globals)) {
        PyErr_Format(PyExc_TypeError, "globals must be a dict (the namespace of `random`), not %.200s",
                     Py_TYPE(globals)->tp_name);
        return nullptr;
    }
    Amount a[4];
    for (int i = 0; i < 4; ++i) {
        if (!native_amount(args[i], a[i])) Py_RETURN_NONE;
    }
    Run<DoubleKind> start;
    if (!start.start(a[0], a[1], a[2], a[3])) Py_RETURN_NONE;
    if (start.bet_amount.v <= 0.0) {
        // The strategy's refusal, in its words, before any draw.
        bindings::raise_void_stake(args[0], start.bet_amount);
        return nullptr;
    }
    try {
        offline::PlayedLevels table(start);
        offline::NativeSpins spins(watch.kept, watch.names, globals, 0);
        long i = 0, reached = 0;
        offline::Detour detour;
        // Nothing but the generator decides whether the play stays native.
        const offline::End end =
            offline::play_estimate(spins, start, table, i, reached, detour, [] { return true; });
        PyObject* answer = nullptr;
        if (end == offline::kYes) {
            answer = PyFloat_FromDouble(offline::estimate_share(reached));
        } else if (end != offline::kError) {
            answer = Py_NewRef(Py_None);
        }
        return spins.hand_back_after(answer);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

}  // namespace quorvex::odds_host
