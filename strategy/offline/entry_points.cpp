// Offline analysis: one simulated run, the win-probability estimate over 1000
// runs, and the search for the best base unit among the host's candidates.
//
// Two ways to play a simulated run give the same answer and leave the shared
// generator in the same state. The generic one works on interpreter objects
// and draws every spin with `random.randint(0, 36)`. The native one plays the
// same bet model on doubles (reduced to whole hundredths per level, where the
// amounts allow) and mirrors the generator's Mersenne Twister,
// taking its state in and handing it back; it is taken only when the amounts
// are plain ints, bools or floats and `random` is provably the interpreter's
// own generator in its ordinary state. An estimate whose `Quorvex_Simulator`
// is still this module's own function plays its 1000 runs natively in one go.
//
// This file holds the three functions' bodies; the native run and the
// generic run are beside it, the spin source in bindings/ and the estimate's
// loop in core/ (both shared with the odds package's host estimate).
#include "call.hpp"
#include "consts.hpp"
#include "functions.hpp"
#include "generic_run.hpp"
#include "host.hpp"
#include "module_state.hpp"
#include "native_run.hpp"
#include "native_estimate.hpp"
#include "native_spins.hpp"

namespace quorvex {

using namespace offline;

namespace {

// Spins drawn one word at a time straight from the generator (from its
// instance memory where that is proven to be its state, else through its own
// getrandbits) before a single run takes the generator's state in and lists
// its spins ahead. Most single runs end well before that; a long one then
// goes on at the listing's pace. An estimate plays a thousand runs: it takes
// the state in at once.
constexpr long kDirectSpins = 600;

// The spin source of a call, drawing from the module-level `random`, with
// the proof kept in the module's state.
NativeSpins spins_of(PyObject* module, long direct_spins) {
    ModuleState& state = module_state(module);
    return NativeSpins(state.kept_proof, state.consts.random, PyModule_GetDict(module), direct_spins);
}

// True while `fn` is this module's own function with the given body.
template <const frame::Signature& Sig, PyObject* (*Body)(PyObject*, PyObject* const*)>
bool is_own_function(PyObject* module, PyObject* fn) {
    return fn && PyCFunction_CheckExact(fn) && PyCFunction_GET_SELF(fn) == module &&
           PyCFunction_GET_FUNCTION(fn) == frame::method_def<Sig, Body>().ml_meth;
}

// True while the module-level Quorvex_Simulator is this module's own function.
bool simulator_is_own(PyObject* module, const Consts& c) {
    return is_own_function<kSimulatorSig, simulator_body>(module,
                                                          peek_global(module, c.n_Quorvex_Simulator.get()));
}

// Plays the estimate's runs natively from run `i` on, while the simulator is
// this module's own function and the generator the interpreter's own; stops
// early (leaving `i` at the first run still to play) when either changes. A
// run that leaves what doubles hold goes on generically, and the estimate
// natively after it.
bool percentage_native(PyObject* module, PyObject* const* argv, NativeSpins& spins, long& i,
                       long& reached) {
    ModuleState& state = module_state(module);
    const Consts& c = state.consts;
    Run<DoubleKind> start;
    Settings settings;
    if (!native_start(c, argv, start, settings) || !simulator_is_own(module, c)) return true;
    LevelsFor table(state.kept_levels, settings, start);
    // A handler may have rebound the simulator; the generator is checked at
    // each poll and at each run's first spin.
    const auto simulator_still_own = [module, &c] { return simulator_is_own(module, c); };
    for (;;) {
        Detour detour;
        const End end = play_estimate(spins, start, table.played(), i, reached, detour, simulator_still_own);
        if (end == kYes || end == kGeneric) return true;
        if (end == kError) return false;
        // kDetour: the run goes on generically.
        if (!spins.release()) return false;
        Ref answer = finish_as_function(module, argv, &detour);
        if (!answer) return false;
        spins.note_outside_code();
        reached += answer.get() == c.t_yes.get();
        ++i;
    }
}

// The estimate after its progress line: natively while it can, then through
// whatever the module-level Quorvex_Simulator holds. The generator's state
// may stay in `spins` when the estimate ends natively (for a caller that
// goes on with more estimates and hands it back itself).
PyObject* estimate_runs(PyObject* module, PyObject* const* argv, NativeSpins& spins) {
    const Consts& c = module_state(module).consts;
    long i = 0;
    long reached = 0;
    if (!percentage_native(module, argv, spins, i, reached)) return nullptr;
    if (i < kEstimateRuns && !spins.release()) return nullptr;
    // Whatever the module-level name holds at each call.
    for (; i < kEstimateRuns; ++i) {
        Ref simulator = frame::lookup_global(module, c.n_Quorvex_Simulator.get());
        if (!simulator) return nullptr;
        Ref answer = frame::call(simulator.get(), {argv[0], argv[1], argv[2], argv[3]});
        if (!answer) return nullptr;
        Ref equal = Ref::steal(PyObject_RichCompare(answer.get(), c.t_yes.get(), Py_EQ));
        const int yes = equal ? PyObject_IsTrue(equal.get()) : -1;
        if (yes < 0) return nullptr;
        reached += yes;
        if (PyErr_CheckSignals() < 0) return nullptr;
    }
    // (reached * 100) / 1000 to two decimals: a float of whole tenths,
    // computed as the interpreter does (int true division, then round).
    if (c.round_is_interpreters) return PyFloat_FromDouble(estimate_share(reached));
    // Another round is interpreter code: it never sees the state held here.
    if (!spins.release()) return nullptr;
    Ref hundredfold = Ref::steal(PyLong_FromLong(reached * 100));
    if (!hundredfold) return nullptr;
    Ref share = Ref::steal(PyNumber_TrueDivide(hundredfold.get(), c.i_runs.get()));
    if (!share) return nullptr;
    return frame::call(c.round.get(), {share.get(), c.i2.get()}).release();
}

// An exact int, bool or float: comparing it with another runs no
// interpreter code.
bool compares_without_code(PyObject* x) {
    return PyLong_CheckExact(x) || PyBool_Check(x) || PyFloat_CheckExact(x);
}

}  // namespace

namespace {

// One simulated run, natively where it can be; the generator's state may
// stay in `spins`.
PyObject* simulate(PyObject* module, PyObject* const* argv, NativeSpins& spins) {
    ModuleState& state = module_state(module);
    const Consts& c = state.consts;
    Run<DoubleKind> run;
    Settings settings;
    if (!native_start(c, argv, run, settings)) return simulate_generic(module, argv);
    LevelsFor table(state.kept_levels, settings, run);
    Detour detour;
    const End end = play_native(spins, run, table.get(), detour);
    switch (end) {
        case kError:
            return nullptr;
        case kGeneric:
            return simulate_generic(module, argv);
        case kDetour:
            if (!spins.release()) return nullptr;
            return finish_detour(module, argv, detour);
        case kNo:
        case kYes:
            break;
        case kAmounts:  // never left by play()
            PyErr_SetString(PyExc_SystemError, "simulated run stopped short");
            return nullptr;
    }
    return (end == kYes ? c.t_yes : c.t_no).new_ref();
}

}  // namespace

PyObject* simulator_body(PyObject* module, PyObject* const* argv) {
    NativeSpins spins = spins_of(module, kDirectSpins);
    return spins.hand_back_after(simulate(module, argv, spins));
}

PyObject* percentage_body(PyObject* module, PyObject* const* argv) {
    const int quiet = PyObject_IsTrue(argv[percentage_arg::already_checked]);
    if (quiet < 0) return nullptr;
    if (!quiet &&
        !frame::print_line(module_state(module).print, "Please wait while calculating the probability ..."))
        return nullptr;
    NativeSpins spins = spins_of(module, 0);
    return spins.hand_back_after(estimate_runs(module, argv, spins));
}

namespace {

// The search over the host's candidates; the generator's state may stay in
// `spins` from one estimate to the next.
PyObject* search_base_unit(PyObject* module, PyObject* const* argv, NativeSpins& spins) {
    PyObject* casino = argv[optimal_arg::casino];
    PyObject* table = argv[optimal_arg::table];
    PyObject* currency = argv[optimal_arg::currency];
    PyObject* initial_balance = argv[optimal_arg::initial_balance];
    PyObject* goal = argv[optimal_arg::goal];
    PyObject* max_loss = argv[optimal_arg::max_loss];
    ModuleState& state = module_state(module);
    const Consts& c = state.consts;

    if (!frame::print_line(state.print, "Please wait while calculating the optimal base unit ...")) return nullptr;
    Ref percentages = Ref::steal(PyList_New(0));
    if (!percentages) return nullptr;
    Ref base_units = Host(module, c, casino, table).get_base_units(currency);
    if (!base_units) return nullptr;
    Ref candidates = Ref::steal(PyObject_GetIter(base_units.get()));
    if (!candidates) return nullptr;
    // The generator's state stays in `spins` from one estimate to the next
    // while nothing between them can run interpreter code: candidates taken
    // from a list or tuple, exact numbers compared with exact numbers, and
    // the estimate this module's own.
    const bool plain_list = PyList_CheckExact(base_units.get()) || PyTuple_CheckExact(base_units.get());
    const bool plain_amounts =
        compares_without_code(goal) && compares_without_code(initial_balance) && compares_without_code(max_loss);
    for (;;) {
        if (!plain_list && !spins.release()) return nullptr;
        Ref base_unit = Ref::steal(PyIter_Next(candidates.get()));
        if (!base_unit) break;
        if (!(plain_amounts && compares_without_code(base_unit.get())) && !spins.release()) return nullptr;
        // The candidate must fit the goal, the balance and the loss limit.
        bool fits = true;
        for (PyObject* amount : {goal, initial_balance, max_loss}) {
            const int le = PyObject_RichCompareBool(base_unit.get(), amount, Py_LE);
            if (le < 0) return nullptr;
            if (!le) {
                fits = false;
                break;
            }
        }
        Ref estimate;
        if (fits) {
            Ref percentage = frame::lookup_global(module, c.n_Quorvex_Percentage.get());
            if (!percentage) return nullptr;
            if (is_own_function<kPercentageSig, percentage_body>(module, percentage.get())) {
                // The module's own estimate, quiet, as a call of it would play it.
                PyObject* args[] = {base_unit.get(), initial_balance, goal, max_loss, Py_True};
                estimate = Ref::steal(estimate_runs(module, args, spins));
                if (!estimate) {
                    frame::add_traceback(kPercentageSig.qualname, kPercentageSig.file, kPercentageSig.line);
                    return nullptr;
                }
            } else {
                if (!spins.release()) return nullptr;
                estimate = frame::call(percentage.get(), {base_unit.get(), initial_balance, goal,
                                                          max_loss, Py_True});
                if (!estimate) return nullptr;
            }
        } else {
            estimate = Ref::steal(PyFloat_FromDouble(0.0));
            if (!estimate) return nullptr;
        }
        if (PyList_Append(percentages.get(), estimate.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    if (!spins.release()) return nullptr;

    Ref best = frame::call(c.max.get(), {percentages.get()});
    if (!best) return nullptr;
    Ref index = frame::call_attr(percentages.get(), c.a_index.get(), {best.get()});
    if (!index) return nullptr;
    Ref chosen = Ref::steal(PyObject_GetItem(base_units.get(), index.get()));
    if (!chosen) return nullptr;
    return PyTuple_Pack(2, chosen.get(), best.get());
}

}  // namespace

PyObject* optimal_base_unit_body(PyObject* module, PyObject* const* argv) {
    NativeSpins spins = spins_of(module, 0);
    return spins.hand_back_after(search_base_unit(module, argv, spins));
}

}  // namespace quorvex

