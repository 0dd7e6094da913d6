// A run in hundredths as a small state machine: every state (balance, high
// mark, level) a run can reach from its start, numbered, with the state that
// each score of a spin leads to. Where the amounts leave a run few states (the
// host's default settings leave about four hundred), a spin is one look-up in
// a table that stays in the processor's first-level cache, with no branch on
// the spin's outcome and nothing else in the chain from one spin to the next.
#pragma once

#include "cents_levels.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvex {

class CentsMachine {
public:
    using Id = std::uint16_t;

    // The most states a machine holds: its tables, twenty entries a state,
    // take 40 KiB at most.
    static constexpr std::size_t kMaxStates = 1024;
    // A run's start is state 0; the ids past the states end a run: with its
    // goal reached (bit 0), and after the first of two spins (bit 1), the
    // second then being the next run's first.
    static constexpr Id kStart = 0;
    static constexpr Id kNo = kMaxStates, kYes = kMaxStates + 1;
    static constexpr Id kReached = 1, kFirstOfTwo = 2;
    static_assert(kMaxStates % 4 == 0);

    struct State {
        long long balance, high, level;  // hundredths, hundredths, level
    };

    // Maps the states a run of `table` can reach from its start, extending
    // the table as far as their levels need. False when there are more than
    // kMaxStates of them, or a level they reach leaves the range the table
    // tracks (a run then goes on with its amounts, which a machine cannot).
    // The start must be a live state: below the goal, its stake fitting.
    bool map(CentsLevels& table);

    // The state after a spin of score `score` from state `s`:
    // next()[4 * s + score] (the fourth entry of each state is never used).
    const Id* next() const { return next_.data(); }
    // The state after two spins of scores `a` and `b`: pairs()[16 * s + 4 * a + b].
    const Id* pairs() const { return pairs_.data(); }
    const State& state(Id s) const { return states_[s]; }
    std::size_t size() const { return states_.size(); }

private:
    std::vector<State> states_;
    std::vector<Id> next_;
    std::vector<Id> pairs_;
};

}  // namespace quorvex
