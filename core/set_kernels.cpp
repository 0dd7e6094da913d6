// The code of one instruction set, for the registry (dispatch.hpp): the
// generator's kernels (mt_lanes.hpp) and the walks' inner loops
// (odds/walk_loops.hpp), one source over the lanes of a vector. CMake
// compiles this file once plain and once per set of instruction_sets.def,
// each build with that set's flags and QUORVEX_SET its name; each build's
// one symbol of external linkage is its code, code_<set>, and nothing of it
// is called but where the registry says the machine offers the set.
#include "dispatch.hpp"
#include "mt_lanes.hpp"
#include "odds/walk_loops.hpp"

#if !defined(QUORVEX_SET)
#error "QUORVEX_SET names the instruction set this build is for"
#endif
#define QUORVEX_CODE_OF(set) QUORVEX_PASTE_CODE(set)
#define QUORVEX_PASTE_CODE(set) code_##set

namespace quorvex::dispatch {

extern const Code QUORVEX_CODE_OF(QUORVEX_SET);
constinit const Code QUORVEX_CODE_OF(QUORVEX_SET) = {mt::kGeneratorHere, odds::kWalksHere};

}  // namespace quorvex::dispatch
