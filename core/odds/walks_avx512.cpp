// The walks' inner loops compiled for AVX-512: eight balances of a figure
// row per operation (four figures of a reachable state, as with AVX2). Only
// called where walk_kernels() chose them.
#include "state_steps.hpp"

namespace quorvex::odds {

const WalkKernels kAvx512Walks = walks_named("avx512");

}  // namespace quorvex::odds
