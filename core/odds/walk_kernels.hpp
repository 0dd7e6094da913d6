// The inner loops of the two walks over the states, where the exact odds
// spend their time, in one version per instruction set: plain (SSE2 on
// x86-64, plain doubles elsewhere), AVX2 and AVX-512. Every version gives the
// same figures, bit for bit: each lane does the same products and sums, in
// the same order, as the plain loop. One source (walk_loops.hpp) compiled
// once per instruction set; the version used is the active implementation's
// (dispatch.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex::odds {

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

// Eight marks side by side, one to a lane: what the walk over the reachable
// states keeps for each place, one cache line.
constexpr int kMarkLanes = 8;
struct alignas(64) MarkLanes {
    double lane[kMarkLanes];
};

// One state of the walk over the reachable states, as its inner loop reads
// it: walked below the marks from `from` up, its chance pushed on to the
// places `to` of a miss, a single hit and a double hit (another state's, an
// end's, or a stop's).
struct ForwardStep {
    std::uint32_t to[3];
    std::int32_t from;
};

struct WalkKernels {
    // One level row: the chances of a miss, a single hit and a double hit
    // times those of the three places it comes from, summed in that order.
    void (*level_row)(const GridRow& row, const LevelSpan& span);
    // The same, with plus[i] added to each place last.
    void (*level_row_plus)(const GridRow& row, const LevelSpan& span, const double* plus);
    // to[i] += weight * from[i] for i from 0 to n - 1.
    void (*add_weighted)(double* to, const double* from, double weight, long long n);
    // from[0] + ... + from[n - 1], in the same order on every instruction set.
    double (*row_sum)(const double* from, long long n);
    // The sums of from[k], from[k] * x and (from[k] * x) * x for x = x0 + k,
    // k from 0 to n - 1, in the same order on every instruction set.
    void (*moment_sums)(const double* from, long long n, double x0, double out[3]);
    // The first `count` states of the reachable walk, in its order, for the
    // marks m, m - 1, ..., m - 7 (lane k: mark m - k): each state's chance
    // pushed on where it is walked, and set to 0 where it is not (what
    // reaches it stops there).
    void (*push_chances)(const ForwardStep* steps, std::size_t count, MarkLanes* chance, std::int32_t m);
    // For each lane, over the first `count` places: the sum of the chances,
    // and of the chances times up[j] and times down[j], each as eight running
    // sums by place, as row_sum.
    void (*lane_sums)(const MarkLanes* chance, const double* up, const double* down, std::size_t count,
                      MarkLanes sums[3]);
};

// The active implementation's loops (dispatch.hpp), which a walk reads once,
// at its start.
const WalkKernels& walk_kernels();

}  // namespace quorvex::odds
