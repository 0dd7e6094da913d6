// The host application as the strategy sees it: every operation of Velmora
// and of the live graph, looked up by name at the moment of the call and
// called with positional arguments.
#pragma once

#include "consts.hpp"
#include "ref.hpp"

namespace quorvex {

using frame::Ref;

class Host {
public:
    // `module` is the strategy module, whose namespace holds `Velmora` and
    // `Live_Graph`, `c` its state's constants (the operations' names among
    // them); `casino` and `table` lead every table operation.
    Host(PyObject* module, const Consts& c, PyObject* casino, PyObject* table)
        : module_(module), c_(c), casino_(casino), table_(table) {}

    Ref is_light() const;
    Ref mute() const;
    Ref speak_message() const;
    Ref max_bets() const;
    Ref can_I_bet() const;
    Ref bet_time_closed() const;
    Ref result_check() const;
    Ref click_at_base_unit(PyObject* currency, PyObject* chip, PyObject* balance,
                           PyObject* initial_balance, PyObject* version) const;
    Ref click_on_square(PyObject* corner) const;
    Ref click_at_double(PyObject* initial_balance, PyObject* version) const;
    Ref save_balance(PyObject* series) const;
    Ref save_data(PyObject* record) const;
    // Eleven positional values and the sender as keyword `from_addr`.
    Ref send_email(PyObject* const (&values)[11], PyObject* from_addr) const;
    Ref get_base_units(PyObject* currency) const;

    // Live_Graph.LiveGraph(title, name, icon, initial_balance)
    Ref new_live_graph(PyObject* initial_balance) const;
    // graph.update_graph(name, xs, ys, stake) followed by graph.keep_alive()
    bool show_graph(PyObject* graph, PyObject* xs, PyObject* ys, PyObject* stake) const;
    Ref run_graph(PyObject* graph) const;

    // `Velmora.<name>`, for a call whose arguments are worked out after the
    // lookup, as an interpreter call would.
    Ref velmora_op(PyObject* name) const;

    // Item 3 of max_bets(): the table's limit for a stake on one corner.
    Ref corner_limit() const;

private:
    Ref velmora_call(PyObject* op, PyObject* const* args, std::size_t n,
                     PyObject* kwnames = nullptr) const;

    PyObject* module_;
    const Consts& c_;
    PyObject* casino_;
    PyObject* table_;
};

}  // namespace quorvex
