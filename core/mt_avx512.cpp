// The generator kernels with AVX-512 (foundation instructions only): sixteen
// words a step. Compiled for AVX-512 on its own and only called where the
// processor and the system offer it. Every vector lives in registers or goes
// through unaligned loads and stores, and the steps it shares with the other
// kernel files have internal linkage.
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

// The kept lanes of a step: a branch-free count of a 16-bit mask (a loop
// over its bits costs a mispredicted branch a step, and std::popcount would
// be inline code shared with the files compiled for other sets).
int bits_set(unsigned mask) {
    mask = mask - ((mask >> 1) & 0x5555u);
    mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
    mask = (mask + (mask >> 4)) & 0x0f0fu;
    return static_cast<int>((mask + (mask >> 8)) & 0x1fu);
}

__m512i load(const std::uint32_t* p) { return _mm512_loadu_si512(p); }

void twist(std::uint32_t* mt) {
    const __m512i upper = _mm512_set1_epi32(static_cast<int>(kUpper));
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i matrix = _mm512_set1_epi32(static_cast<int>(kMatrixA));
    // A step of sixteen reads the words just after it and, from the second
    // stretch on, words 227 before it: all already in their new state or
    // not yet touched, as the scalar order has them.
    int kk = 0;
    for (int stretch = 0; stretch < 2; ++stretch) {
        const int end = stretch == 0 ? kN - kM : kN - 1;
        const int far = stretch == 0 ? kM : kM - kN;
        for (; kk + 16 <= end; kk += 16) {
            const __m512i hi = load(mt + kk);
            const __m512i lo = load(mt + kk + 1);
            const __m512i y = _mm512_or_si512(_mm512_and_si512(hi, upper), _mm512_andnot_si512(upper, lo));
            const __m512i odd = _mm512_maskz_mov_epi32(_mm512_test_epi32_mask(y, one), matrix);
            const __m512i next = _mm512_xor_si512(load(mt + kk + far),
                                                  _mm512_xor_si512(_mm512_srli_epi32(y, 1), odd));
            _mm512_storeu_si512(mt + kk, next);
        }
        for (; kk < end; ++kk) mt[kk] = mix(mt[kk], mt[kk + 1], mt[kk + far]);
    }
    mt[kN - 1] = mix(mt[kN - 1], mt[0], mt[kM - 1]);
}

int list(const std::uint32_t* words, int from, std::uint32_t* kept) {
    const __m512i b = _mm512_set1_epi32(static_cast<int>(0x9d2c5680u));
    const __m512i c = _mm512_set1_epi32(static_cast<int>(0xefc60000u));
    const __m512i limit = _mm512_set1_epi32(37);
    const __m512i flag = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    const __m512i lane_after = _mm512_setr_epi32(1 << 8, 2 << 8, 3 << 8, 4 << 8, 5 << 8, 6 << 8, 7 << 8, 8 << 8,
                                                 9 << 8, 10 << 8, 11 << 8, 12 << 8, 13 << 8, 14 << 8, 15 << 8,
                                                 16 << 8);
    const __m512i covered_low = _mm512_set1_epi32(static_cast<int>(kCoveredLow));
    const __m512i covered_high = _mm512_set1_epi32(static_cast<int>(kCoveredHigh));
    const __m512i shared = _mm512_set1_epi32(static_cast<int>(kShared));
    const __m512i thirty_two = _mm512_set1_epi32(32);
    const __m512i one = _mm512_set1_epi32(1);
    int n = 0;
    int i = from;
    for (; i + 16 <= kN; i += 16) {
        __m512i y = load(words + i);
        y = _mm512_xor_si512(y, _mm512_srli_epi32(y, 11));
        y = _mm512_xor_si512(y, _mm512_and_si512(_mm512_slli_epi32(y, 7), b));
        y = _mm512_xor_si512(y, _mm512_and_si512(_mm512_slli_epi32(y, 15), c));
        const __m512i top = _mm512_srli_epi32(y, 26);
        const __mmask16 keep = _mm512_cmplt_epu32_mask(top, limit);
        // The score from the masks: a shift by 32 or more gives 0, and so
        // does top - 32 for a number below 32 (a huge count as unsigned).
        const __m512i covered = _mm512_or_si512(_mm512_srlv_epi32(covered_low, top),
                                                _mm512_srlv_epi32(covered_high, _mm512_sub_epi32(top, thirty_two)));
        const __m512i score = _mm512_add_epi32(_mm512_and_si512(covered, one),
                                               _mm512_and_si512(_mm512_srlv_epi32(shared, top), one));
        const __m512i entry = _mm512_or_si512(
            _mm512_or_si512(score, flag), _mm512_add_epi32(_mm512_set1_epi32(i << 8), lane_after));
        // Packed in a register, then stored whole: the entries past the kept
        // ones land in the list's spare room.
        _mm512_storeu_si512(kept + n, _mm512_maskz_compress_epi32(keep, entry));
        n += bits_set(keep);
    }
    for (; i < kN; ++i) {
        const std::uint32_t e = entry_one(words[i], i);
        if (e >> 31) kept[n++] = e;
    }
    return n;
}

}  // namespace

const Kernels kAvx512{"avx512", twist, list};

}  // namespace quorvex::mt
