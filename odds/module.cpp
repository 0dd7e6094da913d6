// quorvex_odds._odds: the exact odds of a run of the strategy, for players and
// tools. The host never loads it; it plays the same bet model, in the same
// hundredths, as the strategy's native simulation.
#include "odds/exact_odds.hpp"
#include "host_estimate.hpp"
#include "native_estimate.hpp"
#include "native_amount.hpp"
#include "module_frame.hpp"
#include "ref.hpp"
#include "void_stake.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>
#include <cmath>
#include <limits>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using frame::Ref;
using quorvex::Amount;
using quorvex::DoubleKind;
using quorvex::native_amount;
using quorvex::Run;
namespace odds = quorvex::odds;

// The module's state: its two types and what the host estimate keeps to find
// the interpreter's generator, made by its exec step and released with the
// module object. The state memory (the definition's m_size bytes, zeroed)
// holds the state's address, null until the exec step has made it.
struct OddsState {
    Ref odds_type;    // quorvex_odds.Odds
    Ref limit_error;  // quorvex_odds.OddsLimitError, made last: the mark of a finished exec step
    quorvex::odds_host::GeneratorWatch generator;
};

struct StateBlock {
    OddsState* state;
};

StateBlock* block_of(PyObject* module) { return static_cast<StateBlock*>(PyModule_GetState(module)); }

// The state of the module `module` (a function's own module); null with an
// error set when its exec step has not made it (a module created and not
// executed, as the import machinery's own steps allow).
OddsState* state_of(PyObject* module) {
    StateBlock* block = block_of(module);
    if (block && block->state && block->state->limit_error) return block->state;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "quorvex_odds._odds is not initialised");
    return nullptr;
}

PyStructSequence_Field kOddsFields[] = {
    {"goal_probability", "chance that a run reaches its goal"},
    {"floor_probability", "chance that a run stops at its loss floor"},
    {"expected_spins", "expected number of spins of a run"},
    {"expected_final_balance", "expected balance at the end of a run, in the currency"},
    {"estimate_standard_error",
     "standard error of a 1000-run estimate of goal_probability (as a fraction)"},
    {"probability_error", "bound on the numerical error of either probability"},
    {"spins_error", "bound on the numerical error of expected_spins"},
    {"balance_error", "bound on the numerical error of expected_final_balance"},
    {"states", "states evaluated"},
    {"levels", "progression levels a run can play"},
    {"marks", "high marks a run can set below its goal"},
    {"step", "distance between two balances a run can hold, in the currency"},
    {"grid_states",
     "states of every balance, high mark and level in range; states counts those evaluated, "
     "fewer when only the states a run can reach are walked"},
    {"won_probability", "chance that a run ends \"Won\" (its goal reached): goal_probability"},
    {"lost_probability", "chance that a run ends \"Lost\", summed on its own"},
    {"table_limit_probability", "chance that a run ends \"Table Limit\" (0 without a corner limit)"},
    {"tied_probability", "chance that a run ends \"Tied\": its next stake no longer fits while the "
                         "balance stands exactly at its start"},
    {"outcome_error", "bound on the numerical error of each of lost, table_limit and tied_probability"},
    {"expected_staked", "expected total staked over a run, in the currency"},
    {"staked_error", "bound on the numerical error of expected_staked"},
    {"expected_loss", "initial balance minus expected_final_balance, in the currency"},
    {"final_balance_sd", "standard deviation of the final balance, in the currency"},
    {"spins_sd", "standard deviation of the number of spins"},
    {"corner_limit", "the table's largest corner stake the figures assume, None for no limit"},
    {nullptr, nullptr},
};

PyStructSequence_Desc kOddsDesc = {
    "quorvex_odds.Odds",
    "The exact odds of a run of the strategy: probabilities as fractions, amounts in the currency.",
    kOddsFields,
    12,  // grid_states, after them, by name only: the tuple stays as it was
};

// The parts the functions' parameter lists are made of, each written once:
// its names (for binding, the text signature and the refusal texts) and, in
// the namespace named after it, each one's place among the part's arguments.
// A run's settings; the settings of a map of runs; the options of a walk
// (keyword-only, None by default); the namespace of `random`.
#define ODDS_RUN_SETTINGS(P) P(base_unit) P(initial_balance) P(goal) P(max_loss)
#define ODDS_MAP_SETTINGS(P) P(base_unit) P(initial_balance) P(cells)
#define ODDS_WALK_OPTIONS(P) P(progress) P(max_states) P(threads) P(corner_limit) P(max_seconds)
#define ODDS_NAMESPACE(P) P(globals)
#define ODDS_PARAM_NAME(name) #name,
#define ODDS_PARAM_PLACE(name) name,
#define ODDS_PARAMS(space, list)                                                  \
    namespace space {                                                             \
    enum Place : std::size_t { list(ODDS_PARAM_PLACE) kCount };                   \
    constexpr std::array<const char*, kCount> kNames = {list(ODDS_PARAM_NAME)};   \
    }
ODDS_PARAMS(run_arg, ODDS_RUN_SETTINGS)
ODDS_PARAMS(map_arg, ODDS_MAP_SETTINGS)
ODDS_PARAMS(walk_arg, ODDS_WALK_OPTIONS)
ODDS_PARAMS(namespace_arg, ODDS_NAMESPACE)
#undef ODDS_PARAMS
#undef ODDS_PARAM_PLACE
#undef ODDS_PARAM_NAME

// The one limit on amounts that players are told; the stake table holds the
// balance, goal and loss floor within it.
constexpr const char* kAmountLimit = "amounts must lie within 2,147,483,648 of zero";

// An int or float of a derived type as the plain number it holds, the way
// the strategy's own arithmetic (int's and float's operations) takes it; any
// other object unchanged. A new reference, or null with an error set.
Ref plain_number(PyObject* x) {
    if (PyFloat_Check(x) && !PyFloat_CheckExact(x))
        return Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(x)));
    if (PyLong_Check(x) && !PyLong_CheckExact(x) && !PyBool_Check(x))
        return Ref::steal(PyLong_Type.tp_as_number->nb_int(x));  // int's own copy of the value
    return Ref::borrow(x);
}

// max_states: None for the module's limit, else a count of states from 0 to
// 2**64 - 1. False with an error set when it is neither.
bool read_max_states(PyObject* arg, unsigned long long& out) {
    if (!arg || arg == Py_None) return true;
    if (!PyLong_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "max_states must be an int or None");
        return false;
    }
    Ref value = plain_number(arg);
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!value || !zero) return false;
    const int negative = PyObject_RichCompareBool(value.get(), zero.get(), Py_LT);
    if (negative < 0) return false;
    if (!negative) {
        out = PyLong_AsUnsignedLongLong(value.get());
        if (out != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) return true;
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_ValueError, "max_states must lie from 0 to 2**64 - 1, not %R", value.get());
    return false;
}

// corner_limit: None for no table limit, else the table's largest corner
// stake as an int or float (a float of it, exact for every stake a table
// takes). False with an error set when it is neither, or NaN.
bool read_corner_limit(PyObject* arg, double& out) {
    out = odds::ExactOdds::kNoLimit;
    if (!arg || arg == Py_None) return true;
    if (!PyLong_Check(arg) && !PyFloat_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "corner_limit must be an int, a float or None, not %.200s",
                     Py_TYPE(arg)->tp_name);
        return false;
    }
    if (PyLong_Check(arg)) {
        // Beyond a double's range the limit is above (or below) every stake.
        out = PyLong_AsDouble(arg);
        if (out == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
            PyErr_Clear();
            Ref zero = Ref::steal(PyLong_FromLong(0));
            if (!zero) return false;
            const int negative = PyObject_RichCompareBool(arg, zero.get(), Py_LT);
            if (negative < 0) return false;
            out = negative ? -odds::ExactOdds::kNoLimit : odds::ExactOdds::kNoLimit;
        }
        return true;
    }
    out = PyFloat_AS_DOUBLE(arg);
    if (std::isnan(out)) {
        PyErr_SetString(PyExc_ValueError, "corner_limit must be a number, not nan");
        return false;
    }
    return true;
}

// max_seconds: None for no limit on the predicted time, else a number of
// seconds above 0. False with an error set when it is neither.
bool read_max_seconds(PyObject* arg, double& out) {
    out = std::numeric_limits<double>::infinity();
    if (!arg || arg == Py_None) return true;
    if (!PyLong_Check(arg) && !PyFloat_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "max_seconds must be an int, a float or None");
        return false;
    }
    out = PyFloat_AsDouble(arg);
    if (out == -1.0 && PyErr_Occurred()) return false;
    if (!(out > 0.0)) {
        PyErr_Format(PyExc_ValueError, "max_seconds must be above 0, not %R", arg);
        return false;
    }
    return true;
}

// Settings that are not plain ints and floats: the strategy's run start on
// them, with the interpreter's own operations, so that a setting the strategy
// refuses gets the very same error here. Settings it accepts (a Decimal, an
// int too large for doubles) are beyond what the exact odds handle.
void refuse_other_numbers(const OddsState& st, PyObject* const* argv, int which) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    Ref name = Ref::steal(PyUnicode_FromString("round"));
    Ref two = Ref::steal(PyLong_FromLong(2));
    Ref six = Ref::steal(PyLong_FromLong(6));
    if (!name || !two || !six) return;
    // A failed look-up (out of memory) keeps its own error.
    PyObject* round = builtins ? PyDict_GetItemWithError(builtins, name.get()) : nullptr;  // borrowed
    if (!round) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "builtin round not found");
        return;
    }
    for (std::size_t i : {run_arg::initial_balance, run_arg::max_loss, run_arg::goal}) {  // the run start's order
        Ref rounded = Ref::steal(PyObject_CallFunctionObjArgs(round, argv[i], two.get(), nullptr));
        if (!rounded) return;
    }
    Ref total = Ref::steal(PyNumber_Multiply(six.get(), argv[run_arg::base_unit]));
    if (!total) return;
    Ref stake = Ref::steal(PyObject_CallFunctionObjArgs(round, total.get(), two.get(), nullptr));
    if (!stake) return;
    PyObject* x = argv[which];
    const char* setting = run_arg::kNames[static_cast<std::size_t>(which)];
    if (PyLong_Check(x) && (PyLong_CheckExact(x) || PyBool_Check(x))) {
        PyErr_Format(st.limit_error.get(), "%s %R is too large for the exact odds: %s", setting, x, kAmountLimit);
    } else {
        PyErr_Format(PyExc_TypeError, "the exact odds take int or float amounts, not %.200s (%s)",
                     Py_TYPE(x)->tp_name, setting);
    }
}

// The interpreter lock, let go while the work runs and taken back to look at
// signals and report progress.
class LockReleased {
public:
    LockReleased() : state_(PyEval_SaveThread()) {}
    ~LockReleased() { take(); }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;
    void take() {
        if (state_) PyEval_RestoreThread(std::exchange(state_, nullptr));
    }
    void give() {
        if (!state_) state_ = PyEval_SaveThread();
    }

private:
    PyThreadState* state_;
};

// progress(done, total), with a quarter second of work between the return
// of one call and the next, however long the callback takes; false on error.
class Progress {
public:
    Progress(PyObject* callback, unsigned long long total) : callback_(callback), total_(total) {}

    // The last report, progress(total, total), is made only when an earlier
    // one was: work too short to report on stays silent.
    bool report(unsigned long long done, bool last) {
        if (!callback_ || callback_ == Py_None) return true;
        const auto now = std::chrono::steady_clock::now();
        if (last ? !reported_ : now - shown_ < std::chrono::milliseconds(250)) return true;
        reported_ = true;
        Ref result = Ref::steal(PyObject_CallFunction(callback_, "KK", done, total_));
        shown_ = std::chrono::steady_clock::now();
        return static_cast<bool>(result);
    }

private:
    PyObject* callback_;
    unsigned long long total_;
    std::chrono::steady_clock::time_point shown_ = std::chrono::steady_clock::now();
    bool reported_ = false;
};

// Runs `walk` without the interpreter lock. Its poll, called with the count of
// states done, takes the lock back to handle pending signals and report
// progress, and tells the walk to stop when either fails. False when the walk
// did not finish, with the error of a failed poll.
template <class Walk>
bool walk_unlocked(Progress& shown, Walk&& walk) {
    bool failed = false;
    bool finished;
    {
        LockReleased unlocked;
        const auto poll = [&](unsigned long long done) {
            unlocked.take();
            failed = PyErr_CheckSignals() < 0 || !shown.report(done, false);
            unlocked.give();
            return !failed;
        };
        finished = walk(poll);
    }
    return finished && !failed;
}

PyObject* make_odds(const OddsState& st, const odds::Figures& f, const odds::Plan& plan, double balance,
                    PyObject* corner_limit) {
    Ref odds = Ref::steal(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(st.odds_type.get())));
    if (!odds) return nullptr;
    const double p = f.goal_probability;
    const double se = std::sqrt(std::max(p * (1.0 - p), 0.0) / 1000.0);
    const double values[] = {f.goal_probability, f.floor_probability, f.expected_spins,
                             f.expected_final_balance, se, f.probability_error,
                             f.spins_error, f.balance_error};
    Py_ssize_t i = 0;
    for (double v : values) {
        PyObject* item = PyFloat_FromDouble(v);
        if (!item) return nullptr;
        PyStructSequence_SetItem(odds.get(), i++, item);
    }
    Ref counts[] = {Ref::steal(PyLong_FromUnsignedLongLong(plan.states)),
                    Ref::steal(PyLong_FromLongLong(plan.levels)),
                    Ref::steal(PyLong_FromLongLong(plan.marks)),
                    Ref::steal(PyFloat_FromDouble(static_cast<double>(plan.step) / 100.0)),
                    Ref::steal(PyLong_FromUnsignedLongLong(plan.grid_states))};
    for (Ref& item : counts) {
        if (!item) return nullptr;
        PyStructSequence_SetItem(odds.get(), i++, item.release());
    }
    const odds::Outcomes& o = f.outcomes;
    const double session[] = {o.won, o.lost, o.table_limit, o.tied, o.error, o.expected_staked, o.staked_error,
                              balance - f.expected_final_balance, o.final_balance_sd, o.spins_sd};
    for (double v : session) {
        PyObject* item = PyFloat_FromDouble(v);
        if (!item) return nullptr;
        PyStructSequence_SetItem(odds.get(), i++, item);
    }
    PyStructSequence_SetItem(odds.get(), i++, Py_NewRef(corner_limit));
    return odds.release();
}

// The OddsLimitError for a refused plan, not raised; null with an error set.
Ref limit_error_of(const OddsState& st, const odds::Plan& plan) {
    Ref message = Ref::steal(PyUnicode_FromFormat("beyond the limits of the exact odds: %s",
                                                  plan.why.c_str()));
    if (!message) return Ref();
    Ref states = Ref::steal(PyLong_FromUnsignedLongLong(plan.states));
    if (!states) return Ref();
    Ref error = Ref::steal(PyObject_CallOneArg(st.limit_error.get(), message.get()));
    if (!error || PyObject_SetAttrString(error.get(), "states", states.get()) < 0) return Ref();
    return error;
}

PyObject* refuse_limit(const OddsState& st, const odds::Plan& plan) {
    Ref error = limit_error_of(st, plan);
    if (error) PyErr_SetObject(st.limit_error.get(), error.get());
    return nullptr;
}

// A run's start from the four arguments, read as the strategy's own
// arithmetic takes them (ints and floats of derived types as the plain
// numbers they hold); `base_unit` is left as the plain base unit, for the
// refusal of a void stake. False with an error set.
bool run_start_of(const OddsState& st, PyObject* const* args, Run<DoubleKind>& start, Ref& base_unit) {
    Ref values[4];
    PyObject* plain[4];
    for (int i = 0; i < 4; ++i) {
        values[i] = plain_number(args[i]);
        if (!values[i]) return false;
        plain[i] = values[i].get();
    }
    Amount a[4];
    for (int i = 0; i < 4; ++i) {
        if (!native_amount(plain[i], a[i])) {
            refuse_other_numbers(st, plain, i);
            return false;
        }
    }
    if (!start.start(a[0], a[1], a[2], a[3])) {
        PyErr_Format(st.limit_error.get(), "the stake is too large for the exact odds: %s", kAmountLimit);
        return false;
    }
    base_unit = std::move(values[0]);
    return true;
}

// The processors this process may run on, as the interpreter tells them:
// os.sched_getaffinity(0) where `os` has it and the system answers it, else
// os.cpu_count() (1 where that is not known). False with an error set when
// asking fails otherwise.
bool process_processors(unsigned long long& out) {
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (!os) return false;
    Ref count;
    Ref affinity = Ref::steal(PyObject_GetAttrString(os.get(), "sched_getaffinity"));
    if (affinity) {
        Ref pid = Ref::steal(PyLong_FromLong(0));
        if (!pid) return false;
        Ref cpus = Ref::steal(PyObject_CallOneArg(affinity.get(), pid.get()));
        if (cpus) {
            const Py_ssize_t size = PyObject_Size(cpus.get());
            if (size < 0) return false;
            count = Ref::steal(PyLong_FromSsize_t(size));
            if (!count) return false;
        } else if (!PyErr_ExceptionMatches(PyExc_OSError)) {
            return false;
        }
    } else if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return false;
    }
    if (!count) {
        PyErr_Clear();
        count = Ref::steal(PyObject_CallMethod(os.get(), "cpu_count", nullptr));
        if (!count) return false;
    }
    if (count.get() == Py_None) {
        out = 1;
        return true;
    }
    const long long n = PyLong_AsLongLong(count.get());
    if (n == -1 && PyErr_Occurred()) return false;
    out = n < 1 ? 1ull : static_cast<unsigned long long>(n);
    return true;
}

// The threads a walk takes unless told otherwise (ExactOdds::default_threads
// of the process's processors), worked out at their first use and kept for
// the process. Not a guarded static: asking the interpreter may let another
// thread in, which would then wait on the guard holding the interpreter
// lock. False with an error set when the interpreter could not tell.
bool default_threads(unsigned& out) {
    static std::atomic<unsigned> kept{0};
    unsigned threads = kept.load(std::memory_order_relaxed);
    if (threads == 0) {
        unsigned long long processors = 0;
        if (!process_processors(processors)) return false;
        threads = odds::ExactOdds::default_threads(static_cast<unsigned>(std::min(processors, 1024ull)));
        kept.store(threads, std::memory_order_relaxed);
    }
    out = threads;
    return true;
}

// threads: None for the default (default_threads), else a count from 0 up
// that the exact odds take or refuse (a walk shares out at most one figure
// per thread). False with an error set when it is neither.
bool read_threads(PyObject* arg, unsigned& out) {
    if (!arg || arg == Py_None) return default_threads(out);
    if (!PyLong_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "threads must be an int or None");
        return false;
    }
    int overflow = 0;
    const long long wanted = PyLong_AsLongLongAndOverflow(arg, &overflow);
    if (wanted == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && wanted < 0)) {
        PyErr_Format(PyExc_ValueError, "threads must be 1 or more, not %R", arg);
        return false;
    }
    out = overflow == 0 && wanted < 1024 ? static_cast<unsigned>(wanted) : 1024u;
    try {
        odds::require_threads(out);
    } catch (const std::invalid_argument& refused) {
        PyErr_SetString(PyExc_ValueError, refused.what());
        return false;
    }
    return true;
}

// default_threads(): the threads a walk takes when `threads` is None.
PyObject* default_threads_of(PyObject*, PyObject* const*) {
    unsigned threads = 0;
    if (!default_threads(threads)) return nullptr;
    return PyLong_FromUnsignedLong(threads);
}

// A walk's options as bound, borrowed, from `at` on.
struct WalkArgs {
    PyObject* progress;
    PyObject* max_states;
    PyObject* threads;
    PyObject* corner_limit;
    PyObject* max_seconds;
};

WalkArgs walk_args_at(PyObject* const* at) {
    return {at[walk_arg::progress], at[walk_arg::max_states], at[walk_arg::threads], at[walk_arg::corner_limit],
            at[walk_arg::max_seconds]};
}

// The work of one call: its arguments read and checked, its plan made, its
// states walked without the interpreter lock. Null with an error set.
PyObject* work_out(PyObject* module, PyObject* const* argv, odds::ExactOdds::Wanted wanted) {
    const OddsState* st = state_of(module);
    if (!st) return nullptr;
    const WalkArgs given = walk_args_at(argv + run_arg::kCount);
    double corner_limit = 0.0, max_seconds = 0.0;
    if (!read_corner_limit(given.corner_limit, corner_limit) || !read_max_seconds(given.max_seconds, max_seconds))
        return nullptr;
    unsigned long long max_states = odds::Limits{}.max_states;
    if (!read_max_states(given.max_states, max_states)) return nullptr;
    unsigned threads = 1;
    if (!read_threads(given.threads, threads)) return nullptr;
    if (given.progress != Py_None && !PyCallable_Check(given.progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return nullptr;
    }

    Run<DoubleKind> start;
    Ref base_unit;
    if (!run_start_of(*st, argv, start, base_unit)) return nullptr;
    if (start.bet_amount.v <= 0.0) {
        quorvex::bindings::raise_void_stake(base_unit.get(), start.bet_amount);
        return nullptr;
    }

    try {
        odds::Limits limits;
        limits.max_states = max_states;
        odds::ExactOdds work(start, limits, corner_limit);
        if (work.plan().refusal != odds::Plan::Refusal::none || !work.fits_in(max_seconds, wanted, threads))
            return refuse_limit(*st, work.plan());

        Progress shown(given.progress, work.plan().states);
        odds::Figures figures;
        const bool walked = walk_unlocked(shown, [&](const auto& poll) {
            return work.evaluate(poll, figures, wanted, threads);
        });
        if (!walked) return nullptr;
        if (!shown.report(work.plan().states, true)) return nullptr;
        if (wanted == odds::ExactOdds::Wanted::chance) return PyFloat_FromDouble(figures.goal_probability);
        return make_odds(*st, figures, work.plan(), start.balance.v, given.corner_limit);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// exact_chances(base_unit, initial_balance, cells, ...): the chance of the
// goal for each (goal, max_loss) of `cells`, each as exact_chance gives it to
// the bit, or the OddsLimitError it would raise (not raised). Cells whose
// goal and loss limit add up alike walk the same ladder above the same floor,
// and a lower goal walks a stretch of it: they are read off one walk
// (SharedChances).
PyObject* exact_chances(PyObject* module, PyObject* const* argv) {
    const OddsState* st = state_of(module);
    if (!st) return nullptr;
    PyObject* base_unit_arg = argv[map_arg::base_unit];
    PyObject* balance_arg = argv[map_arg::initial_balance];
    PyObject* cells_arg = argv[map_arg::cells];
    const WalkArgs given = walk_args_at(argv + map_arg::kCount);
    unsigned long long max_states = odds::Limits{}.max_states;
    unsigned threads = 1;
    double corner_limit = 0.0, max_seconds = 0.0;
    if (!read_max_states(given.max_states, max_states) || !read_threads(given.threads, threads) ||
        !read_corner_limit(given.corner_limit, corner_limit) || !read_max_seconds(given.max_seconds, max_seconds))
        return nullptr;
    if (given.progress != Py_None && !PyCallable_Check(given.progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return nullptr;
    }
    Ref cells = Ref::steal(PySequence_Fast(cells_arg, "cells must be a sequence of (goal, max_loss) pairs"));
    if (!cells) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(cells.get());
    Ref result = Ref::steal(PyList_New(n));
    if (!result) return nullptr;

    try {
        odds::Limits limits;
        limits.max_states = max_states;
        std::vector<Run<DoubleKind>> starts(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref pair = Ref::steal(PySequence_Fast(PySequence_Fast_GET_ITEM(cells.get(), i),
                                                  "each cell must be a (goal, max_loss) pair"));
            if (!pair) return nullptr;
            if (PySequence_Fast_GET_SIZE(pair.get()) != 2) {
                PyErr_SetString(PyExc_TypeError, "each cell must be a (goal, max_loss) pair");
                return nullptr;
            }
            PyObject* settings[run_arg::kCount] = {base_unit_arg, balance_arg, PySequence_Fast_GET_ITEM(pair.get(), 0),
                                                   PySequence_Fast_GET_ITEM(pair.get(), 1)};
            Run<DoubleKind>& start = starts[static_cast<std::size_t>(i)];
            Ref base_unit;
            if (!run_start_of(*st, settings, start, base_unit)) return nullptr;
            if (start.bet_amount.v <= 0.0) {
                quorvex::bindings::raise_void_stake(base_unit.get(), start.bet_amount);
                return nullptr;
            }
        }
        std::vector<std::unique_ptr<odds::ExactOdds>> works;
        {
            LockReleased unlocked;
            works = odds::ExactOdds::plan_all(starts, limits, corner_limit, threads);
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            odds::ExactOdds& work = *works[static_cast<std::size_t>(i)];
            const odds::Plan& plan = work.plan();
            if (plan.refusal != odds::Plan::Refusal::none ||
                !work.fits_in(max_seconds, odds::ExactOdds::Wanted::chance, threads)) {
                Ref error = limit_error_of(*st, plan);
                if (!error) return nullptr;
                PyList_SET_ITEM(result.get(), i, error.release());
                works[static_cast<std::size_t>(i)].reset();
            }
        }
        // Every cell whose walk another's contains is read off that walk.
        std::vector<odds::ExactOdds*> runs;
        for (const auto& work : works) runs.push_back(work.get());
        odds::SharedChances walks(runs);
        const unsigned long long total = walks.states();
        Progress shown(given.progress, total);
        const bool walked = walk_unlocked(shown, [&](const auto& poll) { return walks.evaluate(poll, threads); });
        if (!walked) return nullptr;
        if (!shown.report(total, true)) return nullptr;
        for (std::size_t i = 0; i < works.size(); ++i) {
            if (!works[i]) continue;
            PyObject* item = PyFloat_FromDouble(walks.chance(i));
            if (!item) return nullptr;
            PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item);
        }
        return result.release();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// _run_start(base_unit, initial_balance, goal, max_loss) -> (stake, plays):
// a run's first stake and whether it plays a spin at all (a stake above 0
// that fits above the loss floor, with the goal ahead), by the strategy's own
// run start.
PyObject* run_start(PyObject* module, PyObject* const* args) {
    Run<DoubleKind> start;
    Ref base_unit;
    const OddsState* st = state_of(module);
    if (!st || !run_start_of(*st, args, start, base_unit)) return nullptr;
    const Amount& b = start.bet_amount;
    Ref stake = Ref::steal(quorvex::bindings::amount_object(b));
    if (!stake) return nullptr;
    const bool plays = b.v > 0.0 && start.may_continue() > 0;
    return PyTuple_Pack(2, stake.get(), plays ? Py_True : Py_False);
}

PyObject* exact_odds(PyObject* module, PyObject* const* argv) {
    return work_out(module, argv, odds::ExactOdds::Wanted::all);
}

PyObject* exact_chance(PyObject* module, PyObject* const* argv) {
    return work_out(module, argv, odds::ExactOdds::Wanted::chance);
}

// The host's estimate, on the generator this module's state keeps watch of.
PyObject* host_estimate(PyObject* module, PyObject* const* argv) {
    OddsState* st = state_of(module);
    if (!st) return nullptr;
    PyObject* const* after = argv + run_arg::kCount;
    return quorvex::odds_host::host_estimate(st->generator, argv, after[namespace_arg::globals]);
}

constexpr auto kOddsParams = frame::join(run_arg::kNames, walk_arg::kNames);
constexpr auto kChancesParams = frame::join(map_arg::kNames, walk_arg::kNames);
constexpr auto kEstimateParams = frame::join(run_arg::kNames, namespace_arg::kNames);

constexpr frame::Signature kExactOdds = frame::builtin_signature(
    "exact_odds", kOddsParams, run_arg::kCount,
    "The exact odds of one run of the strategy with these settings, as an Odds record.\n"
    "corner_limit: the table's largest stake on one corner (item 3 of the host's max_bets),\n"
    "None for no table limit; a run whose corner stake is above it stops there.\n"
    "max_seconds: refuse work predicted (from its states and threads) to take longer.\n"
    "progress(done, total), when given, is called with counts of states after each quarter\n"
    "second of work (counted from when the previous call returned) and, when it was called,\n"
    "once more with (total, total) at the end. max_states: a count from 0 to 2**64 - 1,\n"
    "None for MAX_STATES. threads: how many threads a long walk may share, None for\n"
    "default_threads(); the figures are the same on any number.\n"
    "Settings beyond the limits raise OddsLimitError; its `states` is the count of states\n"
    "the work would take (0 when not known).");
constexpr frame::Signature kExactChance = frame::builtin_signature(
    "exact_chance", kOddsParams, run_arg::kCount,
    "The exact chance that one run of the strategy with these settings reaches its goal, as\n"
    "a fraction: exact_odds(...).goal_probability to the last bit, worked out without the\n"
    "other figures, in a fraction of the time. The keywords are exact_odds's.");
constexpr frame::Signature kExactChances = frame::builtin_signature(
    "exact_chances", kChancesParams, map_arg::kCount,
    "The exact chance of the goal for each (goal, max_loss) pair of `cells`: a list of floats,\n"
    "each exact_chance(base_unit, initial_balance, goal, max_loss, ...) to the last bit, or the\n"
    "OddsLimitError that call would raise (returned, not raised). A cell whose ladder is a\n"
    "stretch of another's (the same floor, a goal no higher) is read off that cell's walk:\n"
    "a map of settings in a fraction of the time.\n"
    "progress counts the states of all of them; the keywords are exact_odds's.");
constexpr std::array<const char*, 0> kNoParams{};
constexpr frame::Signature kDefaultThreads = frame::builtin_signature(
    "default_threads", kNoParams, 0,
    "The threads a long walk shares its work between when threads is None: the processors\n"
    "this process may run on (os.sched_getaffinity where the system has it, else\n"
    "os.cpu_count()), read at the first use, narrowed by QUORVEX_ODDS_THREADS where it\n"
    "names fewer.");
constexpr frame::Signature kRunStart = frame::builtin_signature(
    "_run_start", run_arg::kNames, run_arg::kCount,
    "(stake, plays): a run's first stake and whether it plays a spin at all, by the\n"
    "strategy's own run start.");
constexpr frame::Signature kHostEstimate = frame::builtin_signature(
    "_host_estimate", kEstimateParams, kEstimateParams.size(),
    "The host's estimate (ESTIMATE_RUNS runs), drawn natively from the shared generator of\n"
    "`random` in the namespace dict `globals` as Quorvex_Percentage draws from it: the\n"
    "percentage, or None where the native play does not take these settings or that\n"
    "generator. quorvex_odds.host_estimate wraps it.");

PyMethodDef kMethods[] = {
    frame::method_def<kExactOdds, exact_odds>(),
    frame::method_def<kExactChance, exact_chance>(),
    frame::method_def<kExactChances, exact_chances>(),
    frame::method_def<kDefaultThreads, default_threads_of>(),
    frame::method_def<kRunStart, run_start>(),
    frame::method_def<kHostEstimate, host_estimate>(),
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    StateBlock* block = block_of(module);
    if (!block) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "the _odds module has no state");
        return -1;
    }
    block->state = new (std::nothrow) OddsState;
    if (!block->state) {
        PyErr_NoMemory();
        return -1;
    }
    OddsState& st = *block->state;
    st.odds_type = Ref::steal(reinterpret_cast<PyObject*>(PyStructSequence_NewType(&kOddsDesc)));
    if (!st.odds_type) {
        // The interpreter's type maker can fail to copy the type's name
        // without saying so: that failure is a lack of memory too.
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return -1;
    }
    // The random module's methods as the interpreter ships them, noted now
    // that the package imports `random`.
    Ref random = Ref::steal(PyImport_ImportModule("random"));
    if (!random || !st.generator.names.make() || !st.generator.names.remember_code(random.get())) return -1;
    // `states`: the states the work would take, 0 when not known.
    Ref fields = Ref::steal(Py_BuildValue("{s:i}", "states", 0));
    if (!fields) return -1;
    st.limit_error = Ref::steal(PyErr_NewExceptionWithDoc(
        "quorvex_odds.OddsLimitError", "Settings beyond what the exact odds compute within their limits.",
        PyExc_ValueError, fields.get()));
    if (!st.limit_error) return -1;
    const odds::Limits limits;
    Ref max_states = Ref::steal(PyLong_FromUnsignedLongLong(limits.max_states));
    Ref max_points = Ref::steal(PyLong_FromLongLong(limits.max_points));
    Ref runs = Ref::steal(PyLong_FromLong(quorvex::offline::kEstimateRuns));
    if (!max_states || !max_points || !runs || PyModule_AddObjectRef(module, "Odds", st.odds_type.get()) < 0 ||
        PyModule_AddObjectRef(module, "OddsLimitError", st.limit_error.get()) < 0 ||
        PyModule_AddObjectRef(module, "MAX_STATES", max_states.get()) < 0 ||
        PyModule_AddObjectRef(module, "MAX_POINTS", max_points.get()) < 0 ||
        PyModule_AddObjectRef(module, "ESTIMATE_RUNS", runs.get()) < 0)
        return -1;
    return 0;
}

int traverse_state(PyObject* module, visitproc visit, void* arg) {
    StateBlock* block = block_of(module);
    if (!block || !block->state) return 0;
    for (const Ref* r : {&block->state->odds_type, &block->state->limit_error})
        if (*r) {
            if (int e = visit(r->get(), arg)) return e;
        }
    return block->state->generator.names.each([&](Ref& r) { return r ? visit(r.get(), arg) : 0; });
}

// Drops the references while the interpreter is there to take them; the
// plain memory goes in free_state.
int clear_state(PyObject* module) {
    StateBlock* block = block_of(module);
    if (!block || !block->state) return 0;
    block->state->odds_type = Ref();
    block->state->limit_error = Ref();
    block->state->generator.names.each([](Ref& r) {
        r = Ref();
        return 0;
    });
    block->state->generator.kept.valid = false;
    return 0;
}

void free_state(void* module) {
    StateBlock* block = block_of(static_cast<PyObject*>(module));
    if (!block || !block->state) return;
    quorvex::release_watcher(block->state->generator.kept);
    delete block->state;
    block->state = nullptr;
}

// Any interpreter of the process may import it, each its own module object
// with its own state, while they share one interpreter lock: the little the
// generator's handover keeps for the whole process (the dict watcher's
// count of changes, the proof of the generator type's memory) is plain data
// that only a holder of that lock touches. An interpreter with a lock of
// its own is refused by the import machinery.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "quorvex_odds._odds", "Exact odds of a run of the Quorvex strategy.",
    sizeof(StateBlock), kMethods, kSlots, traverse_state, clear_state, free_state,
};

}  // namespace

PyMODINIT_FUNC PyInit__odds() { return PyModuleDef_Init(&kModule); }
