// The host's 1000-run estimate, as the strategy module's Quorvex_Percentage
// plays it natively, without the strategy module (which needs the host's
// modules and a display): the same play (core/native_play.hpp) on the same
// per-level table and state machine, the spins from a mirror of the
// generator state the caller hands in (random.getstate()'s words and index),
// the same rounding of the share. The caller hands the state back with
// random.setstate(); settings the native play does not take give None: the
// package then has no estimate of them (the strategy module plays them on
// the interpreter's own numbers).
#include "host_estimate.hpp"

#include "cents_levels.hpp"
#include "cents_machine.hpp"
#include "mt_mirror.hpp"
#include "native_amount.hpp"
#include "native_play.hpp"
#include "ref.hpp"
#include "void_stake.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>

namespace {

using frame::Ref;
using quorvex::Amount;
using quorvex::CentsLevels;
using quorvex::CentsMachine;
using quorvex::DoubleKind;
using quorvex::MtStream;
using quorvex::Run;
namespace offline = quorvex::offline;

constexpr long kRepetition = 1000;

// Spins from a mirror of a state handed in. The interpreter lock stays
// held: a checkpoint handles pending signals, so Ctrl-C ends a long
// estimate, and no interpreter code runs in between.
class HeldSpins {
public:
    explicit HeldSpins(MtStream& stream) : stream_(stream) {}
    int begin(bool) { return 1; }
    bool hold() { return true; }
    const std::uint32_t* next_spins(int& count) {
        const std::uint32_t* ahead = stream_.ahead();
        count = stream_.ahead_count();
        return ahead;
    }
    void take(int n) { stream_.take(n); }
    int spin_score() { return stream_.spin_score(); }
    int checkpoint() { return PyErr_CheckSignals() < 0 ? -1 : 1; }
    unsigned long spins_until_check() const { return until_check_; }
    void set_spins_until_check(unsigned long n) { until_check_ = n; }
    bool outside_code_ran() const { return false; }

private:
    MtStream& stream_;
    unsigned long until_check_ = offline::kCheckSpins;
};

// The generator's internal state, random.getstate()[1]: 624 words and the
// index of the next one. False with an error set when it is not that.
bool read_state(PyObject* state, std::array<std::uint32_t, MtStream::kWords>& words, int& index) {
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != MtStream::kWords + 1) {
        PyErr_SetString(PyExc_ValueError, "state must be a tuple of 625 ints, as random.getstate()[1]");
        return false;
    }
    for (Py_ssize_t i = 0; i <= MtStream::kWords; ++i) {
        PyObject* item = PyTuple_GET_ITEM(state, i);
        if (!PyLong_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "state words must be ints");
            return false;
        }
        const unsigned long long v = PyLong_AsUnsignedLongLong(item);
        if (PyErr_Occurred()) return false;
        const unsigned long long top =
            i < MtStream::kWords ? 0xffffffffull : static_cast<unsigned long long>(MtStream::kWords);
        if (v > top) {
            PyErr_SetString(PyExc_ValueError, "state word out of range");
            return false;
        }
        if (i < MtStream::kWords) {
            words[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(v);
        } else {
            index = static_cast<int>(v);
        }
    }
    return true;
}

PyObject* state_tuple(const MtStream& stream) {
    Ref out = Ref::steal(PyTuple_New(MtStream::kWords + 1));
    if (!out) return nullptr;
    for (int i = 0; i < MtStream::kWords; ++i) {
        PyObject* word = PyLong_FromUnsignedLong(stream.words()[static_cast<std::size_t>(i)]);
        if (!word) return nullptr;
        PyTuple_SET_ITEM(out.get(), i, word);
    }
    PyObject* index = PyLong_FromLong(stream.index());
    if (!index) return nullptr;
    PyTuple_SET_ITEM(out.get(), MtStream::kWords, index);
    return out.release();
}

// The count of the 1000 runs that reached the goal: 1 played, 0 the native
// play does not go there (a run would go on generically), -1 error.
int play_estimate(const Run<DoubleKind>& start, MtStream& stream, long& reached) {
    HeldSpins spins(stream);
    CentsLevels levels(start);
    CentsMachine machine;
    bool has_machine = false;
    const long long balance = levels.start_balance();
    // The same condition as the strategy module's kept table: the machine
    // only saves time, and the answer is the same without it.
    try {
        has_machine = levels.usable() && balance < levels.target() && balance >= levels.levels()[1].need &&
                      machine.map(levels);
    } catch (const std::bad_alloc&) {
        has_machine = false;
    }
    long i = 0;
    reached = 0;
    while (i < kRepetition) {
        offline::Detour detour;
        offline::End end;
        if (has_machine) {
            long played = 0;
            end = offline::play_runs(spins, start, machine, kRepetition - i, played, reached, detour);
            i += played;
            if (end == offline::kYes) continue;
        } else {
            end = offline::play_native(spins, start, levels, detour);
            if (end == offline::kYes || end == offline::kNo) {
                reached += end;
                ++i;
                continue;
            }
        }
        if (end == offline::kError) return -1;
        return 0;  // a detour: an amount left what doubles hold
    }
    return 1;
}

}  // namespace

PyObject* quorvex_host_estimate(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        PyErr_SetString(PyExc_TypeError,
                        "host_estimate(base_unit, initial_balance, goal, max_loss, state) takes 5 arguments");
        return nullptr;
    }
    std::array<std::uint32_t, MtStream::kWords> words{};
    int index = 0;
    if (!read_state(args[4], words, index)) return nullptr;
    Amount a[4];
    for (int i = 0; i < 4; ++i) {
        if (!quorvex::native_amount(args[i], a[i])) Py_RETURN_NONE;
    }
    Run<DoubleKind> start;
    if (!start.start(a[0], a[1], a[2], a[3])) Py_RETURN_NONE;
    if (start.bet_amount.v <= 0.0) {
        // The strategy's refusal, in its words, before any draw.
        quorvex::bindings::raise_void_stake(args[0], start.bet_amount);
        return nullptr;
    }
    try {
        MtStream stream;
        stream.set_state(words, index);
        long reached = 0;
        const int played = play_estimate(start, stream, reached);
        if (played < 0) return nullptr;
        if (played == 0) Py_RETURN_NONE;
        // (reached * 100) / 1000 rounded to two decimals, as the interpreter
        // computes it: both ints are exact doubles, the division is
        // correctly rounded, and round2 is round's own.
        const double share = static_cast<double>(reached * 100) / static_cast<double>(kRepetition);
        Ref percentage = Ref::steal(PyFloat_FromDouble(quorvex::cents::round2(share)));
        Ref state = Ref::steal(state_tuple(stream));
        if (!percentage || !state) return nullptr;
        return PyTuple_Pack(2, percentage.get(), state.get());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}
