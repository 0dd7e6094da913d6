// How the exact odds are worked out.
//
// A run's state is its balance, its last_balance and its level, and a spin
// moves it as cents_spin (cents_step.hpp) does; here each value last_balance
// can take is a mark, evaluated on its own. Below its mark a run's level never
// falls, and at a fixed level its balance only falls (a miss), so the states
// of one excursion below a mark form an acyclic graph. A hit that lifts the
// balance above the mark starts an excursion from a higher mark; one that
// lands exactly on it comes back to the same mark at level 1: the one cycle,
// closed by a single division per mark. Marks are closed from the highest
// down, so the figures of every higher mark are known when a lower one needs
// them, and no state is evaluated twice and no iteration is needed.
//
// Balances are counted in balance points: the greatest common divisor of every
// stake and hit gain, in hundredths, apart. A run's balance only ever moves by
// those, so it always sits on a point.
//
// Two ways of walking the states (walk.hpp), each the same on every
// instruction set and thread count; they agree to within their error bounds:
// - The grid (grid_walk.cpp): every point of every level row below every
//   mark, forward from the mark (the chance of being at each state), level by
//   level from level 1: one pass gives where the excursion ends, its spins and
//   its gain, and the excursions of different marks need nothing of each
//   other.
// - The reachable states (reach_map.cpp, reachable_walk.cpp): when stakes
//   and gains share little (amounts with odd hundredths), most points of the
//   grid are balances no run can hold; each mark a run can set walks exactly
//   the states a run reaches below it, forward too (each state's chance
//   pushed on to its three successors), eight marks at once.
// This file makes the plan: the levels in balance points, the limits, and
// the choice of the walk, the cheaper of the two as counted before the work
// starts.
#include "exact_odds.hpp"
#include "cents_step.hpp"
#include "environment.hpp"
#include "state_steps.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvex::odds {

namespace {

// Mapping the reachable states runs before the work can be interrupted: it
// takes at most this many steps (tens of milliseconds).
constexpr unsigned long long kMapBudget = 1ull << 25;

// A reachable state costs about this many grid points' time: its successors
// are looked up through indices, where the grid's are at fixed distances.
constexpr unsigned long long kReachCost = 3;

constexpr const char* kFiniteAmounts =
    "the balance, goal and loss floor must be finite amounts within 2,147,483,648 of zero";

// The bytes a balance point of the grid holds on one thread, for every
// figure and for the chance alone (Limits).
constexpr unsigned long long kBytesPerPoint = 248, kChanceBytesPerPoint = 136;

// A grid this small is walked in less time than the reachable states would
// take to map.
constexpr unsigned long long kSmallGrid = 1ull << 17;

// The walks' move of a state below its mark (excursion_move) held against
// the one spin (cents_spin) over every small depth, level, gain and score:
// the balance, last_balance (the mark, raised where the excursion ends) and
// level they leave are the same.
static_assert([] {
    constexpr long long mark = 2;
    for (long long depth = 0; depth <= 6; ++depth) {
        for (long long level = 1; level <= 3; ++level) {
            for (long long gain = -3; gain <= 3; ++gain) {
                for (int score = 0; score < 3; ++score) {
                    CentsRun run{mark - depth, mark, level};
                    cents_spin(run, score, gain);
                    const ExcursionMove move = excursion_move(depth, level, score != 0, gain);
                    const long long new_mark = move.ends ? mark - move.depth : mark;
                    if (run.balance != mark - move.depth || run.last_balance != new_mark || run.level != move.level)
                        return false;
                }
            }
        }
    }
    return true;
}());

// States of every balance, mark and level in range.
unsigned long long count_grid_states(const Ladder& d) {
    // Mark m evaluates its own state and, at every level l, the points from
    // lo[l] up to m: summed over the marks, an arithmetic series per level.
    const auto marks = static_cast<unsigned long long>(d.target - d.start);
    unsigned long long states = marks;
    for (long long l = 1; l <= d.levels; ++l) {
        const long long first = std::max(d.start - d.lo[at(l)], 0ll);
        const long long last = d.target - 1 - d.lo[at(l)];
        if (last < 1) continue;
        const auto a = static_cast<unsigned long long>(std::max(first, 1ll));
        const auto b = static_cast<unsigned long long>(last);
        states += (a + b) * (b - a + 1) / 2;
    }
    return states;
}

}  // namespace

ExactOdds::ExactOdds(const Run<DoubleKind>& start, const Limits& limits, double corner_limit)
    : model_(start), corner_limit_(corner_limit), table_(start) {
    make_plan(start, limits);
}

bool ExactOdds::over_limit(long long level) const {
    if (corner_limit_ == kNoLimit) return false;
    Run<DoubleKind> at = model_;
    at.level = level;
    // An amount out of range is no stake a table takes.
    if (!at.set_bet_amount()) return true;
    return !at.corner_stake_allowed([this] { return Amount{corner_limit_, 0, Amount::kNoCents}; });
}

void ExactOdds::decide(const Run<DoubleKind>& start, bool over) {
    decided_ = true;
    Outcomes& o = known_.outcomes;
    o.won = o.lost = o.table_limit = o.tied = 0.0;
    o.expected_staked = o.final_balance_sd = o.spins_sd = o.error = o.staked_error = 0.0;
    known_.expected_final_balance = start.balance.v;
    if (start.goal_reached() > 0) {
        known_.goal_probability = o.won = 1.0;
    } else {
        // The balance is where the run started: never "Lost".
        known_.floor_probability = start.stake_fits() > 0 ? 0.0 : 1.0;
        (over ? o.table_limit : o.tied) = 1.0;
    }
}

void ExactOdds::refuse(Plan::Refusal refusal, std::string why) {
    plan_.refusal = refusal;
    plan_.why = std::move(why);
}

void ExactOdds::make_plan(const Run<DoubleKind>& start, const Limits& limits) {
    // NaN and the infinities are no amounts: NaN would compare its run to an
    // end before its first spin.
    for (const Amount* a : {&start.balance, &start.goal, &start.max_loss, &start.bet_amount}) {
        if (!std::isfinite(a->v)) {
            refuse(Plan::Refusal::amounts, kFiniteAmounts);
            return;
        }
    }
    // A run that cannot take its first spin ends where it starts.
    const int go_on = start.may_continue();
    const bool first_over = over_limit(1);
    if (go_on <= 0 || first_over) {
        decide(start, first_over);
        return;
    }
    if (!table_.usable()) {
        refuse(Plan::Refusal::amounts, kFiniteAmounts);
        return;
    }
    if (!make_ladder()) return;

    plan_.step = ladder_.step;
    plan_.levels = ladder_.levels;
    plan_.marks = ladder_.target - ladder_.start;
    plan_.points = ladder_.points;
    if (plan_.points > limits.max_points) {
        // The points are what the grid holds: the limit is one of memory.
        const auto held = [](long long points, unsigned long long per_point) {
            char text[32];
            std::snprintf(text, sizeof text, "%.1f GiB",
                          static_cast<double>(per_point) * static_cast<double>(points) / (1ull << 30));
            return std::string(text);
        };
        refuse(Plan::Refusal::points,
               std::to_string(plan_.points) + " balance points (steps of " + std::to_string(ladder_.step) +
                   " hundredths) exceed the limit of " + std::to_string(limits.max_points) + ": about " +
                   held(plan_.points, kBytesPerPoint) + " of memory (" + held(plan_.points, kChanceBytesPerPoint) +
                   " for the chance alone), beyond the " + held(limits.max_points, kBytesPerPoint) +
                   " the exact odds may hold");
        return;
    }
    plan_.grid_states = plan_.states = count_grid_states(ladder_);
    choose_walk(limits);
    if (plan_.states > limits.max_states) {
        refuse(Plan::Refusal::states, std::to_string(plan_.states) +
                                          " states exceed the limit of " +
                                          std::to_string(limits.max_states));
    }
}

bool ExactOdds::make_ladder() {
    // Every level whose stake can fit below the goal and, at a table, whose
    // corner stake is within its limit; the first one past them is never
    // played. Corner stakes never fall, so the levels above the limit lie
    // together.
    const long long goal = table_.target();
    const auto beyond = [this] { return table_.levels()[table_.built()]; };
    while (beyond().need < goal && !over_limit(table_.built())) {
        if (!table_.extend()) {
            static_assert(CentsLevels::kMaxLevel == 65536, "the refusal below names the table's size");
            const bool all_levels = table_.built() >= CentsLevels::kMaxLevel;
            refuse(all_levels ? Plan::Refusal::levels : Plan::Refusal::amounts,
                   "the stake of level " + std::to_string(table_.built() + 1) +
                       (all_levels
                            ? " lies beyond the 65,536 levels the stake table holds"
                            : " leaves the range of whole hundredths the stake table tracks"));
            return false;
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
            return false;
        }
        for (long long gain : level[l].gain) step = std::gcd(step, gain < 0 ? -gain : gain);
    }

    // Balance points relative to the start, then shifted so that the lowest
    // balance a run can end on is point 0.
    Ladder& d = ladder_;
    const long long balance = table_.start_balance();
    d.lo.assign(static_cast<std::size_t>(levels + 2), 0);
    d.stake = d.single = d.twice = d.lo;
    long long lowest = 0, widest = 0;
    for (long long l = 1; l <= levels; ++l) {
        const auto i = static_cast<std::size_t>(l);
        d.lo[i] = ceil_div(level[l].need - balance, step);
        d.stake[i] = -level[l].gain[0] / step;
        d.single[i] = level[l].gain[1] / step;
        d.twice[i] = level[l].gain[2] / step;
        lowest = std::min(lowest, d.lo[i] - d.stake[i]);
        widest = std::max({widest, d.single[i], d.twice[i]});
    }
    // The levels a run plays below one mark are 1 to some top (cents_step.hpp),
    // so that the walks evaluate a mark's levels from the top down.
    if (const long long falls = stake_falls_at(level, levels); falls != 0) {
        refuse(Plan::Refusal::amounts, "the stake falls from level " + std::to_string(falls - 1) +
                                           " to level " + std::to_string(falls));
        return false;
    }
    for (long long l = 1; l <= levels; ++l) d.lo[static_cast<std::size_t>(l)] -= lowest;
    d.levels = levels;
    d.step = step;
    d.start = -lowest;
    d.target = ceil_div(goal - balance, step) - lowest;
    d.base = balance + lowest * step;
    d.widest = widest;
    // A hit from just below the goal reads up to `widest` points past it.
    d.points = d.target + widest;
    // The level past the last one never fits, below any mark.
    d.lo[static_cast<std::size_t>(levels + 1)] = LLONG_MAX / 2;
    // What a run meets when it comes to that level all the same.
    d.beyond_over_limit = over_limit(levels + 1);
    d.beyond_lo = beyond().need < goal ? ceil_div(beyond().need - balance, step) - lowest : LLONG_MAX / 2;
    return true;
}

void ExactOdds::choose_walk(const Limits& limits) {
    // Only the grid's walk tells a run's stops apart, as a table needs them
    // where its limit stops a run (a limit no level reaches changes nothing).
    if (ladder_.beyond_over_limit) {
        walk_ = walk_grid(ladder_, plan_.grid_states);
        return;
    }
    // Mapping the reachable states costs about as much as walking the grid
    // below one mark; it is tried when that is small beside the whole grid,
    // and kept short, since it runs before the work can be interrupted. An
    // eighth of the points keeps the reachable walk's memory below the
    // grid's.
    const unsigned long long budget = std::min(plan_.grid_states / 16 + (1ull << 16), kMapBudget);
    ReachMap map;
    if (plan_.grid_states >= kSmallGrid &&
        map.map(ladder_, budget, static_cast<std::size_t>(limits.max_points) / 8)) {
        map.map_marks(ladder_, budget);
        unsigned long long marks = 0;
        const unsigned long long reachable = map.count_states(ladder_, marks);
        // Each mark also looks at every level once.
        const unsigned long long looks = marks * static_cast<unsigned long long>(ladder_.levels);
        if ((reachable + looks) * kReachCost < plan_.grid_states) {
            plan_.states = reachable;
            plan_.marks = static_cast<long long>(marks);
            plan_.reachable_only = true;
            walk_ = walk_reachable(ladder_, std::move(map), reachable);
            return;
        }
    }
    walk_ = walk_grid(ladder_, plan_.grid_states);
}

bool ExactOdds::evaluate(const Poll& poll, Figures& out, Wanted wanted, unsigned threads) {
    require_threads(threads);
    if (decided_) {
        out = known_;
        return true;
    }
    return walk_excursions(ladder_, *walk_, poll, out, wanted, threads);
}

ExactOdds::Cost ExactOdds::cost(Wanted wanted, unsigned threads) const {
    require_threads(threads);
    if (decided_ || plan_.refusal != Plan::Refusal::none) return {0.0, 0};
    // Nanoseconds a state takes on one thread (the grid's chance alone,
    // every figure; the reachable walk), measured on this decade's
    // processors with some room; further threads add less than one each
    // (15 threads gave 5.8 to 7.6 times one, 2 gave 1.9), and short work
    // takes one.
    const bool all = wanted == Wanted::all;
    const double per_state = plan_.reachable_only ? 1.6e-9 : all ? 1.2e-9 : 0.5e-9;
    const bool shared = plan_.states >= kSharedStates && threads > 1;
    const double speed = shared ? std::pow(static_cast<double>(threads), 0.65) : 1.0;
    const auto points = static_cast<unsigned long long>(plan_.points);
    const unsigned long long own = plan_.reachable_only ? 40 * points + 130 * plan_.states
                                                       : (all ? kBytesPerPoint : kChanceBytesPerPoint) * points;
    const unsigned long long helpers = shared ? std::min<unsigned long long>(own * (threads - 1), 1ull << 30) : 0;
    return {static_cast<double>(plan_.states) * per_state / speed, own + helpers};
}

bool ExactOdds::fits_in(double max_seconds, Wanted wanted, unsigned threads) {
    const Cost c = cost(wanted, threads);
    if (!(c.seconds > max_seconds)) return true;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3g", c.seconds);
    char most[32];
    std::snprintf(most, sizeof most, "%.3g", max_seconds);
    refuse(Plan::Refusal::time, std::to_string(plan_.states) + " states, predicted to take about " + seconds +
                                    " s on " + std::to_string(threads) + (threads == 1 ? " thread" : " threads") +
                                    ", exceed the limit of " + most + " s");
    return false;
}

std::vector<std::unique_ptr<ExactOdds>> ExactOdds::plan_all(const std::vector<Run<DoubleKind>>& starts,
                                                             const Limits& limits, double corner_limit,
                                                             unsigned threads) {
    require_threads(threads);
    std::vector<std::unique_ptr<ExactOdds>> plans(starts.size());
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    const auto make = [&] {
        for (std::size_t i = next++; i < starts.size(); i = next++) {
            try {
                plans[i] = std::make_unique<ExactOdds>(starts[i], limits, corner_limit);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(failure_lock);
                if (!failure) failure = std::current_exception();
                next = starts.size();
            }
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min<std::size_t>(threads, starts.size());
    for (std::size_t k = 1; k < wanted; ++k) {
        try {
            helpers.emplace_back(make);
        } catch (const std::system_error&) {
            break;  // fewer helpers: the caller makes what they leave
        }
    }
    make();
    for (std::thread& t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);
    return plans;
}

bool ExactOdds::contains(const ExactOdds& o) const {
    // The same levels, stakes and gains as far as the other plays, above the
    // same floor up to a shift of whole points, and no level of this one's
    // beyond them fitting below any of the other's marks; the other's goal
    // no higher and its ends no further above a mark.
    const auto grid_walked = [](const ExactOdds& r) {
        return !r.decided_ && r.walk_ && !r.plan_.reachable_only && r.plan_.refusal == Plan::Refusal::none;
    };
    if (!grid_walked(*this) || !grid_walked(o)) return false;
    const Ladder& a = ladder_;
    const Ladder& b = o.ladder_;
    if (a.step != b.step || b.levels > a.levels) return false;
    const long long shift = a.lo[1] - b.lo[1];
    for (long long l = 1; l <= b.levels; ++l) {
        const auto i = at(l);
        if (a.lo[i] - b.lo[i] != shift || a.stake[i] != b.stake[i] || a.single[i] != b.single[i] ||
            a.twice[i] != b.twice[i])
            return false;
    }
    const long long highest_mark = b.target - 1 + shift;
    if (b.levels < a.levels && a.lo[at(b.levels + 1)] < highest_mark) return false;
    return b.target + shift <= a.target && grid_rises(b) <= grid_rises(a);
}

SharedChances::SharedChances(const std::vector<ExactOdds*>& runs)
    : runs_(runs), chance_(runs.size(), 0.0), error_(runs.size(), 0.0) {
    // Leads by the most levels, then the highest goal above the floor: a run
    // contains only runs that play no level it does not.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i]) order.push_back(i);
    }
    // (A run decided at its start has no ladder.)
    const auto height = [&](std::size_t i) {
        const Ladder& d = runs[i]->ladder_;
        return d.lo.size() > 1 ? d.target - d.lo[1] : 0;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const long long lx = runs[x]->ladder_.levels, ly = runs[y]->ladder_.levels;
        return lx != ly ? lx > ly : height(x) > height(y);
    });
    std::vector<char> taken(runs.size(), 0);
    for (std::size_t a = 0; a < order.size(); ++a) {
        const std::size_t lead = order[a];
        if (taken[lead]) continue;
        taken[lead] = 1;
        Group g{lead, {}, runs[lead]->ladder_, 0};
        for (std::size_t b = a + 1; b < order.size(); ++b) {
            const std::size_t other = order[b];
            if (taken[other] || !runs[lead]->contains(*runs[other])) continue;
            taken[other] = 1;
            g.members.push_back(other);
            const long long shift = g.ladder.lo[1] - runs[other]->ladder_.lo[1];
            g.ladder.start = std::min(g.ladder.start, runs[other]->ladder_.start + shift);
        }
        if (g.members.empty()) {
            alone_.push_back(lead);
            states_ += runs[lead]->decided_ ? 0 : runs[lead]->plan_.states;
            continue;
        }
        g.states = count_grid_states(g.ladder);
        states_ += g.states;
        groups_.push_back(std::move(g));
    }
}

bool SharedChances::evaluate(const Poll& poll, unsigned threads) {
    require_threads(threads);
    unsigned long long before = 0;
    const Poll told = [&](unsigned long long done) { return poll(before + done); };
    for (const std::size_t i : alone_) {
        Figures out;
        if (!runs_[i]->evaluate(told, out, Wanted::chance, threads)) return false;
        chance_[i] = out.goal_probability;
        error_[i] = out.probability_error;
        before += runs_[i]->decided_ ? 0 : runs_[i]->plan_.states;
    }
    for (Group& g : groups_) {
        // Runs with the lead's goal start at marks of the walk; the others
        // close its excursions with their own goals.
        MoreStarts more;
        std::vector<std::size_t> at_marks{g.lead}, lower;
        more.marks.push_back(runs_[g.lead]->ladder_.start);
        for (const std::size_t k : g.members) {
            const Ladder& own = runs_[k]->ladder_;
            const long long shift = g.ladder.lo[1] - own.lo[1];
            if (own.target + shift == g.ladder.target && own.levels == g.ladder.levels) {
                at_marks.push_back(k);
                more.marks.push_back(own.start + shift);
            } else {
                lower.push_back(k);
                more.lower.push_back({&own, shift, static_cast<std::size_t>(grid_rises(own))});
            }
        }
        more.chance.assign(more.marks.size(), 0.0);
        more.error.assign(more.marks.size(), 0.0);
        Figures out;
        if (!walk_excursions(g.ladder, walk_grid(g.ladder, g.states), told, out, Wanted::chance, threads, &more))
            return false;
        for (std::size_t j = 0; j < at_marks.size(); ++j) {
            chance_[at_marks[j]] = more.chance[j];
            error_[at_marks[j]] = more.error[j];
        }
        for (std::size_t j = 0; j < lower.size(); ++j) {
            chance_[lower[j]] = more.lower[j].chance;
            error_[lower[j]] = more.lower[j].error;
        }
        before += g.states;
    }
    return true;
}

unsigned ExactOdds::default_threads(unsigned processors) {
    unsigned count = std::max(processors, 1u);
    const char* narrowed = environment_value("QUORVEX_ODDS_THREADS");
    if (narrowed) {
        char* end = nullptr;
        const unsigned long wanted = std::strtoul(narrowed, &end, 10);
        if (end != narrowed && *end == '\0' && wanted >= 1 && wanted < count) count = static_cast<unsigned>(wanted);
    }
    return count;
}

}  // namespace quorvex::odds
