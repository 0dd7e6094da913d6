// The bet model in whole hundredths per level: the table the native
// simulation plays from, and that the exact odds are worked out on.
#pragma once

#include "bet_model.hpp"
#include "cents.hpp"
#include "cents_step.hpp"

#include <climits>
#include <vector>

namespace quorvex {

// The bet model in whole hundredths. While every amount of a run is one that
// DoubleKind knows in hundredths, well inside its range, a spin's outcome
// depends on the balance's hundredths alone: the stake and the credits depend
// only on the level, and so does the lowest balance at which the stake fits;
// the goal's balance depends on nothing. The model works these out on
// DoubleKind once per level, and a spin is then cents_spin (cents_step.hpp):
// a few int adds and compares, with no rounding and no division on the
// balance's way from spin to spin.
class CentsLevels {
public:
    // The most levels a table holds.
    static constexpr long long kMaxLevel = 1 << 16;

    using Level = CentsLevel;

    explicit CentsLevels(const Run<DoubleKind>& start) : model_(start) {
        levels_.push_back(kUnknown);  // level 0 is never played
        levels_.push_back(kUnknown);
        const Amount& balance = start.balance;
        usable_ = start.level == 1 && balance.cents() && within(balance.c) &&
                  start.last_balance.cents() && start.last_balance.c == balance.c &&
                  threshold(start.goal_target(), target_) && extend();
        start_balance_ = balance.c;
    }

    bool usable() const { return usable_; }
    long long start_balance() const { return start_balance_; }
    // The lowest balance, in hundredths, at which the goal is reached.
    long long target() const { return target_; }
    // Levels 1 to built(); the entry after them stops every spin (its stake
    // never fits), so that the level can be worked out before play goes on.
    const Level* levels() const { return levels_.data(); }
    long long built() const { return static_cast<long long>(levels_.size()) - 2; }

    // Works out the next level; false when its amounts leave the range (or
    // the table is full): from there on the run goes on on DoubleKind.
    bool extend() {
        if (exhausted_ || built() >= kMaxLevel) return false;
        Run<DoubleKind> at = model_;
        at.level = built() + 1;
        Level level{};
        if (at.set_bet_amount() && at.bet_amount.cents() && within(at.bet_amount.c) &&
            threshold(at.stake_need(), level.need)) {
            // The stake is round(bet_amount, 2): the same hundredths. It is
            // never negative (the stake of level 1 is above 0), so a miss
            // never raises the balance.
            const long long stake = at.bet_amount.c;
            const Amount single = at.hit_credit(Spin::single_hit);
            const Amount twice = at.hit_credit(Spin::double_hit);
            if (stake >= 0 && DoubleKind::ok(single) && single.cents() && within(single.c) &&
                DoubleKind::ok(twice) && twice.cents() && within(twice.c)) {
                level.gain[0] = -stake;
                level.gain[1] = single.c - stake;
                level.gain[2] = twice.c - stake;
                levels_.back() = level;
                levels_.push_back(kUnknown);
                return true;
            }
        }
        exhausted_ = true;
        return false;
    }

    // A to-two-decimals float of known hundredths, as DoubleKind::round2 gives it.
    static Amount grid(long long c) {
        return Amount{static_cast<double>(c) / 100.0, c, 1u | Amount::kOnGrid};
    }

private:
    // Balances stay within a quarter of the range of tracked hundredths, so
    // that one spin's stake and credit keep them inside it.
    static constexpr long long kLimit = DoubleKind::kCentsLimit / 4;
    static constexpr Level kUnknown{LLONG_MAX, {0, 0, 0}};

    static bool within(long long c) { return c > -kLimit && c < kLimit; }

    // The lowest balance, in hundredths, that compares >= x: c or c + 1 for
    // an x of c hundredths (a balance of other hundredths compares by them).
    static bool threshold(const Amount& x, long long& out) {
        if (!DoubleKind::ok(x) || !x.cents()) return false;
        out = DoubleKind::ge(grid(x.c), x) ? x.c : x.c + 1;
        return within(out);
    }

    Run<DoubleKind> model_;
    std::vector<Level> levels_;
    long long start_balance_ = 0, target_ = 0;
    bool usable_ = false, exhausted_ = false;
};

}  // namespace quorvex
