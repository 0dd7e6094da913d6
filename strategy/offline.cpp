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
#include "call.hpp"
#include "cents.hpp"
#include "cents_levels.hpp"
#include "consts.hpp"
#include "functions.hpp"
#include "host.hpp"
#include "mt_stream.hpp"
#include "py_number.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <vector>

namespace quorvex {

namespace {

constexpr long kRepetition = 1000;

// Native spins between two looks at pending signals: well under a
// millisecond, so Ctrl-C ends even an endless run at once.
constexpr unsigned long kPollSpins = 1ul << 16;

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

// A name of the module namespace (or the builtins), looked up as a call
// would, but without raising: borrowed, or null when absent.
PyObject* peek_global(PyObject* module, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (!found && !PyErr_Occurred()) {
        PyObject* builtins = PyEval_GetBuiltins();  // borrowed
        if (builtins) found = PyDict_GetItemWithError(builtins, name);
    }
    if (!found) PyErr_Clear();
    return found;
}

// True while the module-level Quorvex_Simulator is this module's own function.
bool simulator_is_own(PyObject* module) {
    PyObject* fn = peek_global(module, C().n_Quorvex_Simulator.get());
    return fn && PyCFunction_CheckExact(fn) && PyCFunction_GET_SELF(fn) == module &&
           PyCFunction_GET_FUNCTION(fn) ==
               frame::method_def<kSimulatorSig, simulator_body>().ml_meth;
}

// An argument as a native amount: floats, bools and ints well inside the
// range where doubles hold them exactly. Anything else stays generic.
bool native_amount(PyObject* x, Amount& out) {
    if (PyFloat_CheckExact(x)) {
        out = DoubleKind::argument(PyFloat_AS_DOUBLE(x));
        return true;
    }
    if (!PyLong_CheckExact(x) && !PyBool_Check(x)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    constexpr long long kLimit = 1ll << 52;
    if (v <= -kLimit || v >= kLimit) return false;
    out = DoubleKind::integer(v);
    return true;
}

// The start of a native run, when all four settings are native amounts and
// the stake is one the generic path accepts (it refuses a stake of 0 or below
// with its own error).
bool native_start(PyObject* const* argv, Run<DoubleKind>& run) {
    Amount a[4];
    for (int i = 0; i < 4; ++i) {
        if (!native_amount(argv[i], a[i])) return false;
    }
    return run.start(a[0], a[1], a[2], a[3]) && !(run.bet_amount.v <= 0.0);
}

// How a native run ended.
enum End : int {
    kError = -1,   // exception set; the generator holds the spins drawn
    kNo = 0,
    kYes = 1,
    kReplay = 2,   // an int outgrew doubles: play this run again generically
    kGeneric = 3,  // the generator is not provably the interpreter's own; nothing drawn
    kAmounts = 4,  // play in hundredths stopped short: the run goes on with the amounts
};

// A spin value's score as an index: miss, single hit, double hit (the order
// of Spin).
constexpr std::array<std::uint8_t, 37> kScoreOf = [] {
    std::array<std::uint8_t, 37> table{};
    for (int n = 0; n < 37; ++n) table[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(spin_of(n));
    return table;
}();

// Native spins on the shared generator: its state is taken in at the first
// spin that needs it and held here until handed back.
class NativeSpins {
public:
    explicit NativeSpins(PyObject* module) : module_(module) {}
    NativeSpins(const NativeSpins&) = delete;
    NativeSpins& operator=(const NativeSpins&) = delete;

    // Plays a run from its start state to its end, in hundredths while
    // `levels` allows.
    End play(const Run<DoubleKind>& start, CentsLevels& levels) {
        if (!levels.usable()) return play_amounts(start, false);
        // The start's continuation test, in hundredths.
        const long long balance = levels.start_balance();
        if (balance >= levels.target()) return kYes;
        if (balance < levels.levels()[1].need) return kNo;
        if (!held_) {
            const int got = acquire();
            if (got <= 0) return got < 0 ? kError : kGeneric;
        }
        stream_.mark();
        Handover at;
        const End end = play_cents(levels, at);
        if (end != kAmounts) return end;
        Run<DoubleKind> run = start;
        // Only a hit moves the level on, so the balance is a float by now.
        run.balance = CentsLevels::grid(at.balance);
        run.last_balance = CentsLevels::grid(at.high);
        run.level = at.level;
        if (!run.set_bet_amount()) return kReplay;
        return play_amounts(run, true);
    }

    // Hands the generator back its state as it was when the last run began.
    bool rewind_and_release() {
        if (held_) stream_.rewind();
        return release();
    }

    // Hands the generator back its state; from here on it is the authority.
    bool release() {
        if (!held_) return true;
        held_ = false;
        return store_state(gen_, stream_);
    }

    // Interpreter code may have run (a signal handler, a generic replay), so
    // whatever the native path relies on must be checked again.
    bool outside_code_ran() const { return outside_code_ran_; }
    void note_outside_code() { outside_code_ran_ = true; }
    void forget_outside_code() { outside_code_ran_ = false; }

private:
    // Where play in hundredths stopped short of a run's end.
    struct Handover {
        long long balance, high, level;
    };

    // Plays `run` on DoubleKind amounts to its end; `started` when the run
    // has spun already (the generator is held and the rewind point set).
    End play_amounts(Run<DoubleKind> run, bool started) {
        // The run and the count to the next poll live in locals, which the
        // compiler can keep in registers across the spins.
        unsigned long until_poll = until_poll_;
        int go = run.may_continue();
        if (!started) {
            if (go > 0 && !held_) {
                const int got = acquire();
                if (got <= 0) return got < 0 ? kError : kGeneric;
            }
            stream_.mark();
        }
        End end = kNo;
        while (go > 0) {
            if (--until_poll == 0) {
                until_poll = kPollSpins;
                if (!poll()) return kError;
            }
            if (!run.stake_step() || !run.result_step(static_cast<Spin>(kScoreOf[static_cast<std::size_t>(stream_.spin())]))) {
                end = kReplay;
                break;
            }
            go = run.may_continue();
        }
        until_poll_ = until_poll;
        if (end == kReplay || go < 0) return kReplay;
        const int reached = run.goal_reached();
        if (reached < 0) return kReplay;
        return reached ? kYes : kNo;
    }

    // Spins in hundredths from a run's start, whose stake fits and whose goal
    // lies ahead: kYes or kNo at the run's end, kError when a signal handler
    // raised, or kAmounts with `at` set where a level's amounts leave the table.
    End play_cents(CentsLevels& table, Handover& at) {
        unsigned long until_poll = until_poll_;
        long long balance = table.start_balance(), high = balance, level = 1;
        const long long target = table.target();
        for (;;) {
            const CentsLevels::Level* const levels = table.levels();
            if (balance >= target || balance < levels[level].need) {
                if (balance < target && level > table.built()) {
                    if (table.extend()) continue;
                    at = Handover{balance, high, level};
                    until_poll_ = until_poll;
                    return kAmounts;
                }
                until_poll_ = until_poll;
                return balance >= target ? kYes : kNo;
            }
            const std::uint32_t* ahead = stream_.ahead();
            const int count = stream_.ahead_count();
            int taken = 0;
            // The level as its table entry: one step less between a spin's
            // balance and the next spin's stake.
            const CentsLevels::Level* at_level = levels + level;
            for (;;) {
                const int score = kScoreOf[ahead[taken++] & 0xffu];
                balance += at_level->gain[score];
                // A hit back at the high mark sets the level back to 1, any
                // other hit moves it on. Only the first can reach the goal
                // (the high mark lies below it), and only the other spins can
                // leave a stake that no longer fits (the high mark is at
                // least the start balance, where the stake of level 1 fits).
                if (score != 0 && balance >= high) {
                    high = balance;
                    at_level = levels + 1;
                    if (balance >= target) break;
                } else {
                    at_level += score != 0;
                    if (balance < at_level->need) break;
                }
                if (taken == count) break;
            }
            level = at_level - levels;
            stream_.take(taken);
            const auto spun = static_cast<unsigned long>(taken);
            if (until_poll <= spun) {
                until_poll = kPollSpins;
                if (!poll()) return kError;
            } else {
                until_poll -= spun;
            }
        }
    }

    // 1: state taken in; 0: not the interpreter's own generator; -1: error.
    int acquire() {
        if (find_shared_generator(peek_global(module_, C().n_random.get()), gen_) != 1) return 0;
        if (!load_state(gen_, stream_)) return -1;
        held_ = true;
        return 1;
    }

    // Pending signals are looked at with the state handed back, so a handler
    // sees (and may use) the generator as the spins drawn so far left it, and
    // an interrupt leaves it that way.
    bool poll() {
        outside_code_ran_ = true;
        if (!store_state(gen_, stream_)) return false;
        held_ = false;
        if (PyErr_CheckSignals() < 0) return false;
        if (!load_state(gen_, stream_)) return false;
        held_ = true;
        return true;
    }

    PyObject* module_;
    SharedGenerator gen_;
    MtStream stream_;
    bool held_ = false;
    bool outside_code_ran_ = false;
    unsigned long until_poll_ = kPollSpins;
};

// The generic simulated run as the module-level function plays it, with its
// traceback entry when it fails (for runs played from inside an estimate).
Ref simulate_as_function(PyObject* module, PyObject* const* argv) {
    Ref answer = Ref::steal(simulate_generic(module, argv));
    if (!answer)
        frame::add_traceback(kSimulatorSig.qualname, kSimulatorSig.file, kSimulatorSig.line);
    return answer;
}

// Plays the estimate's runs natively from run `i` on, while the simulator is
// this module's own function and the generator the interpreter's own; stops
// early (leaving `i` at the first run still to play) when either changes.
bool percentage_native(PyObject* module, PyObject* const* argv, long& i, long& reached) {
    Run<DoubleKind> start;
    if (!native_start(argv, start) || !simulator_is_own(module)) return true;
    CentsLevels levels(start);
    NativeSpins spins(module);
    for (; i < kRepetition; ++i) {
        if (spins.outside_code_ran()) {
            // Check it all again: the generator is taken in afresh (and
            // proven genuine again) by the next run's first spin.
            spins.forget_outside_code();
            if (!spins.release()) return false;
            if (!simulator_is_own(module)) break;
        }
        const End end = spins.play(start, levels);
        if (end == kGeneric) break;
        if (end == kError) return false;
        if (end == kReplay) {
            if (!spins.rewind_and_release()) return false;
            Ref answer = simulate_as_function(module, argv);
            if (!answer) return false;
            spins.note_outside_code();
            reached += answer.get() == C().t_yes.get();
        } else {
            reached += end;
        }
    }
    return spins.release();
}

}  // namespace

PyObject* simulator_body(PyObject* module, PyObject* const* argv) {
    Run<DoubleKind> run;
    if (!native_start(argv, run)) return simulate_generic(module, argv);
    CentsLevels levels(run);
    NativeSpins spins(module);
    const End end = spins.play(run, levels);
    switch (end) {
        case kError:
            return nullptr;
        case kGeneric:
            return simulate_generic(module, argv);
        case kReplay:
        case kAmounts:  // never left by play(); replaying is always safe
            if (!spins.rewind_and_release()) return nullptr;
            return simulate_generic(module, argv);
        case kNo:
        case kYes:
            break;
    }
    if (!spins.release()) return nullptr;
    return (end == kYes ? C().t_yes : C().t_no).new_ref();
}

PyObject* percentage_body(PyObject* module, PyObject* const* argv) {
    const int quiet = PyObject_IsTrue(argv[4]);
    if (quiet < 0) return nullptr;
    if (!quiet && !frame::print_line("Please wait while calculating the probability ...")) return nullptr;

    long i = 0;
    long reached = 0;
    if (!percentage_native(module, argv, i, reached)) return nullptr;
    // Whatever the module-level name holds at each call.
    for (; i < kRepetition; ++i) {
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
            const int le = PyObject_RichCompareBool(base_unit.get(), amount, Py_LE);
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
