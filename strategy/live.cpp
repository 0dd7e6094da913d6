// Live play: one run of the strategy at a casino table through the host.
// Set-up and table wait, the betting loop, then the end with its report.
// Every host and graph operation is looked up at the moment it is called,
// its arguments are worked out after the lookup (as an interpreter call
// would), and no error is caught: the first failure ends the run there.
#include "call.hpp"
#include "consts.hpp"
#include "functions.hpp"
#include "host.hpp"
#include "module_state.hpp"
#include "py_number.hpp"

namespace quorvex {

namespace {

// time.sleep(seconds) and time.time(), through the module's `time` at each use,
// so a host (or a test) can bind a clock of its own.
bool pause(PyObject* module, const Consts& c, PyObject* seconds) {
    Ref clock = frame::lookup_global(module, c.n_time.get());
    if (!clock) return false;
    return static_cast<bool>(frame::call_attr(clock.get(), c.a_sleep.get(), {seconds}));
}

Ref wall_clock(PyObject* module, const Consts& c) {
    Ref clock = frame::lookup_global(module, c.n_time.get());
    if (!clock) return {};
    return frame::call_attr(clock.get(), c.a_time.get(), {});
}

// An item of the chip mapping's items(), unpacked like `for a, b in ...`:
// the item is iterated, so any iterable of exactly two values serves.
bool unpack_pair(PyObject* item, Ref& first, Ref& second) {
    Ref values = Ref::steal(PyObject_GetIter(item));
    if (!values) return false;
    Ref* slots[] = {&first, &second};
    for (Py_ssize_t got = 0; got < 2; ++got) {
        *slots[got] = Ref::steal(PyIter_Next(values.get()));
        if (!*slots[got]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got,
                             got == 1 ? "" : "s");
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(values.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                     static_cast<Py_ssize_t>(2));
        return false;
    }
    return !PyErr_Occurred();
}

// The locals of one live run and its three stages.
class LiveRun {
public:
    LiveRun(PyObject* module, ModuleState& state, PyObject* const* argv)
        : module_(module),
          state_(state),
          c_(state.consts),
          casino_(argv[strategy_arg::casino]),
          table_(argv[strategy_arg::table]),
          currency_(argv[strategy_arg::currency]),
          base_unit_(argv[strategy_arg::base_unit]),
          initial_balance_(argv[strategy_arg::initial_balance]),
          goal_(argv[strategy_arg::goal]),
          max_loss_(argv[strategy_arg::max_loss]),
          to_addr_(argv[strategy_arg::to_addr]),
          version_(argv[strategy_arg::version]),
          live_stats_(argv[strategy_arg::liveStats]),
          host_(module, state.consts, argv[strategy_arg::casino], argv[strategy_arg::table]),
          run_(PyKind(state.consts)) {}

    PyObject* play() {
        if (!set_up() || !table_wait() || !start_graph() || !betting_loop() || !end_stage())
            return nullptr;
        Py_RETURN_NONE;
    }

private:
    // ---- set-up ----

    bool set_up() {
        if (!frame::print_line(state_.print, "Loading ...")) return false;
        start_ = wall_clock(module_, c_);
        if (!start_) return false;
        if (!run_.start(Ref::borrow(base_unit_), Ref::borrow(initial_balance_), Ref::borrow(goal_),
                        Ref::borrow(max_loss_)))
            return false;
        // A stake of 0 or less would never move the balance: refused before any spin.
        if (refuse_void_stake(c_, run_) != 0) return false;
        corners_ = Ref::steal(PyList_New(0));
        if (!corners_) return false;
        for (int corner : kCorners) {
            Ref name = PyKind::count(corner);
            if (!name || PyList_Append(corners_.get(), name.get()) < 0) return false;
        }
        can_I_repeat_ = false;
        spin_ = 1;
        spins_ = Ref::steal(PyList_New(0));
        if (!spins_) return false;
        balances_ = Ref::steal(PyList_New(0));
        return static_cast<bool>(balances_);
    }

    // Waits while the host reports the table not ready: mute once, the message
    // twice 7 s apart on the first pass only, then polling back to back.
    bool table_wait() {
        bool mute_called = false;
        bool message_told = false;
        for (;;) {
            Ref light = host_.is_light();
            if (!light) return false;
            const int not_ready = frame::truth(light.get());
            if (not_ready <= 0) return not_ready == 0;
            if (!mute_called) {
                if (!host_.mute()) return false;
                mute_called = true;
            }
            if (!message_told) {
                if (!host_.speak_message()) return false;
                Ref seven = PyKind::count(7);
                if (!seven || !pause(module_, c_, seven.get())) return false;
                if (!host_.speak_message()) return false;
                message_told = true;
            }
            // A busy wait on the host: stay interruptible.
            if (PyErr_CheckSignals() < 0) return false;
        }
    }

    bool start_graph() {
        const int on = graph_on();
        if (on <= 0) return on == 0;
        live_graph_ = host_.new_live_graph(run_.initial_balance.get());
        if (!live_graph_) return false;
        Ref xs = Ref::steal(Py_BuildValue("[O]", c_.i0.get()));
        if (!xs) return false;
        Ref ys = Ref::steal(Py_BuildValue("[O]", run_.initial_balance.get()));
        return ys && host_.show_graph(live_graph_.get(), xs.get(), ys.get(), c_.i0.get());
    }

    // ---- betting loop ----

    bool betting_loop() {
        for (;;) {
            const int go_on = loop_head();
            if (go_on <= 0) return go_on == 0;
            if (!one_pass()) return false;
            if (PyErr_CheckSignals() < 0) return false;
        }
    }

    // The model's test before a spin; the host is asked for its limit only
    // when the stake fits and the goal still lies ahead.
    int loop_head() {
        return run_.may_bet([this] { return host_.corner_limit(); });
    }

    bool one_pass() {
        Ref open = host_.can_I_bet();
        if (!open) return false;
        const int can_bet = frame::truth(open.get());
        if (can_bet < 0) return false;
        if (can_bet && (!record_point() || !show_pending_stake() || !place_bets())) return false;

        // The stake leaves the balance on every pass, placed or not.
        if (!run_.stake_step()) return false;
        if (!pause(module_, c_, c_.i1.get())) return false;

        Ref closed = host_.bet_time_closed();
        if (!closed) return false;
        const int has_closed = frame::truth(closed.get());
        if (has_closed <= 0) return has_closed == 0;
        Ref reopened = host_.can_I_bet();
        if (!reopened) return false;
        const int has_reopened = frame::truth(reopened.get());
        if (has_reopened <= 0) return has_reopened == 0;

        spin_ += 1;
        Ref result = host_.result_check();
        if (!result) return false;
        Spin scored;
        if (!score_spin(c_, result.get(), scored)) return false;
        // After a miss the next placement only repeats the bets on the table.
        can_I_repeat_ = scored == Spin::miss;
        return run_.result_step(scored);
    }

    // A graph point: results read so far, and the balance before this pass's stake.
    bool record_point() {
        Ref x = PyKind::count(spin_ - 1);
        if (!x || PyList_Append(spins_.get(), x.get()) < 0) return false;
        return PyList_Append(balances_.get(), run_.balance.get()) == 0;
    }

    bool show_pending_stake() {
        const int on = graph_on();
        if (on <= 0) return on == 0;
        PyObject* graph = live_graph();
        if (!graph) return false;
        Ref update = Ref::steal(PyObject_GetAttr(graph, c_.a_update_graph.get()));
        if (!update) return false;
        Ref stake = run_.kind.round2(run_.bet_amount);
        if (!stake) return false;
        if (!frame::call(update.get(), {c_.t_name.get(), spins_.get(), balances_.get(), stake.get()}))
            return false;
        return static_cast<bool>(frame::call_attr(graph, c_.a_keep_alive.get(), {}));
    }

    // Repeat after a miss, fresh at level 1, raise above it.
    bool place_bets() {
        if (can_I_repeat_)
            return static_cast<bool>(host_.click_at_double(run_.initial_balance.get(), version_));
        if (run_.level == 1) return unit_placement();
        if (!host_.click_at_double(run_.initial_balance.get(), version_)) return false;
        if (!pause(module_, c_, c_.f_sleep_double.get())) return false;
        return unit_placement();
    }

    // One base unit on each corner, made of the chips the host proposes.
    bool unit_placement() {
        Ref combine = host_.velmora_op(c_.a_find_best_combination.get());
        if (!combine) return false;
        Ref unit = run_.kind.round2(Ref::borrow(base_unit_));
        if (!unit) return false;
        Ref unit_counts = frame::call(combine.get(), {casino_, table_, currency_, unit.get(), version_});
        if (!unit_counts) return false;
        Ref items = frame::call_attr(unit_counts.get(), c_.a_items.get(), {});
        if (!items) return false;
        Ref pairs = Ref::steal(PyObject_GetIter(items.get()));
        if (!pairs) return false;
        while (Ref pair = Ref::steal(PyIter_Next(pairs.get()))) {
            Ref chip, count;
            if (!unpack_pair(pair.get(), chip, count)) return false;
            if (!host_.click_at_base_unit(currency_, chip.get(), run_.balance.get(),
                                          run_.initial_balance.get(), version_))
                return false;
            if (!sweep(count.get())) return false;
        }
        return !PyErr_Occurred();
    }

    // `count` sweeps over the six corners, one chip per square click; the
    // count goes through range, so only an integer count is accepted.
    bool sweep(PyObject* count) {
        Ref clicks = frame::call(c_.range.get(), {count});
        if (!clicks) return false;
        Ref each = Ref::steal(PyObject_GetIter(clicks.get()));
        if (!each) return false;
        while (Ref click = Ref::steal(PyIter_Next(each.get()))) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(corners_.get()); ++i) {
                Ref corner = Ref::borrow(PyList_GET_ITEM(corners_.get(), i));
                if (!host_.click_on_square(corner.get())) return false;
                if (!pause(module_, c_, c_.f_sleep_click.get())) return false;
            }
            if (PyErr_CheckSignals() < 0) return false;
        }
        return !PyErr_Occurred();
    }

    // ---- end and report ----

    bool end_stage() {
        if (!record_point()) return false;
        const int on = graph_on();
        if (on < 0) return false;
        if (on) {
            PyObject* graph = live_graph();
            if (!graph || !host_.show_graph(graph, spins_.get(), balances_.get(), c_.i0.get()))
                return false;
        }
        Ref outcome = classify();
        if (!outcome) return false;

        Ref end = wall_clock(module_, c_);
        if (!end) return false;
        Ref format_time = host_.velmora_op(c_.a_format_time.get());
        if (!format_time) return false;
        Ref elapsed = Ref::steal(PyNumber_Subtract(end.get(), start_.get()));
        if (!elapsed) return false;
        Ref whole_seconds = Ref::steal(PyNumber_Long(elapsed.get()));
        if (!whole_seconds) return false;
        Ref total_time = frame::call(format_time.get(), {whole_seconds.get()});
        if (!total_time) return false;

        Ref formatted_date = today();
        if (!formatted_date) return false;

        if (!host_.save_balance(spins_.get()) || !host_.save_balance(balances_.get())) return false;
        Ref record = Ref::steal(Py_BuildValue(
            "[OOOOOOOOO]", formatted_date.get(), casino_, c_.t_name.get(), base_unit_,
            run_.initial_balance.get(), run_.goal.get(), run_.balance.get(), outcome.get(),
            total_time.get()));
        if (!record || !host_.save_data(record.get())) return false;
        PyObject* const report[11] = {casino_,          table_,
                                      to_addr_,         outcome.get(),
                                      currency_,        base_unit_,
                                      run_.initial_balance.get(), run_.balance.get(),
                                      run_.goal.get(),  total_time.get(),
                                      c_.t_name.get()};
        if (!host_.send_email(report, c_.t_from_addr.get())) return false;

        const int still_on = graph_on();
        if (still_on <= 0) return still_on == 0;
        PyObject* graph = live_graph();
        return graph && host_.run_graph(graph);
    }

    // The model's outcome in the report's words: "Won", "Lost", "Table
    // Limit" or "Tied".
    Ref classify() const {
        using Outcome = Run<PyKind>::Outcome;
        Outcome outcome;
        if (!run_.outcome([this] { return host_.corner_limit(); }, outcome)) return {};
        switch (outcome) {
            case Outcome::won:
                return c_.t_won.dup();
            case Outcome::lost:
                return c_.t_lost.dup();
            case Outcome::table_limit:
                return c_.t_table_limit.dup();
            case Outcome::tied:
                break;
        }
        return c_.t_tied.dup();
    }

    // Today's local date as dd/mm/yyyy, through the module's `datetime`.
    Ref today() const {
        Ref datetime = frame::lookup_global(module_, c_.n_datetime.get());
        if (!datetime) return {};
        Ref now = frame::call_attr(datetime.get(), c_.a_now.get(), {});
        if (!now) return {};
        Ref date = frame::call_attr(now.get(), c_.a_date.get(), {});
        if (!date) return {};
        return frame::call_attr(date.get(), c_.a_strftime.get(), {c_.t_date_format.get()});
    }

    // ---- the live graph switch ----

    // liveStats is asked for its truth each time the run is about to touch the graph.
    int graph_on() const { return frame::truth(live_stats_); }

    // The graph exists only when the switch was on at the set-up; a switch
    // turned on later finds none, as an unassigned local would.
    PyObject* live_graph() const {
        if (!live_graph_)
            PyErr_SetString(PyExc_UnboundLocalError,
                            "cannot access local variable 'live_graph' where it is not "
                            "associated with a value");
        return live_graph_.get();
    }

    PyObject* module_;
    ModuleState& state_;
    const Consts& c_;
    PyObject* casino_;
    PyObject* table_;
    PyObject* currency_;
    PyObject* base_unit_;
    PyObject* initial_balance_;
    PyObject* goal_;
    PyObject* max_loss_;
    PyObject* to_addr_;
    PyObject* version_;
    PyObject* live_stats_;
    Host host_;

    Run<PyKind> run_;
    Ref start_;
    Ref corners_;
    Ref spins_, balances_;
    Ref live_graph_;
    bool can_I_repeat_ = false;
    long long spin_ = 1;  // one more than the results read so far
};

}  // namespace

PyObject* strategy_body(PyObject* module, PyObject* const* argv) {
    return LiveRun(module, module_state(module), argv).play();
}

}  // namespace quorvex
