// The exact odds of a run: the chance that it reaches its goal, the chance
// that it stops at its loss floor, its expected number of spins and its
// expected final balance, worked out from the per-level hundredths table
// (CentsLevels) that the native simulation plays from. Pure C++: the caller
// supplies a poll that may look at signals, report progress or stop the work.
#pragma once

#include "bet_model.hpp"
#include "cents.hpp"
#include "cents_levels.hpp"
#include "walk_kernels.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvex::odds {

// What the work may cost: the states evaluated, and the balance points held
// (each takes 80 bytes in the two level rows; when only the states a run can
// reach are walked, each point takes 40 and each state 68, and there are at
// most a quarter as many states as points).
struct Limits {
    unsigned long long max_states = 10'000'000'000ull;
    long long max_points = 1ll << 23;
};

// The size of the work, known before it starts.
struct Plan {
    enum class Refusal {
        none,     // the work can start
        amounts,  // an amount leaves the range of whole hundredths the table tracks
        levels,   // the stake table stops short of the levels a run can reach
        points,   // more balance points than the limit allows
        states,   // more states than the limit allows
    };
    Refusal refusal = Refusal::none;
    std::string why;              // the refusal in words
    unsigned long long states = 0;  // states to evaluate, marks included
    unsigned long long grid_states = 0;  // states of every balance, mark and level in range
    bool reachable_only = false;  // only states a run can reach from its start are walked
    long long points = 0;         // balance points in a level row
    long long marks = 0;          // high marks a run may set below its goal (evaluated ones)
    long long levels = 0;         // levels a run may play
    long long step = 0;           // hundredths between two balances a run can hold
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
};

// Called between pieces of work with the states done so far: false stops it.
using Poll = std::function<bool(unsigned long long done)>;

// The exact odds of runs from `start`, a run start whose stake is above 0.
class ExactOdds {
public:
    // What is worked out: every figure, or the chance of reaching the goal
    // alone (the other figures of `Figures` are then left at 0). The chance
    // is the same, bit for bit, either way.
    enum class Wanted { all, chance };

    // The grid's level rows: per level, the lowest balance point at which
    // its stake fits, and its stake and hit gains in balance points.
    struct GridView {
        const long long *lo, *stake, *single, *twice;
    };

    ExactOdds(const Run<DoubleKind>& start, const Limits& limits);

    const Plan& plan() const { return plan_; }
    // A run that takes no spin at all: its figures are known at once.
    bool decided() const { return decided_; }

    // Evaluates the states of the plan, highest mark first, on up to
    // `threads` threads (the figures are the same on any number). `poll` is
    // called on the calling thread only; false when it stopped the work.
    bool evaluate(const Poll& poll, Figures& out, Wanted wanted = Wanted::all, unsigned threads = 1);

    // The threads the exact odds may use on this machine: its hardware
    // threads, narrowed by the environment variable QUORVEX_ODDS_THREADS.
    static unsigned machine_threads();

private:
    // The states below the highest mark that a run can reach from that mark,
    // level by level, each by its depth below the mark in balance points and
    // in rising depth, with the state each outcome of its spin leads to. A
    // lower mark reaches those of them that lie above its loss floor.
    struct Reach {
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
    };

    void make_plan(const Run<DoubleKind>& start, const Limits& limits);
    void refuse(Plan::Refusal refusal, std::string why);
    unsigned long long count_states() const;
    // Maps the states a run can reach below the highest mark; false when
    // that would take more than `budget` steps or the grid is cheaper.
    bool map_reach(unsigned long long budget, std::size_t max_points);
    // Which marks a run can set from its start.
    void map_marks(unsigned long long budget);
    // The states walked when only reachable ones are, and the marks among them.
    unsigned long long count_reachable_states(unsigned long long& set_marks) const;
    // Longest chain of evaluations, in spins, behind mark m's figures, whose
    // excursion plays levels 1 to top.
    double chain_length(long long m, long long top) const;
    bool evaluate_grid(const Poll& poll, Figures& out, Wanted wanted, unsigned threads);
    bool evaluate_reachable(const Poll& poll, Figures& out);
    // Closes mark m's cycle on its own spin's figures and grows the error bound.
    Cell close_mark(const Cell& spin, long long m, long long top, double& error) const;
    void finish(const Cell& start, double error, Figures& out) const;

    Plan plan_;
    bool decided_ = false;
    Figures known_;  // the figures of a run decided at its start
    CentsLevels table_;
    // Per level (index 1 to levels): the lowest balance point at which its
    // stake fits, and its stake and hit gains in balance points.
    // Level levels + 1 is never played: its stake fits nowhere.
    std::vector<long long> lo_, stake_, single_, twice_;
    long long start_ = 0, target_ = 0;  // balance points of the start and the goal
    long long base_ = 0;                // hundredths of balance point 0
    long long widest_ = 0;              // the largest hit gain, in balance points
    Reach reach_;
};

}  // namespace quorvex::odds
