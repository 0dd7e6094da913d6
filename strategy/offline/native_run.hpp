// A simulated run played natively: the call's four amounts as doubles, and
// the per-level table in hundredths kept from one call to the next. The run
// itself (core/native_play.hpp) draws its spins from a NativeSpins; where it
// cannot go on natively it leaves a Detour, from which the generic run goes on.
#pragma once

#include "native_spins.hpp"

#include "cents.hpp"
#include "cents_levels.hpp"
#include "native_estimate.hpp"
#include "native_play.hpp"

#include <optional>

namespace quorvex {
struct Consts;
}

namespace quorvex::offline {

// A call's four amounts as the native path takes them.
struct Settings {
    Amount amounts[4];

    bool same(const Settings& o) const;
};

// The start of a native run, when all four settings are native amounts, the
// stake is one the generic path accepts (it refuses a stake of 0 or below
// with its own error) and the `round` of the constants `c` is the interpreter's.
bool native_start(const Consts& c, PyObject* const* argv, Run<DoubleKind>& run, Settings& settings);

// The per-level table of the settings last played, and the machine of their
// runs once an estimate has asked for it, kept from one call to the next in
// the strategy module's state: a host asks for the same settings again and
// again (1000 runs of an estimate, one call each, when its estimate is its
// own). A call plays on the kept ones, marked in use meanwhile, so that a
// call on another thread, while this one lets go of the interpreter, works
// out its own (and leaves the kept ones as they are). Both the mark and the
// kept ones change only with the interpreter lock held.
class LevelsFor {
public:
    using Played = PlayedLevels;
    // What the module's state keeps between calls.
    struct Kept {
        std::optional<Played> played;
        Settings settings;
        bool in_use = false;
    };

    LevelsFor(Kept& kept, const Settings& settings, const Run<DoubleKind>& start) : kept_(kept) {
        if (kept_.in_use) {
            played_ = &own_.emplace(start);
            return;
        }
        if (!kept_.played || !kept_.settings.same(settings)) {
            kept_.played.reset();
            kept_.played.emplace(start);
            kept_.settings = settings;
        }
        kept_.in_use = true;
        played_ = &*kept_.played;
    }
    LevelsFor(const LevelsFor&) = delete;
    LevelsFor& operator=(const LevelsFor&) = delete;
    ~LevelsFor() {
        if (!own_) kept_.in_use = false;
    }
    CentsLevels& get() { return played_->levels; }
    // The table with the machine of these runs, mapped at the first ask.
    Played& played() { return *played_; }

private:
    Kept& kept_;
    std::optional<Played> own_;  // while the kept ones are in use by another call
    Played* played_;
};

}  // namespace quorvex::offline
