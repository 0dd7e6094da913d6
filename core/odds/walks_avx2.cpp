// The walks' inner loops compiled for AVX2: four balances of a grid row, or
// four marks of a reachable state, per operation. Only called where
// walk_kernels() chose them.
#include "state_steps.hpp"

namespace quorvex::odds {

const WalkKernels kAvx2Walks = walks_named("avx2");

}  // namespace quorvex::odds
