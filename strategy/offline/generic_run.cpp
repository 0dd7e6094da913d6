/*
 * Plays a simulated run to its end on interpreter objects, starting from the caller's four
 * arguments or from the point where a native run stopped. Either way a Run<PyKind> is filled in,
 * stake included, and handed to one shared loop that stakes, scores a spin and settles it until
 * the run may not continue. A failing step ends the run at once with a null result.
 */
#include "generic_run.hpp"

#include "call.hpp"
#include "consts.hpp"
#include "functions.hpp"
#include "module_state.hpp"

namespace quorvex::offline {

namespace {

// A native amount as the interpreter holds it: an int when whole (exact
// below 2**52), a float otherwise.
Ref as_object(const Amount& x) {
    if (x.whole()) return Ref::steal(PyLong_FromLongLong(static_cast<long long>(x.v)));
    return Ref::steal(PyFloat_FromDouble(x.v));
}

}  // namespace

PyObject* finish_generic(PyObject* module, Run<PyKind>& run, int pending) {
    const Consts& c = module_state(module).consts;
    for (unsigned long spins = 0;; ++spins) {
        const int go_on = run.may_continue();
        if (go_on < 0) return nullptr;
        if (!go_on) break;
        // A run with no loss floor can go on for a long time: stay interruptible.
        if ((spins & 1023u) == 1023u && PyErr_CheckSignals() < 0) return nullptr;
        // Staking comes before the draw, so a failure here takes no number from the generator.
        if (!run.stake_step()) return nullptr;
        Spin spin = Spin::miss;
        // A spin drawn before the handover is used once, then cleared to -1. Drawing again instead
        // would skip a number and shift the spins after it.
        if (pending >= 0) {
            spin = static_cast<Spin>(pending);
            pending = -1;
        } else {
            Ref random = frame::lookup_global(module, c.random.n_random.get());
            if (!random) return nullptr;
            Ref number = frame::call_attr(random.get(), c.random.a_randint.get(),
                                          {c.i0.get(), c.i36.get()});
            if (!number || !score_spin(c, number.get(), spin)) return nullptr;
        }
        if (!run.result_step(spin)) return nullptr;
    }
    const int reached = run.goal_reached();
    if (reached < 0) return nullptr;
    return (reached ? c.t_yes : c.t_no).new_ref();
}

PyObject* simulate_generic(PyObject* module, PyObject* const* argv) {
    Run<PyKind> run(PyKind(module_state(module).consts));
    if (!run.start(Ref::borrow(argv[0]), Ref::borrow(argv[1]), Ref::borrow(argv[2]),
                   Ref::borrow(argv[3])))
        return nullptr;
    // Both 1 (refused) and -1 (the comparison failed) end the run here, before a spin is drawn.
    if (refuse_void_stake(module_state(module).consts, run) != 0) return nullptr;
    return finish_generic(module, run, -1);
}

PyObject* finish_detour(PyObject* module, PyObject* const* argv, const Detour& detour) {
    const Run<DoubleKind>& from = detour.run;
    Run<PyKind> run(PyKind(module_state(module).consts));
    run.base_unit = Ref::borrow(argv[0]);
    run.initial_balance = as_object(from.initial_balance);
    run.goal = as_object(from.goal);
    run.max_loss = as_object(from.max_loss);
    run.balance = as_object(from.balance);
    run.last_balance = as_object(from.last_balance);
    run.level = from.level;
    // A failed conversion leaves a null amount, and the short-circuit then returns before the
    // stake is computed. The stake comes last because it needs the base unit and level set above.
    if (!run.initial_balance || !run.goal || !run.max_loss || !run.balance || !run.last_balance ||
        !run.set_bet_amount())
        return nullptr;
    return finish_generic(module, run, detour.pending);
}

Ref finish_as_function(PyObject* module, PyObject* const* argv, const Detour* detour) {
    Ref answer = Ref::steal(detour ? finish_detour(module, argv, *detour) : simulate_generic(module, argv));
    if (!answer)
        frame::add_traceback(kSimulatorSig.qualname, kSimulatorSig.file, kSimulatorSig.line);
    return answer;
}

}  // namespace quorvex::offline
