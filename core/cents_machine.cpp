#include "cents_machine.hpp"

#include <array>
#include <numeric>

namespace quorvex {

namespace {

// Open addressing over four slots a state: a look-up rarely probes twice.
constexpr std::size_t kSlots = 4 * CentsMachine::kMaxStates;
constexpr CentsMachine::Id kEmpty = 0xffff;
static_assert(CentsMachine::kEndedAtGoal < kEmpty);

std::size_t slot_of(const CentsMachine::State& s) {
    auto h = static_cast<unsigned long long>(s.balance) * 0x9e3779b97f4a7c15ull;
    h ^= static_cast<unsigned long long>(s.last_balance) * 0xc2b2ae3d27d4eb4full;
    h ^= static_cast<unsigned long long>(s.level) * 0x165667b19e3779f9ull;
    return static_cast<std::size_t>(h >> 40) & (kSlots - 1);
}

bool same(const CentsMachine::State& a, const CentsMachine::State& b) {
    return a.balance == b.balance && a.last_balance == b.last_balance && a.level == b.level;
}

// A bound on the states a run of `table` can reach, worked out level by level
// and given up once it passes `limit`: a run's balance moves by whole steps
// (the greatest common divisor of every stake and credit), so at each level
// it holds one of the steps between the level's stake and the goal, and its
// last_balance one between its start and the goal. Far cheaper than mapping
// states that turn out too many.
bool bounded(CentsLevels& table, long long limit) {
    const long long target = table.target(), start = table.start_balance();
    long long step = 0, below_goal = 0;
    for (long long l = 1;; ++l) {
        if (l > table.built() && !table.extend()) return false;
        const CentsLevels::Level& level = table.levels()[l];
        if (level.need >= target) return true;
        for (const long long gain : level.gain) step = std::gcd(step, gain);
        if (step == 0) return false;  // a stake of 0 never moves the balance
        below_goal += target - level.need;
        const long long balances = below_goal / step + l, last_balances = (target - start) / step + 1;
        if (balances > limit / last_balances) return false;
    }
}

}  // namespace

bool CentsMachine::map(CentsLevels& table) {
    states_.clear();
    next_.clear();
    pair_next_.clear();
    pair_tally_.clear();
    if (!bounded(table, 2 * static_cast<long long>(kMaxStates))) return false;
    states_.reserve(kMaxStates);
    std::vector<Id> slots(kSlots, kEmpty);
    // The id of a state, numbered when first met; false when there is no
    // room for another.
    const auto id_of = [&](const State& s, Id& id) {
        std::size_t slot = slot_of(s);
        for (; slots[slot] != kEmpty; slot = (slot + 1) & (kSlots - 1)) {
            if (same(states_[slots[slot]], s)) {
                id = slots[slot];
                return true;
            }
        }
        if (states_.size() >= kMaxStates) return false;
        id = static_cast<Id>(states_.size());
        slots[slot] = id;
        states_.push_back(s);
        return true;
    };

    Id start = kStart;
    id_of(State{table.start_balance(), table.start_balance(), 1}, start);
    const long long target = table.target();
    // The states in the order they were met, each spin's outcome worked out
    // as a run in hundredths plays it.
    for (std::size_t i = 0; i < states_.size(); ++i) {
        const State from = states_[i];
        std::array<Id, 4> to{kEndedShort, kEndedShort, kEndedShort, kEndedShort};
        for (int score = 0; score < 3; ++score) {
            State s = from;
            cents_spin(s, score, table.levels()[from.level].gain[score]);
            // The goal needs no level; the stake's test needs the next one.
            if (cents_at_goal(s.balance, target)) {
                to[static_cast<std::size_t>(score)] = kEndedAtGoal;
                continue;
            }
            while (s.level > table.built()) {
                if (!table.extend()) return false;
            }
            if (cents_end(s.balance, target, table.levels()[s.level].need) == CentsEnd::floor) continue;
            if (!id_of(s, to[static_cast<std::size_t>(score)])) return false;
        }
        next_.insert(next_.end(), to.begin(), to.end());
    }
    // Two spins at a time: a spin that ends a run leaves the next one at the
    // start.
    pair_next_.assign(16 * states_.size(), 0);
    pair_tally_.assign(16 * states_.size(), 0);
    for (std::size_t s = 0; s < states_.size(); ++s) {
        for (std::size_t a = 0; a < 3; ++a) {
            for (std::size_t b = 0; b < 3; ++b) {
                unsigned ends = 0;
                const auto spin = [&](Id from, std::size_t score) {
                    const Id to = next_[4 * std::size_t{from} + score];
                    if (to < kEndedShort) return to;
                    ends += 1 + (to == kEndedAtGoal ? 1u << kReachedShift : 0u);
                    return kStart;
                };
                const Id first = spin(static_cast<Id>(s), a);
                const unsigned after_first = ends;
                const Id second = spin(first, b);
                const std::size_t entry = 16 * s + 4 * a + b;
                pair_next_[entry] = static_cast<std::uint16_t>(16 * second);
                pair_tally_[entry] = static_cast<std::uint16_t>(ends | (ends != after_first ? kLastEnded : 0u));
            }
        }
    }
    return true;
}

}  // namespace quorvex
