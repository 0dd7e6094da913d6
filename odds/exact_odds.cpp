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
// those, so it always sits on a point, and the work scales with the points.
// Two level rows of points and the figures of the marks are all that is kept.
#include "exact_odds.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quorvex::odds {

namespace {

// The chances of a miss, a single hit and a double hit: of the numbers 0 to
// 36, 16 lie outside the six corners, 18 in one corner and 3 in two.
constexpr std::array<int, 3> kScoreCounts = [] {
    std::array<int, 3> counts{};
    for (int n = 0; n <= 36; ++n) counts[static_cast<std::size_t>(spin_of(n))] += 1;
    return counts;
}();
const double kMiss = kScoreCounts[0] / 37.0;
const double kSingle = kScoreCounts[1] / 37.0;
const double kDouble = kScoreCounts[2] / 37.0;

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
            refuse(table_.built() >= 65536 ? Plan::Refusal::levels : Plan::Refusal::amounts,
                   "the stake of level " + std::to_string(table_.built() + 1) +
                       (table_.built() >= 65536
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
    lo_.assign(static_cast<std::size_t>(levels + 1), 0);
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
    plan_.states = count_states();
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
    for (std::size_t l = 1; l < lo_.size(); ++l) {
        const long long first = std::max(start_ - lo_[l], 0ll);
        const long long last = target_ - 1 - lo_[l];
        if (last < 1) continue;
        const auto a = static_cast<unsigned long long>(std::max(first, 1ll));
        const auto b = static_cast<unsigned long long>(last);
        states += (a + b) * (b - a + 1) / 2;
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

bool ExactOdds::evaluate(const Poll& poll, Figures& out) {
    if (decided_) {
        out = known_;
        return true;
    }
    const long long points = plan_.points;
    const auto at = [](long long i) { return static_cast<std::size_t>(i); };

    // Cells below the rows' reach are runs stopped at that balance; past the
    // goal, runs that reached it.
    const auto stopped = [](long long i) { return Cell{0.0, 1.0, 0.0, static_cast<double>(i), 0.0}; };
    const auto reached = [](long long i) { return Cell{1.0, 0.0, 0.0, static_cast<double>(i), 0.0}; };
    const Cell back_at_mark{0.0, 0.0, 0.0, 0.0, 1.0};

    // Two rows, level l in row l % 2 reading level l + 1 from the other. From
    // the current mark upward both hold the marks' figures (the mark itself as
    // the return to it), so that a hit reads its next state from one place.
    std::vector<Cell> rows[2];
    for (auto& row : rows) {
        row.resize(at(points));
        for (long long i = 0; i < points; ++i) row[at(i)] = i < target_ ? stopped(i) : reached(i);
    }
    // The lowest point of each row that may hold something other than a stop.
    long long dirty[2] = {target_, target_};

    const long long levels = plan_.levels;
    unsigned long long done = 0, polled = 0;
    constexpr unsigned long long kPollStates = 1ull << 20;
    double error = 0.0;  // relative error bound of every mark's figures so far
    long long top = levels;

    for (long long m = target_ - 1; m >= start_; --m) {
        for (int r = 0; r < 2; ++r) {
            for (long long i = dirty[r]; i < m; ++i) rows[r][at(i)] = stopped(i);
            rows[r][at(m)] = back_at_mark;
            dirty[r] = m;
        }
        // The levels whose stake fits somewhere below the mark.
        while (top > 0 && lo_[at(top)] >= m) --top;

        for (long long l = top; l >= 1; --l) {
            Cell* row = rows[l % 2].data();
            const Cell* next = rows[(l + 1) % 2].data();
            const long long lo = lo_[at(l)], stake = stake_[at(l)];
            const long long single = single_[at(l)], twice = twice_[at(l)];
            long long& row_dirty = dirty[l % 2];
            for (long long i = row_dirty; i < std::min(lo, m); ++i) row[i] = stopped(i);
            row_dirty = std::min(row_dirty, lo);
            for (long long i = lo; i < m; ++i) {
                const Cell& miss = row[i - stake];
                const Cell& one = next[i + single];
                const Cell& two = next[i + twice];
                Cell& cell = row[i];
                cell.goal = kMiss * miss.goal + kSingle * one.goal + kDouble * two.goal;
                cell.floor = kMiss * miss.floor + kSingle * one.floor + kDouble * two.floor;
                cell.spins = 1.0 + kMiss * miss.spins + kSingle * one.spins + kDouble * two.spins;
                cell.fin = kMiss * miss.fin + kSingle * one.fin + kDouble * two.fin;
                cell.ret = kMiss * miss.ret + kSingle * one.ret + kDouble * two.ret;
            }
            done += static_cast<unsigned long long>(std::max(m - lo, 0ll));
            if (done - polled >= kPollStates) {
                polled = done;
                if (!poll(done)) return false;
            }
        }

        // The mark's own state, at level 1, and the cycle back to it closed:
        // figures = share without the return + chance of the return * figures.
        const Cell& miss = rows[1][at(m - stake_[1])];
        const Cell& one = rows[0][at(m + single_[1])];
        const Cell& two = rows[0][at(m + twice_[1])];
        const double ret = kMiss * miss.ret + kSingle * one.ret + kDouble * two.ret;
        const double away = 1.0 - ret;
        Cell mark{(kMiss * miss.goal + kSingle * one.goal + kDouble * two.goal) / away,
                  (kMiss * miss.floor + kSingle * one.floor + kDouble * two.floor) / away,
                  (1.0 + kMiss * miss.spins + kSingle * one.spins + kDouble * two.spins) / away,
                  (kMiss * miss.fin + kSingle * one.fin + kDouble * two.fin) / away, 0.0};
        rows[0][at(m)] = mark;
        rows[1][at(m)] = mark;
        done += 1;

        // Every figure is a sum of products of non-negative terms, so its
        // relative error grows by at most the roundings along the longest
        // chain behind it (gamma), plus what the division by `away` adds.
        const double n = kRoundingsPerSpin * chain_length(m, top) * kUnit;
        const double gamma = n / (1.0 - n);
        const double away_error = (gamma * ret * (1.0 + gamma) + kUnit) / away;
        const double step_error = error + gamma + away_error + 2.0 * kUnit;
        error = step_error + step_error * step_error;
    }

    const Cell& v = rows[0][at(start_)];
    const double step = static_cast<double>(plan_.step);
    out.goal_probability = v.goal;
    out.floor_probability = v.floor;
    out.expected_spins = v.spins;
    out.expected_final_balance = (static_cast<double>(base_) + step * v.fin) / 100.0;
    out.probability_error = error * std::max(v.goal, v.floor);
    out.spins_error = error * v.spins;
    out.balance_error = error * step * v.fin / 100.0 +
                        4.0 * kUnit * (std::fabs(out.expected_final_balance) +
                                       std::fabs(static_cast<double>(base_) / 100.0));
    return true;
}

}  // namespace quorvex::odds
