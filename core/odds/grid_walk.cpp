// The walk over the grid: every balance point of every level row below every
// mark.
//
// Each figure of a state comes from the same figure of its three successors
// alone, so each figure has a pair of level rows of its own (level l in row
// l % 2, reading level l + 1 from the other), and balances side by side
// share a vector (walk_kernels.hpp). Only the mark's own figures need them
// all together: the return to the mark divides every figure.
//
// So a long walk shares the figures out between threads. Below each mark,
// each figure's levels are a few runs of levels, pieces of work; each thread
// takes the pieces of its own figures in order, then any piece left, so that
// a thread the system holds up leaves its pieces to the others. The calling
// thread then closes the mark for all figures. Every state's figures come
// from the same operations on any number of threads.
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

#if defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4324)  // padded to its alignment: that padding is the point
#endif
// One figure's two level rows, and from which point up each may hold
// something other than a stop. Each on a cache line of its own: threads
// walking different figures would otherwise pass the line back and forth at
// every level.
struct alignas(64) FigureRows {
    Figure figure;
    double* row[2];
    long long dirty[2];
    // When its levels below a mark are several pieces of work, those walked
    // so far: the mark's count from the highest times kMostParts, plus the
    // pieces done.
    std::atomic<long long> walked{-1};
};
#if defined(_MSC_VER)
#pragma warning(pop)
#endif

// The most pieces a figure's levels below a mark are cut into.
constexpr long long kMostParts = 16;

// Figures walked side by side, below a mark from level `high` down to level
// `low` (kTop: the mark's top level), as their `part`-th piece: a piece
// after the first waits for the figures' levels above it, and each says
// when it is done.
constexpr long long kTop = -1;
struct Group {
    std::vector<FigureRows*> figures;
    bool counts_spin = false;  // the last one is the expected spins
    long long high = kTop, low = 1;
    long long part = 0;
    std::size_t owner = 0;  // the thread whose piece it is first
};

class LevelRows {
public:
    LevelRows(const Ladder& ladder, const WalkKernels& walks) : g_(ladder), walks_(walks) {}

    // The states one level row walks below mark m.
    long long row_states(long long m, long long l) const { return std::max(m - g_.lo[at(l)], 0ll); }

    // Walks the group's levels below mark m (number `count` from the
    // highest), top first. `tick` is told the states of each level and may
    // stop the walk (false); so may `stop`.
    template <class Tick>
    bool walk(const Group& group, long long m, long long top, long long count, const Tick& tick,
              const std::atomic<bool>& stop) const {
        if (group.high == kTop) {
            start_mark(group, m);
        } else {
            for (FigureRows* f : group.figures) {
                wait_until([&] {
                    return f->walked.load(std::memory_order_acquire) == count * kMostParts + group.part ||
                           stop.load(std::memory_order_relaxed);
                });
            }
        }
        for (long long l = group.high == kTop ? top : group.high; l >= group.low; --l) {
            if (stop.load(std::memory_order_relaxed) || !tick(walk_level(group, m, l))) return false;
        }
        if (group.low > 1) {
            for (FigureRows* f : group.figures) {
                f->walked.store(count * kMostParts + group.part + 1, std::memory_order_release);
            }
        }
        return true;
    }

private:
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
        const long long lo = g_.lo[at(l)];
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
        const LevelSpan span{lo, m, g_.stake[at(l)], g_.single[at(l)], g_.twice[at(l)]};
        walks_.level_rows[n - 1][group.counts_spin ? 1 : 0](rows, span);
        return m - lo;
    }

    const Ladder& g_;
    const WalkKernels& walks_;
};

// The pieces of work below one mark. Each thread first takes the pieces of
// its own figures, in order, so that a figure's rows stay in one processor's
// caches; a thread out of its own then takes any piece left, so that a
// thread the system holds up leaves its pieces to the others.
class MarkWork {
public:
    // The most pieces of one mark.
    static constexpr std::size_t kMostPieces = static_cast<std::size_t>(kMostParts) * kMostFigures;

    std::vector<Group> pieces;  // each with the thread it belongs to
    long long m = 0, top = 0;

    MarkWork() : taken_(std::make_unique<std::atomic<bool>[]>(kMostPieces)) {}

    // Opens mark number `count` once `pieces`, `m` and `top` are set, and
    // every thread has left the mark before.
    void open(long long count) {
        for (std::size_t i = 0; i < pieces.size(); ++i) taken_[i].store(false, std::memory_order_relaxed);
        finished_.store(0, std::memory_order_relaxed);
        walked_.store(0, std::memory_order_relaxed);
        open_.store(count, std::memory_order_seq_cst);
    }
    // Closes the mark open now: a thread that comes to it after this takes
    // nothing of it.
    void close() { open_.store(kClosed, std::memory_order_seq_cst); }
    // The mark open now; below 0 when none is.
    long long open_mark() const { return open_.load(std::memory_order_seq_cst); }
    bool finished() const { return finished_.load(std::memory_order_acquire) == pieces.size(); }
    // States walked below the mark, summed over the figures.
    unsigned long long walked() const { return walked_.load(std::memory_order_relaxed); }

    // Walks pieces of mark `count` until none is left, thread `thread`'s own
    // first; false when stopped. What each piece walked is counted once it
    // is done: a count shared by every thread at each level would cost more
    // than the levels.
    template <class Tick>
    bool walk_pieces(const LevelRows& walk, long long count, std::size_t thread, const Tick& tick,
                     const std::atomic<bool>& stop) {
        while (const Group* piece = take(thread)) {
            long long states = 0;
            const bool walked_all = walk.walk(*piece, m, top, count, [&](long long level_states) {
                states += level_states;
                return tick(level_states);
            }, stop);
            walked_.fetch_add(static_cast<unsigned long long>(states) * piece->figures.size(),
                              std::memory_order_relaxed);
            finished_.fetch_add(1, std::memory_order_acq_rel);
            if (!walked_all) return false;
        }
        return true;
    }

private:
    // The first piece not yet taken, of the thread's own if any is left.
    const Group* take(std::size_t thread) {
        for (const bool own : {true, false}) {
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (own && pieces[i].owner != thread) continue;
                if (!taken_[i].load(std::memory_order_relaxed) &&
                    !taken_[i].exchange(true, std::memory_order_acq_rel)) {
                    return &pieces[i];
                }
            }
        }
        return nullptr;
    }

    static constexpr long long kClosed = -2;

    std::unique_ptr<std::atomic<bool>[]> taken_;
    std::atomic<std::size_t> finished_{0};
    std::atomic<unsigned long long> walked_{0};
    std::atomic<long long> open_{-1};
};

// The threads beside the caller's (threads 0 to started() - 1; the caller
// is the last): each takes pieces of every mark open while it looks. Before
// it takes any, it says which mark it is in and looks again that the mark
// is still open; the caller closes a mark, then waits for every thread
// still in it to leave, before it makes the next mark's pieces: one of the
// two always sees the other.
class Helpers {
public:
    Helpers(const LevelRows& walk, MarkWork& work, std::size_t count) : walk_(walk), work_(work) {
        inside_ = std::make_unique<std::atomic<long long>[]>(count);
        for (std::size_t i = 0; i < count; ++i) inside_[i].store(-1);
        threads_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this, i] { run(i); });
            } catch (const std::system_error&) {
                break;  // fewer helpers: the pieces go to those there are
            }
        }
    }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers() {
        stop_.store(true, std::memory_order_release);
        for (std::thread& t : threads_) t.join();
    }

    std::size_t started() const { return threads_.size(); }
    const std::atomic<bool>& stop_flag() const { return stop_; }

    // Waits until no helper is in mark `count`, closed: the pieces may then
    // be made anew.
    void wait_left(long long count) const {
        for (std::size_t i = 0; i < threads_.size(); ++i) {
            wait_until([&] { return inside_[i].load(std::memory_order_seq_cst) != count; });
        }
    }

private:
    void run(std::size_t thread) {
        for (long long seen = -1;;) {
            long long open = -1;
            wait_until([&] {
                open = work_.open_mark();
                return (open >= 0 && open != seen) || stop_.load(std::memory_order_acquire);
            });
            if (stop_.load(std::memory_order_acquire)) return;
            seen = open;
            inside_[thread].store(open, std::memory_order_seq_cst);
            if (work_.open_mark() == open) {
                work_.walk_pieces(walk_, open, thread, [](long long) { return true; }, stop_);
            }
            inside_[thread].store(-1, std::memory_order_release);
        }
    }

    const LevelRows& walk_;
    MarkWork& work_;
    std::unique_ptr<std::atomic<long long>[]> inside_;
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

// The pieces of one thread's walk: the figures in groups whose rows fit
// kGroupBytes, at least one figure each, every level below the mark.
std::vector<Group> whole_groups(std::vector<FigureRows>& figures, long long points) {
    const std::size_t row_bytes = 2 * sizeof(double) * static_cast<std::size_t>(points);
    const std::size_t per_group = std::max<std::size_t>(kGroupBytes / row_bytes, 1);
    return grouped(figures, (figures.size() + per_group - 1) / per_group);
}

// A shared walk's figures below mark m cut into this many pieces each, at
// levels that part their states evenly: enough that whichever thread takes
// the last piece leaves the others little to wait for.
constexpr long long kParts = 4;
static_assert(kParts < kMostParts);

// The pieces of a shared walk below mark m: each figure's levels in kParts
// runs of about as many states, the upper runs of every figure before the
// lower ones.
void parts(const LevelRows& walk, std::vector<FigureRows>& figures, long long m, long long top,
           std::size_t threads, std::vector<Group>& pieces) {
    long long states = 0;
    for (long long l = top; l >= 1; --l) states += walk.row_states(m, l);
    // Piece j walks the levels from high[j] down to high[j + 1] + 1.
    std::vector<long long> high{top};
    long long l = top, above = 0;
    for (long long j = 1; j < kParts; ++j) {
        while (l >= 1 && kParts * (above + walk.row_states(m, l)) <= j * states) above += walk.row_states(m, l--);
        if (l < high.back() && l >= 1) high.push_back(l);
    }
    high.push_back(0);
    pieces.clear();
    for (std::size_t j = 0; j + 1 < high.size(); ++j) {
        for (std::size_t k = 0; k < figures.size(); ++k) {
            Group g;
            g.figures.push_back(&figures[k]);
            g.counts_spin = figures[k].figure == Figure::spins;
            g.high = j == 0 ? kTop : high[j];
            g.low = high[j + 1] + 1;
            g.part = static_cast<long long>(j);
            // With five figures on two threads, the calling thread (the
            // last) takes two: it also polls and closes each mark.
            g.owner = k % threads;
            pieces.push_back(std::move(g));
        }
    }
}

class Grid final : public Walk {
public:
    Grid(const Ladder& ladder, unsigned long long states) : ladder_(ladder), states_(states) {}
    bool evaluate(const Poll& poll, Figures& out, Wanted wanted, unsigned threads) override;

private:
    const Ladder& ladder_;
    unsigned long long states_;  // the grid's, marks included
};

}  // namespace

bool Grid::evaluate(const Poll& poll, Figures& out, Wanted wanted, unsigned threads) {
    const Ladder& d = ladder_;
    const long long points = d.points;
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
                f.row[r][i] = i < d.target ? stopped_at(f.figure, i) : reached_at(f.figure, i);
            }
            f.dirty[r] = d.target;
        }
    }

    const LevelRows walk(d, walk_kernels());
    MarkWork work;
    const auto marks = static_cast<unsigned long long>(std::max(d.target - d.start, 1ll));
    const bool long_work = states_ >= kSharedStates && states_ / marks >= kSharedStatesPerMark;
    std::unique_ptr<Helpers> helpers;
    if (long_work && threads > 1) {
        helpers = std::make_unique<Helpers>(walk, work, std::min<std::size_t>(threads, count) - 1);
        if (helpers->started() == 0) helpers.reset();
    }
    if (!helpers) work.pieces = whole_groups(figures, points);
    // The threads that walk: the helpers, then the calling thread.
    const std::size_t sharing = helpers ? helpers->started() + 1 : 1;
    const std::atomic<bool> never{false};
    const std::atomic<bool>& stop = helpers ? helpers->stop_flag() : never;

    // States walked below marks done, and below the current one as far as
    // the pieces walked so far tell.
    unsigned long long done = 0, walked = 0, polled = 0, mark_states = 0;
    const auto tick = [&](long long states) {
        walked += static_cast<unsigned long long>(states);
        if (walked - polled < kPollStates) return true;
        polled = walked;
        return poll(done + std::min(work.walked() / count, mark_states));
    };
    double error = 0.0;  // relative error bound of every mark's figures so far
    long long top = d.levels;

    for (long long m = d.target - 1; m >= d.start; --m) {
        // The levels whose stake fits somewhere below the mark.
        while (top > 0 && d.lo[at(top)] >= m) --top;
        const long long number = d.target - 1 - m;
        work.m = m;
        work.top = top;
        if (helpers) parts(walk, figures, m, top, sharing, work.pieces);
        mark_states = walked = polled = 0;
        for (long long l = 1; l <= top; ++l) mark_states += static_cast<unsigned long long>(walk.row_states(m, l));
        work.open(number);
        // The calling thread takes pieces too, and polls.
        if (!work.walk_pieces(walk, number, sharing - 1, tick, stop)) return false;
        wait_until([&] { return work.finished(); });
        work.close();
        if (helpers) helpers->wait_left(number);
        done += mark_states + 1;

        // The mark's own spin, and the cycle back to it closed.
        Cell spin{};
        for (FigureRows& f : figures) {
            const double miss = f.row[1][m - d.stake[1]];
            const double one = f.row[0][m + d.single[1]], two = f.row[0][m + d.twice[1]];
            in(spin, f.figure) = f.figure == Figure::spins ? spin_value<true>(miss, one, two)
                                                           : spin_value<false>(miss, one, two);
        }
        const Cell closed = d.close_mark(spin, m, top, error);
        Cell closed_mark = closed;
        for (FigureRows& f : figures) f.row[0][m] = f.row[1][m] = in(closed_mark, f.figure);
    }
    Cell start{};
    for (FigureRows& f : figures) in(start, f.figure) = f.row[0][d.start];
    d.finish(start, error, out);
    return true;
}

std::unique_ptr<Walk> walk_grid(const Ladder& ladder, unsigned long long states) {
    return std::make_unique<Grid>(ladder, states);
}

}  // namespace quorvex::odds
