// What planning, both walks and their inner loops (walk_loops.hpp) share:
// the chances of a spin's three outcomes and plain index arithmetic, all of
// it constants and constexpr functions with internal linkage.
#pragma once

#include "bet_model.hpp"

#include <array>
#include <cstddef>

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

// Division rounding down and up, for a divisor above 0.
constexpr long long floor_div(long long a, long long b) {
    const long long q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}
constexpr long long ceil_div(long long a, long long b) { return -floor_div(-a, b); }

}  // namespace

}  // namespace quorvex::odds
