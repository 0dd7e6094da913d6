// What both walks share: each mark's excursion (from the mark at level 1
// until a hit lifts the balance to the mark or above, or the stake no longer
// fits) is walked forward on its own, and gives the chance of its ending at
// each point from the mark up (back at the mark, a new mark above it, or the
// goal), and its expected spins and gain. What an excursion gives does not
// depend on any other mark, so excursions are shared out between threads,
// mark by mark, and the calling thread closes the marks in turn from the
// highest, each from its excursion's ends and the figures of the marks
// above (excursions.cpp). A walk is the plan of its excursions
// (ExcursionPlan): how an excursion visits its states, and what sharing and
// closing them needs to know.
#pragma once

#include "walk.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace quorvex::odds {

#if defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4324)  // padded to its alignment: that padding is the point
#endif
// What a mark's excursion gives, as its walk leaves it. Each on cache lines
// of its own: threads walking the next marks write the slots beside it.
struct alignas(64) Excursion {
    // ends[k * stride]: the chance that it ends rises[k] points above the
    // mark (ExcursionPlan; k = 0: back at it). The marks of a batch have
    // their ends side by side: those of the next mark start one place on,
    // and the stride is the batch.
    double* ends = nullptr;
    std::size_t stride = 1;
    double spins = 0.0;  // its expected spins
    // Where the walk tells them (ExcursionPlan::outcomes, every figure): its
    // expected square of the spins, and timed_ends[k * stride] the expected
    // spins of its runs that end at rises[k] (their chance times their spins).
    double spins_squared = kNaN;
    double* timed_ends = nullptr;
    // Its expected gain in balance points, from the spins that gain on
    // average and from the others: each a sum of terms of one sign.
    double gain_up = 0.0, gain_down = 0.0;
    // Its stops and stake (MarkOutcomes: from the mark, its stops' rises
    // are negative), where the walk tells them; NaN where it does not.
    MarkOutcomes stops{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
    long long stop_roundings = 0;   // of the stops' sums, beside those of its ends
    long long top = 0;              // the highest level it plays
    // Roundings beside those of its chain of spins and of its ends' sum
    // (Ladder::grow_error): of its ends, and more for its spins and gain.
    long long roundings = 0, sum_roundings = 0;
    unsigned long long states = 0;  // the states walked, the mark's own included
    bool set = true;                // false: no run sets the mark, and nothing reads its figures
    std::atomic<long long> walked{-1};  // the mark's number from the highest, once walked
};
#if defined(_MSC_VER)
#pragma warning(pop)
#endif

// Told the states walked since it was last told; false stops the walk.
using Tick = std::function<bool(long long states)>;

// One thread's way of walking excursions, with memory of its own.
class ExcursionWalker {
public:
    virtual ~ExcursionWalker() = default;
    // The excursions of marks m, m - 1, ..., m - count + 1 into out[0] to
    // out[count - 1] (their ends already sized). `tick` may stop the walk
    // (false); so may `stop`.
    virtual bool walk(long long m, std::size_t count, Excursion* out, const Tick& tick,
                      const std::atomic<bool>& stop) = 0;
    // The memory it holds, in bytes.
    virtual unsigned long long bytes() const = 0;
};

// A walk: what the sharing and closing of its excursions works from.
struct ExcursionPlan {
    // The points above the mark an excursion can end at, rising from 0 (the
    // mark itself).
    std::vector<long long> rises;
    unsigned long long states = 0;  // the states of every mark: whether the work is long enough to share
    std::size_t batch = 1;  // the marks a walker walks together, one after the other from the highest
    bool outcomes = false;  // its excursions tell their stops apart (Excursion::stops)
    // One thread's walker over the ladder's excursions.
    std::function<std::unique_ptr<ExcursionWalker>(const Ladder&, Wanted)> make_walker;
};

// Every balance point of every level below every mark (grid_walk.cpp).
ExcursionPlan walk_grid(const Ladder& ladder, unsigned long long states);
// The states a run can reach, and the marks it can set (reachable_walk.cpp);
// `states` are those walked, marks included.
ExcursionPlan walk_reachable(const Ladder& ladder, ReachMap map, unsigned long long states);

// Refuses (std::invalid_argument) a count of threads below 1: the calling
// thread walks too.
void require_threads(unsigned threads);

// Every mark's excursion walked, on up to `threads` threads (1 or more),
// and closed, and the run's figures from the start's mark. False when
// `poll` stopped it. `more`, when given, gets the chance at each of its
// marks as well.
bool walk_excursions(const Ladder& ladder, const ExcursionPlan& plan, const Poll& poll, Figures& out,
                     Wanted wanted, unsigned threads, MoreStarts* more = nullptr);

}  // namespace quorvex::odds
