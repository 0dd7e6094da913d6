// The host's 1000-run estimate played natively: the count of runs, the
// per-level table and state machine its runs play on, the loop over its runs
// and the rounding of the share. One template over the spin source, played by
// both modules: Quorvex_Percentage goes on generically from wherever it
// stops, the odds package's host estimate has no estimate there.
#pragma once

#include "cents.hpp"
#include "cents_levels.hpp"
#include "cents_machine.hpp"
#include "native_play.hpp"

#include <new>

namespace quorvex::offline {

// Runs of one estimate.
inline constexpr long kEstimateRuns = 1000;

// (reached * 100) / 1000 to two decimals, as the interpreter computes it
// (int true division, then round): both ints are exact doubles, a double
// division is correctly rounded, as int true division is, and round2 is
// round's own.
inline double estimate_share(long reached) {
    return cents::round2(static_cast<double>(reached * 100) / static_cast<double>(kEstimateRuns));
}

// The per-level table of an estimate's settings and, mapped at the first
// ask, the state machine of its runs.
struct PlayedLevels {
    explicit PlayedLevels(const Run<DoubleKind>& start) : levels(start) {}
    CentsLevels levels;
    CentsMachine machine;
    bool mapped = false, has_machine = false;

    // Null when the runs reach too many states for one machine, or their
    // start takes no spin.
    const CentsMachine* machine_of_runs() {
        if (!mapped) {
            mapped = true;
            const long long start = levels.start_balance();
            // The machine only saves time: without the memory for it, the
            // runs play as they would have anyway.
            try {
                has_machine = levels.usable() && start < levels.target() && start >= levels.levels()[1].need &&
                              machine.map(levels);
            } catch (const std::bad_alloc&) {
                has_machine = false;
            }
        }
        return has_machine ? &machine : nullptr;
    }
};

// Plays an estimate's runs from run `i` on, counting those that reached the
// goal in `reached`: kYes once all are played. Where interpreter code may
// have run (a poll), `still_native()` says whether the estimate may go on
// natively; kGeneric when not, or when the generator is no longer provably
// the interpreter's own (at the start of run `i`, nothing drawn for it);
// kDetour where run `i` goes on generically from `detour`; kError.
template <class Spins, class StillNative>
End play_estimate(Spins& spins, const Run<DoubleKind>& start, PlayedLevels& table, long& i, long& reached,
                  Detour& detour, StillNative&& still_native) {
    // Runs that reach few states play one after the other on their machine.
    const CentsMachine* machine = table.machine_of_runs();
    while (i < kEstimateRuns) {
        if (spins.outside_code_ran()) {
            spins.forget_outside_code();
            if (!still_native()) return kGeneric;
        }
        End end;
        if (machine) {
            long played = 0;
            end = play_runs(spins, start, *machine, kEstimateRuns - i, played, reached, detour);
            i += played;
            if (end == kYes) continue;
        } else {
            end = play_native(spins, start, table.levels, detour);
            if (end == kYes || end == kNo) {
                reached += end;
                ++i;
                continue;
            }
        }
        return end;
    }
    return kYes;
}

}  // namespace quorvex::offline
