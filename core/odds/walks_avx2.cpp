// The walks' inner loops compiled for AVX2: four figures of a state per
// operation. Only called where walk_kernels() chose them.
#include "state_steps.hpp"

namespace quorvex::odds {

const WalkKernels kAvx2Walks{"avx2", &grid_row, &reach_level};

}  // namespace quorvex::odds
