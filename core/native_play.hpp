// A simulated run played natively, with no Python: the run in hundredths on
// the per-level table while it allows, then on the amounts, or an estimate's
// runs one after the other on their state machine. The spins come from a
// `Spins` source; both modules' NativeSpins (bindings/native_spins.hpp)
// draws them from the interpreter's shared generator and polls it. Where a
// run cannot go on natively it leaves a Detour, from which the caller goes on
// generically.
//
// A Spins source offers:
//   int begin(bool direct)      spins ready for a run: 1, 0 (not provably the
//                               interpreter's generator; nothing drawn), -1 error
//   bool hold()                 the state taken in, when drawn directly so far
//   const std::uint32_t* next_spins(int& count), void take(int n)
//                               the listed spins ahead, each score in the low
//                               eight bits, and how many of them were played
//   int spin_score()            the next spin's score, one at a time (after hold)
//   int checkpoint()            every kCheckSpins spins: 1 go on, 0 stop here
//                               (a Detour), -1 error
//   unsigned long spins_until_check() const, void set_spins_until_check(unsigned long)
//   bool outside_code_ran() const
//                               interpreter code may have run at a checkpoint
#pragma once

#include "bet_model.hpp"
#include "cents.hpp"
#include "cents_levels.hpp"
#include "cents_machine.hpp"
#include "cents_step.hpp"

#include <algorithm>
#include <cstdint>

namespace quorvex::offline {

// Native spins between two looks at the clock (a few microseconds).
inline constexpr unsigned long kCheckSpins = 1ul << 12;

// How a native run ended.
enum End : int {
    kError = -1,   // exception set; the generator holds the spins drawn
    kNo = 0,
    kYes = 1,
    kGeneric = 2,  // the generator is not provably the interpreter's own; nothing drawn
    kDetour = 3,   // the run goes on generically from where it stands (a Detour)
    kAmounts = 4,  // play in hundredths stopped short: the run goes on with the amounts
};

// Where a run leaves the native path before its end: the run as it stands
// before its next spin, and that spin's score when it was drawn already.
// An int that outgrows doubles, or a generator that stops being the
// interpreter's own (a signal handler rebound `random`), sends a run there;
// the generic path goes on from it exactly as it would have got there itself.
struct Detour {
    Run<DoubleKind> run;
    int pending = -1;
};

namespace detail {

// Where play in hundredths stopped short of a run's end: a run state in
// hundredths, as the machine numbers them.
using Handover = CentsMachine::State;

// The run state a spin changes, to go back to when a spin fails natively.
struct Steps {
    Amount balance, last_balance, bet_amount;
    long long level;
};

// Plays `run` on DoubleKind amounts to its end; `started` when the run
// has spun already.
template <class Spins>
End play_amounts(Spins& spins, Run<DoubleKind> run, Detour& detour, bool started) {
    int go = run.may_continue();
    if (go > 0) {
        const int got = started ? (spins.hold() ? 1 : -1) : spins.begin(false);
        if (got <= 0) return got < 0 ? kError : kGeneric;
    }
    // The run and the count to the next look at the clock live in
    // locals, which the compiler can keep in registers across the spins.
    unsigned long until_check = spins.spins_until_check();
    while (go > 0) {
        if (--until_check == 0) {
            until_check = kCheckSpins;
            const int on = spins.checkpoint();
            if (on < 0) return kError;
            if (on == 0) {
                detour = Detour{run, -1};
                return kDetour;
            }
        }
        const Steps before{run.balance, run.last_balance, run.bet_amount, run.level};
        int score = -1;
        if (run.stake_step()) {
            score = spins.spin_score();
            if (run.result_step(static_cast<Spin>(score))) {
                go = run.may_continue();
                continue;
            }
        }
        // An int outgrew doubles in this spin: it is played again
        // generically, with the spin drawn for it.
        run.balance = before.balance;
        run.last_balance = before.last_balance;
        run.bet_amount = before.bet_amount;
        run.level = before.level;
        spins.set_spins_until_check(until_check);
        detour = Detour{run, score};
        return kDetour;
    }
    spins.set_spins_until_check(until_check);
    const int reached = go < 0 ? -1 : run.goal_reached();
    if (reached < 0) {
        detour = Detour{run, -1};
        return kDetour;
    }
    return reached ? kYes : kNo;
}

// Spins in hundredths from a run's start, whose stake fits and whose goal
// lies ahead: kYes or kNo at the run's end, kError when a signal handler
// raised, or kAmounts or kDetour with `at` set where a level's amounts
// leave the table or the generator stopped being the interpreter's own.
template <class Spins>
End play_cents(Spins& spins, CentsLevels& table, Handover& at) {
    unsigned long until_check = spins.spins_until_check();
    Handover run{table.start_balance(), table.start_balance(), 1};
    const long long target = table.target();
    for (;;) {
        const CentsLevels::Level* const levels = table.levels();
        const CentsEnd end = cents_end(run.balance, target, levels[run.level].need);
        if (end != CentsEnd::goes_on) {
            if (end == CentsEnd::floor && run.level > table.built()) {
                if (table.extend()) continue;
                at = run;
                spins.set_spins_until_check(until_check);
                return kAmounts;
            }
            spins.set_spins_until_check(until_check);
            return end == CentsEnd::goal ? kYes : kNo;
        }
        int count = 0;
        const std::uint32_t* ahead = spins.next_spins(count);
        if (!ahead) return kError;
        int taken = 0;
        // The run lives in locals, which the compiler keeps in registers
        // across the spins. The next spin's gain is read from both levels
        // this spin may lead to before its outcome is known, then picked:
        // from spin to spin the only chain is then the balance, its
        // comparison and a select, with no read of the table on it. Each end
        // has a rarely taken branch of its own: the goal is reached only by
        // a hit back at last_balance (every balance before it lay below the
        // goal), which leaves the run at level 1 at or above last_balance,
        // where the stake of level 1 fits; any other spin ends the run only
        // where its level's stake no longer fits.
        CentsRun spin = run;
        int score = static_cast<int>(ahead[0] & 0xffu);
        long long gain = levels[spin.level].gain[score];
        for (;;) {
            const long long onward = onward_level(spin.level, score != 0);
            const bool back = cents_spin(spin, score, gain);
            ++taken;
            if (cents_at_goal(spin.balance, target) || !cents_stake_fits(spin.balance, levels[spin.level].need) ||
                taken == count) {
                break;
            }
            score = static_cast<int>(ahead[taken] & 0xffu);
            gain = pick(back, levels[1].gain[score], levels[onward].gain[score]);
        }
        run = spin;
        spins.take(taken);
        const auto spun = static_cast<unsigned long>(taken);
        if (until_check <= spun) {
            until_check = kCheckSpins;
            const int on = spins.checkpoint();
            if (on < 0) return kError;
            if (on == 0) {
                at = run;
                spins.set_spins_until_check(until_check);
                return kDetour;
            }
        } else {
            until_check -= spun;
        }
    }
}

// The run where play in hundredths left it, on its amounts.
inline Run<DoubleKind> run_at(const Run<DoubleKind>& start, const Handover& at) {
    Run<DoubleKind> run = start;
    // Only a hit moves the level on, so the balance is a float by then;
    // before it, a float of the same value plays the same.
    run.balance = CentsLevels::grid(at.balance);
    run.last_balance = CentsLevels::grid(at.last_balance);
    run.level = at.level;
    return run;
}

}  // namespace detail

// Plays a run from its start state to its end, in hundredths while `levels`
// allows; kDetour fills `detour`.
template <class Spins>
End play_native(Spins& spins, const Run<DoubleKind>& start, CentsLevels& levels, Detour& detour) {
    if (!levels.usable()) return detail::play_amounts(spins, start, detour, false);
    // The start's continuation test, in hundredths.
    const long long balance = levels.start_balance();
    if (balance >= levels.target()) return kYes;
    if (balance < levels.levels()[1].need) return kNo;
    const int got = spins.begin(true);
    if (got <= 0) return got < 0 ? kError : kGeneric;
    detail::Handover at;
    const End end = detail::play_cents(spins, levels, at);
    if (end != kAmounts && end != kDetour) return end;
    Run<DoubleKind> run = detail::run_at(start, at);
    if (end == kDetour || !run.set_bet_amount()) {
        detour = Detour{run, -1};
        return kDetour;
    }
    return detail::play_amounts(spins, run, detour, true);
}

// Plays an estimate's runs from `start` one after the other on `machine`,
// counting each run that ends in `played` and each that reached its goal in
// `reached`, until `played` comes to `runs` or a poll let interpreter code run
// (then at the end of the run in progress): kYes then. kError, kGeneric (at
// the start of a run, nothing drawn for it) and kDetour (the run in progress
// goes on generically from `detour`) as play_native.
template <class Spins>
End play_runs(Spins& spins, const Run<DoubleKind>& start, const CentsMachine& machine, long runs,
              long& played, long& reached, Detour& detour) {
    using Id = CentsMachine::Id;
    const int got = spins.begin(true);
    if (got <= 0) return got < 0 ? kError : kGeneric;
    const Id* const next = machine.next();
    const std::uint16_t* const pair_next = machine.pair_next();
    const std::uint16_t* const pair_tally = machine.pair_tally();
    unsigned long until_check = spins.spins_until_check();
    // The counts, kept in locals; 16 times the state of the run in progress;
    // whether the last spin ended a run (none is in progress then); the count
    // of runs at which to stop.
    long ended = played, goals = reached;
    unsigned at = 16u * CentsMachine::kStart;
    bool boundary = true;
    long until = runs;
    End end = kYes;
    for (;;) {
        int count = 0;
        const std::uint32_t* ahead = spins.next_spins(count);
        if (!ahead) {
            end = kError;
            break;
        }
        // A score (0, 1 or 2) is the two low bits of its entry.
        const auto score = [ahead](int k) { return ahead[k] & 3u; };
        int taken = 0;
        const auto one_spin = [&] {
            const Id state = next[at / 4u + score(taken)];
            taken += 1;
            boundary = state >= CentsMachine::kEndedShort;
            if (boundary) {
                ended += 1;
                goals += state == CentsMachine::kEndedAtGoal;
                at = 16u * CentsMachine::kStart;
            } else {
                at = 16u * state;
            }
        };
        // The listed spins two at a time, with no branch on a run's end, in
        // stretches too short to end the runs left to play (a step ends two
        // at most); then spin by spin, the one left over and the last runs.
        for (;;) {
            const long room = std::min<long>((until - ended - 1) / 2, CentsMachine::kTallySteps);
            const int steps = static_cast<int>(std::min<long>((count - taken) / 2, room));
            if (steps <= 0) break;
            unsigned tally = 0, entry = 0;
            for (int step = 0; step < steps; ++step) {
                entry = at + ((score(taken) << 2) | score(taken + 1));
                tally += pair_tally[entry];
                at = pair_next[entry];
                taken += 2;
            }
            ended += tally & CentsMachine::kCountMask;
            goals += (tally >> CentsMachine::kReachedShift) & CentsMachine::kCountMask;
            boundary = (pair_tally[entry] & CentsMachine::kLastEnded) != 0;
        }
        while (taken < count && ended < until) one_spin();
        spins.take(taken);
        // A look at the clock only between listings.
        const auto spun = static_cast<unsigned long>(taken);
        if (until_check > spun) {
            until_check -= spun;
        } else {
            until_check = kCheckSpins;
            const int on = spins.checkpoint();
            if (on < 0) {
                end = kError;
                break;
            }
            if (on == 0) {
                if (!boundary) {
                    detour = Detour{detail::run_at(start, machine.state(static_cast<Id>(at / 16u))), -1};
                    end = kDetour;
                } else {
                    end = ended >= until ? kYes : kGeneric;
                }
                break;
            }
            // After a poll, the estimate looks again at what it plays before
            // its next run: the run in progress is the last one here.
            if (spins.outside_code_ran()) until = boundary ? ended : ended + 1;
        }
        if (ended >= until) break;
    }
    spins.set_spins_until_check(until_check);
    played = ended;
    reached = goals;
    return end;
}

}  // namespace quorvex::offline
