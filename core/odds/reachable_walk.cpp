// The walk over the states a run can reach (reach_map.cpp maps them): each
// mark a run can set walks exactly the states a run reaches below it, level
// by level, each state's figures from its successors', found through the
// map or, for every other state a spin leads to, by its balance.
#include "walk.hpp"
#include "state_steps.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace quorvex::odds {

namespace {

constexpr unsigned long long kPollStates = 1ull << 20;

// Cells below the rows' reach are runs stopped at that balance; past the
// goal, runs that reached it.
Cell stopped_at(long long i) {
    return Cell{.goal = 0.0, .floor = 1.0, .final_balance = static_cast<double>(i), .ret = 0.0, .spins = 0.0};
}
Cell reached_at(long long i) {
    return Cell{.goal = 1.0, .floor = 0.0, .final_balance = static_cast<double>(i), .ret = 0.0, .spins = 0.0};
}
// The return to the current mark.
constexpr Cell kBackAtMark{.goal = 0.0, .floor = 0.0, .final_balance = 0.0, .ret = 1.0, .spins = 0.0};

// Its states are few: all their figures cost little more than the chance
// alone, and a mark's work is too short to share between threads.
class Reachable final : public Walk {
public:
    Reachable(const Ladder& ladder, ReachMap map) : ladder_(ladder), map_(std::move(map)) {}
    bool evaluate(const Poll& poll, Figures& out, Wanted, unsigned) override;

private:
    const Ladder& ladder_;
    ReachMap map_;
};

}  // namespace

bool Reachable::evaluate(const Poll& poll, Figures& out, Wanted, unsigned) {
    const ReachMap& r = map_;
    const Ladder& d = ladder_;
    std::vector<Cell> cells(r.depth.size());
    // What a spin can lead to other than a reachable state below the mark, by
    // its balance point: below the current mark, a run stopped there (its
    // stake no longer fits); at the mark, the return to it; above it, the
    // marks evaluated so far; from the goal on, a run that reached it.
    std::vector<Cell> at_balance(at(d.points));
    for (long long i = 0; i < d.points; ++i) {
        at_balance[at(i)] = i < d.target ? stopped_at(i) : reached_at(i);
    }
    // Per level, the end of its states above the current mark's loss floor:
    // it only moves down as the marks fall.
    std::vector<std::size_t> ends(r.begin.begin() + 1, r.begin.end());

    const ReachColumns map{r.depth.data(), r.from.data(), r.miss.data(),
                           {r.hit_depth[0].data(), r.hit_depth[1].data()},
                           {r.hit[0].data(), r.hit[1].data()}};
    const WalkKernels& walks = walk_kernels();

    unsigned long long done = 0, paced = 0, polled = 0;
    double error = 0.0;  // relative error bound of every mark's figures so far
    long long top = d.levels;

    for (long long m = d.target - 1; m >= d.start; --m) {
        if (!r.mark[at(m - d.start)]) {
            // No run sets this mark, so nothing reads its figures.
            at_balance[at(m)] = Cell{};
            continue;
        }
        at_balance[at(m)] = kBackAtMark;
        while (top > 0 && d.lo[at(top)] >= m) --top;

        for (long long l = top; l >= 1; --l) {
            // The level's states above the loss floor, deepest first.
            const long long stake = d.stake[at(l)];
            const long long floor = m - d.lo[at(l)], next_floor = m - d.lo[at(l + 1)];
            const std::size_t first = r.begin[at(l)];
            std::size_t& end = ends[at(l)];
            while (end > first && r.depth[end - 1] > floor) --end;
            const ReachLevel level{first, end, m, stake, floor, next_floor};
            const unsigned long long walked = walks.reach_level(map, cells.data(), at_balance.data(), level);
            done += walked;
            // A level with nothing to walk still takes a look: counted for
            // the pace of the polls, not among the states.
            paced += walked + 1;
            if (paced - polled >= kPollStates) {
                polled = paced;
                if (!poll(done)) return false;
            }
        }

        // The mark's own spin: a miss to the first state of level 1, hits
        // above the mark.
        const Cell& miss = successor(cells.data(), at_balance.data(), m, d.stake[1], 0, m - d.lo[1]);
        const Cell spin = spin_figures(miss, at_balance[at(m + d.single[1])], at_balance[at(m + d.twice[1])]);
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
