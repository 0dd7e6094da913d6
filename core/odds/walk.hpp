// What every walk over a run's states works from and gives: the levels in
// balance points (a Ladder), with the error bound that closing each mark
// grows, how a spin moves a state below its mark, the figures asked for, and
// the map of the states a run can reach. A walk is one way of visiting the
// states (walk_grid, walk_reachable in excursions.hpp); ExactOdds chooses one.
#pragma once

#include "bet_model.hpp"
#include "walk_kernels.hpp"

#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

namespace quorvex::odds {

// The unit roundoff of doubles: what one rounding may change a value by,
// relative to it.
inline constexpr double kUnit = 1.0 / 9007199254740992.0;  // 2**-53
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Work of fewer states is walked on one thread: starting others costs more.
inline constexpr unsigned long long kSharedStates = 1ull << 22;

// How a spin moves a state of a mark's excursion, as every walk steps: its
// depth below the mark (the mark's last_balance) falls by the spin's gain in
// balance points (a miss's is the stake, lost), and the level and mark move
// as the bet model moves them (comes_back, level_after): a hit that leaves
// the depth at 0 or above the mark ends the excursion, -depth points above
// the mark, where the run goes on at level 1 from that mark.
struct ExcursionMove {
    long long depth;  // after the spin; 0 or below where it ends the excursion
    long long level;
    bool ends;
};
constexpr ExcursionMove excursion_move(long long depth, long long level, bool hit, long long gain) {
    const long long after = depth - gain;
    const bool back = comes_back(hit, after <= 0);
    return {after, level_after(level, hit, back), back};
}

// The outcomes of a run as the live loop names them, and what a session
// costs; `error` bounds the rounding error of each chance, `staked_error`
// that of the expected stake.
struct Outcomes {
    double won = kNaN, lost = kNaN, table_limit = kNaN, tied = kNaN;
    double expected_staked = kNaN;      // in the currency
    double final_balance_sd = kNaN;     // in the currency
    double spins_sd = kNaN;
    double error = kNaN, staked_error = kNaN;
};

// The figures of a run. Probabilities are fractions, amounts are in the
// currency. The error bounds are absolute bounds on the rounding error of the
// floating-point evaluation; the method itself is exact.
struct Figures {
    double goal_probability = 0.0;
    double floor_probability = 0.0;
    double expected_spins = 0.0;
    double expected_final_balance = 0.0;
    double probability_error = 0.0;
    double spins_error = 0.0;
    double balance_error = 0.0;
    // How a run ends at a table, each summed on its own: "Won" (the goal),
    // "Lost", "Table Limit" and "Tied"; what it stakes in all; the spread
    // of its final balance. NaN where the walk does not tell them apart.
    Outcomes outcomes;
};

// What is worked out: every figure, or the chance of reaching the goal alone
// (the other figures of `Figures` are then left at 0). The chance is the
// same, bit for bit, either way.
enum class Wanted { all, chance };

// Called between pieces of work with the states done so far: false stops it.
using Poll = std::function<bool(unsigned long long done)>;

// A mark's figures, the final balance in balance points.
struct MarkFigures {
    double goal = 0.0, floor = 0.0, final_balance = 0.0, spins = 0.0;
};

// A run's ends at a table beside the goal, by mark: the chances of "Lost",
// "Table Limit" and "Tied"; the final balance's first two moments about the
// mark, in balance points; the expected stake in balance points. An
// excursion's (Excursion::stops) count its stops alone, with the first two
// moments of their depth below the mark in place of the rise.
struct MarkOutcomes {
    double lost = 0.0, table_limit = 0.0, tied = 0.0;
    double rise = 0.0, rise_squared = 0.0;
    double staked = 0.0;
};

// The levels a run may play, in balance points: point 0 is the lowest
// balance a run can end on, and neighbouring points lie `step` hundredths
// apart (the greatest common divisor of every stake and hit gain).
struct Ladder {
    // Per level, 1 to levels: the lowest point at which its stake fits, its
    // stake and its hit gains. Level levels + 1 is never played: its stake
    // fits nowhere.
    std::vector<long long> lo, stake, single, twice;
    long long levels = 0;
    // The level past the last one played: whether its corner stake is above
    // the table's limit (then a run that comes to it stops there, "Table
    // Limit" where the stake would fit), and the lowest point at which its
    // stake fits (LLONG_MAX / 2 where it fits nowhere below the goal).
    bool beyond_over_limit = false;
    long long beyond_lo = 0;
    long long start = 0, target = 0;  // the points of the start and the goal
    long long base = 0;               // hundredths of point 0
    long long step = 0;               // hundredths between two points
    long long widest = 0;             // the largest hit gain, in points
    long long points = 0;             // points in a level row: past the goal by a hit

    // The highest level an excursion from mark m plays: the last whose stake
    // fits somewhere below the mark (the levels' lowest points never fall),
    // and at least level 1.
    long long top_level(long long m) const;
    // The expected gain of a spin at level l, in balance points: the chances
    // of its outcomes times their gains, from the exact counts of the numbers.
    double mean_gain(long long l) const;
    // The longest chain of evaluations behind each mark's figures, in spins:
    // down each level by misses, then up to the next by a hit. Asked for
    // marks from the highest down, each level's count of misses moves on by
    // one point at a time.
    class Chains {
    public:
        explicit Chains(const Ladder& ladder);
        // Mark m's, m at most the last mark asked for; `top` as top_level.
        double length(long long m, long long top);

    private:
        const Ladder& d_;
        long long m_;
        // Per level, from 1: the misses down to below its floor from the
        // current mark, ceil((m - lo) / stake), and misses * stake - (m - lo).
        std::vector<long long> misses_, over_;
    };
    // `error` grown by a mark's figures, worked out from its excursion's
    // chance `ret` of coming back to it, with `beside` roundings besides
    // those of its longest chain of spins (`chain`), and divided by 1 - ret.
    void grow_error(double ret, double chain, double beside, double& error) const;
    // Absolute bounds on the rounding error of the chances, of the expected
    // spins and of the expected final balance in balance points.
    struct Bounds {
        double probability, spins, final_points;
    };
    // The run's figures from those of its start's mark (the final balance in
    // balance points), with `bounds`.
    void finish(const MarkFigures& start_mark, const Bounds& bounds, Figures& out) const;
    // The run's outcomes from its start's mark: `won` its chance of the
    // goal, `error` and `staked_error` relative bounds.
    void finish(const MarkOutcomes& start_mark, double won, double error, double staked_error, Outcomes& out) const;
};

// The states below the highest mark that a run can reach from that mark,
// level by level, each by its depth below the mark in balance points and in
// rising depth, with the state each outcome of its spin leads to. A lower
// mark reaches those of them that lie above its loss floor (reach_map.cpp).
struct ReachMap {
    std::vector<std::size_t> begin;  // level l's states: begin[l] to begin[l + 1]
    std::vector<std::int32_t> depth;
    std::vector<std::int32_t> miss;  // the state a miss leads to, -1 when out of reach
    // Depth after a single and a double hit (0 or below: at or above the
    // mark), and the state of the next level it is, -1 when none.
    std::vector<std::int32_t> hit_depth[2], hit[2];
    // The lowest mark (balance point) below which a run reaches the state:
    // it lies above that mark's loss floor, and so does a way to it.
    std::vector<std::int32_t> from;
    std::vector<char> mark;  // per balance point from the start: a mark a run can set

    // Maps the states; false when that would take more than `budget` steps
    // or more than `most` states.
    bool map(const Ladder& ladder, unsigned long long budget, std::size_t most);
    // Which marks a run can set from its start.
    void map_marks(const Ladder& ladder, unsigned long long budget);
    // The states walked, and the marks among them.
    unsigned long long count_states(const Ladder& ladder, unsigned long long& set_marks) const;
};

// More runs whose chance of the goal is read off one walk, each to the bit
// what its own walk gives, with its own bound (the bet model is the same at
// every height above the floor, so an excursion from a mark depends only on
// the mark's height and the levels it plays):
// - `marks`: runs with the walk's floor and goal that start at another of
//   its marks, at level 1;
// - `lower`: runs whose goal lies lower on the same ladder, each closing the
//   walk's excursions with its own goal, from its goal down to its start.
struct MoreStarts {
    std::vector<long long> marks;       // balance points, at or above the walk's start, below the goal
    std::vector<double> chance, error;  // per mark, filled by the walk
    struct LowerGoal {
        const Ladder* ladder;  // its own: its start, goal and levels
        long long shift;       // the walk's point of its point 0
        std::size_t rises;     // the first points above a mark its excursions end at: its own
        double chance = 0.0, error = 0.0;  // filled by the walk
    };
    std::vector<LowerGoal> lower;
};

// How many points from a mark up (the mark itself included) its excursions
// on the grid can end at: up to the widest move past it.
long long grid_rises(const Ladder& ladder);

}  // namespace quorvex::odds
