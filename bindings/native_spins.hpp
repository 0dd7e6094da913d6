// The spin source of the native runs. A call's first spins are drawn word by
// word, as randint draws them, straight from the shared generator (its
// instance memory where that is proven to be its state, else its own
// getrandbits); when the call goes on, the generator's state is taken in and
// held here, and spins are drawn from the mirror until the state is handed
// back, which the end of this object does on every way out of a call. Every
// few milliseconds it polls: the state goes back, other threads and signal
// handlers may run, and the generator must prove again to be the
// interpreter's own. Both modules that play the strategy natively draw
// through it: `random` is looked up in the namespace of the caller's choice
// (Quorvex its own module's, _odds its Python side's), and the proof is kept
// in the caller's module state.
#pragma once

#include "shared_generator.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "bet_model.hpp"
#include "native_play.hpp"

namespace quorvex::offline {

// Time between two polls of a long native run: at each, the generator gets
// its state back, other threads may take the interpreter, pending signals are
// handled, and the generator is checked and taken in again. A poll costs
// about 25 microseconds, so much more often would cost the run noticeably;
// two milliseconds keep Ctrl-C immediate to a person.
inline constexpr std::chrono::microseconds kLongestPoll{2000};
inline constexpr std::chrono::microseconds kShortestPoll{100};

// A spin value's score as an index: miss, single hit, double hit (the order
// of Spin).
inline constexpr std::array<std::uint8_t, 37> kScoreOf = [] {
    std::array<std::uint8_t, 37> table{};
    for (int n = 0; n < 37; ++n) table[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(spin_of(n));
    return table;
}();

// A name of a namespace dict (or the builtins), looked up as a call would,
// but without raising: borrowed, or null when absent.
PyObject* peek_name(PyObject* globals, PyObject* name);
inline PyObject* peek_global(PyObject* module, PyObject* name) { return peek_name(PyModule_GetDict(module), name); }

class NativeSpins {
public:
    // `random` is looked up in `globals` (a dict); the proof is kept in
    // `kept`, made with `names`. `direct_spins`: how many spins may be drawn
    // through the generator's own method before its state is taken in.
    NativeSpins(KeptProof& kept, const RandomNames& names, PyObject* globals, long direct_spins)
        : globals_(globals), direct_left_(direct_spins), kept_(kept), names_(names) {}
    NativeSpins(const NativeSpins&) = delete;
    NativeSpins& operator=(const NativeSpins&) = delete;

    // Whatever way a call ends, the generator gets its state back.
    ~NativeSpins() {
        if (source_ == Source::held) hand_back_after(nullptr);
    }

    // Hands the generator back its state; from here on it is the authority.
    bool release();

    // The end of a call: the generator gets its state back, then the call's
    // answer (a new reference, or null with its failure set) goes out. A
    // hand-back that fails makes the call fail; after a failure, its error
    // is raised with the call's failure as its context.
    PyObject* hand_back_after(PyObject* answer);

    // Interpreter code may have run (a signal handler, another thread, a
    // generic run), so whatever the native path relies on must be checked
    // again.
    bool outside_code_ran() const { return outside_code_ran_; }
    void note_outside_code() { outside_code_ran_ = true; }
    void forget_outside_code() { outside_code_ran_ = false; }

    // Makes spins ready for a run: 1 ready, 0 the generator is not provably
    // the interpreter's own (nothing drawn), -1 error. `direct` allows
    // drawing through the generator's own method while the call is short.
    int begin(bool direct);

    // Takes the generator's state in, when drawing directly so far.
    bool hold() {
        if (source_ != Source::direct) return true;
        return take_state();
    }

    // The spins ahead (at least one, each with its score in the low eight
    // bits), for a caller that steps through some and then says how many it
    // took; null on error.
    const std::uint32_t* next_spins(int& count) {
        if (source_ == Source::direct) {
            if (direct_left_ > 0) return next_direct_spins(count);
            if (!hold()) return nullptr;
        }
        const std::uint32_t* ahead = stream_.ahead();
        count = stream_.ahead_count();
        return ahead;
    }
    void take(int n) {
        if (source_ == Source::held) {
            stream_.take(n);
        } else {
            take_direct(n);
        }
    }

    // The next spin's score, one at a time, once the state is held.
    int spin_score() { return stream_.spin_score(); }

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

    // The spins left before the next look at the clock, carried from one run
    // of the call to the next.
    unsigned long spins_until_check() const { return until_check_; }
    void set_spins_until_check(unsigned long n) { until_check_ = n; }

private:
    using Clock = std::chrono::steady_clock;

    enum class Source {
        none,    // nothing taken: the generator is the authority
        direct,  // drawing through the generator's own getrandbits
        held,    // the generator's state is here
    };

    // find_shared_generator on the namespace's `random`, with the kept proof.
    int find_generator();
    bool take_state();
    const std::uint32_t* next_direct_spins(int& count);
    void take_direct(int n);
    int draw_by_call();
    int poll();
    void read_switch_interval();

    PyObject* globals_;  // borrowed: the caller's namespace outlives the call
    SharedGenerator gen_;
    MtStream stream_;
    Source source_ = Source::none;
    long direct_left_;
    // Spins listed ahead while drawing directly, and the generator's index
    // once each is drawn (none listed when drawn through its method).
    static constexpr int kDirectAhead = 8;
    std::array<std::uint32_t, kDirectAhead> direct_spins_{};
    std::array<int, kDirectAhead> direct_after_{};
    int direct_listed_ = 0;
    bool outside_code_ran_ = false;
    unsigned long until_check_ = kCheckSpins;
    bool poll_due_set_ = false, interval_read_ = false;
    Clock::time_point poll_due_{};
    std::chrono::microseconds interval_ = kLongestPoll;
    std::chrono::microseconds let_go_every_{7500};  // 1.5 times the default interval
    Clock::time_point last_let_go_{};
    KeptProof& kept_;
    const RandomNames& names_;
};

// The two entry points of play (core/native_play.hpp), made once, in
// native_spins.cpp, for the interpreter's generator.
extern template End play_native<NativeSpins>(NativeSpins&, const Run<DoubleKind>&, CentsLevels&, Detour&);
extern template End play_runs<NativeSpins>(NativeSpins&, const Run<DoubleKind>&, const CentsMachine&, long,
                                           long&, long&, Detour&);

}  // namespace quorvex::offline
