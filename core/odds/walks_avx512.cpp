// The walks' inner loops compiled for AVX-512: eight balances of a grid row,
// or the eight marks of a reachable state, per operation. Only called where
// walk_kernels() chose them.
#include "state_steps.hpp"

namespace quorvex::odds {

const WalkKernels kAvx512Walks = walks_named("avx512");

}  // namespace quorvex::odds
