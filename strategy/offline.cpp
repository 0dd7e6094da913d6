// Offline analysis: one simulated run, the win-probability estimate over 1000
// runs, and the search for the best base unit among the host's candidates.
#include "call.hpp"
#include "consts.hpp"
#include "functions.hpp"
#include "host.hpp"
#include "py_number.hpp"

namespace quorvex {

namespace {

constexpr long kRepetition = 1000;

// One simulated run on interpreter numbers, each spin drawn with
// random.randint(0, 36) from the module's `random` at the moment of the draw.
PyObject* simulate_generic(PyObject* module, PyObject* const* argv) {
    Run<PyKind> run;
    if (!run.start(Ref::borrow(argv[0]), Ref::borrow(argv[1]), Ref::borrow(argv[2]),
                   Ref::borrow(argv[3])))
        return nullptr;
    if (refuse_void_stake(run) != 0) return nullptr;
    for (unsigned long spins = 0;; ++spins) {
        const int go_on = run.may_continue();
        if (go_on < 0) return nullptr;
        if (!go_on) break;
        // A run with no loss floor can go on for a long time: stay interruptible.
        if ((spins & 1023u) == 1023u && PyErr_CheckSignals() < 0) return nullptr;
        if (!run.stake_step()) return nullptr;
        Ref random = frame::lookup_global(module, C().n_random.get());
        if (!random) return nullptr;
        Ref number = frame::call_attr(random.get(), C().a_randint.get(), {C().i0.get(), C().i36.get()});
        if (!number) return nullptr;
        Spin spin;
        if (!score_spin(number.get(), spin) || !run.result_step(spin)) return nullptr;
    }
    const int reached = run.goal_reached();
    if (reached < 0) return nullptr;
    return (reached ? C().t_yes : C().t_no).new_ref();
}

}  // namespace

PyObject* simulator_body(PyObject* module, PyObject* const* argv) {
    return simulate_generic(module, argv);
}

PyObject* percentage_body(PyObject* module, PyObject* const* argv) {
    const int quiet = PyObject_IsTrue(argv[4]);
    if (quiet < 0) return nullptr;
    if (!quiet && !frame::print_line("Please wait while calculating the probability ...")) return nullptr;

    long reached = 0;
    for (long i = 0; i < kRepetition; ++i) {
        Ref simulator = frame::lookup_global(module, C().n_Quorvex_Simulator.get());
        if (!simulator) return nullptr;
        Ref answer = frame::call(simulator.get(), {argv[0], argv[1], argv[2], argv[3]});
        if (!answer) return nullptr;
        Ref equal = Ref::steal(PyObject_RichCompare(answer.get(), C().t_yes.get(), Py_EQ));
        const int yes = equal ? PyObject_IsTrue(equal.get()) : -1;
        if (yes < 0) return nullptr;
        reached += yes;
        if (PyErr_CheckSignals() < 0) return nullptr;
    }
    Ref hundredfold = Ref::steal(PyLong_FromLong(reached * 100));
    if (!hundredfold) return nullptr;
    Ref share = Ref::steal(PyNumber_TrueDivide(hundredfold.get(), C().i1000.get()));
    if (!share) return nullptr;
    return frame::call(C().round.get(), {share.get(), C().i2.get()}).release();
}

PyObject* optimal_base_unit_body(PyObject* module, PyObject* const* argv) {
    PyObject* casino = argv[0];
    PyObject* table = argv[1];
    PyObject* currency = argv[2];
    PyObject* initial_balance = argv[3];
    PyObject* goal = argv[4];
    PyObject* max_loss = argv[5];

    if (!frame::print_line("Please wait while calculating the optimal base unit ...")) return nullptr;
    Ref percentages = Ref::steal(PyList_New(0));
    if (!percentages) return nullptr;
    Ref base_units = Host(module, casino, table).get_base_units(currency);
    if (!base_units) return nullptr;
    Ref candidates = Ref::steal(PyObject_GetIter(base_units.get()));
    if (!candidates) return nullptr;
    while (Ref base_unit = Ref::steal(PyIter_Next(candidates.get()))) {
        // The candidate must fit the goal, the balance and the loss limit.
        bool fits = true;
        for (PyObject* amount : {goal, initial_balance, max_loss}) {
            const int le = PyObject_RichCompareBool(base_unit.get(), amount, Py_LE) ;
            if (le < 0) return nullptr;
            if (!le) {
                fits = false;
                break;
            }
        }
        Ref estimate;
        if (fits) {
            Ref percentage = frame::lookup_global(module, C().n_Quorvex_Percentage.get());
            if (!percentage) return nullptr;
            estimate = frame::call(percentage.get(), {base_unit.get(), initial_balance, goal,
                                                      max_loss, Py_True});
            if (!estimate) return nullptr;
        } else {
            estimate = Ref::steal(PyFloat_FromDouble(0.0));
            if (!estimate) return nullptr;
        }
        if (PyList_Append(percentages.get(), estimate.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;

    Ref best = frame::call(C().max.get(), {percentages.get()});
    if (!best) return nullptr;
    Ref index = frame::call_attr(percentages.get(), C().a_index.get(), {best.get()});
    if (!index) return nullptr;
    Ref chosen = Ref::steal(PyObject_GetItem(base_units.get(), index.get()));
    if (!chosen) return nullptr;
    return PyTuple_Pack(2, chosen.get(), best.get());
}

}  // namespace quorvex
