// The states a run can reach below its highest mark, and the marks it can
// set. When stakes and gains share little (amounts with odd hundredths),
// most points of the grid are balances no run can hold. Below a mark, what a
// run can reach depends on the mark only through the loss floor, so the
// states reachable below the highest mark are mapped once, by depth below
// the mark, each with the lowest mark below which a run gets there.
#include "walk.hpp"
#include "state_steps.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvex::odds {

namespace {

// Whether the states below the highest mark number at most `most`, counted
// level by level over the depths alone, as ReachMap::map finds them: a
// ladder whose states are most of the grid (every point reached) is told
// here, without the map's tables.
template <class Deepest>
bool few_enough(const Ladder& ladder, const Deepest& deepest, std::size_t most) {
    std::size_t count = 0;
    std::vector<char> here(at(deepest(1)) + 1, 0), next;
    const auto miss_from = [&](long long d, long long l) {
        return excursion_move(d, l, false, -ladder.stake[at(l)]).depth;
    };
    for (long long d = miss_from(0, 1); d <= deepest(1); d = miss_from(d, 1)) {
        if (count++ >= most) return false;
        here[at(d)] = 1;
    }
    for (long long l = 1; l <= ladder.levels; ++l) {
        const long long next_deepest = l < ladder.levels ? deepest(l + 1) : 0;
        next.assign(at(next_deepest) + 1, 0);
        const long long gains[2] = {ladder.single[at(l)], ladder.twice[at(l)]};
        for (long long d = 1; d < static_cast<long long>(here.size()); ++d) {
            if (!here[at(d)]) continue;
            for (const long long gain : gains) {
                const ExcursionMove moved = excursion_move(d, l, true, gain);
                if (!moved.ends && moved.depth <= next_deepest) next[at(moved.depth)] = 1;
            }
        }
        for (long long d = 1; d <= next_deepest; ++d) {
            if (!next[at(d)]) continue;
            if (count++ >= most) return false;
            if (const long long missed = miss_from(d, l + 1); missed <= next_deepest) next[at(missed)] = 1;
        }
        std::swap(here, next);
    }
    return true;
}

}  // namespace

bool ReachMap::map(const Ladder& ladder, unsigned long long budget, std::size_t most_states) {
    const long long levels = ladder.levels;
    const long long highest = ladder.target - 1;
    // The deepest a run can go below the highest mark at level l, its stake
    // still fitting.
    const auto deepest = [&](long long l) { return std::max(highest - ladder.lo[at(l)], 0ll); };
    unsigned long long work = 0;
    for (long long l = 1; l <= levels; ++l) work += static_cast<unsigned long long>(deepest(l)) + 1;
    if (work > budget) return false;
    // Beyond half the grid below the highest mark, the grid costs less.
    const std::size_t most = std::min({most_states, static_cast<std::size_t>(work / 2),
                                       static_cast<std::size_t>(INT32_MAX)});
    if (!few_enough(ladder, deepest, most)) return false;

    ReachMap r;
    r.begin.assign(at(levels + 2), 0);
    // Per depth of the level being walked and of the next one: the index of
    // its state, kSeen when reached but not yet numbered, kNone when not reached.
    constexpr std::int32_t kNone = -1, kSeen = -2;
    std::vector<std::int32_t> here(at(deepest(1)) + 1, kNone), next;
    // Where a miss at level l from depth d leads: its stake deeper.
    const auto miss_from = [&](long long d, long long l) {
        return excursion_move(d, l, false, -ladder.stake[at(l)]).depth;
    };
    // Level 1: the mark's own misses.
    for (long long d = miss_from(0, 1); d <= deepest(1); d = miss_from(d, 1)) {
        if (r.depth.size() >= most) return false;
        here[at(d)] = static_cast<std::int32_t>(r.depth.size());
        r.depth.push_back(static_cast<std::int32_t>(d));
    }
    for (long long l = 1; l <= levels; ++l) {
        const std::size_t first = r.begin[at(l)], last = r.depth.size();
        r.miss.resize(last);
        for (std::size_t j = first; j < last; ++j) {
            const long long d = miss_from(r.depth[j], l);
            r.miss[j] = d <= deepest(l) ? here[at(d)] : kNone;
        }
        // The next level starts from the hits that leave the balance below
        // the mark, and goes on by its own misses.
        const long long next_deepest = l < levels ? deepest(l + 1) : 0;
        next.assign(at(next_deepest) + 1, kNone);
        const long long gains[2] = {ladder.single[at(l)], ladder.twice[at(l)]};
        for (int h = 0; h < 2; ++h) {
            r.hit_depth[h].resize(last);
            r.hit[h].resize(last);
            for (std::size_t j = first; j < last; ++j) {
                const ExcursionMove moved = excursion_move(r.depth[j], l, true, gains[h]);
                r.hit_depth[h][j] = static_cast<std::int32_t>(moved.depth);
                if (!moved.ends && moved.depth <= next_deepest) next[at(moved.depth)] = kSeen;
            }
        }
        r.begin[at(l + 1)] = last;
        for (long long d = 1; d <= next_deepest; ++d) {
            if (next[at(d)] != kSeen) continue;
            if (r.depth.size() >= most) return false;
            next[at(d)] = static_cast<std::int32_t>(r.depth.size());
            r.depth.push_back(static_cast<std::int32_t>(d));
            if (const long long missed = miss_from(d, l + 1); missed <= next_deepest) next[at(missed)] = kSeen;
        }
        for (int h = 0; h < 2; ++h) {
            for (std::size_t j = first; j < last; ++j) {
                const long long d = r.hit_depth[h][j];
                r.hit[h][j] = d >= 1 && d <= next_deepest ? next[at(d)] : kNone;
            }
        }
        std::swap(here, next);
    }

    // A state is reached below every mark above its own floor test (depth d
    // of level l: marks from d + lo[l] up) and one of the states before it.
    // Levels in rising order and rising depth within each come after every
    // state that leads to them.
    const std::size_t states = r.depth.size();
    r.from.assign(states, INT32_MAX);
    if (states > 0) r.from[0] = static_cast<std::int32_t>(ladder.start);  // below the mark itself
    for (long long l = 1; l <= levels; ++l) {
        for (std::size_t j = r.begin[at(l)]; j < r.begin[at(l + 1)]; ++j) {
            const auto floor_test = static_cast<std::int32_t>(r.depth[j] + ladder.lo[at(l)]);
            std::int32_t& reached_from = r.from[j];
            reached_from = std::max(reached_from, floor_test);
            const auto lead_to = [&](std::int32_t next_state) {
                if (next_state >= 0) {
                    std::int32_t& next_from = r.from[static_cast<std::size_t>(next_state)];
                    next_from = std::min(next_from, reached_from);
                }
            };
            lead_to(r.miss[j]);
            lead_to(r.hit[0][j]);
            lead_to(r.hit[1][j]);
        }
    }
    *this = std::move(r);
    return true;
}

void ReachMap::map_marks(const Ladder& ladder, unsigned long long budget) {
    const long long marks = ladder.target - ladder.start;
    // For each rise above the mark a hit can make, the lowest mark below
    // which a run reaches some state leading to it.
    std::vector<long long> lowest(at(ladder.widest) + 1, LLONG_MAX);
    const auto note = [&](long long rise, long long reached_from) {
        if (rise > 0) lowest[at(rise)] = std::min(lowest[at(rise)], reached_from);
    };
    note(ladder.single[1], ladder.lo[1]);  // from the mark itself
    note(ladder.twice[1], ladder.lo[1]);
    for (long long l = 1; l <= ladder.levels; ++l) {
        for (std::size_t j = begin[at(l)]; j < begin[at(l + 1)]; ++j) {
            for (const auto& column : hit_depth) note(-static_cast<long long>(column[j]), from[j]);
        }
    }
    std::vector<std::pair<long long, long long>> rises;  // (rise, lowest mark), rising
    for (long long rise = 1; rise <= ladder.widest; ++rise) {
        if (lowest[at(rise)] != LLONG_MAX) rises.emplace_back(rise, lowest[at(rise)]);
    }

    // Every mark, when following them all would cost too much.
    mark.assign(at(marks), 1);
    if (static_cast<unsigned long long>(marks) * rises.size() > budget) return;
    std::fill(mark.begin(), mark.end(), char{0});
    mark[0] = 1;
    for (long long m = ladder.start; m < ladder.target; ++m) {
        if (!mark[at(m - ladder.start)]) continue;
        for (const auto& [rise, lowest_mark] : rises) {
            if (m + rise >= ladder.target) break;  // the goal: no mark
            if (lowest_mark <= m) mark[at(m + rise - ladder.start)] = 1;
        }
    }
}

unsigned long long ReachMap::count_states(const Ladder& ladder, unsigned long long& set_marks) const {
    // A state is walked by every mark set from its own `from` up.
    const long long marks = ladder.target - ladder.start;
    std::vector<unsigned long long> set_from(at(marks) + 1, 0);  // marks set from each point up
    for (long long k = marks - 1; k >= 0; --k) {
        set_from[at(k)] = set_from[at(k + 1)] + (mark[at(k)] ? 1ull : 0ull);
    }
    set_marks = set_from[0];
    unsigned long long states = set_from[0];
    for (long long l = 1; l <= ladder.levels; ++l) {
        for (std::size_t j = begin[at(l)]; j < begin[at(l + 1)]; ++j) {
            const long long k = std::max(from[j] - ladder.start, 0ll);
            if (k < marks) states += set_from[at(k)];
        }
    }
    return states;
}

}  // namespace quorvex::odds
