// The generator kernels in plain C++, for any processor.
#include "mt_kernels.hpp"
#include "mt_steps.hpp"

#include <array>
#include <cstddef>

namespace quorvex::mt {

namespace {

// Every six-bit number's score (0 for 37 and above, which no spin keeps).
constexpr std::array<std::uint8_t, 64> kScoreOf = [] {
    std::array<std::uint8_t, 64> table{};
    for (std::uint32_t n = 0; n < 64; ++n) {
        table[n] = static_cast<std::uint8_t>(score_of(n));
    }
    return table;
}();

void twist(std::uint32_t* mt) {
    int kk = 0;
    for (; kk < kN - kM; ++kk) mt[kk] = mix(mt[kk], mt[kk + 1], mt[kk + kM]);
    for (; kk < kN - 1; ++kk) mt[kk] = mix(mt[kk], mt[kk + 1], mt[kk + (kM - kN)]);
    mt[kN - 1] = mix(mt[kN - 1], mt[0], mt[kM - 1]);
}

int list(const std::uint32_t* words, int from, std::uint32_t* kept) {
    // Two passes: the entries of all words (a loop the compiler turns into
    // vector code), then the list, branch-free: every entry is written, and
    // the count moves on by the entry's top bit, set for the words a spin keeps.
    std::uint32_t entry[kN];
    for (int i = from; i < kN; ++i) {
        const std::uint32_t top = top_six(words[i]);
        entry[i] = top | (static_cast<std::uint32_t>(i + 1) << 8) | (top < 37u ? 0x80000000u : 0u);
    }
    // Four words a step: the loop's own count and test would otherwise be a
    // third of its work. Each entry's number becomes its score on the way.
    auto scored = [](std::uint32_t e) { return (e & ~0xffu) | kScoreOf[e & 0x3fu]; };
    std::size_t n = 0;
    int i = from;
    for (; i + 3 < kN; i += 4) {
        const std::uint32_t e0 = entry[i], e1 = entry[i + 1], e2 = entry[i + 2], e3 = entry[i + 3];
        kept[n] = scored(e0);
        n += e0 >> 31;
        kept[n] = scored(e1);
        n += e1 >> 31;
        kept[n] = scored(e2);
        n += e2 >> 31;
        kept[n] = scored(e3);
        n += e3 >> 31;
    }
    for (; i < kN; ++i) {
        kept[n] = scored(entry[i]);
        n += entry[i] >> 31;
    }
    return static_cast<int>(n);
}

}  // namespace

const Kernels kScalar{"scalar", twist, list};

}  // namespace quorvex::mt
