// The choice of the walks' inner loops (walk_kernels.hpp), and the plain
// ones, compiled here: SSE2 on x86-64, plain doubles elsewhere.
#include "walk_kernels.hpp"
#include "state_steps.hpp"

#include "isa.hpp"

namespace quorvex::odds {

const WalkKernels kPlainWalks = walks_named("plain");

namespace {

// The loops by level; the wider ones are built on x86-64 only.
const WalkKernels* const kByLevel[] = {
    &kPlainWalks,
#if defined(__x86_64__) || defined(_M_X64)
    &kAvx2Walks,
    &kAvx512Walks,
#endif
};
static_assert(sizeof(kByLevel) / sizeof(kByLevel[0]) == 1 ||
                  sizeof(kByLevel) / sizeof(kByLevel[0]) == isa::kWidest + 1,
              "loops for every instruction set of the table");

}  // namespace

const WalkKernels& walk_kernels() {
    static const WalkKernels& chosen = *kByLevel[isa::chosen_level()];
    return chosen;
}

}  // namespace quorvex::odds
