// The two walks over the states: the grid, and the states a run can reach.
// Each state's figures come from the same three successors in the same
// operations on both, so the two give the same figures, bit for bit.
#include "exact_odds.hpp"
#include "state_steps.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quorvex::odds {

bool ExactOdds::evaluate(const Poll& poll, Figures& out) {
    if (decided_) {
        out = known_;
        return true;
    }
    return plan_.reachable_only ? evaluate_reachable(poll, out) : evaluate_grid(poll, out);
}

namespace {

constexpr unsigned long long kPollStates = 1ull << 20;

// Cells below the rows' reach are runs stopped at that balance; past the
// goal, runs that reached it.
template <class Cell>
Cell stopped_at(long long i) {
    return Cell{0.0, 1.0, 0.0, static_cast<double>(i), 0.0};
}
template <class Cell>
Cell reached_at(long long i) {
    return Cell{1.0, 0.0, 0.0, static_cast<double>(i), 0.0};
}

}  // namespace

bool ExactOdds::evaluate_grid(const Poll& poll, Figures& out) {
    const long long points = plan_.points;
    const Cell back_at_mark{0.0, 0.0, 0.0, 0.0, 1.0};

    // Two rows, level l in row l % 2 reading level l + 1 from the other. From
    // the current mark upward both hold the marks' figures (the mark itself as
    // the return to it), so that a hit reads its next state from one place.
    std::vector<Cell> rows[2];
    for (auto& row : rows) {
        row.resize(at(points));
        for (long long i = 0; i < points; ++i) {
            row[at(i)] = i < target_ ? stopped_at<Cell>(i) : reached_at<Cell>(i);
        }
    }
    // The lowest point of each row that may hold something other than a stop.
    long long dirty[2] = {target_, target_};

    unsigned long long done = 0, polled = 0;
    double error = 0.0;  // relative error bound of every mark's figures so far
    long long top = plan_.levels;

    for (long long m = target_ - 1; m >= start_; --m) {
        for (int r = 0; r < 2; ++r) {
            for (long long i = dirty[r]; i < m; ++i) rows[r][at(i)] = stopped_at<Cell>(i);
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
            for (long long i = row_dirty; i < std::min(lo, m); ++i) row[i] = stopped_at<Cell>(i);
            row_dirty = std::min(row_dirty, lo);
            for (long long i = lo; i < m; ++i) {
                row[i] = spin_figures(row[i - stake], next[i + single], next[i + twice]);
            }
            done += static_cast<unsigned long long>(std::max(m - lo, 0ll));
            if (done - polled >= kPollStates) {
                polled = done;
                if (!poll(done)) return false;
            }
        }

        const Cell spin = spin_figures(rows[1][at(m - stake_[1])], rows[0][at(m + single_[1])],
                                       rows[0][at(m + twice_[1])]);
        const Cell mark = close_mark(spin, m, top, error);
        rows[0][at(m)] = mark;
        rows[1][at(m)] = mark;
        done += 1;
    }
    finish(rows[0][at(start_)], error, out);
    return true;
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
        at_balance[at(i)] = i < target_ ? stopped_at<Cell>(i) : reached_at<Cell>(i);
    }
    const Cell back_at_mark{0.0, 0.0, 0.0, 0.0, 1.0};
    // Per level, the end of its states above the current mark's loss floor:
    // it only moves down as the marks fall.
    std::vector<std::size_t> ends(r.begin.begin() + 1, r.begin.end());

    // The figures of the state `below` mark m, numbered `index` among the
    // reachable ones when its level's stake fits down to `floor` below the
    // mark; any other is found by its balance.
    Cell* const cell = cells.data();
    const Cell* const by_balance = at_balance.data();
    const auto state = [cell, by_balance](long long m, long long below, std::int32_t index,
                                          long long floor) -> const Cell& {
        return below >= 1 && below <= floor ? cell[index] : by_balance[m - below];
    };
    // The map's columns, read once per state.
    const std::int32_t* const depth = r.depth.data();
    const std::int32_t* const from = r.from.data();
    const std::int32_t* const miss = r.miss.data();
    const std::int32_t* const hit_depth[2] = {r.hit_depth[0].data(), r.hit_depth[1].data()};
    const std::int32_t* const hit[2] = {r.hit[0].data(), r.hit[1].data()};

    unsigned long long done = 0, paced = 0, polled = 0;
    double error = 0.0;  // relative error bound of every mark's figures so far
    long long top = plan_.levels;
    const std::int32_t first_miss = 0;  // the first state of level 1, when there is one

    for (long long m = target_ - 1; m >= start_; --m) {
        if (!r.mark[at(m - start_)]) {
            // No run sets this mark, so nothing reads its figures.
            at_balance[at(m)] = Cell{};
            continue;
        }
        at_balance[at(m)] = back_at_mark;
        while (top > 0 && lo_[at(top)] >= m) --top;

        for (long long l = top; l >= 1; --l) {
            // The level's states above the loss floor, deepest first.
            const long long stake = stake_[at(l)];
            const long long floor = m - lo_[at(l)], next_floor = m - lo_[at(l + 1)];
            const std::size_t first = r.begin[at(l)];
            std::size_t& end = ends[at(l)];
            while (end > first && depth[end - 1] > floor) --end;
            unsigned long long walked = 0;
            for (std::size_t j = end; j-- > first;) {
                if (from[j] > m) continue;  // no run below this mark gets there
                ++walked;
                cell[j] = spin_figures(state(m, depth[j] + stake, miss[j], floor),
                                       state(m, hit_depth[0][j], hit[0][j], next_floor),
                                       state(m, hit_depth[1][j], hit[1][j], next_floor));
            }
            done += walked;
            // A level with nothing to walk still takes a look: counted for
            // the pace of the polls, not among the states.
            paced += walked + 1;
            if (paced - polled >= kPollStates) {
                polled = paced;
                if (!poll(done)) return false;
            }
        }

        const long long floor = m - lo_[1];
        const Cell spin = spin_figures(state(m, stake_[1], first_miss, floor), at_balance[at(m + single_[1])],
                                       at_balance[at(m + twice_[1])]);
        at_balance[at(m)] = close_mark(spin, m, top, error);
        done += 1;
    }
    finish(at_balance[at(start_)], error, out);
    return true;
}

}  // namespace quorvex::odds
