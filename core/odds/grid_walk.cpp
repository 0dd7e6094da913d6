// The walk over the grid: every balance point of every level below every
// mark, forward from the mark, each mark's excursion on its own
// (excursions.hpp): the chance of the run being at each state below the
// mark, level by level from level 1, each level's states by rising depth
// below the mark.
//
// A state at depth d below the mark, at level l, is reached by a miss from
// depth d - stake at the same level and by a hit from depth d + gain at the
// level below it; its row reads the rows of its own level and of the level
// below at fixed distances, so balances side by side share a vector
// (walk_kernels.hpp).
#include "excursions.hpp"
#include "state_steps.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <numeric>
#include <vector>

namespace quorvex::odds {

namespace {

// What an excursion reads of one level, in balance points: the lowest point
// at which its stake fits, its stake and hit gains, and the expected gain of
// a spin.
struct LevelMoves {
    long long lo, stake, single, twice;
    double gain;
};

// Each thread walks from a copy of its own, read at every level of every
// mark: reading the Ladder's rows and one shared table of gains cost two
// threads a fifth of their time on all figures.
std::vector<LevelMoves> level_moves(const Ladder& d) {
    std::vector<LevelMoves> moves(at(d.levels) + 1, LevelMoves{0, 0, 0, 0, 0.0});
    for (long long l = 1; l <= d.levels; ++l) {
        moves[at(l)] = {d.lo[at(l)], d.stake[at(l)], d.single[at(l)], d.twice[at(l)], d.mean_gain(l)};
    }
    return moves;
}

// One thread's rows for walking excursions: two level rows by depth below
// the mark (level l in row l % 2, reading level l - 1 from the other), zero
// beyond the depths a level holds, and the ends by depth above the mark.
// For every figure, the same again for the spins' times: a state's
// expected spins before it plus its chance (so that a row reads itself as
// the chances' row does), and the ends' (their expected spins).
class GridExcursions final : public ExcursionWalker {
public:
    GridExcursions(const Ladder& d, const WalkKernels& kernels, Wanted wanted)
        : d_(d), k_(kernels), levels_(level_moves(d)), all_(wanted == Wanted::all), pad_(pad(d)),
          storage_(storage_size(d, wanted)) {
        const std::size_t row_size = this->row_size(d);
        for (int r = 0; r < 2; ++r) row_[r] = storage_.data() + r * row_size + at(pad_);
        zeros_ = storage_.data() + 2 * row_size + at(pad_);
        ends_ = storage_.data() + 3 * row_size;
        if (all_) {
            double* const timed = ends_ + at(pad_ + 1);
            for (int r = 0; r < 2; ++r) timed_[r] = timed + r * row_size + at(pad_);
            timed_ends_ = timed + 2 * row_size;
        }
    }

    bool walk(long long m, std::size_t count, Excursion* out, const Tick& tick,
              const std::atomic<bool>& stop) override {
        for (std::size_t k = 0; k < count; ++k) {
            if (!walk_one(m - static_cast<long long>(k), out[k], tick, stop)) return false;
        }
        return true;
    }

    // Mark m's excursion; `tick` is told the states of each level.
    bool walk_one(long long m, Excursion& out, const Tick& tick, const std::atomic<bool>& stop) {
        const long long top = d_.top_level(m);
        // The ends by depth above the mark: ends_[pad_ - e] is e points above it.
        std::fill(ends_, ends_ + pad_ + 1, 0.0);
        double* const ends = ends_ + pad_;
        double* const timed_ends = all_ ? timed_ends_ + pad_ : nullptr;
        if (all_) std::fill(timed_ends_, timed_ends_ + pad_ + 1, 0.0);
        double timed_visits = 0.0;
        // Summed here, and written to `out` once at the end.
        double spins = 0.0, gain_up = 0.0, gain_down = 0.0;
        MarkOutcomes stops;
        long long widest_stretch = 0;
        unsigned long long states = 1;
        for (long long l = 1; l <= top; ++l) {
            if (stop.load(std::memory_order_relaxed)) return false;
            const LevelMoves& level = levels_[at(l)];
            const LevelMoves& below = levels_[at(l - 1)];  // level 0: no hit leads up from it
            const long long depth = std::max(m - level.lo, 0ll);
            double* const row = row_[l % 2];
            long long& held = held_[l % 2];
            // Level 1 starts at the mark itself, depth 0; no level is below it.
            row[0] = l == 1 ? 1.0 : 0.0;
            if (depth > 0) {
                const GridRow rows{row, l == 1 ? zeros_ : row_[(l + 1) % 2]};
                const LevelSpan span{1, depth + 1, level.stake, below.single, below.twice};
                k_.level_row(rows, span);
            }
            // What a deeper level left in the row lies below this level's
            // floor: no state.
            std::fill(row + depth + 1, row + std::max(held, depth) + 1, 0.0);
            double* const timed = all_ ? timed_[l % 2] : nullptr;
            if (all_) {
                // The mark itself is where the excursion starts: no spin before it.
                timed[0] = row[0];
                if (depth > 0) {
                    const GridRow rows{timed, l == 1 ? zeros_ : timed_[(l + 1) % 2]};
                    const LevelSpan span{1, depth + 1, level.stake, below.single, below.twice};
                    k_.level_row_plus(rows, span, row);
                }
                std::fill(timed + depth + 1, timed + std::max(held, depth) + 1, 0.0);
            }
            held = depth;
            // The hits that end the excursion: from depth q + gain to q, at
            // or above the mark.
            const long long one = level.single, two = level.twice;
            k_.add_weighted(ends - one, row, kSingle, std::min(one, depth) + 1);
            k_.add_weighted(ends - two, row, kDouble, std::min(two, depth) + 1);
            if (all_) {
                k_.add_weighted(timed_ends - one, timed, kSingle, std::min(one, depth) + 1);
                k_.add_weighted(timed_ends - two, timed, kDouble, std::min(two, depth) + 1);
                timed_visits += (l == 1 ? 1.0 : 0.0) + k_.row_sum(timed + 1, depth);
            }
            if (all_) {
                const double visits = (l == 1 ? 1.0 : 0.0) + k_.row_sum(row + 1, depth);
                spins += visits;
                const double gain = level.gain * visits;
                (level.gain > 0.0 ? gain_up : gain_down) += gain;
                stops.staked += static_cast<double>(level.stake) * visits;
                widest_stretch = std::max(widest_stretch, add_stops(m, l, row, depth, stops));
            }
            states += static_cast<unsigned long long>(depth);
            if (!tick(depth)) return false;
        }
        out.spins = spins;
        out.gain_up = gain_up;
        out.gain_down = gain_down;
        if (all_) {
            // Each spin at time t adds 2t + 1 to the square of the spins.
            out.spins_squared = 2.0 * timed_visits - spins;
            for (long long e = 0; e <= pad_; ++e) out.timed_ends[at(e) * out.stride] = timed_ends[-e];
            out.stops = stops;
            // Each stretch's places as eight running sums, its weights
            // three, and the stretches summed over the levels.
            out.stop_roundings = widest_stretch / 8 + 3 * top + 16;
        }
        out.states = states;
        out.top = top;
        // Beside the chain of spins behind every state: the ends and the
        // visits summed over the levels, each figure's terms one rounding;
        // and the visits summed over a row.
        out.roundings = 3 * top + 24;
        out.sum_roundings = (d_.target - d_.lo[1]) / 8;
        for (long long e = 0; e <= pad_; ++e) out.ends[at(e) * out.stride] = ends[-e];
        return true;
    }

    // The stops from level l's row (depths 0 to `depth` below mark m) added
    // to `to`: its misses below the level's floor, and its hits that leave
    // the balance below the mark at a level that does not take them (below
    // that level's floor, or past the levels played). Returns the longest
    // stretch of places summed.
    long long add_stops(long long m, long long l, const double* row, long long depth, MarkOutcomes& to) const {
        const LevelMoves& level = levels_[at(l)];
        // The depth of the run's own start below the mark, where a stop is
        // "Tied" (or "Table Limit"), not "Lost".
        const long long start_depth = m - d_.start;
        long long widest = 0;
        // A stretch of places q, each stopping at depth q + shift with chance
        // `weight`, at a level that takes the stake from depth `fit_depth` up
        // (those stops are at the table's limit) and whose corner stake may
        // be above the limit.
        const auto stretch = [&](long long a, long long b, long long shift, double weight, long long fit_depth,
                                 bool over) {
            if (a > b) return;
            widest = std::max(widest, b - a + 1);
            const auto add = [&](long long from, long long to_place, double& chance) {
                if (from > to_place) return;
                double s[3];
                k_.moment_sums(row + from, to_place - from + 1, static_cast<double>(from + shift), s);
                chance += weight * s[0];
                to.rise += weight * s[1];
                to.rise_squared += weight * s[2];
            };
            // Stops at or above the level's floor: "Table Limit".
            const long long fits_to = std::min(b, fit_depth - shift);
            add(a, fits_to, to.table_limit);
            const long long from = std::max(a, fits_to + 1);
            const long long tied_at = start_depth - shift;
            if (tied_at < from || tied_at > b) {
                add(from, b, to.lost);
                return;
            }
            add(from, tied_at - 1, to.lost);
            add(tied_at, tied_at, over ? to.table_limit : to.tied);
            add(tied_at + 1, b, to.lost);
        };
        // A miss below the floor of a level played: its stake fits nowhere there.
        constexpr long long kNowhere = -1;
        stretch(std::max(depth - level.stake + 1, 0ll), depth, level.stake, kMiss, kNowhere, false);
        // A hit to the next level below its floor, or past the levels played.
        const bool past = l == d_.levels;
        const long long next_depth = std::max(m - d_.lo[at(l + 1)], 0ll);
        const long long fit_depth = past ? m - d_.beyond_lo : kNowhere;
        const bool over = past && d_.beyond_over_limit;
        const double weights[2] = {kSingle, kDouble};
        const long long gains[2] = {level.single, level.twice};
        for (int h = 0; h < 2; ++h) {
            stretch(std::max(gains[h] + next_depth + 1, 0ll), depth, -gains[h], weights[h], fit_depth, over);
        }
        return widest;
    }

    unsigned long long bytes() const override { return sizeof(double) * storage_.size(); }

    // Zeros either side of a row, past the widest move: an excursion ends
    // anywhere from the mark to there.
    static long long pad(const Ladder& d) { return grid_rises(d) - 1; }
    // A row, from the deepest state of any mark up, with its zeros; and all
    // of a walker's rows and ends.
    static std::size_t row_size(const Ladder& d) { return at(d.target - 1 - d.lo[1] + 2 * pad(d) + 1); }
    static std::size_t storage_size(const Ladder& d, Wanted wanted) {
        const std::size_t chances = 3 * row_size(d) + at(pad(d) + 1);
        return wanted == Wanted::all ? chances + 2 * row_size(d) + at(pad(d) + 1) : chances;
    }

private:
    const Ladder& d_;
    const WalkKernels& k_;
    std::vector<LevelMoves> levels_;  // level 0 first, with nothing at all
    bool all_;
    long long pad_;
    std::vector<double> storage_;
    double* row_[2];
    long long held_[2] = {0, 0};  // the deepest depth each row may hold a state at
    const double* zeros_;         // the level below level 1: none
    double* ends_;
    double* timed_[2] = {nullptr, nullptr};
    double* timed_ends_ = nullptr;
};

}  // namespace

ExcursionPlan walk_grid(const Ladder& ladder, unsigned long long states) {
    ExcursionPlan plan;
    plan.rises.resize(at(GridExcursions::pad(ladder)) + 1);
    std::iota(plan.rises.begin(), plan.rises.end(), 0ll);
    plan.states = states;
    plan.outcomes = true;
    plan.make_walker = [](const Ladder& d, Wanted wanted) {
        return std::make_unique<GridExcursions>(d, walk_kernels(), wanted);
    };
    return plan;
}

long long grid_rises(const Ladder& d) { return std::max(d.widest, d.stake[at(d.levels)]) + 2; }

}  // namespace quorvex::odds
