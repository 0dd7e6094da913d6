// The generator kernels with AVX2: eight words a step. Compiled for AVX2 on
// its own and only called where the processor and the system offer it. Every
// vector lives in registers or goes through unaligned loads and stores, and
// the steps it shares with the other kernel files have internal linkage.
#include "mt_kernels.hpp"
#include "mt_steps.hpp"

#include <immintrin.h>

namespace quorvex::mt {

namespace {

// A word's entry in the list of spins, as the vector steps make it.
std::uint32_t entry_one(std::uint32_t y, int i) {
    const std::uint32_t top = top_six(y);
    if (top >= 37u) return top;
    return score_of(top) | (static_cast<std::uint32_t>(i + 1) << 8) | 0x80000000u;
}

// For each 8-bit mask of kept lanes: the lanes in order, and how many.
struct Packing {
    std::uint8_t lanes[256][8];
    std::uint8_t count[256];
};

constexpr Packing kPacking = [] {
    Packing p{};
    for (int mask = 0; mask < 256; ++mask) {
        int n = 0;
        for (int lane = 0; lane < 8; ++lane) {
            if (mask & (1 << lane)) p.lanes[mask][n++] = static_cast<std::uint8_t>(lane);
        }
        p.count[mask] = static_cast<std::uint8_t>(n);
    }
    return p;
}();

__m256i load(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

void twist(std::uint32_t* mt) {
    const __m256i upper = _mm256_set1_epi32(static_cast<int>(kUpper));
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i matrix = _mm256_set1_epi32(static_cast<int>(kMatrixA));
    // A step of eight reads the words just after it and, from the second
    // stretch on, words 227 before it: all already in their new state or
    // not yet touched, as the scalar order has them.
    int kk = 0;
    for (int stretch = 0; stretch < 2; ++stretch) {
        const int end = stretch == 0 ? kN - kM : kN - 1;
        const int far = stretch == 0 ? kM : kM - kN;
        for (; kk + 8 <= end; kk += 8) {
            const __m256i hi = load(mt + kk);
            const __m256i lo = load(mt + kk + 1);
            const __m256i y = _mm256_or_si256(_mm256_and_si256(hi, upper), _mm256_andnot_si256(upper, lo));
            const __m256i odd = _mm256_cmpeq_epi32(_mm256_and_si256(y, one), one);
            const __m256i next = _mm256_xor_si256(
                load(mt + kk + far),
                _mm256_xor_si256(_mm256_srli_epi32(y, 1), _mm256_and_si256(odd, matrix)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(mt + kk), next);
        }
        for (; kk < end; ++kk) mt[kk] = mix(mt[kk], mt[kk + 1], mt[kk + far]);
    }
    mt[kN - 1] = mix(mt[kN - 1], mt[0], mt[kM - 1]);
}

int list(const std::uint32_t* words, int from, std::uint32_t* kept) {
    const __m256i b = _mm256_set1_epi32(static_cast<int>(0x9d2c5680u));
    const __m256i c = _mm256_set1_epi32(static_cast<int>(0xefc60000u));
    const __m256i limit = _mm256_set1_epi32(37);
    const __m256i flag = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i lane_after = _mm256_setr_epi32(1 << 8, 2 << 8, 3 << 8, 4 << 8, 5 << 8, 6 << 8, 7 << 8, 8 << 8);
    const __m256i covered_low = _mm256_set1_epi32(static_cast<int>(kCoveredLow));
    const __m256i covered_high = _mm256_set1_epi32(static_cast<int>(kCoveredHigh));
    const __m256i shared = _mm256_set1_epi32(static_cast<int>(kShared));
    const __m256i thirty_two = _mm256_set1_epi32(32);
    const __m256i one = _mm256_set1_epi32(1);
    int n = 0;
    int i = from;
    for (; i + 8 <= kN; i += 8) {
        __m256i y = load(words + i);
        y = _mm256_xor_si256(y, _mm256_srli_epi32(y, 11));
        y = _mm256_xor_si256(y, _mm256_and_si256(_mm256_slli_epi32(y, 7), b));
        y = _mm256_xor_si256(y, _mm256_and_si256(_mm256_slli_epi32(y, 15), c));
        const __m256i top = _mm256_srli_epi32(y, 26);
        const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(limit, top)));
        // The score from the masks: a shift by 32 or more gives 0, and so
        // does top - 32 for a number below 32 (a huge count as unsigned).
        const __m256i covered = _mm256_or_si256(_mm256_srlv_epi32(covered_low, top),
                                                _mm256_srlv_epi32(covered_high, _mm256_sub_epi32(top, thirty_two)));
        const __m256i score = _mm256_add_epi32(_mm256_and_si256(covered, one),
                                               _mm256_and_si256(_mm256_srlv_epi32(shared, top), one));
        const __m256i entry = _mm256_or_si256(
            _mm256_or_si256(score, flag), _mm256_add_epi32(_mm256_set1_epi32(i << 8), lane_after));
        const __m256i order = _mm256_cvtepu8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPacking.lanes[mask])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept + n), _mm256_permutevar8x32_epi32(entry, order));
        n += kPacking.count[mask];
    }
    for (; i < kN; ++i) {
        const std::uint32_t e = entry_one(words[i], i);
        if (e >> 31) kept[n++] = e;
    }
    return n;
}

}  // namespace

const Kernels kAvx2{"avx2", twist, list};

}  // namespace quorvex::mt
