// The inner loops of the two walks over the states, where the exact odds
// spend their time, in one version per instruction set: plain (SSE2 on
// x86-64, plain doubles elsewhere) and AVX2, four figures of a state per
// operation. Both give the same figures, bit for bit: each lane does the same
// products and sums, in the same order. The AVX2 version is used where the
// generator's kernels found the processor and the system to offer it
// (mt::chosen(), which QUORVEX_MT_ISA=scalar narrows for tests).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex::odds {

// One state's figures. `ret` is the chance of coming back to the current
// mark with the level back at 1; the others leave that return out. The four
// that a spin weighs alike come first, side by side.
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

struct WalkKernels {
    const char* name;
    // row[i] for i from `from` to `to` (not included), from row[i - stake],
    // next[i + single] and next[i + twice].
    void (*grid_row)(Cell* row, const Cell* next, long long from, long long to, long long stake,
                     long long single, long long twice);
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

// The version used, chosen once.
const WalkKernels& walk_kernels();

}  // namespace quorvex::odds
