/*
 * Turns each strategy step into a Python call: the global Velmora is fetched from the module, the
 * named attribute is read from it, and the result is vectorcalled with a stack array of borrowed
 * pointers. The operation methods only lay out that array, while the graph methods go through
 * frame::call_attr. Nothing is cached between calls, so a rebound global takes effect at the next
 * one. An empty Ref, or false from show_graph, means the step failed.
 */
#include "host.hpp"

#include "call.hpp"
#include "module_frame.hpp"

namespace quorvex {

// The Ref keeps the looked-up object alive while its attribute is read. A missing global and a
// missing attribute both come back as an empty Ref.
Ref Host::velmora_op(PyObject* name) const {
    Ref velmora = frame::lookup_global(module_, c_.n_Velmora.get());
    if (!velmora) return {};
    return Ref::steal(PyObject_GetAttr(velmora.get(), name));
}

// `n` counts positional arguments only; keyword values follow them in `args`, in the order of the
// names in `kwnames`.
Ref Host::velmora_call(PyObject* op, PyObject* const* args, std::size_t n,
                       PyObject* kwnames) const {
    Ref fn = velmora_op(op);
    if (!fn) return {};
    return Ref::steal(PyObject_Vectorcall(fn.get(), args, n, kwnames));
}

#define QUORVEX_TABLE_OP(method, attr)                               \
    Ref Host::method() const {                                       \
        PyObject* args[] = {casino_, table_};                        \
        return velmora_call(c_.attr.get(), args, 2);           \
    }
QUORVEX_TABLE_OP(is_light, a_is_light)
QUORVEX_TABLE_OP(mute, a_mute)
QUORVEX_TABLE_OP(max_bets, a_max_bets)
QUORVEX_TABLE_OP(can_I_bet, a_can_I_bet)
QUORVEX_TABLE_OP(bet_time_closed, a_bet_time_closed)
#undef QUORVEX_TABLE_OP

Ref Host::speak_message() const { return velmora_call(c_.a_speak_message.get(), nullptr, 0); }

Ref Host::result_check() const {
    PyObject* args[] = {casino_, table_, c_.i1.get()};
    return velmora_call(c_.a_result_check.get(), args, 3);
}

Ref Host::click_at_base_unit(PyObject* currency, PyObject* chip, PyObject* balance,
                             PyObject* initial_balance, PyObject* version) const {
    // The callee tells these seven apart by position alone, and all are PyObject*, so the compiler
    // cannot catch a swapped pair.
    PyObject* args[] = {casino_, table_, currency, chip, balance, initial_balance, version};
    return velmora_call(c_.a_click_at_base_unit.get(), args, 7);
}

Ref Host::click_on_square(PyObject* corner) const {
    PyObject* args[] = {casino_, table_, corner};
    return velmora_call(c_.a_click_on_square.get(), args, 3);
}

Ref Host::click_at_double(PyObject* initial_balance, PyObject* version) const {
    PyObject* args[] = {casino_, table_, initial_balance, version};
    return velmora_call(c_.a_click_at_double.get(), args, 4);
}

Ref Host::save_balance(PyObject* series) const {
    PyObject* args[] = {series};
    return velmora_call(c_.a_save_balance.get(), args, 1);
}

Ref Host::save_data(PyObject* record) const {
    PyObject* args[] = {record};
    return velmora_call(c_.a_save_data.get(), args, 1);
}

Ref Host::send_email(PyObject* const (&values)[11], PyObject* from_addr) const {
    PyObject* args[12];
    // Slots 0 to 10 are positional and slot 11 holds the keyword's value. The count passed below
    // is therefore 11, not 12: vectorcall looks for keyword values from args[11] onwards.
    for (int i = 0; i < 11; ++i) args[i] = values[i];
    args[11] = from_addr;
    return velmora_call(c_.a_send_email.get(), args, 11, c_.k_from_addr.get());
}

Ref Host::get_base_units(PyObject* currency) const {
    PyObject* args[] = {casino_, table_, currency};
    return velmora_call(c_.a_get_base_units.get(), args, 3);
}

Ref Host::corner_limit() const {
    // Runs the host's max_bets operation afresh on each query, so the limit is never a remembered
    // one.
    Ref limits = max_bets();
    if (!limits) return {};
    return Ref::steal(PyObject_GetItem(limits.get(), c_.i3.get()));
}

Ref Host::new_live_graph(PyObject* initial_balance) const {
    Ref live_graph = frame::lookup_global(module_, c_.n_Live_Graph.get());
    if (!live_graph) return {};
    return frame::call_attr(live_graph.get(), c_.a_LiveGraph.get(),
                            {c_.t_live_stats.get(), c_.t_name.get(), c_.t_icon.get(),
                             initial_balance});
}

bool Host::show_graph(PyObject* graph, PyObject* xs, PyObject* ys, PyObject* stake) const {
    // Both return values are dropped and only success counts; keep_alive is not reached when the
    // update fails.
    Ref shown = frame::call_attr(graph, c_.a_update_graph.get(), {c_.t_name.get(), xs, ys, stake});
    if (!shown) return false;
    Ref alive = frame::call_attr(graph, c_.a_keep_alive.get(), {});
    return static_cast<bool>(alive);
}

Ref Host::run_graph(PyObject* graph) const { return frame::call_attr(graph, c_.a_run.get(), {}); }

}  // namespace quorvex
