// The walk over the grid: every balance point of every level row below every
// mark.
//
// Each figure of a state comes from the same figure of its three successors
// alone, so each figure has a pair of level rows of its own (level l in row
// l % 2, reading level l + 1 from the other), and balances side by side
// share a vector (walk_kernels.hpp). Only the mark's own figures need them
// all together: the return to the mark divides every figure.
//
// So a long walk shares the figures out between threads: each thread walks
// every level of its figures below a mark, side by side in one loop, and the
// calling thread then closes the mark for all of them. Every state's figures
// come from the same operations on any number of threads.
#include "exact_odds.hpp"
#include "state_steps.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvex::odds {

namespace {

enum class Figure { goal, floor, final_balance, ret, spins };

// In the order the threads share them out, the expected spins last (the
// kernels count the spin on a group's last figure only).
constexpr Figure kAllFigures[] = {Figure::goal, Figure::ret, Figure::floor, Figure::final_balance,
                                  Figure::spins};
// The chance of reaching the goal needs the chance of coming back to the mark
// beside it: the one cycle closes on it.
constexpr Figure kChanceFigures[] = {Figure::goal, Figure::ret};

// A figure where no spin is played: a run stopped at balance point i (its
// stake no longer fits), one that reached the goal there, and the return to
// the current mark.
double stopped_at(Figure f, long long i) {
    switch (f) {
        case Figure::floor: return 1.0;
        case Figure::final_balance: return static_cast<double>(i);
        default: return 0.0;
    }
}
double reached_at(Figure f, long long i) {
    switch (f) {
        case Figure::goal: return 1.0;
        case Figure::final_balance: return static_cast<double>(i);
        default: return 0.0;
    }
}
double back_at_mark(Figure f) { return f == Figure::ret ? 1.0 : 0.0; }

double& in(Cell& c, Figure f) {
    switch (f) {
        case Figure::goal: return c.goal;
        case Figure::floor: return c.floor;
        case Figure::final_balance: return c.final_balance;
        case Figure::ret: return c.ret;
        default: return c.spins;
    }
}

// The calling thread polls after about this many states of its own.
constexpr unsigned long long kPollStates = 1ull << 20;

// Work this short is walked on one thread: starting others costs more.
constexpr unsigned long long kSharedStates = 1ull << 22;
constexpr unsigned long long kSharedStatesPerMark = 1ull << 15;

// Waiting for another thread: yielding the processor, then short sleeps,
// so that a thread held up by a slow poll costs little.
template <class Ready>
void wait_until(const Ready& ready) {
    for (unsigned turns = 0; !ready(); ++turns) {
        if (turns < (1u << 16)) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

// One figure's two level rows, and from which point up each may hold
// something other than a stop.
struct FigureRows {
    Figure figure;
    double* row[2];
    long long dirty[2];
    // When two threads share the figure's levels below a mark: the mark (its
    // count from the highest) whose upper levels are walked.
    std::atomic<long long> upper_done{-1};
};

// Figures walked side by side, below a mark from level `high` down to level
// `low` (kTop: the mark's top level). A group that starts below the top
// waits for another thread to walk the figure's levels above it; one that
// stops above level 1 says when it is done, for the thread that goes on.
constexpr long long kTop = -1;
struct Group {
    std::vector<FigureRows*> figures;
    bool counts_spin = false;  // the last one is the expected spins
    long long high = kTop, low = 1;
};

// The groups one thread walks, one after the other.
using Share = std::vector<Group>;

class GridWalk {
public:
    GridWalk(const ExactOdds::GridView& grid, const WalkKernels& walks) : g_(grid), walks_(walks) {}

    // The group's rows below mark m set to stops, the mark itself to the
    // return to it.
    static void start_mark(const Group& group, long long m) {
        for (FigureRows* f : group.figures) {
            for (int r = 0; r < 2; ++r) {
                for (long long i = f->dirty[r]; i < m; ++i) f->row[r][i] = stopped_at(f->figure, i);
                f->row[r][m] = back_at_mark(f->figure);
                f->dirty[r] = m;
            }
        }
    }

    // Walks level l of the group's figures below mark m; the states walked.
    long long walk_level(const Group& group, long long m, long long l) const {
        const long long lo = g_.lo[l];
        FigureRow rows[kMostFigures];
        std::size_t n = 0;
        for (FigureRows* f : group.figures) {
            double* row = f->row[l % 2];
            long long& dirty = f->dirty[l % 2];
            for (long long i = dirty; i < std::min(lo, m); ++i) row[i] = stopped_at(f->figure, i);
            dirty = std::min(dirty, lo);
            rows[n++] = FigureRow{row, f->row[(l + 1) % 2]};
        }
        if (lo >= m) return 0;
        const LevelSpan span{lo, m, g_.stake[l], g_.single[l], g_.twice[l]};
        walks_.level_rows[n - 1][group.counts_spin ? 1 : 0](rows, span);
        return m - lo;
    }

    // Walks the levels of each group below mark m (number `count` from the
    // highest), top first. `tick` is told the states of each level and may
    // stop the walk (false); so may `stop`.
    template <class Tick>
    bool walk_mark(const Share& share, long long m, long long top, long long count, const Tick& tick,
                   const std::atomic<bool>& stop) const {
        for (const Group& group : share) {
            if (group.high == kTop) {
                start_mark(group, m);
            } else {
                for (FigureRows* f : group.figures) {
                    wait_until([&] {
                        return f->upper_done.load(std::memory_order_acquire) == count ||
                               stop.load(std::memory_order_relaxed);
                    });
                }
            }
            for (long long l = group.high == kTop ? top : group.high; l >= group.low; --l) {
                if (stop.load(std::memory_order_relaxed) || !tick(walk_level(group, m, l))) return false;
            }
            if (group.low > 1) {
                for (FigureRows* f : group.figures) f->upper_done.store(count, std::memory_order_release);
            }
        }
        return true;
    }

    // The states one level row walks below mark m.
    long long row_states(long long m, long long l) const { return std::max(m - g_.lo[l], 0ll); }

private:
    const ExactOdds::GridView& g_;
    const WalkKernels& walks_;
};

// The threads beside the caller's: each walks its group below every mark
// the caller hands out, and says when it is done with it.
class Helpers {
public:
    struct Mark {
        long long m = 0, top = 0, count = 0;
    };

    Helpers(const GridWalk& walk, const std::vector<Share>& shares, const Mark& mark)
        : walk_(walk), shares_(shares), mark_(mark) {
        const std::size_t count = shares.size() - 1;
        done_ = std::make_unique<std::atomic<long long>[]>(count);
        for (std::size_t i = 0; i < count; ++i) done_[i].store(-1);
        threads_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this, i] { run(i); });
            } catch (const std::system_error&) {
                break;  // too few: the caller then walks everything
            }
        }
    }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers() {
        stop_.store(true, std::memory_order_release);
        for (std::thread& t : threads_) t.join();
    }

    const std::atomic<bool>& stop_flag() const { return stop_; }

    // Shares 0 to started() - 1 are walked by these threads.
    std::size_t started() const { return threads_.size(); }

    // Hands out the mark number `count` (from the highest), set in `mark`.
    void hand_out(long long count) { handed_.store(count, std::memory_order_release); }
    void wait_done(long long count) const {
        for (std::size_t i = 0; i < threads_.size(); ++i) {
            wait_until([&] { return done_[i].load(std::memory_order_acquire) == count; });
        }
    }

private:
    void run(std::size_t share) {
        for (long long count = 0;; ++count) {
            wait_until([&] {
                return handed_.load(std::memory_order_acquire) == count || stop_.load(std::memory_order_acquire);
            });
            if (stop_.load(std::memory_order_acquire)) return;
            walk_.walk_mark(shares_[share], mark_.m, mark_.top, mark_.count, [](long long) { return true; }, stop_);
            done_[share].store(count, std::memory_order_release);
        }
    }

    const GridWalk& walk_;
    const std::vector<Share>& shares_;
    const Mark& mark_;
    std::unique_ptr<std::atomic<long long>[]> done_;
    std::atomic<long long> handed_{-1};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The figures in `count` groups of as even sizes as they go, in the order
// given.
std::vector<Group> grouped(std::vector<FigureRows>& figures, std::size_t count) {
    std::vector<Group> groups(std::min(std::max<std::size_t>(count, 1), figures.size()));
    std::size_t next = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::size_t size = (figures.size() - next) / (groups.size() - g);
        for (std::size_t k = 0; k < size; ++k) groups[g].figures.push_back(&figures[next++]);
        groups[g].counts_spin = groups[g].figures.back()->figure == Figure::spins;
    }
    return groups;
}

// A group's rows stay in the processor's first cache, about this big, while
// it walks every level below a mark: walking more figures side by side
// saves little beside that.
constexpr std::size_t kGroupBytes = 32 * 1024;

// One thread's share: the figures in groups whose rows fit kGroupBytes, at
// least one figure each.
Share one_share(std::vector<FigureRows>& figures, long long points) {
    const std::size_t row_bytes = 2 * sizeof(double) * static_cast<std::size_t>(points);
    const std::size_t per_group = std::max<std::size_t>(kGroupBytes / row_bytes, 1);
    return grouped(figures, (figures.size() + per_group - 1) / per_group);
}

// The figures' levels below mark m shared out between `shares.size()`
// threads by the states they walk: figure by figure, each thread takes a run
// of figure-levels, perhaps the lower levels of one figure and the upper
// levels of another. The upper part of the last figure comes first, so that
// the thread that goes on with its lower part, last, seldom waits.
void share_levels(const GridWalk& walk, std::vector<FigureRows>& figures, long long m, long long top,
                  std::vector<Share>& shares, std::vector<long long>& above) {
    // The states of one figure in the levels above level l.
    above.assign(static_cast<std::size_t>(top) + 1, 0);
    for (long long l = top; l >= 1; --l) {
        above[static_cast<std::size_t>(l - 1)] = above[static_cast<std::size_t>(l)] + walk.row_states(m, l);
    }
    const auto per_figure = static_cast<unsigned long long>(above[0]);
    const unsigned long long total = per_figure * figures.size();
    // A cut after `x` states: the figure, and the highest level left below it.
    const auto cut = [&](unsigned long long x, std::size_t& figure, long long& level) {
        figure = per_figure == 0 ? (x == 0 ? 0 : figures.size()) : static_cast<std::size_t>(x / per_figure);
        const auto into = static_cast<long long>(per_figure == 0 ? 0 : x % per_figure);
        level = 0;
        while (level < top && above[static_cast<std::size_t>(level + 1)] >= into && into > 0) ++level;
        if (into == 0) level = top;
    };
    const auto one = [&](std::size_t f, long long high, long long low) {
        Group g;
        g.figures.push_back(&figures[f]);
        g.counts_spin = figures[f].figure == Figure::spins;
        g.high = high >= top ? kTop : high;
        g.low = low;
        return g;
    };
    const std::size_t threads = shares.size();
    for (std::size_t t = 0; t < threads; ++t) {
        std::size_t f0, f1;
        long long l0, l1;  // levels from l0 down in f0, levels above l1 in f1
        cut(total * t / threads, f0, l0);
        cut(total * (t + 1) / threads, f1, l1);
        Share& share = shares[t];
        share.clear();
        if (f0 == f1) {
            if (f0 < figures.size() && l0 > l1) share.push_back(one(f0, l0, l1 + 1));
            continue;
        }
        if (f1 < figures.size() && l1 < top) share.push_back(one(f1, top, l1 + 1));
        for (std::size_t f = f0 + 1; f < f1; ++f) share.push_back(one(f, top, 1));
        if (l0 >= 1) share.push_back(one(f0, l0, 1));
    }
}

}  // namespace

bool ExactOdds::evaluate_grid(const Poll& poll, Figures& out, Wanted wanted, unsigned threads) {
    const long long points = plan_.points;
    const Figure* wanted_figures = wanted == Wanted::all ? kAllFigures : kChanceFigures;
    const std::size_t count = wanted == Wanted::all ? std::size(kAllFigures) : std::size(kChanceFigures);

    // Two rows per figure. From the current mark upward both hold the marks'
    // figures (the mark itself as the return to it), so that a hit reads its
    // next state from one place.
    std::vector<double> storage(count * 2 * static_cast<std::size_t>(points));
    std::vector<FigureRows> figures(count);
    for (std::size_t k = 0; k < count; ++k) {
        FigureRows& f = figures[k];
        f.figure = wanted_figures[k];
        for (int r = 0; r < 2; ++r) {
            f.row[r] = storage.data() + (2 * k + static_cast<std::size_t>(r)) * static_cast<std::size_t>(points);
            for (long long i = 0; i < points; ++i) {
                f.row[r][i] = i < target_ ? stopped_at(f.figure, i) : reached_at(f.figure, i);
            }
            f.dirty[r] = target_;
        }
    }

    const GridView view{lo_.data(), stake_.data(), single_.data(), twice_.data()};
    const GridWalk walk(view, walk_kernels());
    const auto marks = static_cast<unsigned long long>(std::max(target_ - start_, 1ll));
    const bool long_work = plan_.states >= kSharedStates && plan_.states / marks >= kSharedStatesPerMark;
    std::vector<Share> shares(long_work ? std::min<std::size_t>(std::max(threads, 1u), count) : 1);
    Helpers::Mark mark;
    std::unique_ptr<Helpers> helpers;
    if (shares.size() > 1) {
        helpers = std::make_unique<Helpers>(walk, shares, mark);
        if (helpers->started() + 1 < shares.size()) {
            helpers.reset();
            shares.resize(1);
        }
    }
    if (!helpers) shares[0] = one_share(figures, points);
    const std::atomic<bool> never{false};
    const std::atomic<bool>& stop = helpers ? helpers->stop_flag() : never;
    std::vector<long long> above;
    // The calling thread walks the last share, and polls.
    const Share& own = shares.back();

    // States walked below marks done, and of the current one the share
    // this thread has walked of its own.
    unsigned long long done = 0, walked = 0, polled = 0, mark_states = 0, own_states = 0;
    const auto tick = [&](long long states) {
        walked += static_cast<unsigned long long>(states);
        if (walked - polled < kPollStates) return true;
        polled = walked;
        const double share = static_cast<double>(walked) / static_cast<double>(std::max(own_states, 1ull));
        return poll(done + std::min(static_cast<unsigned long long>(share * static_cast<double>(mark_states)),
                                    mark_states));
    };
    double error = 0.0;  // relative error bound of every mark's figures so far
    long long top = plan_.levels;

    for (long long m = target_ - 1; m >= start_; --m) {
        // The levels whose stake fits somewhere below the mark.
        while (top > 0 && lo_[at(top)] >= m) --top;
        const long long count_from_highest = target_ - 1 - m;
        mark = Helpers::Mark{m, top, count_from_highest};
        if (helpers) {
            share_levels(walk, figures, m, top, shares, above);
            helpers->hand_out(count_from_highest);
        }
        mark_states = walked = polled = own_states = 0;
        for (long long l = 1; l <= top; ++l) mark_states += static_cast<unsigned long long>(walk.row_states(m, l));
        for (const Group& g : own) {
            for (long long l = g.high == kTop ? top : g.high; l >= g.low; --l) {
                own_states += static_cast<unsigned long long>(walk.row_states(m, l));
            }
        }
        if (!walk.walk_mark(own, m, top, count_from_highest, tick, stop)) return false;
        if (helpers) helpers->wait_done(count_from_highest);
        done += mark_states + 1;

        // The mark's own spin, and the cycle back to it closed.
        Cell spin{};
        for (FigureRows& f : figures) {
            const double miss = f.row[1][m - stake_[1]];
            const double one = f.row[0][m + single_[1]], two = f.row[0][m + twice_[1]];
            in(spin, f.figure) = f.figure == Figure::spins ? spin_value<true>(miss, one, two)
                                                           : spin_value<false>(miss, one, two);
        }
        const Cell closed = close_mark(spin, m, top, error);
        Cell closed_mark = closed;
        for (FigureRows& f : figures) f.row[0][m] = f.row[1][m] = in(closed_mark, f.figure);
    }
    Cell start{};
    for (FigureRows& f : figures) in(start, f.figure) = f.row[0][start_];
    finish(start, error, out);
    return true;
}

}  // namespace quorvex::odds
