// What every walk over a run's states works from and gives: the levels in
// balance points (a Ladder), the figures asked for, and the closing of a
// mark's cycle, which every walk ends each mark with. A walk is one way of
// visiting the states (walk_grid, walk_reachable); ExactOdds chooses one.
#pragma once

#include "walk_kernels.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace quorvex::odds {

// The unit roundoff of doubles: what one rounding may change a value by,
// relative to it.
inline constexpr double kUnit = 1.0 / 9007199254740992.0;  // 2**-53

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
};

// What is worked out: every figure, or the chance of reaching the goal alone
// (the other figures of `Figures` are then left at 0). The chance is the
// same, bit for bit, either way.
enum class Wanted { all, chance };

// Called between pieces of work with the states done so far: false stops it.
using Poll = std::function<bool(unsigned long long done)>;

// The levels a run may play, in balance points: point 0 is the lowest
// balance a run can end on, and neighbouring points lie `step` hundredths
// apart (the greatest common divisor of every stake and hit gain).
struct Ladder {
    // Per level, 1 to levels: the lowest point at which its stake fits, its
    // stake and its hit gains. Level levels + 1 is never played: its stake
    // fits nowhere.
    std::vector<long long> lo, stake, single, twice;
    long long levels = 0;
    long long start = 0, target = 0;  // the points of the start and the goal
    long long base = 0;               // hundredths of point 0
    long long step = 0;               // hundredths between two points
    long long widest = 0;             // the largest hit gain, in points
    long long points = 0;             // points in a level row: past the goal by a hit

    // Mark m's own figures from those of its spin: the cycle back to the
    // mark (a hit landing exactly on it) closed, and `error`, the relative
    // error bound of every mark's figures so far, grown by what it adds.
    // The mark's excursion plays levels 1 to `top`.
    Cell close_mark(const Cell& spin, long long m, long long top, double& error) const;
    // `error` grown by mark m's figures, worked out from its excursion's
    // chance `ret` of coming back to it, with `beside` roundings besides
    // those of its longest chain of spins, and divided by 1 - ret.
    void grow_error(double ret, long long m, long long top, double beside, double& error) const;
    // Absolute bounds on the rounding error of the chances, of the expected
    // spins and of the expected final balance in balance points.
    struct Bounds {
        double probability, spins, final_points;
    };
    // The run's figures from those of its start's mark (the final balance in
    // balance points), each with a relative error bound `error`, or with
    // `bounds`.
    void finish(const Cell& start_mark, double error, Figures& out) const;
    void finish(const Cell& start_mark, const Bounds& bounds, Figures& out) const;

private:
    // Longest chain of evaluations, in spins, behind mark m's figures.
    double chain_length(long long m, long long top) const;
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

// One way of visiting the states of every mark a run may set, highest first,
// each mark's figures from the states below it.
class Walk {
public:
    virtual ~Walk() = default;
    // False when `poll` stopped the work. `threads` is how many threads it
    // may share the work between; the figures are the same on any number.
    virtual bool evaluate(const Poll& poll, Figures& out, Wanted wanted, unsigned threads) = 0;
};

// Every balance point of every level below every mark (grid_walk.cpp).
std::unique_ptr<Walk> walk_grid(const Ladder& ladder, unsigned long long states);
// The states a run can reach, and the marks it can set (reachable_walk.cpp).
std::unique_ptr<Walk> walk_reachable(const Ladder& ladder, ReachMap map);

}  // namespace quorvex::odds
