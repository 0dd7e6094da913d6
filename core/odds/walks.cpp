// The two walks over the states: the grid, and the states a run can reach.
// Each state's figures come from the same three successors in the same
// operations on both, so the two give the same figures, bit for bit.
#include "exact_odds.hpp"
#include "state_steps.hpp"

#include "mt_kernels.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace quorvex::odds {

bool ExactOdds::evaluate(const Poll& poll, Figures& out, Wanted wanted, unsigned threads) {
    if (decided_) {
        out = known_;
        return true;
    }
    // The reachable states are few: all their figures cost little more than
    // the chance alone.
    return plan_.reachable_only ? evaluate_reachable(poll, out) : evaluate_grid(poll, out, wanted, threads);
}

unsigned ExactOdds::machine_threads() {
    static const unsigned threads = [] {
        unsigned count = std::max(std::thread::hardware_concurrency(), 1u);
#if defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4996)  // getenv: read once, converted at once
#endif
        const char* narrowed = std::getenv("QUORVEX_ODDS_THREADS");
#if defined(_MSC_VER)
#pragma warning(pop)
#endif
        if (narrowed) {
            char* end = nullptr;
            const unsigned long wanted = std::strtoul(narrowed, &end, 10);
            if (end != narrowed && *end == '\0' && wanted >= 1 && wanted < count) {
                count = static_cast<unsigned>(wanted);
            }
        }
        return count;
    }();
    return threads;
}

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

}  // namespace

const WalkKernels kPlainWalks = walks_named("plain");

const WalkKernels& walk_kernels() {
    // The generator's kernels know what the processor and the system offer.
    static const WalkKernels& chosen = [] () -> const WalkKernels& {
        const char* offered = mt::chosen().name;
        if (std::strcmp(offered, "avx512") == 0) return kAvx512Walks;
        if (std::strcmp(offered, "avx2") == 0) return kAvx2Walks;
        return kPlainWalks;
    }();
    return chosen;
}

bool ExactOdds::evaluate_reachable(const Poll& poll, Figures& out) {
    const Reach& r = reach_;
    std::vector<Cell> cells(r.depth.size());
    // What a spin can lead to other than a reachable state below the mark, by
    // its balance point: below the current mark, a run stopped there (its
    // stake no longer fits); at the mark, the return to it; above it, the
    // marks evaluated so far; from the goal on, a run that reached it.
    std::vector<Cell> at_balance(at(plan_.points));
    for (long long i = 0; i < plan_.points; ++i) {
        at_balance[at(i)] = i < target_ ? stopped_at(i) : reached_at(i);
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
    long long top = plan_.levels;

    for (long long m = target_ - 1; m >= start_; --m) {
        if (!r.mark[at(m - start_)]) {
            // No run sets this mark, so nothing reads its figures.
            at_balance[at(m)] = Cell{};
            continue;
        }
        at_balance[at(m)] = kBackAtMark;
        while (top > 0 && lo_[at(top)] >= m) --top;

        for (long long l = top; l >= 1; --l) {
            // The level's states above the loss floor, deepest first.
            const long long stake = stake_[at(l)];
            const long long floor = m - lo_[at(l)], next_floor = m - lo_[at(l + 1)];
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
        const Cell& miss = successor(cells.data(), at_balance.data(), m, stake_[1], 0, m - lo_[1]);
        const Cell spin = spin_figures(miss, at_balance[at(m + single_[1])], at_balance[at(m + twice_[1])]);
        at_balance[at(m)] = close_mark(spin, m, top, error);
        done += 1;
    }
    finish(at_balance[at(start_)], error, out);
    return true;
}

}  // namespace quorvex::odds
