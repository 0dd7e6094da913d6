// One spin of a run in whole hundredths: the bet model's stake and result
// steps (Run in bet_model.hpp) on a run whose amounts are all known in
// hundredths, where the stake, the credits and the balance at which the stake
// fits depend on the level alone (CentsLevels works them out once per level).
// The native run loop, the run's state machine and the exact odds' planning
// all take a spin from here.
#pragma once

#include "bet_model.hpp"

namespace quorvex {

// One level of a run in hundredths.
struct CentsLevel {
    long long need;     // the lowest balance at which the stake fits
    long long gain[3];  // the balance's change on a miss, a single hit, a double hit
};

// A run between two spins: balance and last_balance in hundredths, and its
// level.
struct CentsRun {
    long long balance, last_balance, level;
};

// How a run stands after a spin, or at its start: the goal is tested first.
enum class CentsEnd { goes_on, goal, floor };

// One spin of score `score` (0 a miss, 1 a single hit, 2 a double hit) at
// the level whose gain for that score is `gain`: the stake leaves and a
// hit's credit comes back, and the level and last_balance move as the bet
// model moves them (comes_back, level_after). True when the hit came back
// to last_balance.
//
// Selects, not branches: near its last_balance a run comes back to it on
// about every other spin, which no branch predictor can follow.
constexpr bool cents_spin(CentsRun& run, int score, long long gain) {
    run.balance += gain;
    const bool back = comes_back(score != 0, run.balance >= run.last_balance);
    run.last_balance = pick(back, run.balance, run.last_balance);
    run.level = level_after(run.level, score != 0, back);
    return back;
}

// The goal test in hundredths.
constexpr bool cents_at_goal(long long balance, long long target) { return balance >= target; }

// Whether a level's stake fits at the balance: its `need` or above.
constexpr bool cents_stake_fits(long long balance, long long need) { return balance >= need; }

// Whether and how the run ends here: its goal reached (balance at `target`
// or above) or the stake of its level no longer fitting (balance below
// `need`).
constexpr CentsEnd cents_end(long long balance, long long target, long long need) {
    if (cents_at_goal(balance, target)) return CentsEnd::goal;
    return cents_stake_fits(balance, need) ? CentsEnd::goes_on : CentsEnd::floor;
}

// The exact odds build on the moves of cents_spin (their plan holds the
// walks' moves against it, exact_odds.cpp) and on one property of the levels' table: where
// the stake of a level no longer fits, that of no higher level fits either,
// so that the levels a run plays below one last_balance are 1 to some top.
// The first level, of levels 1 to `last`, whose `need` falls below that of
// the level before it; 0 when none does.
inline long long stake_falls_at(const CentsLevel* levels, long long last) {
    for (long long l = 2; l <= last; ++l) {
        if (levels[l].need < levels[l - 1].need) return l;
    }
    return 0;
}

}  // namespace quorvex
