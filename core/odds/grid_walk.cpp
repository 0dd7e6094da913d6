// The walk over the grid: every balance point of every level below every
// mark, forward from the mark.
//
// Each mark's excursion (from the mark at level 1 until a hit lifts the
// balance to the mark or above, or the stake no longer fits) is walked on
// its own: the chance of the run being at each state below the mark, level
// by level from level 1, each level's states by rising depth below the mark.
// What an excursion gives does not depend on any other mark: the chance of
// its ending at each point from the mark up (back at the mark, or a new mark
// above it, or the goal), and its expected spins and gain. So excursions are
// shared out between threads, mark by mark, and the calling thread closes
// the marks in turn from the highest, each from the excursion's ends and the
// figures of the marks above. Every figure comes from the same operations on
// any number of threads.
//
// A state at depth d below the mark, at level l, is reached by a miss from
// depth d - stake at the same level and by a hit from depth d + gain at the
// level below it; its row reads the rows of its own level and of the level
// below at fixed distances, so balances side by side share a vector
// (walk_kernels.hpp), as in the walk backward over the same states.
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

// The calling thread polls after about this many states of its own.
constexpr unsigned long long kPollStates = 1ull << 20;

// Work this short is walked on one thread: starting others costs more.
constexpr unsigned long long kSharedStates = 1ull << 22;

// Threads beside the caller's are started only while the rows and ends of
// every thread fit in this much memory.
constexpr unsigned long long kSharedBytes = 1ull << 30;

// Each thread's excursions stay at most this many marks ahead of the marks
// the caller has closed.
constexpr std::size_t kSlotsPerThread = 4;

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
// What a mark's excursion gives, as its walk leaves it. Each on cache lines
// of its own: threads walking the next marks write the slots beside it.
struct alignas(64) Excursion {
    std::vector<double> ends;  // ends[e]: the chance that it ends e points above the mark (0: back at it)
    double spins = 0.0;        // its expected spins
    // Its expected gain in balance points, from the levels whose spin gains
    // on average and from the others: each a sum of terms of one sign.
    double gain_up = 0.0, gain_down = 0.0;
    long long top = 0;                // the highest level it plays
    unsigned long long states = 0;    // the states walked, the mark's own included
    std::atomic<long long> walked{-1};  // the mark's number from the highest, once walked
};
#if defined(_MSC_VER)
#pragma warning(pop)
#endif

// What an excursion reads of one level, in balance points: the lowest point
// at which its stake fits, its stake and hit gains, and the expected gain of
// a spin (the chances of its outcomes times their gains, from the exact
// counts of the numbers).
struct LevelMoves {
    long long lo, stake, single, twice;
    double gain;
};

// Each thread walks from a copy of its own, read at every level of every
// mark: reading the Ladder's rows and one shared table of gains cost two
// threads a fifth of their time on all figures.
std::vector<LevelMoves> level_moves(const Ladder& d) {
    std::vector<LevelMoves> moves(at(d.levels) + 1, LevelMoves{0, 0, 0, 0, 0.0});
    for (long long l = 1; l <= d.levels; ++l) {
        const long long sum = -kScoreCounts[0] * d.stake[at(l)] + kScoreCounts[1] * d.single[at(l)] +
                              kScoreCounts[2] * d.twice[at(l)];
        moves[at(l)] = {d.lo[at(l)], d.stake[at(l)], d.single[at(l)], d.twice[at(l)], static_cast<double>(sum) / 37.0};
    }
    return moves;
}

// One thread's rows for walking excursions: two level rows by depth below
// the mark (level l in row l % 2, reading level l - 1 from the other), zero
// beyond the depths a level holds, and the ends by depth above the mark.
class Excursions {
public:
    Excursions(const Ladder& d, const WalkKernels& kernels, Wanted wanted)
        : k_(kernels), levels_(level_moves(d)), all_(wanted == Wanted::all),
          pad_(std::max(d.widest, d.stake[at(d.levels)]) + 1), deepest_(d.target - 1 - d.lo[1]),
          storage_(3 * static_cast<std::size_t>(deepest_ + 2 * pad_ + 1) + static_cast<std::size_t>(pad_ + 1)) {
        const auto row_size = static_cast<std::size_t>(deepest_ + 2 * pad_ + 1);
        for (int r = 0; r < 2; ++r) row_[r] = storage_.data() + r * row_size + at(pad_);
        zeros_ = storage_.data() + 2 * row_size + at(pad_);
        ends_ = storage_.data() + 3 * row_size;
    }

    // Mark m's excursion into `out`. `tick` is told the states of each level
    // and may stop the walk (false); so may `stop`.
    template <class Tick>
    bool walk(long long m, Excursion& out, const Tick& tick, const std::atomic<bool>& stop) {
        // The highest level whose stake fits somewhere below the mark (the
        // levels' lowest points never fall), and at least level 1.
        const auto first_above = std::partition_point(levels_.begin() + 1, levels_.end(),
                                                      [m](const LevelMoves& v) { return v.lo < m; });
        const long long top = std::max<long long>(first_above - levels_.begin() - 1, 1);
        // The ends by depth above the mark: ends_[pad_ - e] is e points above it.
        std::fill(ends_, ends_ + pad_ + 1, 0.0);
        double* const ends = ends_ + pad_;
        // Summed here, and written to `out` once at the end.
        double spins = 0.0, gain_up = 0.0, gain_down = 0.0;
        unsigned long long states = 1;
        for (long long l = 1; l <= top; ++l) {
            if (stop.load(std::memory_order_relaxed)) return false;
            const LevelMoves& level = levels_[at(l)];
            const LevelMoves& below = levels_[at(l - 1)];  // level 0: no hit leads up from it
            const long long depth = std::max(m - level.lo, 0ll);
            double* const row = row_[l % 2];
            long long& held = held_[l % 2];
            // Level 1 starts at the mark itself, depth 0; no level is below it.
            row[0] = l == 1 ? 1.0 : 0.0;
            if (depth > 0) {
                const GridRow rows{row, l == 1 ? zeros_ : row_[(l + 1) % 2]};
                const LevelSpan span{1, depth + 1, level.stake, below.single, below.twice};
                k_.level_row(rows, span);
            }
            // What a deeper level left in the row lies below this level's
            // floor: no state.
            std::fill(row + depth + 1, row + std::max(held, depth) + 1, 0.0);
            held = depth;
            // The hits that end the excursion: from depth q + gain to q, at
            // or above the mark.
            const long long one = level.single, two = level.twice;
            k_.add_weighted(ends - one, row, kSingle, std::min(one, depth) + 1);
            k_.add_weighted(ends - two, row, kDouble, std::min(two, depth) + 1);
            if (all_) {
                const double visits = (l == 1 ? 1.0 : 0.0) + k_.row_sum(row + 1, depth);
                spins += visits;
                const double gain = level.gain * visits;
                (level.gain > 0.0 ? gain_up : gain_down) += gain;
            }
            states += static_cast<unsigned long long>(depth);
            if (!tick(depth)) return false;
        }
        out.spins = spins;
        out.gain_up = gain_up;
        out.gain_down = gain_down;
        out.states = states;
        out.top = top;
        for (long long e = 0; e <= pad_; ++e) out.ends[at(e)] = ends[-e];
        return true;
    }

    // The places of an excursion's ends: from the mark to past the widest hit.
    long long ends_size() const { return pad_ + 1; }
    // The memory of one thread: its rows and the ends of its excursions.
    unsigned long long bytes() const {
        return sizeof(double) * (storage_.size() + kSlotsPerThread * static_cast<std::size_t>(ends_size()));
    }

private:
    const WalkKernels& k_;
    std::vector<LevelMoves> levels_;  // level 0 first, with nothing at all
    bool all_;
    long long pad_;      // zeros either side of a row: past the widest move
    long long deepest_;  // the deepest state of any mark
    std::vector<double> storage_;
    double* row_[2];
    long long held_[2] = {0, 0};  // the deepest depth each row may hold a state at
    const double* zeros_;         // the level below level 1: none
    double* ends_;
};

// The excursions of a shared walk, marks by number from the highest: each
// thread takes the next one not taken, into a slot of its own, at most
// `slots` ahead of the calling thread, which closes them in turn.
class Shared {
public:
    // Each slot's ends made here, on the calling thread: a helper allocates
    // nothing.
    Shared(long long marks, std::size_t slots, std::size_t ends) : marks_(marks), slots_(slots) {
        for (Excursion& slot : slots_) slot.ends.assign(ends, 0.0);
    }

    std::size_t slots() const { return slots_.size(); }
    Excursion& slot(long long number) { return slots_[static_cast<std::size_t>(number) % slots_.size()]; }

    // The next mark to walk, of those up to `limit`; -1 when none is left.
    long long take(long long limit) {
        long long next = next_.load(std::memory_order_relaxed);
        while (next < marks_ && next < limit) {
            if (next_.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel)) return next;
        }
        return -1;
    }
    bool all_taken() const { return next_.load(std::memory_order_acquire) >= marks_; }
    long long closed() const { return closed_.load(std::memory_order_acquire); }
    void close(long long number) { closed_.store(number + 1, std::memory_order_release); }

private:
    long long marks_;
    std::vector<Excursion> slots_;
    std::atomic<long long> next_{0};
    std::atomic<long long> closed_{0};
};

// The threads beside the caller's: each walks the excursions it takes, until
// none is left or the walk is stopped.
class Helpers {
public:
    Helpers(const Ladder& d, const WalkKernels& kernels, Wanted wanted,
            Shared& shared, std::size_t count)
        : d_(d), shared_(shared) {
        rows_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) rows_.push_back(std::make_unique<Excursions>(d, kernels, wanted));
        threads_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this, i] { run(*rows_[i]); });
            } catch (const std::system_error&) {
                break;  // fewer helpers: the caller takes what they leave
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

private:
    void run(Excursions& rows) {
        const auto go_on = [](long long) { return true; };
        while (!stop_.load(std::memory_order_acquire) && !shared_.all_taken()) {
            long long number = -1;
            wait_until([&] {
                number = shared_.take(shared_.closed() + static_cast<long long>(shared_.slots()));
                return number >= 0 || shared_.all_taken() || stop_.load(std::memory_order_acquire);
            });
            if (number < 0) continue;
            Excursion& out = shared_.slot(number);
            if (!rows.walk(d_.target - 1 - number, out, go_on, stop_)) return;
            out.walked.store(number, std::memory_order_release);
        }
    }

    const Ladder& d_;
    Shared& shared_;
    std::vector<std::unique_ptr<Excursions>> rows_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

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
    const WalkKernels& kernels = walk_kernels();

    const long long marks = d.target - d.start;
    Excursions own(d, kernels, wanted);
    const bool long_work = states_ >= kSharedStates && marks > 1;
    const std::size_t fit = static_cast<std::size_t>(std::max(kSharedBytes / own.bytes(), 1ull));
    const std::size_t helpers_wanted =
        long_work ? std::min({static_cast<std::size_t>(threads), static_cast<std::size_t>(marks), fit}) - 1 : 0;
    Shared shared(marks, kSlotsPerThread * (helpers_wanted + 1), at(own.ends_size()));
    std::unique_ptr<Helpers> helpers;
    if (helpers_wanted > 0) {
        helpers = std::make_unique<Helpers>(d, kernels, wanted, shared, helpers_wanted);
        if (helpers->started() == 0) helpers.reset();
    }
    const std::atomic<bool> never{false};
    const std::atomic<bool>& stop = helpers ? helpers->stop_flag() : never;

    // States of the marks closed so far, and of the caller's own walking
    // since the last poll.
    unsigned long long done = 0, walked = 0, polled = 0;
    const auto tick = [&](long long states) {
        walked += static_cast<unsigned long long>(states);
        if (walked - polled < kPollStates) return true;
        polled = walked;
        return poll(done);
    };

    // Each mark's figures once closed, by balance point from the start: the
    // chance of the goal, the expected spins, the expected gains.
    const auto size = at(marks);
    const std::size_t all_size = wanted == Wanted::all ? size : 0;
    std::vector<double> goal(size), spins(all_size), up(all_size), down(all_size);
    double error = 0.0;  // relative error bound of every mark's figures so far

    for (long long number = 0; number < marks; ++number) {
        Excursion& ex = shared.slot(number);
        // The caller walks excursions too while the one it closes next is
        // not yet walked.
        while (ex.walked.load(std::memory_order_acquire) != number) {
            const long long mine = shared.take(number + static_cast<long long>(shared.slots()));
            if (mine < 0) {
                wait_until([&] { return ex.walked.load(std::memory_order_acquire) == number; });
                break;
            }
            Excursion& into = shared.slot(mine);
            if (!own.walk(d.target - 1 - mine, into, tick, stop)) return false;
            into.walked.store(mine, std::memory_order_release);
        }

        // Mark m closed: its excursion's ends at the goal or above count 1
        // for the goal, those at a mark above it that mark's figures; the
        // cycle back to it is divided out.
        const long long m = d.target - 1 - number;
        const auto i = at(m - d.start);
        const double back = ex.ends[0];
        double reach = 0.0, spun = ex.spins, gained_up = ex.gain_up, gained_down = ex.gain_down;
        const auto last = static_cast<long long>(ex.ends.size()) - 1;
        for (long long e = 1; e <= last; ++e) {
            const double end = ex.ends[at(e)];
            if (m + e >= d.target) {
                reach += end;
                continue;
            }
            const auto j = i + at(e);
            reach += end * goal[j];
            if (wanted == Wanted::all) {
                spun += end * spins[j];
                gained_up += end * up[j];
                gained_down += end * down[j];
            }
        }
        const double away = 1.0 - back;
        goal[i] = reach / away;
        if (wanted == Wanted::all) {
            spins[i] = spun / away;
            up[i] = gained_up / away;
            down[i] = gained_down / away;
        }
        // Beside the chain of spins behind every state: the ends summed over
        // the levels and over the points above the mark, the visits summed
        // over a row and over the levels, each figure's terms one rounding.
        const double beside = static_cast<double>(3 * ex.top + last + (d.target - d.lo[1]) / 8 + 24);
        d.grow_error(back, m, ex.top, beside, error);
        done += ex.states;
        shared.close(number);
    }

    // The start's mark: the floor is the other end of every run.
    const double chance = goal[0];
    Cell start{};
    start.goal = chance;
    start.floor = 1.0 - chance;
    if (wanted == Wanted::all) {
        start.spins = spins[0];
        start.final_balance = (static_cast<double>(d.start) + up[0]) + down[0];
    }
    const double spread = wanted == Wanted::all ? up[0] - down[0] : 0.0;
    d.finish(start,
             Ladder::Bounds{error * chance + kUnit, error * start.spins,
                            error * spread + 2.0 * kUnit * (static_cast<double>(d.start) + spread)},
             out);
    if (wanted == Wanted::chance) {
        out.floor_probability = out.expected_spins = out.expected_final_balance = 0.0;
    }
    return true;
}

std::unique_ptr<Walk> walk_grid(const Ladder& ladder, unsigned long long states) {
    return std::make_unique<Grid>(ladder, states);
}

}  // namespace quorvex::odds
