// The excursions of every mark shared out between threads and closed in
// turn from the highest mark, and the run's figures from the start's. Every
// figure comes from the same operations on any number of threads.
#include "excursions.hpp"
#include "state_steps.hpp"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvex::odds {

namespace {

// The calling thread polls after about this many states of its own.
constexpr unsigned long long kPollStates = 1ull << 20;

// Threads beside the caller's are started only while the memory of every
// thread's walker and ends fits in this much.
constexpr unsigned long long kSharedBytes = 1ull << 30;

// Each thread's excursions stay at most this many batches ahead of the marks
// the caller has closed.
constexpr std::size_t kBatchesPerThread = 4;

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

// The calling thread polls at least this often while it waits for a
// helper's excursion, as its own walking does: Ctrl-C and progress do not
// wait for another thread's work.
constexpr auto kPollWhileWaiting = std::chrono::milliseconds(2);

// Waits until mark `number`'s excursion is walked, calling `poll` every few
// milliseconds meanwhile; false when a poll stopped the work.
template <class Poll>
bool await_helper(const Excursion& ex, long long number, const Poll& poll) {
    auto polled = std::chrono::steady_clock::now();
    bool stopped = false;
    wait_until([&] {
        if (ex.walked.load(std::memory_order_acquire) == number) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - polled < kPollWhileWaiting) return false;
        polled = now;
        stopped = !poll();
        return stopped;
    });
    return !stopped;
}

// The excursions of a shared walk, marks by number from the highest, in
// batches of consecutive marks: each thread takes the next batch not taken,
// into slots of its own, at most `slots` ahead of the calling thread, which
// closes them in turn.
class Shared {
public:
    // The slots' ends made here, on the calling thread: a helper allocates
    // nothing. The slots are whole batches, so a batch's lie side by side.
    Shared(long long marks, std::size_t batch, std::size_t batches_ahead, std::size_t ends, bool timed)
        : marks_(marks), batch_(static_cast<long long>(batch)), slots_(batch * batches_ahead),
          ends_(slots_.size() * ends * (timed ? 2 : 1)) {
        const std::size_t timed_from = slots_.size() * ends;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const std::size_t place = (i / batch) * batch * ends + i % batch;
            slots_[i].ends = ends_.data() + place;
            if (timed) slots_[i].timed_ends = ends_.data() + timed_from + place;
            slots_[i].stride = batch;
        }
    }

    std::size_t slots() const { return slots_.size(); }
    Excursion& slot(long long number) { return slots_[static_cast<std::size_t>(number) % slots_.size()]; }

    // A batch taken: its first mark's number and how many marks it has.
    struct Batch {
        long long first, count;
    };
    // The next batch to walk, of those that end at `limit` or before; a
    // count of 0 when none is left.
    Batch take(long long limit) {
        long long next = next_.load(std::memory_order_relaxed);
        while (next < marks_) {
            const long long count = std::min(batch_, marks_ - next);
            if (next + count > limit) break;
            if (next_.compare_exchange_weak(next, next + count, std::memory_order_acq_rel)) return {next, count};
        }
        return {0, 0};
    }
    bool all_taken() const { return next_.load(std::memory_order_acquire) >= marks_; }
    long long closed() const { return closed_.load(std::memory_order_acquire); }
    void close(long long number) { closed_.store(number + 1, std::memory_order_release); }

    // The batch walked into its slots by `walker`, each mark marked walked.
    bool walk(const Ladder& d, ExcursionWalker& walker, const Batch& b, const Tick& tick,
              const std::atomic<bool>& stop) {
        Excursion* const out = &slot(b.first);
        if (!walker.walk(d.target - 1 - b.first, static_cast<std::size_t>(b.count), out, tick, stop)) return false;
        for (long long k = 0; k < b.count; ++k) out[k].walked.store(b.first + k, std::memory_order_release);
        return true;
    }

private:
    long long marks_;
    long long batch_;
    std::vector<Excursion> slots_;
    std::vector<double> ends_;
    std::atomic<long long> next_{0};
    std::atomic<long long> closed_{0};
};

// The threads beside the caller's: each walks the excursions it takes, until
// none is left or the walk is stopped.
class Helpers {
public:
    Helpers(const Ladder& d, const ExcursionPlan& plan, Wanted wanted, Shared& shared, std::size_t count)
        : d_(d), shared_(shared) {
        walkers_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) walkers_.push_back(plan.make_walker(d, wanted));
        threads_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this, i] { run(*walkers_[i]); });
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
    void run(ExcursionWalker& walker) {
        while (!stop_.load(std::memory_order_acquire) && !shared_.all_taken()) {
            Shared::Batch batch{0, 0};
            wait_until([&] {
                batch = shared_.take(shared_.closed() + static_cast<long long>(shared_.slots()));
                return batch.count > 0 || shared_.all_taken() || stop_.load(std::memory_order_acquire);
            });
            if (batch.count == 0) continue;
            if (!shared_.walk(d_, walker, batch, go_on_, stop_)) return;
        }
    }

    const Ladder& d_;
    Shared& shared_;
    std::vector<std::unique_ptr<ExcursionWalker>> walkers_;
    // Made here, on the calling thread, like everything a helper uses.
    const Tick go_on_ = [](long long) { return true; };
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Mark m's outcomes, closed as its chance of the goal is: its excursion's
// stops, and those of the marks its ends lift the run to (`here` is mark m's
// place; the marks above follow it). The final balance's moments about the
// mark: an end e points up adds e to those of the mark it reaches.
MarkOutcomes close_outcomes(const Ladder& d, const Excursion& ex, const std::vector<long long>& rises, long long m,
                            const MarkOutcomes* here, double away) {
    const MarkOutcomes& stops = ex.stops;
    MarkOutcomes v{stops.lost, stops.table_limit, stops.tied, 0.0, stops.rise_squared, stops.staked};
    double up = 0.0;
    for (std::size_t k = 1; k < rises.size(); ++k) {
        const double end = ex.ends[k * ex.stride];
        const long long e = rises[k];
        const double rise = static_cast<double>(e);
        if (m + e >= d.target) {
            up += end * rise;
            v.rise_squared += end * (rise * rise);
            continue;
        }
        const MarkOutcomes& above = here[at(e)];
        v.lost += end * above.lost;
        v.table_limit += end * above.table_limit;
        v.tied += end * above.tied;
        v.staked += end * above.staked;
        up += end * (rise + above.rise);
        v.rise_squared += end * ((rise * rise + 2.0 * rise * above.rise) + above.rise_squared);
    }
    v.rise = up - stops.rise;
    for (double* x : {&v.lost, &v.table_limit, &v.tied, &v.rise, &v.rise_squared, &v.staked}) *x /= away;
    return v;
}

// Mark m's expected square of the spins (`spins` and `squared` at mark m's
// place, the marks above following it): its excursion's, and for each end
// at a mark (this one too, the cycle divided out) twice the excursion's
// spins there times that mark's expected spins, plus that mark's square.
double close_spins_squared(const Ladder& d, const Excursion& ex, const std::vector<long long>& rises, long long m,
                           const double* spins, const double* squared, double away) {
    double sum = ex.spins_squared + 2.0 * ex.timed_ends[0] * spins[0];
    for (std::size_t k = 1; k < rises.size(); ++k) {
        const long long e = rises[k];
        if (m + e >= d.target) continue;  // the goal: no spin after it
        const double end = ex.ends[k * ex.stride];
        sum += 2.0 * ex.timed_ends[k * ex.stride] * spins[at(e)] + end * squared[at(e)];
    }
    return sum / away;
}

// The runs with lower goals on the walk's ladder, each closing the walk's
// excursions at its own marks as its own walk does (the mark loop of
// walk_excursions, the chance alone): the same terms summed in the same
// order, and its own bound. Their chances are kept side by side by the
// walk's mark, so that one pass over an excursion's ends closes them all: a
// mark at or above a run's goal holds 1 for it (an end there counts itself,
// as end * 1 is end), and an end past a run's own rises is 0 (adding 0
// changes no sum of terms that are not negative).
class LowerGoals {
public:
    LowerGoals(std::vector<MoreStarts::LowerGoal>& runs, const Ladder& walked, const std::vector<long long>& rises)
        : runs_(runs), rises_(rises), start_(walked.start), count_(runs.size()),
          chance_(at(walked.target - walked.start + rises.back() + 1) * runs.size(), 0.0),
          reach_(runs.size()), error_(runs.size(), 0.0) {
        const long long top = walked.target + rises.back();
        for (std::size_t r = 0; r < count_; ++r) {
            for (long long m = goal(r); m <= top; ++m) chance_[row(m) + r] = 1.0;
        }
    }

    // The walk's mark `walked` closed, with the chain of spins behind it:
    // each run's own mark there, if it has one.
    void close(long long walked, const Excursion& ex, double chain) {
        if (ex.set) {
            std::fill(reach_.begin(), reach_.end(), 0.0);
            for (std::size_t k = 1; k < rises_.size(); ++k) {
                const double end = ex.ends[k * ex.stride];
                if (end == 0.0) continue;
                const double* above = &chance_[row(walked + rises_[k])];
                kernels_.add_weighted(reach_.data(), above, end, static_cast<long long>(count_));
            }
        }
        const double back = ex.set ? ex.ends[0] : 0.0;
        for (std::size_t r = 0; r < count_; ++r) {
            MoreStarts::LowerGoal& run = runs_[r];
            const long long m = walked - run.shift;
            if (m >= run.ladder->target || m < run.ladder->start) continue;
            double chance = 0.0;
            if (ex.set) {
                chance = reach_[r] / (1.0 - back);
                const auto last = static_cast<long long>(run.rises) - 1;
                run.ladder->grow_error(back, chain, static_cast<double>(ex.roundings + last), error_[r]);
            }
            chance_[row(walked) + r] = chance;
            if (m == run.ladder->start) {
                run.chance = chance;
                run.error = error_[r] * chance + kUnit;
            }
        }
    }

private:
    // The walk's point of run r's goal, and the chances' row of a walk's mark.
    long long goal(std::size_t r) const { return runs_[r].ladder->target + runs_[r].shift; }
    std::size_t row(long long m) const { return at(m - start_) * count_; }

    std::vector<MoreStarts::LowerGoal>& runs_;
    const WalkKernels& kernels_ = walk_kernels();
    const std::vector<long long>& rises_;
    long long start_;
    std::size_t count_;
    std::vector<double> chance_;  // by the walk's mark from its start, then by run
    std::vector<double> reach_, error_;
};

}  // namespace

void require_threads(unsigned threads) {
    if (threads < 1) throw std::invalid_argument("threads must be 1 or more, not 0");
}

bool walk_excursions(const Ladder& d, const ExcursionPlan& plan, const Poll& poll, Figures& out, Wanted wanted,
                     unsigned threads, MoreStarts* more) {
    require_threads(threads);
    const long long marks = d.target - d.start;
    const std::unique_ptr<ExcursionWalker> own = plan.make_walker(d, wanted);
    const std::vector<long long>& rises = plan.rises;
    const bool long_work = plan.states >= kSharedStates && marks > 1;
    const unsigned long long thread_bytes =
        own->bytes() + 2 * sizeof(double) * kBatchesPerThread * plan.batch * rises.size();
    const std::size_t fit = static_cast<std::size_t>(std::max(kSharedBytes / std::max(thread_bytes, 1ull), 1ull));
    const std::size_t batches = static_cast<std::size_t>(marks - 1) / plan.batch + 1;
    const std::size_t helpers_wanted =
        long_work ? std::min({static_cast<std::size_t>(threads), batches, fit}) - 1 : 0;
    const bool outcomes = plan.outcomes && wanted == Wanted::all;
    Shared shared(marks, plan.batch, kBatchesPerThread * (helpers_wanted + 1), rises.size(), outcomes);
    std::unique_ptr<Helpers> helpers;
    if (helpers_wanted > 0) {
        helpers = std::make_unique<Helpers>(d, plan, wanted, shared, helpers_wanted);
        if (helpers->started() == 0) helpers.reset();
    }
    const std::atomic<bool> never{false};
    const std::atomic<bool>& stop = helpers ? helpers->stop_flag() : never;

    // States of the marks closed so far, and of the caller's own walking
    // since the last poll.
    unsigned long long done = 0, walked = 0, polled = 0;
    const Tick tick = [&](long long states) {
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
    std::vector<MarkOutcomes> ends_at(outcomes ? size : 0);
    std::vector<double> spins_squared(outcomes ? size : 0);
    // Relative error bounds of every mark's figures so far: of the chances,
    // which come from the ends alone, and of the others, which also sum the
    // visits.
    double chance_error = 0.0, error = 0.0, outcome_error = 0.0;
    Ladder::Chains chains(d);
    std::unique_ptr<LowerGoals> lower;
    if (more && !more->lower.empty()) lower = std::make_unique<LowerGoals>(more->lower, d, rises);

    for (long long number = 0; number < marks; ++number) {
        Excursion& ex = shared.slot(number);
        // The caller walks excursions too while the one it closes next is
        // not yet walked.
        while (ex.walked.load(std::memory_order_acquire) != number) {
            const Shared::Batch mine = shared.take(number + static_cast<long long>(shared.slots()));
            if (mine.count == 0) {
                if (!await_helper(ex, number, [&] { return poll(done); })) return false;
                break;
            }
            if (!shared.walk(d, *own, mine, tick, stop)) return false;
        }

        // Mark m closed: its excursion's ends at the goal or above count 1
        // for the goal, those at a mark above it that mark's figures; the
        // cycle back to it is divided out. A mark no run sets keeps 0s.
        const long long m = d.target - 1 - number;
        const auto i = at(m - d.start);
        double chain = 0.0;
        if (ex.set) {
            const double back = ex.ends[0];
            const std::size_t stride = ex.stride;
            double reach = 0.0, spun = ex.spins, gained_up = ex.gain_up, gained_down = ex.gain_down;
            const auto last = static_cast<long long>(rises.size()) - 1;
            for (long long k = 1; k <= last; ++k) {
                const double end = ex.ends[at(k) * stride];
                const long long e = rises[at(k)];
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
            if (outcomes) ends_at[i] = close_outcomes(d, ex, rises, m, ends_at.data() + i, away);
            goal[i] = reach / away;
            if (wanted == Wanted::all) {
                spins[i] = spun / away;
                up[i] = gained_up / away;
                down[i] = gained_down / away;
            }
            if (outcomes) spins_squared[i] = close_spins_squared(d, ex, rises, m, spins.data() + i,
                                                                 spins_squared.data() + i, away);
            // Beside the chain of spins behind every state: what the walk
            // counted, and the ends summed over the points above the mark.
            chain = chains.length(m, ex.top);
            d.grow_error(back, chain, static_cast<double>(ex.roundings + last), chance_error);
            if (wanted == Wanted::all) {
                d.grow_error(back, chain, static_cast<double>(ex.roundings + ex.sum_roundings + last), error);
            }
            if (outcomes) {
                d.grow_error(back, chain, static_cast<double>(ex.roundings + ex.stop_roundings + last),
                             outcome_error);
            }
        }
        if (lower) lower->close(m, ex, chain);
        done += ex.states;
        shared.close(number);
        // A start read here has the bound its own walk gives: the same
        // marks closed in the same order down to it.
        if (more) {
            for (std::size_t k = 0; k < more->marks.size(); ++k) {
                if (more->marks[k] != m) continue;
                more->chance[k] = goal[i];
                more->error[k] = chance_error * goal[i] + kUnit;
            }
        }
    }

    // The start's mark: the floor is the other end of every run.
    const double chance = goal[0];
    MarkFigures start;
    start.goal = chance;
    start.floor = 1.0 - chance;
    if (wanted == Wanted::all) {
        start.spins = spins[0];
        start.final_balance = (static_cast<double>(d.start) + up[0]) + down[0];
    }
    const double spread = wanted == Wanted::all ? up[0] - down[0] : 0.0;
    d.finish(start,
             Ladder::Bounds{chance_error * chance + kUnit, error * start.spins,
                            error * spread + 2.0 * kUnit * (static_cast<double>(d.start) + spread)},
             out);
    if (wanted == Wanted::chance) {
        out.floor_probability = out.expected_spins = out.expected_final_balance = 0.0;
    }
    if (outcomes) {
        d.finish(ends_at[0], chance, outcome_error * std::max(chance, 1.0 - chance) + kUnit, error, out.outcomes);
        out.outcomes.spins_sd = std::sqrt(std::max(spins_squared[0] - start.spins * start.spins, 0.0));
    }
    return true;
}

}  // namespace quorvex::odds
