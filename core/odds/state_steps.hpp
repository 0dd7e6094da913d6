// The steps on one state that planning and both walks share: the chances of
// a spin's three outcomes, a state's figures from its successors', and the
// walks' inner loops. All of it has internal linkage, one copy in each file
// that includes it, compiled for that file's instruction set.
#pragma once

#include "bet_model.hpp"
#include "walk_kernels.hpp"

#include <array>
#include <cstddef>
#include <type_traits>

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

// The chances of a spin's three outcomes as the vectors spin_figures
// weighs a cell with, made once before a loop over many states (MSVC would
// otherwise make them again for every state).
struct SpinWeights {
#if defined(QUORVEX_FIGURE_OCTETS)
    // The spins lane adds the spin itself first, the others 0: their
    // products are never -0, so adding 0 leaves them as they are. The
    // unused lanes stay 0.
    __m512d itself = _mm512_set_pd(0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0);
    __m512d miss = _mm512_set1_pd(kMiss), single = _mm512_set1_pd(kSingle), twice = _mm512_set1_pd(kDouble);
#elif defined(QUORVEX_FIGURE_QUADS)
    __m256d miss = _mm256_set1_pd(kMiss), single = _mm256_set1_pd(kSingle), twice = _mm256_set1_pd(kDouble);
#elif defined(QUORVEX_FIGURE_PAIRS)
    __m128d miss = _mm_set1_pd(kMiss), single = _mm_set1_pd(kSingle), twice = _mm_set1_pd(kDouble);
#endif
};

// A state's figures from those of its three successors, written into its
// cell, several side by side where the instruction set allows: all five in
// one AVX-512 vector, or the four that a spin weighs alike four or two at a
// time and the spins alone. Each lane does the same products and sums, in
// the same order, as spin_value.
inline void spin_figures(Cell& out, const Cell& miss, const Cell& one, const Cell& two,
                         [[maybe_unused]] const SpinWeights& w = SpinWeights{}) {
    static_assert(offsetof(Cell, floor) == offsetof(Cell, goal) + sizeof(double) &&
                  offsetof(Cell, final_balance) == offsetof(Cell, floor) + sizeof(double) &&
                  offsetof(Cell, ret) == offsetof(Cell, final_balance) + sizeof(double) &&
                  offsetof(Cell, spins) == offsetof(Cell, ret) + sizeof(double) && sizeof(Cell) == 64);
#if defined(QUORVEX_FIGURE_OCTETS)
    const __m512d by_miss = _mm512_mul_pd(w.miss, _mm512_load_pd(&miss.goal));
    const __m512d by_single = _mm512_mul_pd(w.single, _mm512_load_pd(&one.goal));
    const __m512d by_twice = _mm512_mul_pd(w.twice, _mm512_load_pd(&two.goal));
    const __m512d sum = _mm512_add_pd(_mm512_add_pd(w.itself, by_miss), by_single);
    _mm512_store_pd(&out.goal, _mm512_add_pd(sum, by_twice));
#else
#if defined(QUORVEX_FIGURE_QUADS)
    const __m256d sum = _mm256_add_pd(_mm256_mul_pd(w.miss, _mm256_load_pd(&miss.goal)),
                                      _mm256_mul_pd(w.single, _mm256_load_pd(&one.goal)));
    const __m256d third = _mm256_mul_pd(w.twice, _mm256_load_pd(&two.goal));
    _mm256_store_pd(&out.goal, _mm256_add_pd(sum, third));
#elif defined(QUORVEX_FIGURE_PAIRS)
    const auto pair = [&w](double* to, const double* m, const double* o, const double* t) {
        const __m128d sum = _mm_add_pd(_mm_mul_pd(w.miss, _mm_load_pd(m)), _mm_mul_pd(w.single, _mm_load_pd(o)));
        _mm_store_pd(to, _mm_add_pd(sum, _mm_mul_pd(w.twice, _mm_load_pd(t))));
    };
    pair(&out.goal, &miss.goal, &one.goal, &two.goal);
    pair(&out.final_balance, &miss.final_balance, &one.final_balance, &two.final_balance);
#else
    out.goal = spin_value<false>(miss.goal, one.goal, two.goal);
    out.floor = spin_value<false>(miss.floor, one.floor, two.floor);
    out.final_balance = spin_value<false>(miss.final_balance, one.final_balance, two.final_balance);
    out.ret = spin_value<false>(miss.ret, one.ret, two.ret);
#endif
    out.spins = spin_value<true>(miss.spins, one.spins, two.spins);
#endif
}

// Balances side by side, several to a vector: the same products and sums
// as spin_value, lane by lane. Lanes<1> is the plain loop itself.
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
};
#endif

// A level row's places from `i` on, kWidth at a time while a whole vector
// fits; returns the first place left. A vector's misses read places a stake
// before it, all written before it when the stake is at least kWidth.
template <int kWidth>
long long row_lanes(const GridRow& f, const LevelSpan& s, long long i) {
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
        L::store(row + i, L::add(L::add(by_miss, by_single), by_twice));
    }
    return i;
}

// One level row: the widest vectors the stake allows, then narrower ones for
// what is left.
inline void level_row(const GridRow& f, const LevelSpan& span) {
    [[maybe_unused]] const long long stake = span.stake;
    long long i = span.from;
#if defined(QUORVEX_FIGURE_OCTETS)
    if (stake >= 8) i = row_lanes<8>(f, span, i);
#endif
#if defined(QUORVEX_FIGURE_QUADS)
    if (stake >= 4) i = row_lanes<4>(f, span, i);
#endif
#if defined(QUORVEX_FIGURE_PAIRS) || defined(QUORVEX_FIGURE_QUADS)
    if (stake >= 2) i = row_lanes<2>(f, span, i);
#endif
    row_lanes<1>(f, span, i);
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

inline double row_sum(const double* from, long long n) {
#if defined(QUORVEX_FIGURE_OCTETS)
    return row_sum_lanes<8>(from, n);
#elif defined(QUORVEX_FIGURE_QUADS)
    return row_sum_lanes<4>(from, n);
#elif defined(QUORVEX_FIGURE_PAIRS)
    return row_sum_lanes<2>(from, n);
#else
    return row_sum_lanes<1>(from, n);
#endif
}

// The figures of a run stopped at balance point i, written into its cell
// as one vector where the instruction set has one that wide.
inline void stop_at(Cell& out, long long i) {
    const double balance = static_cast<double>(i);
#if defined(QUORVEX_FIGURE_OCTETS)
    const __m512d stopped = _mm512_set_pd(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0);
    _mm512_store_pd(&out.goal, _mm512_mask_broadcastsd_pd(stopped, 0x04, _mm_set_sd(balance)));
#else
    out.goal = 0.0;
    out.floor = 1.0;
    out.final_balance = balance;
    out.ret = 0.0;
    out.spins = 0.0;
#endif
}

// The map's states below mark m: each walked from those its spin leads to,
// which come before it, or stopped at its balance.
inline void reach_states(const ReachStep* steps, std::size_t count, char* cells, std::int32_t m) {
    // Offsets below 2**31 (the walk is chosen only then), worked out modulo
    // 2**32 (ReachStep).
    constexpr auto kCellBytes = static_cast<std::uint32_t>(sizeof(Cell));
    const std::uint32_t mark_offset = static_cast<std::uint32_t>(m) * kCellBytes;
    const auto successor = [cells, mark_offset](const ReachStep& s, int k) -> const Cell& {
        const std::uint32_t offset = s.at[k] + (mark_offset & s.moves[k]);
        return *reinterpret_cast<const Cell*>(cells + offset);
    };
    Cell* const out = reinterpret_cast<Cell*>(cells);
    const SpinWeights weights;
    for (std::size_t j = 0; j < count; ++j) {
        const ReachStep& s = steps[j];
        if (s.from <= m) {
            spin_figures(out[j], successor(s, 0), successor(s, 1), successor(s, 2), weights);
        } else {
            stop_at(out[j], m - s.depth);
        }
    }
}

}  // namespace

}  // namespace quorvex::odds

namespace quorvex::odds {

namespace {

// The kernels of the instruction set this file is compiled for.
constexpr WalkKernels walks_named(const char* name) {
    WalkKernels walks{};
    walks.name = name;
    walks.level_row = &level_row;
    walks.reach_states = &reach_states;
    walks.add_weighted = &add_weighted;
    walks.row_sum = &row_sum;
    return walks;
}

}  // namespace

}  // namespace quorvex::odds
