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
// come first, side by side; with the spins and three zeros after them, a
// cell fills one cache line and one AVX-512 vector.
struct alignas(64) Cell {
    double goal, floor, final_balance, ret, spins;
    double unused[3];  // 0 wherever a vector that wide reads them
};

// One state of the walk over the reachable states, as its inner loop reads
// it. Below a mark from `from` up, the state is walked: its cell from those
// of its three successors (a miss, a single hit, a double hit), which lie at
// byte offsets `at` into the walk's cells. A successor found by its balance
// (a stop, the mark, a mark above it, the goal) lies at a place that moves
// with the mark: its offset is then added to the mark's own, which `moves`
// (all bits set) lets through. Below a lower mark the state is a run
// stopped at its balance, `depth` points below the mark: all that a state
// still walked can read of it.
struct ReachStep {
    std::uint32_t at[3];  // modulo 2**32: a moving one may lie below the cells
    std::uint32_t moves[3];
    std::int32_t from;
    std::int32_t depth;
};

// One level row of the grid below a mark, by depth, and the row of the level
// a hit comes from (the level below it).
struct GridRow {
    double* row;
    const double* next;
};

// The places `from` to `to` (not included) of one level row: row[i] from
// row[i - stake] (a miss), next[i + single] and next[i + twice] (the hits).
// Places side by side share a vector wherever the stake leaves them
// independent.
struct LevelSpan {
    long long from, to, stake, single, twice;
};

struct WalkKernels {
    const char* name;
    // One level row: the chances of a miss, a single hit and a double hit
    // times those of the three places it comes from, summed in that order.
    void (*level_row)(const GridRow& row, const LevelSpan& span);
    // The map's states below mark m, in the walk's order: the cell of
    // state j lies j cells into `cells`, the cells by balance after them.
    void (*reach_states)(const ReachStep* steps, std::size_t count, char* cells, std::int32_t m);
    // to[i] += weight * from[i] for i from 0 to n - 1.
    void (*add_weighted)(double* to, const double* from, double weight, long long n);
    // from[0] + ... + from[n - 1], in the same order on every instruction set.
    double (*row_sum)(const double* from, long long n);
};

// Defined in files of their own, each compiled for its instruction set.
extern const WalkKernels kPlainWalks;
extern const WalkKernels kAvx2Walks;
extern const WalkKernels kAvx512Walks;

// The version used, chosen once: that of the instruction set chosen for this
// machine (isa.hpp).
const WalkKernels& walk_kernels();

}  // namespace quorvex::odds
