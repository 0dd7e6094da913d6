// The steps on one state that planning and both walks share: the chances of
// a spin's three outcomes, a state's figures from its successors', and the
// walks' inner loops. All of it has internal linkage, one copy in each file
// that includes it, compiled for that file's instruction set.
#pragma once

#include "bet_model.hpp"
#include "walk_kernels.hpp"

#include <array>
#include <cstddef>

#if defined(__AVX2__)
#include <immintrin.h>
#define QUORVEX_FIGURE_QUADS 1
#elif defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORVEX_FIGURE_PAIRS 1
#endif

namespace quorvex::odds {

namespace {

// The chances of a miss, a single hit and a double hit: of the numbers 0 to
// 36, 16 lie outside the six corners, 18 in one corner and 3 in two.
constexpr std::array<int, 3> kScoreCounts = [] {
    std::array<int, 3> counts{};
    for (int n = 0; n <= 36; ++n) counts[static_cast<std::size_t>(spin_of(n))] += 1;
    return counts;
}();
constexpr double kMiss = kScoreCounts[0] / 37.0;
constexpr double kSingle = kScoreCounts[1] / 37.0;
constexpr double kDouble = kScoreCounts[2] / 37.0;

constexpr std::size_t at(long long i) { return static_cast<std::size_t>(i); }

// One figure of a state from the same figure of its three successors (a miss,
// a single hit, a double hit); the expected spins count the spin itself.
template <bool kCountsSpin>
double spin_value(double miss, double one, double two) {
    if constexpr (kCountsSpin) {
        return 1.0 + kMiss * miss + kSingle * one + kDouble * two;
    } else {
        return kMiss * miss + kSingle * one + kDouble * two;
    }
}

// A state's figures from those of its three successors: the four that sit
// side by side in a Cell four or two at a time where the instruction set
// allows, each lane the same products and sums, in the same order, as
// spin_value<false>.
inline Cell spin_figures(const Cell& miss, const Cell& one, const Cell& two) {
    static_assert(offsetof(Cell, floor) == offsetof(Cell, goal) + sizeof(double) &&
                  offsetof(Cell, final_balance) == offsetof(Cell, floor) + sizeof(double) &&
                  offsetof(Cell, ret) == offsetof(Cell, final_balance) + sizeof(double));
    Cell out;
#if defined(QUORVEX_FIGURE_QUADS)
    const __m256d sum = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(kMiss), _mm256_loadu_pd(&miss.goal)),
                                      _mm256_mul_pd(_mm256_set1_pd(kSingle), _mm256_loadu_pd(&one.goal)));
    const __m256d third = _mm256_mul_pd(_mm256_set1_pd(kDouble), _mm256_loadu_pd(&two.goal));
    _mm256_storeu_pd(&out.goal, _mm256_add_pd(sum, third));
#elif defined(QUORVEX_FIGURE_PAIRS)
    const auto pair = [](const double* m, const double* o, const double* t) {
        const __m128d sum = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(kMiss), _mm_loadu_pd(m)),
                                       _mm_mul_pd(_mm_set1_pd(kSingle), _mm_loadu_pd(o)));
        return _mm_add_pd(sum, _mm_mul_pd(_mm_set1_pd(kDouble), _mm_loadu_pd(t)));
    };
    _mm_storeu_pd(&out.goal, pair(&miss.goal, &one.goal, &two.goal));
    _mm_storeu_pd(&out.final_balance,
                  pair(&miss.final_balance, &one.final_balance, &two.final_balance));
#else
    out.goal = spin_value<false>(miss.goal, one.goal, two.goal);
    out.floor = spin_value<false>(miss.floor, one.floor, two.floor);
    out.final_balance = spin_value<false>(miss.final_balance, one.final_balance, two.final_balance);
    out.ret = spin_value<false>(miss.ret, one.ret, two.ret);
#endif
    out.spins = spin_value<true>(miss.spins, one.spins, two.spins);
    return out;
}

// The grid walk's row of one level below a mark.
inline void grid_row(Cell* row, const Cell* next, long long from, long long to, long long stake,
                     long long single, long long twice) {
    for (long long i = from; i < to; ++i) {
        row[i] = spin_figures(row[i - stake], next[i + single], next[i + twice]);
    }
}

// The figures of the state `below` mark m, numbered `index` among the
// reachable ones when its level's stake fits down to `fits` below the mark;
// any other (a stop, the mark, a mark above it, the goal) is found by its
// balance.
inline const Cell& successor(const Cell* cells, const Cell* by_balance, long long m, long long below,
                             std::int32_t index, long long fits) {
    return below >= 1 && below <= fits ? cells[index] : by_balance[m - below];
}

// The reachable walk's states of one level below a mark.
inline unsigned long long reach_level(const ReachColumns& map, Cell* cells, const Cell* by_balance,
                                      const ReachLevel& level) {
    const long long m = level.m;
    const auto state = [cells, by_balance, m](long long below, std::int32_t index,
                                              long long fits) -> const Cell& {
        return successor(cells, by_balance, m, below, index, fits);
    };
    unsigned long long walked = 0;
    for (std::size_t j = level.end; j-- > level.first;) {
        if (map.from[j] > m) continue;  // no run below this mark gets there
        ++walked;
        cells[j] = spin_figures(state(map.depth[j] + level.stake, map.miss[j], level.floor),
                                state(map.hit_depth[0][j], map.hit[0][j], level.next_floor),
                                state(map.hit_depth[1][j], map.hit[1][j], level.next_floor));
    }
    return walked;
}

}  // namespace

}  // namespace quorvex::odds
