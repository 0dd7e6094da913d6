// The walk over the states a run can reach (reach_map.cpp maps them): each
// mark a run can set walks exactly the states a run reaches below it, each
// state's figures from its successors', which come before it.
//
// A state not walked below a mark holds, during that mark, the figures of a
// run stopped at its balance: the one thing a walked state can read of it,
// when it lies below that state's loss floor. So each successor is read at
// a fixed place among the states' cells or, for one that is no state of the
// map, by its balance, at a place that moves with the mark: nothing is
// chosen successor by successor.
#include "walk.hpp"
#include "state_steps.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace quorvex::odds {

namespace {

constexpr unsigned long long kPollStates = 1ull << 20;

// The return to the current mark.
constexpr Cell kBackAtMark{
    .goal = 0.0, .floor = 0.0, .final_balance = 0.0, .ret = 1.0, .spins = 0.0, .unused = {}};

constexpr long long kCellBytes = static_cast<long long>(sizeof(Cell));

// The cells of a walk, in memory that each thread keeps from one walk to its
// next while it is at most kKeptCellBytes: Windows gives memory of this size
// back to the system when it is freed, so that every page of the next
// walk's cells faulted in again (under Wine, two fifths of a walk of a few
// hundred states over a few thousand balances). A walk started while
// another is under way on the same thread (from a progress callback) makes
// cells of its own.
constexpr std::size_t kKeptCellBytes = std::size_t{4} << 20;

class KeptCells {
public:
    explicit KeptCells(std::size_t count) : cells_(std::move(kept_)) { cells_.assign(count, Cell{}); }
    KeptCells(const KeptCells&) = delete;
    KeptCells& operator=(const KeptCells&) = delete;
    ~KeptCells() {
        if (cells_.capacity() * sizeof(Cell) <= kKeptCellBytes) kept_ = std::move(cells_);
    }
    Cell* data() { return cells_.data(); }
    Cell& operator[](std::size_t i) { return cells_[i]; }

private:
    static thread_local std::vector<Cell> kept_;
    std::vector<Cell> cells_;
};

thread_local std::vector<Cell> KeptCells::kept_;

// The map's states in the walk's order, as its inner loop reads them.
struct WalkOrder {
    std::vector<ReachStep> steps;
    std::size_t first = 0;  // where the map's first state lies: a miss from the mark leads there
    std::vector<std::int32_t> froms;  // the states' lowest marks, rising: how many a mark walks
    long long points = 0;             // the balance points a spin can lead to, from 0
};

// The state a hit from state s leads to, -1 when it lands at or above the
// mark (no state of the map) or out of reach.
std::int32_t hit_state(const ReachMap& r, int h, std::size_t s) {
    return r.hit_depth[h][s] >= 1 ? r.hit[h][s] : -1;
}

// Each state's place in the walk. Successors lie deeper or a level further
// in the map's order: from its end, each state's height is one more than its
// highest successor's. The walk takes the states by rising height, so that
// states next to one another in it do not wait for one another.
std::vector<long long> places_by_height(const ReachMap& r) {
    const std::size_t states = r.depth.size();
    std::vector<std::int32_t> height(states, 0);
    for (std::size_t s = states; s-- > 0;) {
        for (const std::int32_t next : {r.miss[s], hit_state(r, 0, s), hit_state(r, 1, s)}) {
            if (next >= 0) height[s] = std::max(height[s], height[at(next)] + 1);
        }
    }
    std::vector<std::size_t> by_height(states);
    for (std::size_t s = 0; s < states; ++s) by_height[s] = states - 1 - s;
    std::stable_sort(by_height.begin(), by_height.end(),
                     [&](std::size_t a, std::size_t b) { return height[a] < height[b]; });
    std::vector<long long> place(states);
    for (std::size_t j = 0; j < states; ++j) place[by_height[j]] = static_cast<long long>(j);
    return place;
}

// The balance points a spin can lead to: up to the goal, or to a hit above
// the highest mark, the mark's own or a state's.
long long points_reached(const Ladder& d, const ReachMap& r) {
    long long rise = std::max({1ll, d.single[1], d.twice[1]});
    for (std::size_t s = 0; s < r.depth.size(); ++s) {
        for (int h = 0; h < 2; ++h) rise = std::max(rise, -static_cast<long long>(r.hit_depth[h][s]));
    }
    return d.target + rise;
}

WalkOrder walk_order(const Ladder& d, const ReachMap& r) {
    const std::size_t states = r.depth.size();
    const std::vector<long long> place = places_by_height(r);
    // A state of the map at its place; any other successor by its balance:
    // the cell of point m - below, past the states' cells, the mark's offset
    // (m cells) still to be added, modulo 2**32.
    const auto successor = [&](std::int32_t index, long long below, std::uint32_t& at, std::uint32_t& moves) {
        const bool by_balance = index < 0;
        const long long cell =
            by_balance ? static_cast<long long>(states) - below : place[static_cast<std::size_t>(index)];
        at = static_cast<std::uint32_t>(cell * kCellBytes);
        moves = by_balance ? ~std::uint32_t{0} : 0;
    };
    WalkOrder order;
    order.steps.resize(states);
    for (long long l = 1; l <= d.levels; ++l) {
        for (std::size_t s = r.begin[at(l)]; s < r.begin[at(l + 1)]; ++s) {
            ReachStep& step = order.steps[at(place[s])];
            step.from = r.from[s];
            step.depth = r.depth[s];
            successor(r.miss[s], r.depth[s] + d.stake[at(l)], step.at[0], step.moves[0]);
            for (int h = 0; h < 2; ++h) {
                successor(hit_state(r, h, s), r.hit_depth[h][s], step.at[h + 1], step.moves[h + 1]);
            }
        }
    }
    if (states > 0) order.first = at(place[0]);
    order.froms = r.from;
    std::sort(order.froms.begin(), order.froms.end());
    order.points = points_reached(d, r);
    return order;
}

// Its states are few: all their figures cost little more than the chance
// alone, and a mark's work is too short to share between threads.
class Reachable final : public Walk {
public:
    Reachable(const Ladder& ladder, ReachMap map)
        : ladder_(ladder), order_(walk_order(ladder, map)), mark_(std::move(map.mark)) {}
    bool evaluate(const Poll& poll, Figures& out, Wanted, unsigned) override;

private:
    const Ladder& ladder_;
    WalkOrder order_;
    std::vector<char> mark_;  // per point from the start: a mark a run can set
};

}  // namespace

bool Reachable::evaluate(const Poll& poll, Figures& out, Wanted, unsigned) {
    const Ladder& d = ladder_;
    const std::vector<ReachStep>& steps = order_.steps;
    const std::size_t states = steps.size();
    // The states' cells, then the cells by balance point: below the current
    // mark, a run stopped there (its stake no longer fits); at the mark, the
    // return to it; above it, the marks evaluated so far; from the goal on,
    // a run that reached it.
    KeptCells cells(states + at(order_.points));
    Cell* const at_balance = cells.data() + states;
    // All figures 0 but the balance, and the chance of the floor or of the
    // goal, which is 1.
    for (long long i = 0; i < order_.points; ++i) {
        Cell& c = at_balance[at(i)];
        (i < d.target ? c.floor : c.goal) = 1.0;
        c.final_balance = static_cast<double>(i);
    }
    char* const bytes = reinterpret_cast<char*>(cells.data());
    const WalkKernels& walks = walk_kernels();

    unsigned long long done = 0, paced = 0, polled = 0;
    double error = 0.0;  // relative error bound of every mark's figures so far
    long long top = d.levels;
    std::size_t walked = states;  // the states walked below the mark

    for (long long m = d.target - 1; m >= d.start; --m) {
        if (!mark_[at(m - d.start)]) {
            // No run sets this mark, so nothing reads its figures.
            at_balance[at(m)] = Cell{};
            continue;
        }
        at_balance[at(m)] = kBackAtMark;
        while (top > 0 && d.lo[at(top)] >= m) --top;
        while (walked > 0 && order_.froms[walked - 1] > m) --walked;

        walks.reach_states(steps.data(), states, bytes, static_cast<std::int32_t>(m));
        done += walked;
        // Counted for the pace of the polls: the states looked at, walked or
        // not, and the mark.
        paced += states + 1;
        if (paced - polled >= kPollStates) {
            polled = paced;
            if (!poll(done)) return false;
        }

        // The mark's own spin: a miss to the first state of level 1 (walked,
        // or stopped at its balance), hits above the mark.
        const Cell& miss = states > 0 ? cells[order_.first] : at_balance[at(m - d.stake[1])];
        Cell spin{};
        spin_figures(spin, miss, at_balance[at(m + d.single[1])], at_balance[at(m + d.twice[1])]);
        at_balance[at(m)] = d.close_mark(spin, m, top, error);
        done += 1;
    }
    d.finish(at_balance[at(d.start)], error, out);
    return true;
}

std::unique_ptr<Walk> walk_reachable(const Ladder& ladder, ReachMap map) {
    return std::make_unique<Reachable>(ladder, std::move(map));
}

}  // namespace quorvex::odds
