// How the exact odds are worked out.
//
// A run's state is its balance, its high mark and its level. Below its high
// mark a run's level never falls, and at a fixed level its balance only falls
// (a miss), so the states of one excursion below a mark form an acyclic graph,
// evaluated level by level from the highest, each level's balances from the
// lowest. A hit that lifts the balance above the mark starts an excursion from
// a higher mark; one that lands exactly on it comes back to the same mark at
// level 1: the one cycle, closed by a single division per mark. Marks are
// evaluated from the highest down, so the figures of every higher mark are
// known when a lower one needs them, and no state is evaluated twice and no
// iteration is needed.
//
// Balances are counted in balance points: the greatest common divisor of every
// stake and hit gain, in hundredths, apart. A run's balance only ever moves by
// those, so it always sits on a point.
//
// Two ways of walking the states give the same figures, bit for bit: each
// state's figures come from the same three successors in the same operations.
// - The grid: every point of every level row below every mark. Two level rows
//   of points and the marks' figures are all that is kept.
// - The reachable states: when stakes and gains share little (amounts with
//   odd hundredths), most points of the grid are balances no run can hold.
//   Below a mark, what a run can reach depends on the mark only through the
//   loss floor, so the states reachable below the highest mark are mapped
//   once, by depth below the mark, each with the lowest mark below which a
//   run gets there; each mark a run can set walks exactly those.
// The cheaper of the two, counted before the work starts, does the work.
// This file makes the plan and maps the reachable states; walks.cpp walks.
#include "exact_odds.hpp"
#include "state_steps.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

namespace quorvex::odds {

namespace {

// The unit roundoff of doubles.
constexpr double kUnit = 1.0 / 9007199254740992.0;  // 2**-53

// Each spin of a chain of evaluations rounds a value's share at most five
// times: the chance itself, its product and three sums.
constexpr double kRoundingsPerSpin = 5.0;

long long floor_div(long long a, long long b) {
    const long long q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

long long ceil_div(long long a, long long b) { return -floor_div(-a, b); }

// Mapping the reachable states runs before the work can be interrupted: it
// takes at most this many steps (tens of milliseconds).
constexpr unsigned long long kMapBudget = 1ull << 25;

// A reachable state costs about this many grid points' time: its successors
// are looked up through indices, where the grid's are at fixed distances.
constexpr unsigned long long kReachCost = 3;

// A grid this small is walked in less time than the reachable states would
// take to map.
constexpr unsigned long long kSmallGrid = 1ull << 17;

}  // namespace

ExactOdds::ExactOdds(const Run<DoubleKind>& start, const Limits& limits) : table_(start) {
    make_plan(start, limits);
}

void ExactOdds::refuse(Plan::Refusal refusal, std::string why) {
    plan_.refusal = refusal;
    plan_.why = std::move(why);
}

void ExactOdds::make_plan(const Run<DoubleKind>& start, const Limits& limits) {
    // A run that cannot take its first spin ends where it starts.
    const int go_on = start.may_continue();
    if (go_on <= 0) {
        decided_ = true;
        const bool reached = go_on == 0 && start.goal_reached() > 0;
        known_.goal_probability = reached ? 1.0 : 0.0;
        known_.floor_probability = reached ? 0.0 : 1.0;
        known_.expected_final_balance = start.balance.v;
        return;
    }
    if (!table_.usable()) {
        refuse(Plan::Refusal::amounts,
               "the balance, goal and loss floor must be finite amounts "
               "within 2,147,483,648 of zero");
        return;
    }
    // Every level whose stake can fit below the goal; the first one past them
    // is never played.
    const long long goal = table_.target();
    while (table_.levels()[table_.built()].need < goal) {
        if (!table_.extend()) {
            static_assert(CentsLevels::kMaxLevel == 65536, "the refusal below names the table's size");
            const bool all_levels = table_.built() >= CentsLevels::kMaxLevel;
            refuse(all_levels ? Plan::Refusal::levels : Plan::Refusal::amounts,
                   "the stake of level " + std::to_string(table_.built() + 1) +
                       (all_levels
                            ? " lies beyond the 65,536 levels the stake table holds"
                            : " leaves the range of whole hundredths the stake table tracks"));
            return;
        }
    }
    const long long levels = table_.built() - 1;
    const CentsLevels::Level* level = table_.levels();

    long long step = 0;
    for (long long l = 1; l <= levels; ++l) {
        // Stakes are above 0, and a hit pays at least its stake back.
        if (level[l].gain[0] >= 0 || level[l].gain[1] < 0 || level[l].gain[2] <= 0) {
            refuse(Plan::Refusal::amounts,
                   "the stake of level " + std::to_string(l) + " pays less than it costs on a hit");
            return;
        }
        for (long long gain : level[l].gain) step = std::gcd(step, gain < 0 ? -gain : gain);
    }

    // Balance points relative to the start, then shifted so that the lowest
    // balance a run can end on is point 0.
    const long long balance = table_.start_balance();
    lo_.assign(static_cast<std::size_t>(levels + 2), 0);
    stake_ = single_ = twice_ = lo_;
    long long lowest = 0, widest = 0;
    for (long long l = 1; l <= levels; ++l) {
        const auto i = static_cast<std::size_t>(l);
        lo_[i] = ceil_div(level[l].need - balance, step);
        stake_[i] = -level[l].gain[0] / step;
        single_[i] = level[l].gain[1] / step;
        twice_[i] = level[l].gain[2] / step;
        lowest = std::min(lowest, lo_[i] - stake_[i]);
        widest = std::max({widest, single_[i], twice_[i]});
    }
    for (long long l = 1; l <= levels; ++l) {
        const auto i = static_cast<std::size_t>(l);
        lo_[i] -= lowest;
        // Stakes never fall from one level to the next, so neither does the
        // balance at which they fit: the levels a mark plays are 1 to some top.
        if (l > 1 && lo_[i] < lo_[i - 1]) {
            refuse(Plan::Refusal::amounts, "the stake falls from level " + std::to_string(l - 1) +
                                               " to level " + std::to_string(l));
            return;
        }
    }
    start_ = -lowest;
    target_ = ceil_div(goal - balance, step) - lowest;
    base_ = balance + lowest * step;
    widest_ = widest;
    // The level past the last one never fits, below any mark.
    lo_[static_cast<std::size_t>(levels + 1)] = LLONG_MAX / 2;

    plan_.step = step;
    plan_.levels = levels;
    plan_.marks = target_ - start_;
    // A hit from just below the goal reads up to `widest` points past it.
    plan_.points = target_ + widest;
    if (plan_.points > limits.max_points) {
        refuse(Plan::Refusal::points,
               std::to_string(plan_.points) + " balance points (steps of " +
                   std::to_string(step) + " hundredths) exceed the limit of " +
                   std::to_string(limits.max_points));
        return;
    }
    plan_.grid_states = plan_.states = count_states();
    // Mapping the reachable states costs about as much as walking the grid
    // below one mark; it is tried when that is small beside the whole grid,
    // and kept short, since it runs before the work can be interrupted.
    const unsigned long long budget =
        std::min(plan_.grid_states / 16 + (1ull << 16), kMapBudget);
    if (plan_.grid_states >= kSmallGrid &&
        map_reach(budget, static_cast<std::size_t>(limits.max_points))) {
        map_marks(budget);
        unsigned long long marks = 0;
        const unsigned long long reachable = count_reachable_states(marks);
        // Each mark also looks at every level once.
        const unsigned long long looks = marks * static_cast<unsigned long long>(levels);
        if ((reachable + looks) * kReachCost < plan_.grid_states) {
            plan_.states = reachable;
            plan_.marks = static_cast<long long>(marks);
            plan_.reachable_only = true;
        }
    }
    if (!plan_.reachable_only) reach_ = Reach{};
    if (plan_.states > limits.max_states) {
        refuse(Plan::Refusal::states, std::to_string(plan_.states) +
                                          " states exceed the limit of " +
                                          std::to_string(limits.max_states));
    }
}

unsigned long long ExactOdds::count_states() const {
    // Mark m evaluates its own state and, at every level l, the points from
    // lo[l] up to m: summed over the marks, an arithmetic series per level.
    const auto marks = static_cast<unsigned long long>(target_ - start_);
    unsigned long long states = marks;
    for (long long l = 1; l <= plan_.levels; ++l) {
        const long long first = std::max(start_ - lo_[at(l)], 0ll);
        const long long last = target_ - 1 - lo_[at(l)];
        if (last < 1) continue;
        const auto a = static_cast<unsigned long long>(std::max(first, 1ll));
        const auto b = static_cast<unsigned long long>(last);
        states += (a + b) * (b - a + 1) / 2;
    }
    return states;
}

bool ExactOdds::map_reach(unsigned long long budget, std::size_t max_points) {
    const long long levels = plan_.levels;
    const long long highest = target_ - 1;
    // The deepest a run can go below the highest mark at level l, its stake
    // still fitting.
    const auto deepest = [&](long long l) { return std::max(highest - lo_[at(l)], 0ll); };
    unsigned long long work = 0;
    for (long long l = 1; l <= levels; ++l) work += static_cast<unsigned long long>(deepest(l)) + 1;
    if (work > budget) return false;
    // Beyond half the grid below the highest mark, the grid costs less; a
    // quarter of the points keeps the walk's memory below the grid's.
    const std::size_t most = std::min({max_points / 4, static_cast<std::size_t>(work / 2),
                                       static_cast<std::size_t>(INT32_MAX)});

    Reach r;
    r.begin.assign(at(levels + 2), 0);
    // Per depth of the level being walked and of the next one: the index of
    // its state, kSeen when reached but not yet numbered, kNone when not reached.
    constexpr std::int32_t kNone = -1, kSeen = -2;
    std::vector<std::int32_t> here(at(deepest(1)) + 1, kNone), next;
    // Level 1: the mark's own misses.
    for (long long d = stake_[1]; d <= deepest(1); d += stake_[1]) {
        if (r.depth.size() >= most) return false;
        here[at(d)] = static_cast<std::int32_t>(r.depth.size());
        r.depth.push_back(static_cast<std::int32_t>(d));
    }
    for (long long l = 1; l <= levels; ++l) {
        const std::size_t first = r.begin[at(l)], last = r.depth.size();
        const long long stake = stake_[at(l)];
        r.miss.resize(last);
        for (std::size_t j = first; j < last; ++j) {
            const long long d = r.depth[j] + stake;
            r.miss[j] = d <= deepest(l) ? here[at(d)] : kNone;
        }
        // The next level starts from the hits that leave the balance below
        // the mark, and goes on by its own misses.
        const long long next_deepest = l < levels ? deepest(l + 1) : 0;
        next.assign(at(next_deepest) + 1, kNone);
        const long long gains[2] = {single_[at(l)], twice_[at(l)]};
        for (int h = 0; h < 2; ++h) {
            r.hit_depth[h].resize(last);
            r.hit[h].resize(last);
            for (std::size_t j = first; j < last; ++j) {
                const long long d = r.depth[j] - gains[h];
                r.hit_depth[h][j] = static_cast<std::int32_t>(d);
                if (d >= 1 && d <= next_deepest) next[at(d)] = kSeen;
            }
        }
        r.begin[at(l + 1)] = last;
        const long long next_stake = stake_[at(l + 1)];
        for (long long d = 1; d <= next_deepest; ++d) {
            if (next[at(d)] != kSeen) continue;
            if (r.depth.size() >= most) return false;
            next[at(d)] = static_cast<std::int32_t>(r.depth.size());
            r.depth.push_back(static_cast<std::int32_t>(d));
            if (d + next_stake <= next_deepest) next[at(d + next_stake)] = kSeen;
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
    if (states > 0) r.from[0] = static_cast<std::int32_t>(start_);  // below the mark itself
    for (long long l = 1; l <= levels; ++l) {
        for (std::size_t j = r.begin[at(l)]; j < r.begin[at(l + 1)]; ++j) {
            const auto floor_test = static_cast<std::int32_t>(r.depth[j] + lo_[at(l)]);
            std::int32_t& from = r.from[j];
            from = std::max(from, floor_test);
            const auto lead_to = [&](std::int32_t next_state) {
                if (next_state >= 0) {
                    std::int32_t& next_from = r.from[static_cast<std::size_t>(next_state)];
                    next_from = std::min(next_from, from);
                }
            };
            lead_to(r.miss[j]);
            lead_to(r.hit[0][j]);
            lead_to(r.hit[1][j]);
        }
    }
    reach_ = std::move(r);
    return true;
}

void ExactOdds::map_marks(unsigned long long budget) {
    const long long marks = target_ - start_;
    // For each rise above the mark a hit can make, the lowest mark below
    // which a run reaches some state leading to it.
    std::vector<long long> lowest(at(widest_) + 1, LLONG_MAX);
    const auto note = [&](long long rise, long long from) {
        if (rise > 0) lowest[at(rise)] = std::min(lowest[at(rise)], from);
    };
    note(single_[1], lo_[1]);  // from the mark itself
    note(twice_[1], lo_[1]);
    for (long long l = 1; l <= plan_.levels; ++l) {
        for (std::size_t j = reach_.begin[at(l)]; j < reach_.begin[at(l + 1)]; ++j) {
            for (const auto& hit_depth : reach_.hit_depth) {
                note(-static_cast<long long>(hit_depth[j]), reach_.from[j]);
            }
        }
    }
    std::vector<std::pair<long long, long long>> rises;  // (lowest mark, rise)
    for (long long rise = 1; rise <= widest_; ++rise) {
        if (lowest[at(rise)] != LLONG_MAX) rises.emplace_back(lowest[at(rise)], rise);
    }
    std::sort(rises.begin(), rises.end());

    // Every mark, when following them all would cost too much.
    reach_.mark.assign(at(marks), 1);
    if (static_cast<unsigned long long>(marks) * rises.size() > budget) return;
    std::fill(reach_.mark.begin(), reach_.mark.end(), char{0});
    reach_.mark[0] = 1;
    for (long long m = start_; m < target_; ++m) {
        if (!reach_.mark[at(m - start_)]) continue;
        for (const auto& [from, rise] : rises) {
            if (from > m) break;
            if (m + rise < target_) reach_.mark[at(m + rise - start_)] = 1;
        }
    }
}

unsigned long long ExactOdds::count_reachable_states(unsigned long long& set_marks) const {
    // A state is walked by every mark set from its own `from` up.
    const long long marks = target_ - start_;
    std::vector<unsigned long long> from(at(marks) + 1, 0);  // marks set from each point up
    for (long long k = marks - 1; k >= 0; --k) {
        from[at(k)] = from[at(k + 1)] + (reach_.mark[at(k)] ? 1ull : 0ull);
    }
    set_marks = from[0];
    unsigned long long states = from[0];
    for (long long l = 1; l <= plan_.levels; ++l) {
        for (std::size_t j = reach_.begin[at(l)]; j < reach_.begin[at(l + 1)]; ++j) {
            const long long k = std::max(reach_.from[j] - start_, 0ll);
            if (k < marks) states += from[at(k)];
        }
    }
    return states;
}

double ExactOdds::chain_length(long long m, long long top) const {
    // Down each level by misses, then up to the next by a hit.
    double spins = 1.0;
    for (auto l = static_cast<std::size_t>(top); l >= 1; --l) {
        spins += static_cast<double>(ceil_div(m - lo_[l], stake_[l])) + 1.0;
    }
    return spins;
}

Cell ExactOdds::close_mark(const Cell& spin, long long m, long long top, double& error) const {
    // The mark's own state, at level 1, and the cycle back to it closed:
    // figures = share without the return + chance of the return * figures.
    const double ret = spin.ret;
    const double away = 1.0 - ret;
    const Cell mark{.goal = spin.goal / away,
                    .floor = spin.floor / away,
                    .final_balance = spin.final_balance / away,
                    .ret = 0.0,
                    .spins = spin.spins / away};

    // Every figure is a sum of products of non-negative terms, so its
    // relative error grows by at most the roundings along the longest
    // chain behind it (gamma), plus what the division by `away` adds.
    const double n = kRoundingsPerSpin * chain_length(m, top) * kUnit;
    const double gamma = n / (1.0 - n);
    const double away_error = (gamma * ret * (1.0 + gamma) + kUnit) / away;
    const double step_error = error + gamma + away_error + 2.0 * kUnit;
    error = step_error + step_error * step_error;
    return mark;
}

void ExactOdds::finish(const Cell& v, double error, Figures& out) const {
    const double step = static_cast<double>(plan_.step);
    out.goal_probability = v.goal;
    out.floor_probability = v.floor;
    out.expected_spins = v.spins;
    out.expected_final_balance = (static_cast<double>(base_) + step * v.final_balance) / 100.0;
    out.probability_error = error * std::max(v.goal, v.floor);
    out.spins_error = error * v.spins;
    out.balance_error = error * step * v.final_balance / 100.0 +
                        4.0 * kUnit * (std::fabs(out.expected_final_balance) +
                                       std::fabs(static_cast<double>(base_) / 100.0));
}

}  // namespace quorvex::odds
