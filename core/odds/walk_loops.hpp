// The walks' inner loops (walk_kernels.hpp) in one source over the lanes of
// a vector, for core/set_kernels.cpp alone: each build of it, for its
// instruction set, compiles the widest lanes that set has. Everything here
// has internal linkage and calls no inline or template function with
// external linkage (no std::min, std::bit_cast, std::array): code compiled
// for a wider set must never stand in, at link time, for a plain file's.
#pragma once

#include "state_steps.hpp"
#include "walk_kernels.hpp"

#include <cstddef>
#include <cstdint>

#if defined(__AVX512F__)
#include <immintrin.h>
#define QUORVEX_FIGURE_QUADS 1
#define QUORVEX_FIGURE_OCTETS 1
#elif defined(__AVX2__)
#include <immintrin.h>
#define QUORVEX_FIGURE_QUADS 1
#elif defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORVEX_FIGURE_PAIRS 1
#endif

namespace quorvex::odds {

namespace {

// Balances side by side, several to a vector: the same products and sums
// as the plain loop, lane by lane. Lanes<1> is the plain loop itself.
template <int kWidth>
struct Lanes;

template <>
struct Lanes<1> {
    using V = double;
    static V load(const double* p) { return *p; }
    static void store(double* p, V v) { *p = v; }
    static V splat(double x) { return x; }
    static V add(V a, V b) { return a + b; }
    static V mul(V a, V b) { return a * b; }
    // A mask keeps all bits or none: the lane itself or +0.
    static V keep(V a, const std::uint64_t* mask) { return *mask ? a : 0.0; }
};
#if defined(QUORVEX_FIGURE_PAIRS) || defined(QUORVEX_FIGURE_QUADS)
template <>
struct Lanes<2> {
    using V = __m128d;
    static V load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, V v) { _mm_storeu_pd(p, v); }
    static V splat(double x) { return _mm_set1_pd(x); }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V keep(V a, const std::uint64_t* mask) {
        return _mm_and_pd(a, _mm_load_pd(reinterpret_cast<const double*>(mask)));
    }
};
#endif
#if defined(QUORVEX_FIGURE_QUADS)
template <>
struct Lanes<4> {
    using V = __m256d;
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V splat(double x) { return _mm256_set1_pd(x); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V keep(V a, const std::uint64_t* mask) {
        return _mm256_and_pd(a, _mm256_load_pd(reinterpret_cast<const double*>(mask)));
    }
};
#endif
#if defined(QUORVEX_FIGURE_OCTETS)
template <>
struct Lanes<8> {
    using V = __m512d;
    static V load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    static V splat(double x) { return _mm512_set1_pd(x); }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V keep(V a, const std::uint64_t* mask) {
        return _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(a), _mm512_load_si512(mask)));
    }
};
#endif

// The widest vectors of this file's instruction set, for the loops whose
// bits do not depend on the width.
#if defined(QUORVEX_FIGURE_OCTETS)
constexpr int kWidestLanes = 8;
#elif defined(QUORVEX_FIGURE_QUADS)
constexpr int kWidestLanes = 4;
#elif defined(QUORVEX_FIGURE_PAIRS)
constexpr int kWidestLanes = 2;
#else
constexpr int kWidestLanes = 1;
#endif

// A level row's places from `i` on, kWidth at a time while a whole vector
// fits; returns the first place left. A vector's misses read places a stake
// before it, all written before it when the stake is at least kWidth. With
// `plus`, each place also gets plus[i] added last (the row of the spins'
// times, which reads itself as the chances' row does).
template <int kWidth, bool kPlus>
long long row_lanes(const GridRow& f, const LevelSpan& s, long long i, const double* plus) {
    using L = Lanes<kWidth>;
    const auto miss = L::splat(kMiss), single = L::splat(kSingle), twice = L::splat(kDouble);
    // In locals: the stores to the row could otherwise be taken to change
    // the span itself.
    double* const row = f.row;
    const double* const by_miss_from = f.row - s.stake;
    const double* const by_single_from = f.next + s.single;
    const double* const by_twice_from = f.next + s.twice;
    const long long to = s.to;
    for (; i + kWidth <= to; i += kWidth) {
        const auto by_miss = L::mul(miss, L::load(by_miss_from + i));
        const auto by_single = L::mul(single, L::load(by_single_from + i));
        const auto by_twice = L::mul(twice, L::load(by_twice_from + i));
        auto sum = L::add(L::add(by_miss, by_single), by_twice);
        if constexpr (kPlus) sum = L::add(sum, L::load(plus + i));
        L::store(row + i, sum);
    }
    return i;
}

// One level row: the widest vectors the stake allows, then narrower ones for
// what is left.
template <bool kPlus>
void level_row_with(const GridRow& f, const LevelSpan& span, const double* plus) {
    [[maybe_unused]] const long long stake = span.stake;
    long long i = span.from;
#if defined(QUORVEX_FIGURE_OCTETS)
    if (stake >= 8) i = row_lanes<8, kPlus>(f, span, i, plus);
#endif
#if defined(QUORVEX_FIGURE_QUADS)
    if (stake >= 4) i = row_lanes<4, kPlus>(f, span, i, plus);
#endif
#if defined(QUORVEX_FIGURE_PAIRS) || defined(QUORVEX_FIGURE_QUADS)
    if (stake >= 2) i = row_lanes<2, kPlus>(f, span, i, plus);
#endif
    row_lanes<1, kPlus>(f, span, i, plus);
}

inline void level_row(const GridRow& f, const LevelSpan& span) { level_row_with<false>(f, span, nullptr); }
inline void level_row_plus(const GridRow& f, const LevelSpan& span, const double* plus) {
    level_row_with<true>(f, span, plus);
}

// to[i] += weight * from[i], kWidth at a time from `i` while a whole vector
// fits; returns the first place left. Each place is a sum of its own, so any
// width gives the same bits.
template <int kWidth>
long long add_weighted_lanes(double* to, const double* from, double weight, long long n, long long i) {
    using L = Lanes<kWidth>;
    const auto w = L::splat(weight);
    for (; i + kWidth <= n; i += kWidth) L::store(to + i, L::add(L::load(to + i), L::mul(w, L::load(from + i))));
    return i;
}

inline void add_weighted(double* to, const double* from, double weight, long long n) {
    long long i = 0;
#if defined(QUORVEX_FIGURE_OCTETS)
    i = add_weighted_lanes<8>(to, from, weight, n, i);
#endif
#if defined(QUORVEX_FIGURE_QUADS)
    i = add_weighted_lanes<4>(to, from, weight, n, i);
#endif
#if defined(QUORVEX_FIGURE_PAIRS) || defined(QUORVEX_FIGURE_QUADS)
    i = add_weighted_lanes<2>(to, from, weight, n, i);
#endif
    add_weighted_lanes<1>(to, from, weight, n, i);
}

// The sum of from[0] to from[n - 1] as eight running sums by place (place k
// sums from[k], from[k + 8], ... in that order), then added up in pairs: the
// same bits whatever the width of the vectors that keep the running sums.
template <int kWidth>
double row_sum_lanes(const double* from, long long n) {
    using L = Lanes<kWidth>;
    constexpr int kVectors = 8 / kWidth;
    typename L::V sums[kVectors];
    for (int v = 0; v < kVectors; ++v) sums[v] = L::splat(0.0);
    long long i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int v = 0; v < kVectors; ++v) sums[v] = L::add(sums[v], L::load(from + i + v * kWidth));
    }
    double by_place[8];
    for (int v = 0; v < kVectors; ++v) L::store(by_place + v * kWidth, sums[v]);
    for (int k = 0; i + k < n; ++k) by_place[k] += from[i + k];
    return ((by_place[0] + by_place[1]) + (by_place[2] + by_place[3])) +
           ((by_place[4] + by_place[5]) + (by_place[6] + by_place[7]));
}

inline double row_sum(const double* from, long long n) { return row_sum_lanes<kWidestLanes>(from, n); }

// Over from[0] to from[n - 1], place k standing for x0 + k: the sums of
// from[k], of from[k] * x and of (from[k] * x) * x, each as eight running
// sums by place added up in pairs, as row_sum's: the same bits whatever the
// width of the vectors.
template <int kWidth>
void moment_sums_lanes(const double* from, long long n, double x0, double out[3]) {
    using L = Lanes<kWidth>;
    using V = typename L::V;
    constexpr int kVectors = 8 / kWidth;
    V sums[3][kVectors], x[kVectors];
    alignas(64) double first[8];
    for (int k = 0; k < 8; ++k) first[k] = x0 + static_cast<double>(k);
    for (int v = 0; v < kVectors; ++v) {
        for (auto& s : sums) s[v] = L::splat(0.0);
        x[v] = L::load(first + v * kWidth);
    }
    const V eight = L::splat(8.0);
    long long i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int v = 0; v < kVectors; ++v) {
            const V p = L::load(from + i + v * kWidth);
            const V px = L::mul(p, x[v]);
            sums[0][v] = L::add(sums[0][v], p);
            sums[1][v] = L::add(sums[1][v], px);
            sums[2][v] = L::add(sums[2][v], L::mul(px, x[v]));
            x[v] = L::add(x[v], eight);
        }
    }
    double by_place[3][8];
    for (int f = 0; f < 3; ++f) {
        for (int v = 0; v < kVectors; ++v) L::store(by_place[f] + v * kWidth, sums[f][v]);
    }
    for (int k = 0; i + k < n; ++k) {
        const double p = from[i + k];
        const double xk = x0 + static_cast<double>(i + k);
        by_place[0][k] += p;
        by_place[1][k] += p * xk;
        by_place[2][k] += (p * xk) * xk;
    }
    for (int f = 0; f < 3; ++f) {
        const double* b = by_place[f];
        out[f] = ((b[0] + b[1]) + (b[2] + b[3])) + ((b[4] + b[5]) + (b[6] + b[7]));
    }
}

inline void moment_sums(const double* from, long long n, double x0, double out[3]) {
    moment_sums_lanes<kWidestLanes>(from, n, x0, out);
}

// Lanes of the first `walked` marks kept, the others 0: all bits of a lane
// kept or none.
struct alignas(64) FirstLanes {
    std::uint64_t bits[kMarkLanes];
};
struct FirstLanesByCount {
    FirstLanes by_count[kMarkLanes + 1];
};
constexpr FirstLanesByCount kFirstLanes = [] {
    FirstLanesByCount masks{};
    for (int walked = 0; walked <= kMarkLanes; ++walked) {
        for (int k = 0; k < kMarkLanes; ++k) masks.by_count[walked].bits[k] = k < walked ? ~std::uint64_t{0} : 0;
    }
    return masks;
}();

// The reachable walk's states for eight marks side by side, kWidth lanes to
// a vector: each lane the same products and sums, in the same order, as one
// mark walked alone, and a lane whose mark does not walk the state pushes
// +0, which changes no sum.
template <int kWidth>
void push_chances_lanes(const ForwardStep* steps, std::size_t count, MarkLanes* chance, std::int32_t m) {
    using L = Lanes<kWidth>;
    constexpr int kVectors = kMarkLanes / kWidth;
    const auto miss = L::splat(kMiss), single = L::splat(kSingle), twice = L::splat(kDouble);
    for (std::size_t j = 0; j < count; ++j) {
        const ForwardStep& s = steps[j];
        double* const here = chance[j].lane;
        // Lane k's mark, m - k, walks the state when from <= m - k.
        const long long walked = static_cast<long long>(m) - s.from + 1;
        if (walked <= 0) {
            for (int v = 0; v < kVectors; ++v) L::store(here + v * kWidth, L::splat(0.0));
            continue;
        }
        const std::uint64_t* const keep = kFirstLanes.by_count[walked < kMarkLanes ? walked : kMarkLanes].bits;
        double* const to_miss = chance[s.to[0]].lane;
        double* const to_single = chance[s.to[1]].lane;
        double* const to_twice = chance[s.to[2]].lane;
        for (int v = 0; v < kVectors; ++v) {
            auto p = L::load(here + v * kWidth);
            if (walked < kMarkLanes) {
                p = L::keep(p, keep + v * kWidth);
                L::store(here + v * kWidth, p);
            }
            L::store(to_miss + v * kWidth, L::add(L::load(to_miss + v * kWidth), L::mul(miss, p)));
            L::store(to_single + v * kWidth, L::add(L::load(to_single + v * kWidth), L::mul(single, p)));
            L::store(to_twice + v * kWidth, L::add(L::load(to_twice + v * kWidth), L::mul(twice, p)));
        }
    }
}

// Each lane's sums over the places, of the chances, and of the chances
// times up[j] and times down[j]: each as eight running sums (place j in sum
// j % 8), added up in pairs at the end, as row_sum does. All three in one
// pass where the registers hold their 24 running sums, else one at a time.
template <int kWidth>
void lane_sums_lanes(const MarkLanes* chance, const double* up, const double* down, std::size_t count,
                     MarkLanes sums[3]) {
    using L = Lanes<kWidth>;
    using V = typename L::V;
    constexpr int kVectors = kMarkLanes / kWidth;
    constexpr int kTogether = kWidth == 8 ? 3 : 1;
    const double* const weights[3] = {nullptr, up, down};
    const auto added = [](const V (&s)[8]) {
        return L::add(L::add(L::add(s[0], s[1]), L::add(s[2], s[3])), L::add(L::add(s[4], s[5]), L::add(s[6], s[7])));
    };
    for (int v = 0; v < kVectors; ++v) {
        for (int first = 0; first < 3; first += kTogether) {
            V running[kTogether][8];
            for (auto& by_place : running) {
                for (V& r : by_place) r = L::splat(0.0);
            }
            const auto add = [&](std::size_t j, int place) {
                const V p = L::load(chance[j].lane + v * kWidth);
                for (int q = 0; q < kTogether; ++q) {
                    const double* const w = weights[first + q];
                    running[q][place] = L::add(running[q][place], w ? L::mul(p, L::splat(w[j])) : p);
                }
            };
            std::size_t j = 0;
            for (; j + 8 <= count; j += 8) {
                for (int place = 0; place < 8; ++place) add(j + at(place), place);
            }
            for (int place = 0; j < count; ++j, ++place) add(j, place);
            for (int q = 0; q < kTogether; ++q) L::store(sums[first + q].lane + v * kWidth, added(running[q]));
        }
    }
}

inline void push_chances(const ForwardStep* steps, std::size_t count, MarkLanes* chance, std::int32_t m) {
    push_chances_lanes<kWidestLanes>(steps, count, chance, m);
}

inline void lane_sums(const MarkLanes* chance, const double* up, const double* down, std::size_t count,
                      MarkLanes sums[3]) {
    lane_sums_lanes<kWidestLanes>(chance, up, down, count, sums);
}

// The loops of the instruction set this build is for.
constexpr WalkKernels kWalksHere = {
    &level_row, &level_row_plus, &add_weighted, &row_sum, &moment_sums, &push_chances, &lane_sums,
};

}  // namespace

}  // namespace quorvex::odds
