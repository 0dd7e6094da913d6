// One spin of a run in whole hundredths: the bet model's stake and result
// steps (Run in bet_model.hpp) on a run whose amounts are all known in
// hundredths, where the stake, the credits and the balance at which the stake
// fits depend on the level alone (CentsLevels works them out once per level).
// The native run loop, the run's state machine and the exact odds' planning
// all take a spin from here.
#pragma once

namespace quorvex {

// One level of a run in hundredths.
struct CentsLevel {
    long long need;     // the lowest balance at which the stake fits
    long long gain[3];  // the balance's change on a miss, a single hit, a double hit
};

// A run between two spins: balance and last_balance in hundredths, and its
// level, as a level number or as a pointer to the level's table entry.
template <class At>
struct CentsRun {
    long long balance, last_balance;
    At level;
};

// How a run stands after a spin, or at its start: the goal is tested first.
enum class CentsEnd { goes_on, goal, floor };

// One spin of score `score` (0 a miss, 1 a single hit, 2 a double hit) at
// the level whose gain for that score is `gain`: the stake leaves and a
// hit's credit comes back; a hit that brings the balance to last_balance or
// above sets last_balance there and the level back to `first` (level 1),
// any other hit moves the level on by one, a miss moves neither.
//
// The next level is a select between two values both ready before it, which
// MSVC makes without a branch (worked out inside the select, the second one
// costs a branch and a quarter of short runs' time in the native loop).
template <class At>
constexpr void cents_spin(CentsRun<At>& run, At first, int score, long long gain) {
    run.balance += gain;
    const bool hit = score != 0;
    const bool back = hit & (run.balance >= run.last_balance);
    run.last_balance = back ? run.balance : run.last_balance;
    const At onward = run.level + hit;
    run.level = back ? first : onward;
}

// The goal test in hundredths.
constexpr bool cents_at_goal(long long balance, long long target) { return balance >= target; }

// Whether the run ends here: its goal reached (balance at `target` or
// above) or the stake of its level no longer fitting (balance below
// `need`). One test without a branch, for the native loop.
constexpr bool cents_ended(long long balance, long long target, long long need) {
    return cents_at_goal(balance, target) | (balance < need);
}

// The same test, telling which end.
constexpr CentsEnd cents_end(long long balance, long long target, long long need) {
    if (cents_at_goal(balance, target)) return CentsEnd::goal;
    return balance < need ? CentsEnd::floor : CentsEnd::goes_on;
}

// The exact odds build on the moves of cents_spin (their plan checks them
// against it, exact_odds.cpp) and on one property of the levels' table: where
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
