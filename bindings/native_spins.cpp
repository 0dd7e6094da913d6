#include "native_spins.hpp"

#include "cpython_internals.hpp"

#include <algorithm>

namespace quorvex::offline {

PyObject* peek_name(PyObject* globals, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (!found && !PyErr_Occurred()) {
        PyObject* builtins = PyEval_GetBuiltins();  // borrowed
        if (builtins) found = PyDict_GetItemWithError(builtins, name);
    }
    if (!found) PyErr_Clear();
    return found;
}

bool NativeSpins::release() {
    const Source was = source_;
    source_ = Source::none;
    return was != Source::held || store_state(gen_, stream_);
}

PyObject* NativeSpins::hand_back_after(PyObject* answer) {
    if (source_ != Source::held) {
        source_ = Source::none;
        return answer;
    }
    if (answer) {
        frame::Ref owned = frame::Ref::steal(answer);
        if (release()) return owned.release();
        return nullptr;
    }
    frame::Ref failure = frame::Ref::steal(PyErr_GetRaisedException());
    if (release()) {
        PyErr_SetRaisedException(failure.release());
        return nullptr;
    }
    PyObject* lost = PyErr_GetRaisedException();
    if (failure) PyException_SetContext(lost, failure.release());  // steals it
    PyErr_SetRaisedException(lost);
    return nullptr;
}

int NativeSpins::find_generator() {
    return find_shared_generator(kept_, names_, peek_name(globals_, names_.n_random.get()), gen_);
}

int NativeSpins::begin(bool direct) {
    if (source_ == Source::none) {
        if (find_generator() != 1) return 0;
        if (direct && direct_left_ > 0) {
            source_ = Source::direct;
            return 1;
        }
        return take_state() ? 1 : -1;
    }
    if (!direct) return hold() ? 1 : -1;
    return 1;
}

// The generator's state comes in: the first time in a call, the polls' pace
// is set (no interpreter code may run once the state is here).
bool NativeSpins::take_state() {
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

// The spins ahead, read from the generator's instance memory where that is
// proven to be its state (take() then moves its index past those played),
// else one drawn through the generator's own method, as a list of one.
const std::uint32_t* NativeSpins::next_direct_spins(int& count) {
    std::uint8_t numbers[kDirectAhead];
    const int most = static_cast<int>(std::min<long>(direct_left_, kDirectAhead));
    const int listed = list_numbers_in_memory(gen_, most, numbers, direct_after_.data());
    if (listed == -1) return nullptr;
    if (listed == -2) {
        const int number = draw_by_call();
        if (number < 0) return nullptr;
        --direct_left_;
        direct_listed_ = 0;
        direct_spins_[0] = kScoreOf[static_cast<std::size_t>(number)];
        count = 1;
        return direct_spins_.data();
    }
    for (int k = 0; k < listed; ++k) direct_spins_[static_cast<std::size_t>(k)] = kScoreOf[numbers[k]];
    direct_listed_ = listed;
    count = listed;
    return direct_spins_.data();
}

void NativeSpins::take_direct(int n) {
    if (direct_listed_ == 0 || n <= 0) return;
    move_index_in_memory(gen_, direct_after_[static_cast<std::size_t>(n - 1)]);
    direct_left_ -= n;
    direct_listed_ = 0;
}

// randint(0, 36) through the generator's own method, word for word as
// randint draws it: getrandbits(6), again while it is 37 or more. -1 on
// error.
int NativeSpins::draw_by_call() {
    PyObject* args[] = {gen_.instance.get(), names_.i6.get()};
    for (;;) {
        frame::Ref bits = frame::Ref::steal(gen_.getrandbits_o ? gen_.getrandbits_o(args[0], args[1])
                                                 : PyObject_Vectorcall(gen_.getrandbits.get(), args, 2, nullptr));
        if (!bits) return -1;
        // Six bits: an int small enough to be held in one digit.
        const long value = frame::internals::small_int_value(bits.get());
        if (value == -1 && PyErr_Occurred()) return -1;
        if (value >= 0 && value < 37) return static_cast<int>(value);
    }
}

// The generator gets its state back, so that other threads, signal handlers
// and the interpreter's collector find it as the spins drawn so far left it,
// and an interrupt leaves it that way. Other threads may take the
// interpreter here, as they could between two spins of plain Python. Then
// the generator must prove again to be the interpreter's own (a handler may
// have rebound `random`), and is taken in afresh.
int NativeSpins::poll() {
    outside_code_ran_ = true;
    const Source was = source_;
    if (!release()) return -1;
    // A thread waiting for the interpreter asks for it once it has waited a
    // whole switch interval with no switch in between; letting go of it more
    // often than that would keep resetting the wait.
    if (Clock::now() - last_let_go_ >= let_go_every_) {
        PyEval_RestoreThread(PyEval_SaveThread());
        last_let_go_ = Clock::now();
    }
    if (PyErr_CheckSignals() < 0) return -1;
    poll_due_ = Clock::now() + interval_;
    if (find_generator() != 1) return 0;
    if (was == Source::held) {
        if (!load_state(gen_, stream_)) return -1;
    }
    source_ = was;
    return 1;
}

// Polls come at the interpreter's thread switch interval, at most two
// milliseconds apart; the interpreter is let go at the first poll one and a
// half intervals or more after the last time. Read once, from the genuine
// sys.getswitchinterval only (anything else might be code that draws from
// the generator).
void NativeSpins::read_switch_interval() {
    PyObject* fn = PySys_GetObject("getswitchinterval");  // borrowed, never raises
    if (!fn || !PyCFunction_Check(fn) || !PyModule_Check(PyCFunction_GET_SELF(fn))) return;
    frame::Ref seconds = frame::Ref::steal(PyObject_CallNoArgs(fn));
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

template End play_native<NativeSpins>(NativeSpins&, const Run<DoubleKind>&, CentsLevels&, Detour&);
template End play_runs<NativeSpins>(NativeSpins&, const Run<DoubleKind>&, const CentsMachine&, long, long&,
                                    long&, Detour&);

}  // namespace quorvex::offline
