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
    std::vector<Cell> marks(at(target_ - start_));  // by balance point from the start
    const Cell back_at_mark{0.0, 0.0, 0.0, 0.0, 1.0};

    // The figures of the state at `depth` below mark m at `level`, numbered
    // `index` among the reachable ones: a mark, the goal or the return to m
    // at or above it; a stop where the level's stake no longer fits.
    const auto above = [&](long long m, long long depth) {
        const long long balance = m - depth;
        if (balance >= target_) return reached_at<Cell>(balance);
        return depth == 0 ? back_at_mark : marks[at(balance - start_)];
    };
    const auto state = [&](long long m, long long depth, std::int32_t index, long long level) {
        if (depth <= 0) return above(m, depth);
        if (depth > m - lo_[at(level)]) return stopped_at<Cell>(m - depth);
        return cells[static_cast<std::size_t>(index)];
    };

    unsigned long long done = 0, paced = 0, polled = 0;
    double error = 0.0;  // relative error bound of every mark's figures so far
    long long top = plan_.levels;
    const std::int32_t first_miss = 0;  // the first state of level 1, when there is one

    for (long long m = target_ - 1; m >= start_; --m) {
        if (!r.mark[at(m - start_)]) continue;
        while (top > 0 && lo_[at(top)] >= m) --top;

        for (long long l = top; l >= 1; --l) {
            // The level's states above the loss floor, deepest first.
            const long long stake = stake_[at(l)];
            const auto level = r.depth.begin() + static_cast<std::ptrdiff_t>(r.begin[at(l)]);
            const auto level_end = r.depth.begin() + static_cast<std::ptrdiff_t>(r.begin[at(l + 1)]);
            const auto end = std::upper_bound(level, level_end, m - lo_[at(l)]);
            const auto first = static_cast<std::size_t>(level - r.depth.begin());
            unsigned long long walked = 0;
            for (auto j = static_cast<std::size_t>(end - r.depth.begin()); j-- > first;) {
                if (r.from[j] > m) continue;  // no run below this mark gets there
                ++walked;
                cells[j] = spin_figures(state(m, r.depth[j] + stake, r.miss[j], l),
                                        state(m, r.hit_depth[0][j], r.hit[0][j], l + 1),
                                        state(m, r.hit_depth[1][j], r.hit[1][j], l + 1));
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

        const Cell spin = spin_figures(state(m, stake_[1], first_miss, 1), above(m, -single_[1]),
                                       above(m, -twice_[1]));
        marks[at(m - start_)] = close_mark(spin, m, top, error);
        done += 1;
    }
    finish(marks[0], error, out);
    return true;
}

}  // namespace quorvex::odds
