// The walk over the states a run can reach (reach_map.cpp maps them): each
// mark's excursion (excursions.hpp) walked forward over exactly the states a
// run reaches below it, each state's chance pushed on to where its spin
// leads. A chain of pushes waits at each step for the one before it, so
// eight marks go side by side, one to a lane, each lane walking its own mark
// as if alone.
//
// Where a spin leads is the same below every mark: another state of the
// map, an end of the excursion some points above the mark (or at it), or a
// stop (the stake no longer fits). Below a mark, a state of the map not
// walked there lies below the mark's loss floor for every way into it: what
// reaches it stops there.
#include "excursions.hpp"
#include "state_steps.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace quorvex::odds {

namespace {

// Stops are summed nowhere (the floor is the other end of every run), into
// several places in turn, so that no push waits for the one before it.
constexpr std::uint32_t kStopPlaces = 16;

// The map's states in the walk's order, each after every state that leads
// to it, and the places of the excursion's ends after theirs.
struct ForwardMap {
    std::vector<ForwardStep> steps;
    // Per state, the expected gain of its spin, of those that gain on
    // average and of the others (0 in the other).
    std::vector<double> gain_up, gain_down;
    std::vector<std::int32_t> froms;  // the states' lowest marks, rising: how many a mark walks
    std::vector<long long> rises;     // the ends' points above the mark, rising from 0
    std::uint32_t miss = 0, single = 0, twice = 0;  // where the mark's own spin leads
    std::vector<char> mark;           // per point from the start: a mark a run can set
    std::size_t places() const { return steps.size() + rises.size() + kStopPlaces; }
};

// The state a hit from state s leads to, -1 when it lands at or above the
// mark (no state of the map) or out of reach.
std::int32_t hit_state(const ReachMap& r, int h, std::size_t s) {
    return r.hit_depth[h][s] >= 1 ? r.hit[h][s] : -1;
}

// The points above the mark an excursion can end at: 0, and those of a hit
// from the mark itself or from a state of the map.
std::vector<long long> end_rises(const Ladder& d, const ReachMap& r) {
    std::vector<long long> rises{0, d.single[1], d.twice[1]};
    for (const auto& column : r.hit_depth) {
        for (const std::int32_t depth : column) {
            if (depth <= 0) rises.push_back(-static_cast<long long>(depth));
        }
    }
    std::sort(rises.begin(), rises.end());
    rises.erase(std::unique(rises.begin(), rises.end()), rises.end());
    return rises;
}

// The walk takes the states in the map's order, in which every state comes
// after those that lead to it, and each level's states lie together.
ForwardMap forward_map(const Ladder& d, ReachMap r) {
    const std::size_t states = r.depth.size();
    ForwardMap f;
    f.rises = end_rises(d, r);
    const auto end_place = [&](long long rise) {
        const auto k = std::lower_bound(f.rises.begin(), f.rises.end(), rise) - f.rises.begin();
        return static_cast<std::uint32_t>(states + static_cast<std::size_t>(k));
    };
    const auto stop_place = [&](std::size_t j) {
        return static_cast<std::uint32_t>(states + f.rises.size() + j % kStopPlaces);
    };
    f.steps.resize(states);
    f.gain_up.assign(states, 0.0);
    f.gain_down.assign(states, 0.0);
    for (long long l = 1; l <= d.levels; ++l) {
        const double gain = d.mean_gain(l);
        for (std::size_t j = r.begin[at(l)]; j < r.begin[at(l + 1)]; ++j) {
            ForwardStep& step = f.steps[j];
            step.from = r.from[j];
            step.to[0] = r.miss[j] >= 0 ? static_cast<std::uint32_t>(r.miss[j]) : stop_place(j);
            for (int h = 0; h < 2; ++h) {
                const std::int32_t next = hit_state(r, h, j);
                step.to[h + 1] = r.hit_depth[h][j] <= 0 ? end_place(-static_cast<long long>(r.hit_depth[h][j]))
                                 : next >= 0             ? static_cast<std::uint32_t>(next)
                                                         : stop_place(j);
            }
            (gain > 0.0 ? f.gain_up : f.gain_down)[j] = gain;
        }
    }
    // The mark's own spin: a miss to the map's first state, level 1's first
    // miss (a stop when the map has none), hits above the mark.
    f.miss = states > 0 ? 0 : stop_place(0);
    f.single = end_place(d.single[1]);
    f.twice = end_place(d.twice[1]);
    f.froms = std::move(r.from);
    std::sort(f.froms.begin(), f.froms.end());
    f.mark = std::move(r.mark);
    return f;
}

// One thread's chances, eight marks side by side: the states', the ends',
// the stops'.
class ReachExcursions final : public ExcursionWalker {
public:
    ReachExcursions(const Ladder& d, const ForwardMap& f, const WalkKernels& kernels, Wanted wanted)
        : d_(d), f_(f), k_(kernels), all_(wanted == Wanted::all), chance_(f.places()) {}

    bool walk(long long m, std::size_t count, Excursion* out, const Tick& tick,
              const std::atomic<bool>& stop) override {
        if (stop.load(std::memory_order_relaxed)) return false;
        const std::size_t states = f_.steps.size();
        MarkLanes* const chance = chance_.data();
        std::memset(static_cast<void*>(chance), 0, sizeof(MarkLanes) * chance_.size());
        for (double& p : chance[f_.miss].lane) p += kMiss;
        for (double& p : chance[f_.single].lane) p += kSingle;
        for (double& p : chance[f_.twice].lane) p += kDouble;
        k_.push_chances(f_.steps.data(), states, chance, static_cast<std::int32_t>(m));
        MarkLanes sums[3] = {};
        if (all_) k_.lane_sums(chance, f_.gain_up.data(), f_.gain_down.data(), states, sums);
        // The batch's ends lie side by side, as the lanes do.
        for (std::size_t e = 0; e < f_.rises.size(); ++e) {
            std::copy_n(chance[states + e].lane, count, out[0].ends + e * out[0].stride);
        }
        // The mark's own spin is one visit too, at level 1.
        const double first = d_.mean_gain(1);
        for (std::size_t k = 0; k < count; ++k) {
            const long long mark = m - static_cast<long long>(k);
            Excursion& ex = out[k];
            ex.set = f_.mark[at(mark - d_.start)] != 0;
            ex.states = 0;
            if (!ex.set) continue;
            if (all_) {
                ex.spins = 1.0 + sums[0].lane[k];
                ex.gain_up = (first > 0.0 ? first : 0.0) + sums[1].lane[k];
                ex.gain_down = (first > 0.0 ? 0.0 : first) + sums[2].lane[k];
            }
            ex.top = d_.top_level(mark);
            // Beside the chain of spins behind every state: the ends summed
            // over the levels, each figure's terms one rounding; and the
            // visits and gains summed over the states, eight running sums.
            ex.roundings = 3 * ex.top + 24;
            ex.sum_roundings = static_cast<long long>(states / 8) + 8;
            const auto walked = std::upper_bound(f_.froms.begin(), f_.froms.end(), mark) - f_.froms.begin();
            ex.states = static_cast<unsigned long long>(walked) + 1;
        }
        return tick(static_cast<long long>((states + 1) * count));
    }

    unsigned long long bytes() const override { return sizeof(MarkLanes) * chance_.size(); }

private:
    const Ladder& d_;
    const ForwardMap& f_;
    const WalkKernels& k_;
    bool all_;
    std::vector<MarkLanes> chance_;
};

}  // namespace

ExcursionPlan walk_reachable(const Ladder& ladder, ReachMap map, unsigned long long states) {
    // Every walker reads the one map, held as long as the plan is.
    auto f = std::make_shared<const ForwardMap>(forward_map(ladder, std::move(map)));
    ExcursionPlan plan;
    plan.rises = f->rises;
    plan.states = states;
    plan.batch = kMarkLanes;
    plan.make_walker = [f](const Ladder& d, Wanted wanted) {
        return std::make_unique<ReachExcursions>(d, *f, walk_kernels(), wanted);
    };
    return plan;
}

}  // namespace quorvex::odds
