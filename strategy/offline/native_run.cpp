#include "native_run.hpp"

#include "consts.hpp"
#include "native_amount.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorvex::offline {

bool Settings::same(const Settings& o) const {
    for (int i = 0; i < 4; ++i) {
        const Amount &a = amounts[i], &b = o.amounts[i];
        // Values are compared by their bits, so 0.0 and -0.0 count as different, while a NaN
        // matches one with identical bits.
        if (std::memcmp(&a.v, &b.v, sizeof a.v) != 0 || a.c != b.c || a.flags != b.flags) return false;
    }
    return true;
}

bool native_start(const Consts& c, PyObject* const* argv, Run<DoubleKind>& run, Settings& settings) {
    // The native rounding is the interpreter's own round; another one bound
    // at import plays every run generically.
    if (!c.round_is_interpreters) return false;
    Amount* a = settings.amounts;
    for (int i = 0; i < 4; ++i) {
        if (!native_amount(argv[i], a[i])) return false;
    }
    return run.start(a[0], a[1], a[2], a[3]) && !(run.bet_amount.v <= 0.0);
}

}  // namespace quorvex::offline
