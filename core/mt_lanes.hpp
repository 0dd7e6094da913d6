// The generator kernels (mt_kernels.hpp) in one source over the words of a
// vector, for core/set_kernels.cpp alone: each build of it, for its
// instruction set, compiles the widest words that set has (four with SSE2 on
// plain x86-64, one elsewhere, eight with AVX2, sixteen with AVX-512). Everything here has internal
// linkage and calls no inline or template function with external linkage:
// code compiled for a wider set must never stand in, at link time, for a
// plain file's.
#pragma once

#include "mt_kernels.hpp"
#include "mt_steps.hpp"

#include <cstdint>

#if defined(__AVX512F__) || defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORVEX_WORDS_SSE2 1
#endif

namespace quorvex::mt {

namespace {

// Every six-bit number's entry bits below the index: its score (0 for 37 and
// above, which no spin keeps).
struct ScoreTable {
    std::uint8_t of[64];
};
constexpr ScoreTable kScoreOf = [] {
    ScoreTable table{};
    for (std::uint32_t n = 0; n < 64; ++n) table.of[n] = static_cast<std::uint8_t>(score_of(n));
    return table;
}();

// Words side by side, kWidth to a vector: the same bits as the one-word
// steps (mt_steps.hpp), lane by lane. Words<1> is the plain loop itself.
template <int kWidth>
struct Words;

template <>
struct Words<1> {
    using V = std::uint32_t;
    static V load(const std::uint32_t* p) { return *p; }
    static void store(std::uint32_t* p, V v) { *p = v; }
    static V splat(std::uint32_t x) { return x; }
    static V both(V a, V b) { return a & b; }
    static V either(V a, V b) { return a | b; }
    static V but(V a, V b) { return a ^ b; }
    template <int kBits>
    static V left(V a) {
        return a << kBits;
    }
    template <int kBits>
    static V right(V a) {
        return a >> kBits;
    }
    // `m` where y is odd, else 0.
    static V when_odd(V y, V m) { return (0u - (y & 1u)) & m; }
    // The entry of word `i` whose tempered top six bits are `top`, written
    // whether the spin keeps it or not (branch-free); returns 1 where it
    // keeps it, which the count moves on by.
    static int keep(std::uint32_t* kept, V top, int i) {
        *kept = kScoreOf.of[top] | (static_cast<std::uint32_t>(i + 1) << 8) | 0x80000000u;
        return top < 37u ? 1 : 0;
    }
};

#if defined(QUORVEX_WORDS_SSE2)
// Plain x86-64 (SSE2, which every such processor has): four words a vector
// for the regeneration. SSE2 has no shift by lanes nor shuffle by a mask to
// pack the kept lanes, so the plain listing is list() below.
template <>
struct Words<4> {
    using V = __m128i;
    static V load(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store(std::uint32_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static V splat(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
    static V both(V a, V b) { return _mm_and_si128(a, b); }
    static V either(V a, V b) { return _mm_or_si128(a, b); }
    static V but(V a, V b) { return _mm_xor_si128(a, b); }
    template <int kBits>
    static V left(V a) {
        return _mm_slli_epi32(a, kBits);
    }
    template <int kBits>
    static V right(V a) {
        return _mm_srli_epi32(a, kBits);
    }
    static V when_odd(V y, V m) {
        const V one = splat(1);
        return _mm_and_si128(_mm_cmpeq_epi32(_mm_and_si128(y, one), one), m);
    }
};
#endif

#if defined(__AVX2__) && !defined(__AVX512F__)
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

template <>
struct Words<8> {
    using V = __m256i;
    static V load(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(std::uint32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static V splat(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    static V both(V a, V b) { return _mm256_and_si256(a, b); }
    static V either(V a, V b) { return _mm256_or_si256(a, b); }
    static V but(V a, V b) { return _mm256_xor_si256(a, b); }
    template <int kBits>
    static V left(V a) {
        return _mm256_slli_epi32(a, kBits);
    }
    template <int kBits>
    static V right(V a) {
        return _mm256_srli_epi32(a, kBits);
    }
    static V when_odd(V y, V m) {
        const V one = splat(1);
        return _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_and_si256(y, one), one), m);
    }
    static V plus(V a, V b) { return _mm256_add_epi32(a, b); }
    static V minus(V a, V b) { return _mm256_sub_epi32(a, b); }
    // a >> counts, lane by lane: 0 for a count of 32 or more.
    static V right_by(V a, V counts) { return _mm256_srlv_epi32(a, counts); }
    // Lane k's index after its word, k + 1, above the entry's low eight bits.
    static V after() { return _mm256_setr_epi32(1 << 8, 2 << 8, 3 << 8, 4 << 8, 5 << 8, 6 << 8, 7 << 8, 8 << 8); }
    // The entries of the lanes a spin keeps (top below 37) packed to the
    // front of `kept` (the others land in the list's spare room); returns
    // how many.
    static int pack(std::uint32_t* kept, V entries, V top) {
        const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(splat(37), top)));
        const V order = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPacking.lanes[mask])));
        store(kept, _mm256_permutevar8x32_epi32(entries, order));
        return kPacking.count[mask];
    }
};
#endif

#if defined(__AVX512F__)
// The kept lanes of a step: a branch-free count of a 16-bit mask (a loop
// over its bits costs a mispredicted branch a step, and std::popcount would
// be inline code with external linkage).
int bits_set(unsigned mask) {
    mask = mask - ((mask >> 1) & 0x5555u);
    mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
    mask = (mask + (mask >> 4)) & 0x0f0fu;
    return static_cast<int>((mask + (mask >> 8)) & 0x1fu);
}

template <>
struct Words<16> {
    using V = __m512i;
    static V load(const std::uint32_t* p) { return _mm512_loadu_si512(p); }
    static void store(std::uint32_t* p, V v) { _mm512_storeu_si512(p, v); }
    static V splat(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
    static V both(V a, V b) { return _mm512_and_si512(a, b); }
    static V either(V a, V b) { return _mm512_or_si512(a, b); }
    static V but(V a, V b) { return _mm512_xor_si512(a, b); }
    template <int kBits>
    static V left(V a) {
        return _mm512_slli_epi32(a, kBits);
    }
    template <int kBits>
    static V right(V a) {
        return _mm512_srli_epi32(a, kBits);
    }
    static V when_odd(V y, V m) { return _mm512_maskz_mov_epi32(_mm512_test_epi32_mask(y, splat(1)), m); }
    static V plus(V a, V b) { return _mm512_add_epi32(a, b); }
    static V minus(V a, V b) { return _mm512_sub_epi32(a, b); }
    static V right_by(V a, V counts) { return _mm512_srlv_epi32(a, counts); }
    static V after() {
        return _mm512_setr_epi32(1 << 8, 2 << 8, 3 << 8, 4 << 8, 5 << 8, 6 << 8, 7 << 8, 8 << 8, 9 << 8, 10 << 8,
                                 11 << 8, 12 << 8, 13 << 8, 14 << 8, 15 << 8, 16 << 8);
    }
    // Packed in a register, then stored whole: the entries past the kept
    // ones land in the list's spare room.
    static int pack(std::uint32_t* kept, V entries, V top) {
        const __mmask16 mask = _mm512_cmplt_epu32_mask(top, splat(37));
        store(kept, _mm512_maskz_compress_epi32(mask, entries));
        return bits_set(mask);
    }
};
#endif

// The widest words of this build's instruction set.
#if defined(__AVX512F__)
using Widest = Words<16>;
#elif defined(__AVX2__)
using Widest = Words<8>;
#elif defined(QUORVEX_WORDS_SSE2)
using Widest = Words<4>;
#else
using Widest = Words<1>;
#endif


// A vector of kWidth words reads the words just after it and, from the
// second stretch on, words 227 before it: all already in their new state or
// not yet touched, as the one-word order has them.
template <class W>
void twist_with(std::uint32_t* mt) {
    constexpr int kWidth = static_cast<int>(sizeof(typename W::V) / sizeof(std::uint32_t));
    const auto upper = W::splat(kUpper), matrix = W::splat(kMatrixA);
    int kk = 0;
    for (int stretch = 0; stretch < 2; ++stretch) {
        const int end = stretch == 0 ? kN - kM : kN - 1;
        const int far = stretch == 0 ? kM : kM - kN;
        for (; kk + kWidth <= end; kk += kWidth) {
            const auto y = W::either(W::both(W::load(mt + kk), upper),
                                     W::both(W::load(mt + kk + 1), W::splat(kLower)));
            W::store(mt + kk, W::but(W::load(mt + kk + far), W::but(W::template right<1>(y), W::when_odd(y, matrix))));
        }
        for (; kk < end; ++kk) mt[kk] = mix(mt[kk], mt[kk + 1], mt[kk + far]);
    }
    mt[kN - 1] = mix(mt[kN - 1], mt[0], mt[kM - 1]);
}

// The top six bits of kWidth tempered words (top_six, lane by lane).
template <class W>
typename W::V tops(typename W::V y) {
    y = W::but(y, W::template right<11>(y));
    y = W::but(y, W::both(W::template left<7>(y), W::splat(0x9d2c5680u)));
    y = W::but(y, W::both(W::template left<15>(y), W::splat(0xefc60000u)));
    return W::template right<26>(y);
}

// The entries of words i to i + kWidth - 1 whose tempered top six bits are
// `top`, as Words<1>::keep makes each, the score from the masks: a shift by
// 32 or more gives 0, and so does top - 32 for a number below 32 (a huge
// count as unsigned).
template <class W>
typename W::V entries(typename W::V top, int i) {
    const auto one = W::splat(1);
    const auto covered = W::either(W::right_by(W::splat(kCoveredLow), top),
                                   W::right_by(W::splat(kCoveredHigh), W::minus(top, W::splat(32))));
    const auto score = W::plus(W::both(covered, one), W::both(W::right_by(W::splat(kShared), top), one));
    return W::either(W::either(score, W::splat(0x80000000u)),
                     W::plus(W::splat(static_cast<std::uint32_t>(i) << 8), W::after()));
}

template <class W>
int list_with(const std::uint32_t* words, int from, std::uint32_t* kept) {
    constexpr int kWidth = static_cast<int>(sizeof(typename W::V) / sizeof(std::uint32_t));
    int n = 0;
    int i = from;
    for (; i + kWidth <= kN; i += kWidth) {
        const auto top = tops<W>(W::load(words + i));
        n += W::pack(kept + n, entries<W>(top, i), top);
    }
    for (; i < kN; ++i) n += Words<1>::keep(kept + n, tops<Words<1>>(words[i]), i);
    return n;
}

// The listing: one pass of the widest vectors with AVX2 or AVX-512; without
// them, in two passes: the entries of all words (a loop the
// compiler turns into vector code), then the list, branch-free: every entry
// is written, and the count moves on by the entry's top bit. Faster on plain
// x86-64 than one pass of four-word vectors that unpack their entries one
// by one (1.8 against 2.1 ns a spin, bench_offline's floor).
#if defined(__AVX512F__) || defined(__AVX2__)
int list(const std::uint32_t* words, int from, std::uint32_t* kept) { return list_with<Widest>(words, from, kept); }
#else
int list(const std::uint32_t* words, int from, std::uint32_t* kept) {
    std::uint32_t entry[kN];
    for (int i = from; i < kN; ++i) {
        const std::uint32_t top = top_six(words[i]);
        entry[i] = top | (static_cast<std::uint32_t>(i + 1) << 8) | (top < 37u ? 0x80000000u : 0u);
    }
    // Four words a step: the loop's own count and test would otherwise be a
    // third of its work. Each entry's number becomes its score on the way.
    auto scored = [](std::uint32_t e) { return (e & ~0xffu) | kScoreOf.of[e & 0x3fu]; };
    int n = 0;
    int i = from;
    for (; i + 3 < kN; i += 4) {
        const std::uint32_t e0 = entry[i], e1 = entry[i + 1], e2 = entry[i + 2], e3 = entry[i + 3];
        kept[n] = scored(e0);
        n += static_cast<int>(e0 >> 31);
        kept[n] = scored(e1);
        n += static_cast<int>(e1 >> 31);
        kept[n] = scored(e2);
        n += static_cast<int>(e2 >> 31);
        kept[n] = scored(e3);
        n += static_cast<int>(e3 >> 31);
    }
    for (; i < kN; ++i) {
        kept[n] = scored(entry[i]);
        n += static_cast<int>(entry[i] >> 31);
    }
    return n;
}
#endif

void twist(std::uint32_t* words) { twist_with<Widest>(words); }

// The kernels of the instruction set this build is for.
constexpr Kernels kGeneratorHere = {&twist, &list};

}  // namespace

}  // namespace quorvex::mt
