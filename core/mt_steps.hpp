// The generator's steps on one word, shared by the kernel files. Everything
// here has internal linkage: each kernel file is compiled for its own
// instruction set, so each keeps its own copy, and no code compiled for a
// wider set can stand in for another file's.
#pragma once

#include "mt_kernels.hpp"

#include <cstdint>

namespace quorvex::mt {

namespace {

constexpr std::uint32_t kMatrixA = 0x9908b0dfu;
constexpr std::uint32_t kUpper = 0x80000000u;
constexpr std::uint32_t kLower = 0x7fffffffu;

// One word of the regeneration, from the word, the next one and the one kM
// further on.
constexpr std::uint32_t mix(std::uint32_t hi, std::uint32_t lo, std::uint32_t far) {
    const std::uint32_t y = (hi & kUpper) | (lo & kLower);
    return far ^ (y >> 1) ^ ((0u - (y & 1u)) & kMatrixA);
}

// The top six bits of a tempered word: the last tempering step
// (y ^= y >> 18) leaves them as they are.
constexpr std::uint32_t top_six(std::uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    return y >> 26;
}

// The score of a number below 64: its covered bit plus its shared bit.
constexpr std::uint32_t score_of(std::uint32_t n) {
    const std::uint32_t covered = n < 32u ? kCoveredLow >> n : kCoveredHigh >> (n - 32u);
    return (covered & 1u) + (n < 32u ? (kShared >> n) & 1u : 0u);
}

}  // namespace

}  // namespace quorvex::mt
