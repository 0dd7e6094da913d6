// The inner loops of the two walks over the states, where the exact odds
// spend their time, in one version per instruction set: plain (SSE2 on
// x86-64, plain doubles elsewhere), AVX2 and AVX-512. Every version gives the
// same figures, bit for bit: each lane does the same products and sums, in
// the same order, as the plain loop. The version used follows what the
// processor and the system offer (walk_kernels()); the wider ones exist on
// x86-64 only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex::odds {

// One state's figures, as the walk over the reachable states keeps them.
// `ret` is the chance of coming back to the current mark with the level back
// at 1; the others leave that return out. The four that a spin weighs alike
// come first, side by side.
struct Cell {
    double goal, floor, final_balance, ret, spins;
};

// The map of the states a run can reach below the highest mark, column by
// column (ExactOdds::Reach).
struct ReachColumns {
    const std::int32_t* depth;
    const std::int32_t* from;
    const std::int32_t* miss;
    const std::int32_t* hit_depth[2];
    const std::int32_t* hit[2];
};

// One level's walk below mark m: its states first to end (the end at the
// loss floor), `floor` and `next_floor` the deepest a state of this level
// and of the next one lies above the loss floor.
struct ReachLevel {
    std::size_t first, end;
    long long m, stake, floor, next_floor;
};

// One figure's rows of the grid below a mark: the level's own, and the next
// level's, which its hits lead to.
struct FigureRow {
    double* row;
    const double* next;
};

// The balances `from` to `to` (not included) of one level row below a mark:
// row[i] from row[i - stake] (a miss), next[i + single] and next[i + twice]
// (the hits), the same for every figure. Balances side by side share a
// vector wherever the stake leaves them independent.
struct LevelSpan {
    long long from, to, stake, single, twice;
};

// The most figures a level row walks at once.
inline constexpr int kMostFigures = 5;

struct WalkKernels {
    const char* name;
    // level_rows[n - 1][s]: the rows of n figures of one level, side by
    // side; with s = 1 the last is the expected spins, which also count the
    // spin itself, while the others are only weighed by the spin.
    void (*level_rows[kMostFigures][2])(const FigureRow* figures, const LevelSpan& span);
    // The level's states deepest first, those that a run below mark m
    // reaches, from the cells of deeper states of this level, of the next
    // level, and the cells by balance of every other state a spin leads to
    // (stops, the mark, the marks above it, the goal). Returns how many.
    unsigned long long (*reach_level)(const ReachColumns& map, Cell* cells, const Cell* by_balance,
                                      const ReachLevel& level);
};

// Defined in files of their own, each compiled for its instruction set.
extern const WalkKernels kPlainWalks;
extern const WalkKernels kAvx2Walks;
extern const WalkKernels kAvx512Walks;

// The version used, chosen once: that of the instruction set chosen for this
// machine (isa.hpp).
const WalkKernels& walk_kernels();

}  // namespace quorvex::odds
