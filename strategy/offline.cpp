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
#include "native_amount.hpp"
#include "py_number.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace quorvex {

namespace {

constexpr long kRepetition = 1000;

// Native spins between two looks at the clock (a few microseconds).
constexpr unsigned long kCheckSpins = 1ul << 12;

// Time between two polls of a long native run: at each, the generator gets
// its state back, other threads may take the interpreter, pending signals are
// handled, and the generator is checked and taken in again. A poll costs
// about 25 microseconds, so much more often would cost the run noticeably;
// two milliseconds keep Ctrl-C immediate to a person.
constexpr std::chrono::microseconds kLongestPoll{2000};
constexpr std::chrono::microseconds kShortestPoll{100};

// Spins drawn one word at a time straight from the generator (from its
// instance memory where that is proven to be its state, else through its own
// getrandbits) before a single run takes the generator's state in and lists
// its spins ahead. Most single runs end well before that; a long one then
// goes on at the listing's pace. An estimate plays a thousand runs: it takes
// the state in at once.
constexpr long kDirectSpins = 600;

// A simulated run on interpreter numbers, from where `run` stands to its
// end, each spin drawn with random.randint(0, 36) from the module's `random`
// at the moment of the draw. `pending`, when 0 or more, is the score of the
// next spin (a Spin), drawn already.
PyObject* finish_generic(PyObject* module, Run<PyKind>& run, int pending) {
    for (unsigned long spins = 0;; ++spins) {
        const int go_on = run.may_continue();
        if (go_on < 0) return nullptr;
        if (!go_on) break;
        // A run with no loss floor can go on for a long time: stay interruptible.
        if ((spins & 1023u) == 1023u && PyErr_CheckSignals() < 0) return nullptr;
        if (!run.stake_step()) return nullptr;
        Spin spin = Spin::miss;
        if (pending >= 0) {
            spin = static_cast<Spin>(pending);
            pending = -1;
        } else {
            Ref random = frame::lookup_global(module, C().n_random.get());
            if (!random) return nullptr;
            Ref number = frame::call_attr(random.get(), C().a_randint.get(), {C().i0.get(), C().i36.get()});
            if (!number || !score_spin(number.get(), spin)) return nullptr;
        }
        if (!run.result_step(spin)) return nullptr;
    }
    const int reached = run.goal_reached();
    if (reached < 0) return nullptr;
    return (reached ? C().t_yes : C().t_no).new_ref();
}

// One simulated run on interpreter numbers from its start.
PyObject* simulate_generic(PyObject* module, PyObject* const* argv) {
    Run<PyKind> run;
    if (!run.start(Ref::borrow(argv[0]), Ref::borrow(argv[1]), Ref::borrow(argv[2]),
                   Ref::borrow(argv[3])))
        return nullptr;
    if (refuse_void_stake(run) != 0) return nullptr;
    return finish_generic(module, run, -1);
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

// A call's four amounts as the native path takes them.
struct Settings {
    Amount amounts[4];

    bool same(const Settings& o) const {
        for (int i = 0; i < 4; ++i) {
            const Amount &a = amounts[i], &b = o.amounts[i];
            if (std::memcmp(&a.v, &b.v, sizeof a.v) != 0 || a.c != b.c || a.marks != b.marks) return false;
        }
        return true;
    }
};

// The start of a native run, when all four settings are native amounts, the
// stake is one the generic path accepts (it refuses a stake of 0 or below
// with its own error) and `round` is the interpreter's.
bool native_start(PyObject* const* argv, Run<DoubleKind>& run, Settings& settings) {
    // The native rounding is the interpreter's own round; another one bound
    // at import plays every run generically.
    if (!C().round_is_interpreters) return false;
    Amount* a = settings.amounts;
    for (int i = 0; i < 4; ++i) {
        if (!native_amount(argv[i], a[i])) return false;
    }
    return run.start(a[0], a[1], a[2], a[3]) && !(run.bet_amount.v <= 0.0);
}

// The per-level table of the settings last played, kept from one call to the
// next: a host asks for the same settings again and again (1000 runs of an
// estimate, one call each, when its estimate is its own). A call takes the
// table out while it plays, so that a call on another thread, while this one
// lets go of the interpreter, works out its own; it puts it back at its end.
class LevelsFor {
public:
    LevelsFor(const Settings& settings, const Run<DoubleKind>& start) : settings_(settings) {
        if (kept_ && kept_settings_.same(settings)) {
            levels_.emplace(std::move(*kept_));
            kept_.reset();
        } else {
            levels_.emplace(start);
        }
    }
    LevelsFor(const LevelsFor&) = delete;
    LevelsFor& operator=(const LevelsFor&) = delete;
    ~LevelsFor() {
        kept_ = std::move(levels_);
        kept_settings_ = settings_;
    }
    CentsLevels& get() { return *levels_; }

private:
    static inline std::optional<CentsLevels> kept_;
    static inline Settings kept_settings_;
    Settings settings_;
    std::optional<CentsLevels> levels_;
};

// How a native run ended.
enum End : int {
    kError = -1,   // exception set; the generator holds the spins drawn
    kNo = 0,
    kYes = 1,
    kGeneric = 2,  // the generator is not provably the interpreter's own; nothing drawn
    kDetour = 3,   // the run goes on generically from where it stands (a Detour)
    kAmounts = 4,  // play in hundredths stopped short: the run goes on with the amounts
};

// Where a run leaves the native path before its end: the run as it stands
// before its next spin, and that spin's score when it was drawn already.
// An int that outgrows doubles, or a generator that stops being the
// interpreter's own (a signal handler rebound `random`), sends a run there;
// the generic path goes on from it exactly as it would have got there itself.
struct Detour {
    Run<DoubleKind> run;
    int pending = -1;
};

// A spin value's score as an index: miss, single hit, double hit (the order
// of Spin).
constexpr std::array<std::uint8_t, 37> kScoreOf = [] {
    std::array<std::uint8_t, 37> table{};
    for (int n = 0; n < 37; ++n) table[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(spin_of(n));
    return table;
}();

// A native amount as the interpreter holds it: an int when whole (exact
// below 2**52), a float otherwise.
Ref as_object(const Amount& x) {
    if (x.whole()) return Ref::steal(PyLong_FromLongLong(static_cast<long long>(x.v)));
    return Ref::steal(PyFloat_FromDouble(x.v));
}

// Goes on with a run generically from a detour. The base unit is the
// caller's own object, and the stake is worked out anew from the level, as
// the generic run would hold it.
PyObject* finish_detour(PyObject* module, PyObject* const* argv, const Detour& detour) {
    const Run<DoubleKind>& from = detour.run;
    Run<PyKind> run;
    run.base_unit = Ref::borrow(argv[0]);
    run.initial_balance = as_object(from.initial_balance);
    run.goal = as_object(from.goal);
    run.max_loss = as_object(from.max_loss);
    run.balance = as_object(from.balance);
    run.last_balance = as_object(from.last_balance);
    run.level = from.level;
    if (!run.initial_balance || !run.goal || !run.max_loss || !run.balance || !run.last_balance ||
        !run.set_bet_amount())
        return nullptr;
    return finish_generic(module, run, detour.pending);
}

// True while `fn` is this module's own function with the given body.
template <const frame::Signature& Sig, PyObject* (*Body)(PyObject*, PyObject* const*)>
bool is_own_function(PyObject* module, PyObject* fn) {
    return fn && PyCFunction_CheckExact(fn) && PyCFunction_GET_SELF(fn) == module &&
           PyCFunction_GET_FUNCTION(fn) == frame::method_def<Sig, Body>().ml_meth;
}

// Native spins on the shared generator. A call's first spins are drawn word
// by word, as randint draws them, straight from the generator (its instance
// memory where that is proven to be its state, else its own getrandbits);
// when the call goes on, the generator's state is taken in and held here,
// and spins are drawn from the mirror until the state is handed back, which
// the end of this object does on every way out of a call.
class NativeSpins {
public:
    // `direct_spins`: how many spins may be drawn through the generator's
    // own method before its state is taken in.
    NativeSpins(PyObject* module, long direct_spins) : module_(module), direct_left_(direct_spins) {}
    NativeSpins(const NativeSpins&) = delete;
    NativeSpins& operator=(const NativeSpins&) = delete;

    // Plays a run from its start state to its end, in hundredths while
    // `levels` allows; kDetour fills `detour`.
    End play(const Run<DoubleKind>& start, CentsLevels& levels, Detour& detour) {
        if (!levels.usable()) return play_amounts(start, detour, false);
        // The start's continuation test, in hundredths.
        const long long balance = levels.start_balance();
        if (balance >= levels.target()) return kYes;
        if (balance < levels.levels()[1].need) return kNo;
        const int got = begin(true);
        if (got <= 0) return got < 0 ? kError : kGeneric;
        Handover at;
        const End end = play_cents(levels, at);
        if (end != kAmounts && end != kDetour) return end;
        Run<DoubleKind> run = start;
        // Only a hit moves the level on, so the balance is a float by then;
        // before it, a float of the same value plays the same.
        run.balance = CentsLevels::grid(at.balance);
        run.last_balance = CentsLevels::grid(at.high);
        run.level = at.level;
        if (end == kDetour || !run.set_bet_amount()) {
            detour = Detour{run, -1};
            return kDetour;
        }
        return play_amounts(run, detour, true);
    }

    // Whatever way a call ends, the generator gets its state back.
    ~NativeSpins() {
        if (source_ == Source::held) hand_back_after(nullptr);
    }

    // Hands the generator back its state; from here on it is the authority.
    bool release() {
        const Source was = source_;
        source_ = Source::none;
        return was != Source::held || store_state(gen_, stream_);
    }

    // The end of a call: the generator gets its state back, then the call's
    // answer (a new reference, or null with its failure set) goes out. A
    // hand-back that fails makes the call fail; after a failure, its error
    // is raised with the call's failure as its context.
    PyObject* hand_back_after(PyObject* answer) {
        if (source_ != Source::held) {
            source_ = Source::none;
            return answer;
        }
        if (answer) {
            if (release()) return answer;
            Py_DECREF(answer);
            return nullptr;
        }
        PyObject* failure = PyErr_GetRaisedException();
        if (release()) {
            PyErr_SetRaisedException(failure);
            return nullptr;
        }
        PyObject* lost = PyErr_GetRaisedException();
        if (failure) PyException_SetContext(lost, failure);
        PyErr_SetRaisedException(lost);
        return nullptr;
    }

    // Interpreter code may have run (a signal handler, another thread, a
    // generic run), so whatever the native path relies on must be checked
    // again.
    bool outside_code_ran() const { return outside_code_ran_; }
    void note_outside_code() { outside_code_ran_ = true; }
    void forget_outside_code() { outside_code_ran_ = false; }

private:
    using Clock = std::chrono::steady_clock;

    enum class Source {
        none,    // nothing taken: the generator is the authority
        direct,  // drawing through the generator's own getrandbits
        held,    // the generator's state is here
    };

    // Where play in hundredths stopped short of a run's end.
    struct Handover {
        long long balance, high, level;
    };

    // The run state a spin changes, to go back to when a spin fails natively.
    struct Steps {
        Amount balance, last_balance, bet_amount;
        long long level;
    };

    // Plays `run` on DoubleKind amounts to its end; `started` when the run
    // has spun already.
    End play_amounts(Run<DoubleKind> run, Detour& detour, bool started) {
        int go = run.may_continue();
        if (go > 0) {
            const int got = started ? (hold() ? 1 : -1) : begin(false);
            if (got <= 0) return got < 0 ? kError : kGeneric;
        }
        // The run and the count to the next look at the clock live in
        // locals, which the compiler can keep in registers across the spins.
        unsigned long until_check = until_check_;
        while (go > 0) {
            if (--until_check == 0) {
                until_check = kCheckSpins;
                const int on = checkpoint();
                if (on < 0) return kError;
                if (on == 0) {
                    detour = Detour{run, -1};
                    return kDetour;
                }
            }
            const Steps before{run.balance, run.last_balance, run.bet_amount, run.level};
            int score = -1;
            if (run.stake_step()) {
                score = stream_.spin_score();
                if (run.result_step(static_cast<Spin>(score))) {
                    go = run.may_continue();
                    continue;
                }
            }
            // An int outgrew doubles in this spin: it is played again
            // generically, with the spin drawn for it.
            run.balance = before.balance;
            run.last_balance = before.last_balance;
            run.bet_amount = before.bet_amount;
            run.level = before.level;
            until_check_ = until_check;
            detour = Detour{run, score};
            return kDetour;
        }
        until_check_ = until_check;
        const int reached = go < 0 ? -1 : run.goal_reached();
        if (reached < 0) {
            detour = Detour{run, -1};
            return kDetour;
        }
        return reached ? kYes : kNo;
    }

    // Spins in hundredths from a run's start, whose stake fits and whose goal
    // lies ahead: kYes or kNo at the run's end, kError when a signal handler
    // raised, or kAmounts or kDetour with `at` set where a level's amounts
    // leave the table or the generator stopped being the interpreter's own.
    End play_cents(CentsLevels& table, Handover& at) {
        unsigned long until_check = until_check_;
        long long balance = table.start_balance(), high = balance, level = 1;
        const long long target = table.target();
        for (;;) {
            const CentsLevels::Level* const levels = table.levels();
            if (balance >= target || balance < levels[level].need) {
                if (balance < target && level > table.built()) {
                    if (table.extend()) continue;
                    at = Handover{balance, high, level};
                    until_check_ = until_check;
                    return kAmounts;
                }
                until_check_ = until_check;
                return balance >= target ? kYes : kNo;
            }
            int count = 0;
            const std::uint32_t* ahead = next_spins(count);
            if (!ahead) return kError;
            int taken = 0;
            // The level as its table entry: one step less between a spin's
            // balance and the next spin's stake.
            const CentsLevels::Level* at_level = levels + level;
            for (;;) {
                const int score = static_cast<int>(ahead[taken++] & 0xffu);
                balance += at_level->gain[score];
                // A hit back at the high mark sets the level back to 1, any
                // other hit moves it on. Hit or miss is never predictable, so
                // both are worked out without a branch: the next level's
                // entry is chosen by select, and one test ends the inner
                // loop (the goal is reached only back at the mark, above the
                // stake of level 1, so both tests hold for any spin).
                const bool hit = score != 0;
                const bool up = hit & (balance >= high);
                high = up ? balance : high;
                at_level = up ? levels + 1 : at_level + hit;
                if ((balance >= target) | (balance < at_level->need) | (taken == count)) break;
            }
            level = at_level - levels;
            take(taken);
            const auto spun = static_cast<unsigned long>(taken);
            if (until_check <= spun) {
                until_check = kCheckSpins;
                const int on = checkpoint();
                if (on < 0) return kError;
                if (on == 0) {
                    at = Handover{balance, high, level};
                    until_check_ = until_check;
                    return kDetour;
                }
            } else {
                until_check -= spun;
            }
        }
    }

    // Makes spins ready for a run: 1 ready, 0 the generator is not provably
    // the interpreter's own (nothing drawn), -1 error. `direct` allows
    // drawing through the generator's own method while the call is short.
    int begin(bool direct) {
        if (source_ == Source::none) {
            if (find_shared_generator(peek_global(module_, C().n_random.get()), gen_) != 1) return 0;
            if (direct && direct_left_ > 0) {
                source_ = Source::direct;
                return 1;
            }
            return take_state() ? 1 : -1;
        }
        if (!direct) return hold() ? 1 : -1;
        return 1;
    }

    // Takes the generator's state in, when drawing directly so far.
    bool hold() {
        if (source_ != Source::direct) return true;
        return take_state();
    }

    // The generator's state comes in: the first time in a call, the polls'
    // pace is set (no interpreter code may run once the state is here).
    bool take_state() {
        if (!interval_read_) {
            read_switch_interval();
            interval_read_ = true;
            last_let_go_ = Clock::now();
            poll_due_ = last_let_go_ + interval_;
            poll_due_set_ = true;
        }
        if (!load_state(gen_, stream_)) return false;
        source_ = Source::held;
        return true;
    }

    // The spins ahead (at least one, each with its score in the low eight
    // bits), for a caller that steps through some and then says how many it
    // took; null on error.
    const std::uint32_t* next_spins(int& count) {
        if (source_ == Source::direct) {
            if (direct_left_ > 0) {
                --direct_left_;
                const int number = draw_direct();
                if (number < 0) return nullptr;
                one_ = kScoreOf[static_cast<std::size_t>(number)];
                count = 1;
                return &one_;
            }
            if (!hold()) return nullptr;
        }
        const std::uint32_t* ahead = stream_.ahead();
        count = stream_.ahead_count();
        return ahead;
    }
    void take(int n) {
        if (source_ == Source::held) stream_.take(n);
    }

    // randint(0, 36) through the generator's own method, word for word as
    // randint draws it: getrandbits(6), again while it is 37 or more (from
    // its instance memory where that is proven to be its state). -1 on error.
    int draw_direct() {
        const int drawn = draw_number_in_memory(gen_);
        if (drawn != -2) return drawn;
        PyObject* args[] = {gen_.instance.get(), C().i6.get()};
        for (;;) {
            Ref bits = Ref::steal(gen_.getrandbits_o ? gen_.getrandbits_o(args[0], args[1])
                                                     : PyObject_Vectorcall(gen_.getrandbits.get(), args, 2, nullptr));
            if (!bits) return -1;
            // Six bits: an int small enough to be held in one digit.
            const long value = PyLong_CheckExact(bits.get()) &&
                                       PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(bits.get()))
                                   ? static_cast<long>(PyUnstable_Long_CompactValue(
                                         reinterpret_cast<PyLongObject*>(bits.get())))
                                   : PyLong_AsLong(bits.get());
            if (value == -1 && PyErr_Occurred()) return -1;
            if (value >= 0 && value < 37) return static_cast<int>(value);
        }
    }

    // Every few thousand spins: time for a poll? 1 go on, 0 the generator is
    // no longer the interpreter's own (its state handed back), -1 error.
    int checkpoint() {
        const Clock::time_point now = Clock::now();
        if (!poll_due_set_) {
            poll_due_ = now + interval_;
            poll_due_set_ = true;
            return 1;
        }
        return now < poll_due_ ? 1 : poll();
    }

    // The generator gets its state back, so that other threads, signal
    // handlers and the interpreter's collector find it as the spins drawn so
    // far left it, and an interrupt leaves it that way. Other threads may
    // take the interpreter here, as they could between two spins of plain
    // Python. Then the generator must prove again to be the interpreter's
    // own (a handler may have rebound `random`), and is taken in afresh.
    int poll() {
        outside_code_ran_ = true;
        const Source was = source_;
        if (!release()) return -1;
        // A thread waiting for the interpreter asks for it once it has
        // waited a whole switch interval with no switch in between; letting
        // go of it more often than that would keep resetting the wait.
        if (Clock::now() - last_let_go_ >= let_go_every_) {
            PyEval_RestoreThread(PyEval_SaveThread());
            last_let_go_ = Clock::now();
        }
        if (PyErr_CheckSignals() < 0) return -1;
        poll_due_ = Clock::now() + interval_;
        if (find_shared_generator(peek_global(module_, C().n_random.get()), gen_) != 1) return 0;
        if (was == Source::held) {
            if (!load_state(gen_, stream_)) return -1;
        }
        source_ = was;
        return 1;
    }

    // Polls come at the interpreter's thread switch interval, at most two
    // milliseconds apart; the interpreter is let go at the first poll one
    // and a half intervals or more after the last time. Read once, from the genuine sys.getswitchinterval
    // only (anything else might be code that draws from the generator).
    void read_switch_interval() {
        PyObject* fn = PySys_GetObject("getswitchinterval");  // borrowed, never raises
        if (!fn || !PyCFunction_Check(fn) || !PyModule_Check(PyCFunction_GET_SELF(fn))) return;
        Ref seconds = Ref::steal(PyObject_CallNoArgs(fn));
        const double s = seconds ? PyFloat_AsDouble(seconds.get()) : -1.0;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return;
        }
        if (!(s > 0.0)) return;
        const double us = s * 1e6;
        let_go_every_ = std::chrono::microseconds(static_cast<long long>(std::min(us * 1.5, 1e12)));
        if (us < static_cast<double>(kShortestPoll.count())) {
            interval_ = kShortestPoll;
        } else if (us < static_cast<double>(kLongestPoll.count())) {
            interval_ = std::chrono::microseconds(static_cast<long long>(us));
        }
    }

    PyObject* module_;
    SharedGenerator gen_;
    MtStream stream_;
    Source source_ = Source::none;
    long direct_left_;
    std::uint32_t one_ = 0;
    bool outside_code_ran_ = false;
    unsigned long until_check_ = kCheckSpins;
    bool poll_due_set_ = false, interval_read_ = false;
    Clock::time_point poll_due_{};
    std::chrono::microseconds interval_ = kLongestPoll;
    std::chrono::microseconds let_go_every_{7500};  // 1.5 times the default interval
    Clock::time_point last_let_go_{};
};

// A detour run to its end as the module-level function plays it, with its
// traceback entry when it fails (for runs played from inside an estimate).
Ref finish_as_function(PyObject* module, PyObject* const* argv, const Detour* detour) {
    Ref answer = Ref::steal(detour ? finish_detour(module, argv, *detour) : simulate_generic(module, argv));
    if (!answer)
        frame::add_traceback(kSimulatorSig.qualname, kSimulatorSig.file, kSimulatorSig.line);
    return answer;
}

// Plays the estimate's runs natively from run `i` on, while the simulator is
// this module's own function and the generator the interpreter's own; stops
// early (leaving `i` at the first run still to play) when either changes.
bool percentage_native(PyObject* module, PyObject* const* argv, NativeSpins& spins, long& i,
                       long& reached) {
    Run<DoubleKind> start;
    Settings settings;
    if (!native_start(argv, start, settings) || !simulator_is_own(module)) return true;
    LevelsFor table(settings, start);
    CentsLevels& levels = table.get();
    for (; i < kRepetition; ++i) {
        if (spins.outside_code_ran()) {
            // A handler may have rebound the simulator; the generator is
            // checked at each poll and at each run's first spin.
            spins.forget_outside_code();
            if (!simulator_is_own(module)) break;
        }
        Detour detour;
        const End end = spins.play(start, levels, detour);
        if (end == kGeneric) break;
        if (end == kError) return false;
        if (end == kDetour) {
            if (!spins.release()) return false;
            Ref answer = finish_as_function(module, argv, &detour);
            if (!answer) return false;
            spins.note_outside_code();
            reached += answer.get() == C().t_yes.get();
        } else {
            reached += end;
        }
    }
    return true;
}

// The estimate after its progress line: natively while it can, then through
// whatever the module-level Quorvex_Simulator holds. The generator's state
// may stay in `spins` when the estimate ends natively (for a caller that
// goes on with more estimates and hands it back itself).
PyObject* estimate_runs(PyObject* module, PyObject* const* argv, NativeSpins& spins) {
    long i = 0;
    long reached = 0;
    if (!percentage_native(module, argv, spins, i, reached)) return nullptr;
    if (i < kRepetition && !spins.release()) return nullptr;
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
    // (reached * 100) / 1000 to two decimals: a float of whole tenths,
    // computed as the interpreter does (int true division, then round).
    if (C().round_is_interpreters) {
        // Both ints are exact doubles and a double division is correctly
        // rounded, as int true division is; the rounding is round's own.
        const double share = static_cast<double>(reached * 100) / static_cast<double>(kRepetition);
        return PyFloat_FromDouble(cents::round2(share));
    }
    // Another round is interpreter code: it never sees the state held here.
    if (!spins.release()) return nullptr;
    Ref hundredfold = Ref::steal(PyLong_FromLong(reached * 100));
    if (!hundredfold) return nullptr;
    Ref share = Ref::steal(PyNumber_TrueDivide(hundredfold.get(), C().i1000.get()));
    if (!share) return nullptr;
    return frame::call(C().round.get(), {share.get(), C().i2.get()}).release();
}

// An exact int, bool or float: comparing it with another runs no
// interpreter code.
bool plain_number(PyObject* x) {
    return PyLong_CheckExact(x) || PyBool_Check(x) || PyFloat_CheckExact(x);
}

}  // namespace

namespace {

// One simulated run, natively where it can be; the generator's state may
// stay in `spins`.
PyObject* simulate(PyObject* module, PyObject* const* argv, NativeSpins& spins) {
    Run<DoubleKind> run;
    Settings settings;
    if (!native_start(argv, run, settings)) return simulate_generic(module, argv);
    LevelsFor table(settings, run);
    Detour detour;
    const End end = spins.play(run, table.get(), detour);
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
    return (end == kYes ? C().t_yes : C().t_no).new_ref();
}

}  // namespace

PyObject* simulator_body(PyObject* module, PyObject* const* argv) {
    NativeSpins spins(module, kDirectSpins);
    return spins.hand_back_after(simulate(module, argv, spins));
}

PyObject* percentage_body(PyObject* module, PyObject* const* argv) {
    const int quiet = PyObject_IsTrue(argv[4]);
    if (quiet < 0) return nullptr;
    if (!quiet && !frame::print_line("Please wait while calculating the probability ...")) return nullptr;
    NativeSpins spins(module, 0);
    return spins.hand_back_after(estimate_runs(module, argv, spins));
}

namespace {

// The search over the host's candidates; the generator's state may stay in
// `spins` from one estimate to the next.
PyObject* search_base_unit(PyObject* module, PyObject* const* argv, NativeSpins& spins) {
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
    // The generator's state stays in `spins` from one estimate to the next
    // while nothing between them can run interpreter code: candidates taken
    // from a list or tuple, exact numbers compared with exact numbers, and
    // the estimate this module's own.
    const bool plain_list = PyList_CheckExact(base_units.get()) || PyTuple_CheckExact(base_units.get());
    const bool plain_amounts = plain_number(goal) && plain_number(initial_balance) && plain_number(max_loss);
    for (;;) {
        if (!plain_list && !spins.release()) return nullptr;
        Ref base_unit = Ref::steal(PyIter_Next(candidates.get()));
        if (!base_unit) break;
        if (!(plain_amounts && plain_number(base_unit.get())) && !spins.release()) return nullptr;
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

    Ref best = frame::call(C().max.get(), {percentages.get()});
    if (!best) return nullptr;
    Ref index = frame::call_attr(percentages.get(), C().a_index.get(), {best.get()});
    if (!index) return nullptr;
    Ref chosen = Ref::steal(PyObject_GetItem(base_units.get(), index.get()));
    if (!chosen) return nullptr;
    return PyTuple_Pack(2, chosen.get(), best.get());
}

}  // namespace

PyObject* optimal_base_unit_body(PyObject* module, PyObject* const* argv) {
    NativeSpins spins(module, 0);
    return spins.hand_back_after(search_base_unit(module, argv, spins));
}

}  // namespace quorvex
