// The choice of the walks' inner loops (walk_kernels.hpp), and the plain
// ones, compiled here: SSE2 on x86-64, plain doubles elsewhere.
#include "walk_kernels.hpp"
#include "state_steps.hpp"

#include "mt_kernels.hpp"

#include <cstring>

namespace quorvex::odds {

const WalkKernels kPlainWalks = walks_named("plain");

const WalkKernels& walk_kernels() {
    // The generator's kernels know what the processor and the system offer.
    static const WalkKernels& chosen = []() -> const WalkKernels& {
        const char* offered = mt::chosen().name;
        if (std::strcmp(offered, "avx512") == 0) return kAvx512Walks;
        if (std::strcmp(offered, "avx2") == 0) return kAvx2Walks;
        return kPlainWalks;
    }();
    return chosen;
}

}  // namespace quorvex::odds
