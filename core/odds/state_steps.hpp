// The steps on one state that planning and both walks share: the chances of
// a spin's three outcomes and a state's figures from its successors'. All of
// it has internal linkage, one copy in each file that includes it.
#pragma once

#include "exact_odds.hpp"

#include <array>
#include <cstddef>

#if defined(__SSE2__) || defined(_M_X64)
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

#ifdef QUORVEX_FIGURE_PAIRS
// Two neighbouring figures of a state at once, each lane the same products
// and sums, in the same order, as spin_value<false>.
inline __m128d spin_pair(const double* miss, const double* one, const double* two) {
    const __m128d sum = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(kMiss), _mm_loadu_pd(miss)),
                                   _mm_mul_pd(_mm_set1_pd(kSingle), _mm_loadu_pd(one)));
    return _mm_add_pd(sum, _mm_mul_pd(_mm_set1_pd(kDouble), _mm_loadu_pd(two)));
}
#endif

// A state's figures from those of its three successors.
template <class Cell>
Cell spin_figures(const Cell& miss, const Cell& one, const Cell& two) {
#ifdef QUORVEX_FIGURE_PAIRS
    static_assert(offsetof(Cell, floor) == offsetof(Cell, goal) + sizeof(double) &&
                  offsetof(Cell, ret) == offsetof(Cell, final_balance) + sizeof(double));
    Cell out;
    _mm_storeu_pd(&out.goal, spin_pair(&miss.goal, &one.goal, &two.goal));
    out.spins = spin_value<true>(miss.spins, one.spins, two.spins);
    _mm_storeu_pd(&out.final_balance, spin_pair(&miss.final_balance, &one.final_balance, &two.final_balance));
    return out;
#else
    return Cell{spin_value<false>(miss.goal, one.goal, two.goal),
                spin_value<false>(miss.floor, one.floor, two.floor),
                spin_value<true>(miss.spins, one.spins, two.spins),
                spin_value<false>(miss.final_balance, one.final_balance, two.final_balance),
                spin_value<false>(miss.ret, one.ret, two.ret)};
#endif
}

}  // namespace

}  // namespace quorvex::odds
