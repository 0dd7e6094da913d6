#include "py_number.hpp"

#include "call.hpp"
#include "consts.hpp"

namespace quorvex {

PyKind::Num PyKind::round2(const Num& x) {
    return frame::call(C().round.get(), {x.get(), C().i2.get()});
}

bool score_spin(PyObject* number, Spin& out) {
    const int covered = PySequence_Contains(C().winning_numbers.get(), number);
    if (covered < 0) return false;
    out = Spin::miss;
    if (!covered) return true;
    out = Spin::single_hit;
    for (PyObject* twice : {C().i5.get(), C().i17.get(), C().i20.get()}) {
        frame::Ref equal = frame::Ref::steal(PyObject_RichCompare(number, twice, Py_EQ));
        const int is = equal ? PyObject_IsTrue(equal.get()) : -1;
        if (is < 0) return false;
        if (is) {
            out = Spin::double_hit;
            break;
        }
    }
    return true;
}

int refuse_void_stake(const Run<PyKind>& run) {
    const int void_stake = PyKind::le(run.bet_amount, C().i0);
    if (void_stake <= 0) return void_stake;
    PyErr_Format(PyExc_ValueError,
                 "base_unit %R gives a stake of %R per spin; a run needs a stake above 0",
                 run.base_unit.get(), run.bet_amount.get());
    return 1;
}

}  // namespace quorvex
