// The two steps of the Mersenne Twister (MT19937) that the native spins
// spend their time in, in one version per instruction set: the
// regeneration of the 624 state words, and the listing of the spins that
// `random.randint(0, 36)` keeps from them. One source (mt_lanes.hpp)
// compiled once per instruction set; every version gives the same words and
// the same list, and the one used is the active implementation's
// (dispatch.hpp).
#pragma once

#include "bet_model.hpp"

#include <cstdint>

namespace quorvex::mt {

inline constexpr int kN = 624;
inline constexpr int kM = 397;
// A listing may write this many entries past the ones it keeps.
inline constexpr int kSlack = 16;

// The numbers of the six corners, as bit masks: every covered number (below
// 32, then from 32 on, shifted down by 32), and the three that two corners
// share. A number's score is the sum of its two bits.
inline constexpr std::uint32_t numbers_scoring(int at_least, int from) {
    std::uint32_t mask = 0;
    for (int bit = 0; bit < 32 && from + bit < 37; ++bit) {
        if (corners_covering(from + bit) >= at_least) mask |= 1u << bit;
    }
    return mask;
}
inline constexpr std::uint32_t kCoveredLow = numbers_scoring(1, 0);
inline constexpr std::uint32_t kCoveredHigh = numbers_scoring(1, 32);
inline constexpr std::uint32_t kShared = numbers_scoring(2, 0);
static_assert(numbers_scoring(2, 32) == 0, "the kernels score shared numbers below 32 only");

struct Kernels {
    // Regenerates the 624 words in place.
    void (*twist)(std::uint32_t* words);
    // Lists the words from `from` on that a spin keeps (top six bits of the
    // tempered word below 37, the spin's number): each entry holds the
    // spin's score in the low eight bits (0 a miss, 1 a single hit, 2 a
    // double hit), above them the index just after the word, and the top
    // bit set. `kept` has room for kN + kSlack entries; returns the count.
    int (*list)(const std::uint32_t* words, int from, std::uint32_t* kept);
};

}  // namespace quorvex::mt
