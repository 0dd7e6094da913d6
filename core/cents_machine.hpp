// A run in hundredths as a small state machine: every state (balance,
// last_balance, level) a run can reach from its start, numbered, with the state that
// each score of a spin, and of two spins, leads to. Where the amounts leave a
// run few states (the host's default settings leave about four hundred), two
// spins are one look-up in a table small enough for the processor's nearest
// caches, with no branch on the spins' outcomes and nothing else in the chain
// from one look-up to the next.
#pragma once

#include "cents_levels.hpp"
#include "cents_step.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvex {

class CentsMachine {
public:
    using Id = std::uint16_t;

    // The most states a machine holds: its tables, four entries a state for
    // one spin and thirty-two for two, take 72 KiB at most (the host's
    // default settings, 29 KiB).
    static constexpr std::size_t kMaxStates = 1024;
    // A run's start is state 0; the two ids past the states end a run.
    static constexpr Id kStart = 0;
    static constexpr Id kEndedShort = kMaxStates, kEndedAtGoal = kMaxStates + 1;

    // Two spins at a time, runs ending and the next ones starting in
    // between, from the entry `at + 4 * a + b` for the scores a and b of the
    // two spins, where `at` is 16 times the state before them:
    // - pair_next(): 16 times the state after them (the start, or a state of
    //   the next run, when a run ended);
    // - pair_tally(): how many runs ended (bits 0 to 7, 0 to 2) and how many
    //   of them reached their goal (bits 8 to 14), and whether the second
    //   spin ended one (bit 15), so that the next spin starts a run. Summed
    //   over up to kTallySteps entries, the two counts stay in their bits.
    static constexpr unsigned kReachedShift = 8, kCountMask = 0x7f, kLastEnded = 0x8000;
    static constexpr int kTallySteps = 63;

    // Balance and last_balance in hundredths, and the level's number.
    using State = CentsRun;

    // Maps the states a run of `table` can reach from its start, extending
    // the table as far as their levels need. False when there are more than
    // kMaxStates of them, or a level they reach leaves the range the table
    // tracks (a run then goes on with its amounts, which a machine cannot).
    // The start must be a live state: below the goal, its stake fitting.
    bool map(CentsLevels& table);

    // The state after a spin of score `score` from state `s`:
    // next()[4 * s + score] (the fourth entry of each state is never used).
    const Id* next() const { return next_.data(); }
    const std::uint16_t* pair_next() const { return pair_next_.data(); }
    const std::uint16_t* pair_tally() const { return pair_tally_.data(); }
    const State& state(Id s) const { return states_[s]; }
    std::size_t size() const { return states_.size(); }

private:
    std::vector<State> states_;
    std::vector<Id> next_;
    std::vector<std::uint16_t> pair_next_;
    std::vector<std::uint16_t> pair_tally_;
};

}  // namespace quorvex
