// The exact odds of a run: the chance that it reaches its goal, the chance
// that it stops at its loss floor, its expected number of spins and its
// expected final balance, worked out from the per-level hundredths table
// (CentsLevels) that the native simulation plays from. Pure C++: the caller
// supplies a poll that may look at signals, report progress or stop the work.
#pragma once

#include "bet_model.hpp"
#include "cents.hpp"
#include "cents_levels.hpp"
#include "excursions.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::odds {

// What the work may cost: the states evaluated, and the balance points held
// (on the grid, each takes at most 136 bytes on one thread for the chance
// alone: three rows by depth and an excursion's ends, each at most three and
// one points long, and the marks' figures; for every figure 248: two rows and
// the ends again for the spins' times, and the marks' outcomes, 56 bytes a
// mark; threads beside it are started only while all of theirs
// fit in 1 GiB; when only the states a run can reach are walked, each point
// takes at most 40 bytes and each state about 130 on one thread, 64 more on
// each thread beside it, and there are at most an eighth as many states as
// points).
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
        time,     // more predicted time than the limit allows
    };
    Refusal refusal = Refusal::none;
    std::string why;              // the refusal in words
    unsigned long long states = 0;  // states to evaluate, marks included
    unsigned long long grid_states = 0;  // states of every balance, mark and level in range
    bool reachable_only = false;  // only states a run can reach from its start are walked
    long long points = 0;         // balance points in a level row
    long long marks = 0;          // values of last_balance a run may set below its goal (evaluated ones)
    long long levels = 0;         // levels a run may play (at the table: those within its limit)
    long long step = 0;           // hundredths between two balances a run can hold
};

// The exact odds of runs from `start`, a run start whose stake is above 0.
// Every call that takes `threads` (here and in SharedChances) takes 1 or
// more: it refuses 0 (require_threads), since the calling thread works too.
class ExactOdds {
public:
    using Wanted = odds::Wanted;

    // `corner_limit`: the table's largest stake on one corner, as the host's
    // max_bets gives it (infinity: no table limit).
    ExactOdds(const Run<DoubleKind>& start, const Limits& limits, double corner_limit = kNoLimit);
    static constexpr double kNoLimit = std::numeric_limits<double>::infinity();

    // The plans of many runs, made on up to `threads` threads: a large run's
    // plan tries mapping its reachable states first, tens of milliseconds.
    // The same plans as made one by one.
    static std::vector<std::unique_ptr<ExactOdds>> plan_all(const std::vector<Run<DoubleKind>>& starts,
                                                             const Limits& limits, double corner_limit,
                                                             unsigned threads);

    const Plan& plan() const { return plan_; }
    // A run that takes no spin at all: its figures are known at once.
    bool decided() const { return decided_; }

    // What the work is predicted to cost on `threads` threads, before it
    // starts: seconds on a processor of today (from the time a state takes
    // on each walk, and what further threads add) and the bytes it holds.
    struct Cost {
        double seconds;
        unsigned long long bytes;
    };
    Cost cost(Wanted wanted, unsigned threads) const;
    // Refuses the work (Refusal::time) when its predicted time is above
    // `max_seconds`; false then.
    bool fits_in(double max_seconds, Wanted wanted, unsigned threads);

    // Evaluates the states of the plan, highest mark first, on up to
    // `threads` threads (the figures are the same on any number). `poll` is
    // called on the calling thread only; false when it stopped the work.
    bool evaluate(const Poll& poll, Figures& out, Wanted wanted = Wanted::all, unsigned threads = 1);

    // Whether the chance of `other` can be read off a walk of this run's
    // ladder (extended down to other's start): the same floor and bets, and
    // other's goal no higher, so that each of other's marks plays the levels
    // this one plays there.
    bool contains(const ExactOdds& other) const;

    // The threads the exact odds take unless told otherwise: `processors`,
    // those the process may run on (at least 1), narrowed by the environment
    // variable QUORVEX_ODDS_THREADS where it names fewer.
    static unsigned default_threads(unsigned processors);

private:
    void make_plan(const Run<DoubleKind>& start, const Limits& limits);
    // A run that stops before its first spin.
    void decide(const Run<DoubleKind>& start, bool over_limit);
    // Whether level `level`'s corner stake is above the table's limit.
    bool over_limit(long long level) const;
    // The levels in balance points; false (refused) when they do not make one.
    bool make_ladder();
    void refuse(Plan::Refusal refusal, std::string why);
    // The walk that does the work: the cheaper one, as counted here.
    void choose_walk(const Limits& limits);

    Run<DoubleKind> model_;  // the run's start, to work out a level's corner stake
    double corner_limit_;
    Plan plan_;
    bool decided_ = false;
    Figures known_;  // the figures of a run decided at its start
    CentsLevels table_;
    Ladder ladder_;
    std::optional<ExcursionPlan> walk_;  // the walk chosen, once the plan has one

    friend class SharedChances;
};

// The chance of the goal of several runs (the same base unit, balance and
// table), each to the bit with the bound its own walk gives, from as few
// walks as their ladders allow: every run that a run contains (its
// `contains`) is read off that run's walk, extended down to the lowest start
// among them (walk.hpp, MoreStarts).
class SharedChances {
public:
    // `runs`: null where a run is not worked out; each one else neither
    // refused nor stopped before. They must outlive this.
    explicit SharedChances(const std::vector<ExactOdds*>& runs);
    // The states of every walk.
    unsigned long long states() const { return states_; }
    // Every walk, `poll` told the states done across them all; false when it
    // stopped the work.
    bool evaluate(const Poll& poll, unsigned threads);
    double chance(std::size_t run) const { return chance_[run]; }
    double error(std::size_t run) const { return error_[run]; }

private:
    struct Group {
        std::size_t lead;
        std::vector<std::size_t> members;
        Ladder ladder;  // the lead's, down to the lowest start
        unsigned long long states = 0;
    };
    std::vector<ExactOdds*> runs_;
    std::vector<Group> groups_;
    std::vector<std::size_t> alone_;  // runs walked on their own (or decided at their start)
    unsigned long long states_ = 0;
    std::vector<double> chance_, error_;
};

}  // namespace quorvex::odds
