/*
 * Rounds amounts, scores spins and screens stakes through interpreter calls, so each step can fail
 * and says so with a null, false or negative result.
 */
#include "py_number.hpp"

#include "call.hpp"
#include "consts.hpp"
#include "void_stake.hpp"

namespace quorvex {

PyKind::Num PyKind::round2(const Num& x) const {
    return frame::call(c_->round.get(), {x.get(), c_->i2.get()});
}

bool score_spin(const Consts& c, PyObject* number, Spin& out) {
    const int covered = PySequence_Contains(c.winning_numbers.get(), number);
    if (covered < 0) return false;
    out = Spin::miss;
    if (!covered) return true;
    // A covered number stays a single hit unless it equals an entry of kDoubleNumbers; the first
    // match settles it.
    out = Spin::single_hit;
    for (const int twice : kDoubleNumbers) {
        const PyKind::Num twice_number = PyKind::count(twice);
        if (!twice_number) return false;
        frame::Ref equal = frame::Ref::steal(PyObject_RichCompare(number, twice_number.get(), Py_EQ));
        const int is = equal ? PyObject_IsTrue(equal.get()) : -1;
        if (is < 0) return false;
        if (is) {
            out = Spin::double_hit;
            break;
        }
    }
    return true;
}

int refuse_void_stake(const Consts& c, const Run<PyKind>& run) {
    const int void_stake = PyKind::le(run.bet_amount, c.i0);
    // Hands back 0 (stake not at or below zero) and -1 (comparison failed) as they are; 1 alone
    // goes on to raise.
    if (void_stake <= 0) return void_stake;
    quorvex::bindings::raise_void_stake(run.base_unit.get(), run.bet_amount.get());
    return 1;
}

}  // namespace quorvex
