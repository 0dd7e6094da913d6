// The bet model: six corners, the run state and its five operations. Live play
// and simulated runs both play through this one piece of code; it is written
// once for any number kind K (interpreter numbers, or plain doubles on the
// native simulation path), keeping every operand order as the model states it.
#pragma once

#include <array>
#include <climits>
#include <concepts>
#include <cstddef>

namespace quorvex {

// The six corners, each named by its lowest number n and covering n, n+1,
// n+3 and n+4, in the order their squares are clicked.
inline constexpr std::array<int, 6> kCorners = {2, 4, 14, 16, 20, 31};

// The 21 covered numbers, each once, in the order the host's list holds them.
inline constexpr std::array<int, 21> kWinningNumbers = {2,  3,  5,  6,  4,  7,  8,
                                                        14, 15, 18, 16, 17, 19, 20,
                                                        21, 23, 24, 31, 32, 34, 35};

// How many of the six corners cover a number (0, 1 or 2).
constexpr int corners_covering(int number) {
    int count = 0;
    for (int n : kCorners) {
        if (number == n || number == n + 1 || number == n + 3 || number == n + 4) ++count;
    }
    return count;
}

// The list above holds exactly the numbers the corners cover, none more
// than twice.
static_assert([] {
    int listed = 0;
    for (int number = 0; number < 37; ++number) {
        bool in_list = false;
        for (int n : kWinningNumbers) in_list = in_list || n == number;
        if (in_list != (corners_covering(number) > 0) || corners_covering(number) > 2) return false;
        if (in_list) ++listed;
    }
    return listed == static_cast<int>(kWinningNumbers.size());
}());

enum class Spin { miss, single_hit, double_hit };

// `yes` ? `a` : `b` for integers, without a branch. MSVC makes a
// conditional move of the conditional expression; GCC turns it into a
// branch where it judges one cheaper, which these selects are not, so
// elsewhere a mask makes it.
constexpr long long pick(bool yes, long long a, long long b) {
#if defined(_MSC_VER) && !defined(__clang__)
    return yes ? a : b;
#else
    return b ^ ((a ^ b) & -static_cast<long long>(yes));
#endif
}

// The level after a spin that does not bring the run back to last_balance:
// a hit moves it on by one, a miss leaves it.
constexpr long long onward_level(long long level, bool hit) { return level + static_cast<long long>(hit); }

// How a spin moves the level and last_balance, once its credit is in the
// balance: a hit that leaves the balance at last_balance or above
// (`reached`) brings the run back (comes_back), last_balance raised to the
// balance and the level set back to 1; any other spin leaves last_balance,
// and the level at onward_level (level_after). Every way of playing a run
// moves them by these two.
constexpr bool comes_back(bool hit, bool reached) { return hit & reached; }
constexpr long long level_after(long long level, bool hit, bool back) {
    return pick(back, 1, onward_level(level, hit));
}

// How a winning number scores: one that lies in two corners scores twice.
constexpr Spin spin_of(int number) { return static_cast<Spin>(corners_covering(number)); }

// The numbers that lie in two corners, in rising order (5, 17 and 20).
inline constexpr auto kDoubleNumbers = [] {
    constexpr int count = [] {
        int n = 0;
        for (int number = 0; number < 37; ++number) n += spin_of(number) == Spin::double_hit;
        return n;
    }();
    std::array<int, count> numbers{};
    std::size_t i = 0;
    for (int number = 0; number < 37; ++number) {
        if (spin_of(number) == Spin::double_hit) numbers[i++] = number;
    }
    return numbers;
}();

// A number kind: the numbers a run's amounts are held in, and the
// operations the model does on them, each as the interpreter does it on its
// own numbers. Every operation may fail (an interpreter error, an amount out
// of range): `ok` tells, and the kind keeps the error to report. The
// rounding is asked of the run's kind object, which may carry what it
// rounds with (the interpreter's `round`); the other operations need none.
template <class K>
concept NumberKind = requires(const K& k, const typename K::Num& a, const typename K::Num& b, long long n) {
    { K::ok(a) } -> std::convertible_to<bool>;
    { K::copy(a) } -> std::same_as<typename K::Num>;
    { k.round2(a) } -> std::same_as<typename K::Num>;
    { K::add(a, b) } -> std::same_as<typename K::Num>;
    { K::sub(a, b) } -> std::same_as<typename K::Num>;
    { K::mul(a, b) } -> std::same_as<typename K::Num>;
    { K::truediv(a, b) } -> std::same_as<typename K::Num>;
    { K::count(n) } -> std::same_as<typename K::Num>;
    { K::ge(a, b) } -> std::convertible_to<int>;
    { K::gt(a, b) } -> std::convertible_to<int>;
    { K::lt(a, b) } -> std::convertible_to<int>;
    { K::le(a, b) } -> std::convertible_to<int>;
    { K::ne(a, b) } -> std::convertible_to<int>;
    { K::level_overflow() } -> std::convertible_to<bool>;
};

template <NumberKind K>
struct Run {
    using Num = typename K::Num;

    Run() requires std::default_initializable<K> {}
    explicit Run(const K& k) : kind(k) {}

    // Fixed values of the run (amounts to two decimals, base unit as given).
    Num base_unit, initial_balance, goal, max_loss;
    // Run state.
    Num balance, last_balance, bet_amount;
    long long level = 1;
    // The kind the run's amounts are rounded by.
    K kind;

    // Run start. False when an operation failed (its error is K's to report).
    bool start(const Num& base_unit_in, const Num& initial_balance_in, const Num& goal_in,
               const Num& max_loss_in) {
        initial_balance = kind.round2(initial_balance_in);
        if (!K::ok(initial_balance)) return false;
        balance = K::copy(initial_balance);
        last_balance = K::copy(initial_balance);
        max_loss = kind.round2(max_loss_in);
        if (!K::ok(max_loss)) return false;
        goal = kind.round2(goal_in);
        if (!K::ok(goal)) return false;
        level = 1;
        base_unit = K::copy(base_unit_in);
        return set_bet_amount();
    }

    // The balance a stake needs to fit above the loss floor:
    // (initial_balance - max_loss) + bet_amount.
    Num stake_need() const {
        Num floor = K::sub(initial_balance, max_loss);
        if (!K::ok(floor)) return floor;
        return K::add(floor, bet_amount);
    }

    // The balance that reaches the goal.
    Num goal_target() const { return K::add(initial_balance, goal); }

    // What a hit pays: 18 or 9 times the stake, divided by 6, to two decimals.
    Num hit_credit(Spin spin) const {
        Num product = K::mul(K::count(spin == Spin::double_hit ? 18 : 9), bet_amount);
        if (!K::ok(product)) return product;
        Num credit = K::truediv(product, K::count(6));
        if (!K::ok(credit)) return credit;
        return kind.round2(credit);
    }

    // 1: the stake fits above the loss floor; 0: it does not; -1: error.
    int stake_fits() const {
        Num need = stake_need();
        if (!K::ok(need)) return -1;
        return K::ge(balance, need);
    }

    // Goal test: 1 reached, 0 not, -1 error.
    int goal_reached() const {
        Num target = goal_target();
        if (!K::ok(target)) return -1;
        return K::ge(balance, target);
    }

    // Continuation test: the stake fits, and the goal still lies ahead.
    // Its second comparison is `balance < target`, not the goal test negated:
    // the two differ when an amount is NaN.
    int may_continue() const {
        const int fits = stake_fits();
        if (fits <= 0) return fits;
        Num target = goal_target();
        if (!K::ok(target)) return -1;
        return K::lt(balance, target);
    }

    // The stake on each corner: a sixth of the spin's stake, to two decimals.
    Num corner_stake() const {
        Num sixth = K::truediv(bet_amount, K::count(6));
        if (!K::ok(sixth)) return sixth;
        return kind.round2(sixth);
    }

    // The table-limit test before a spin: 1 when the corner stake is at
    // most the table's limit for a corner, 0 when not, -1 error. `limit()`
    // gives that limit (a Num; K::ok false on error), asked for once the
    // stake is known.
    template <class Limit>
    int corner_stake_allowed(Limit&& limit) const {
        Num stake = corner_stake();
        if (!K::ok(stake)) return -1;
        Num most = limit();
        if (!K::ok(most)) return -1;
        return K::le(stake, most);
    }

    // The test before each spin of a run at a table: the continuation test,
    // then, only when it holds, the table-limit test.
    template <class Limit>
    int may_bet(Limit&& limit) const {
        const int go_on = may_continue();
        if (go_on <= 0) return go_on;
        return corner_stake_allowed(static_cast<Limit&&>(limit));
    }

    // Loss test of a stopped run: the stake (to two decimals) no longer fits
    // above the loss floor, and the balance has moved away from where the run
    // started. 1, 0, or -1 on error.
    int stopped_by_loss() const {
        Num floor = K::sub(initial_balance, max_loss);
        if (!K::ok(floor)) return -1;
        Num stake = kind.round2(bet_amount);
        if (!K::ok(stake)) return -1;
        Num need = K::add(floor, stake);
        if (!K::ok(need)) return -1;
        const int below = K::lt(balance, need);
        if (below <= 0) return below;
        return K::ne(balance, initial_balance);
    }

    // How a stopped run at a table ended: the first that holds of the goal
    // test, the loss test and the corner stake above the table's limit
    // (`limit()` as for may_bet, asked for only then); tied otherwise.
    enum class Outcome { won, lost, table_limit, tied };
    template <class Limit>
    bool outcome(Limit&& limit, Outcome& out) const {
        const int won = goal_reached();
        if (won < 0) return false;
        if (won) {
            out = Outcome::won;
            return true;
        }
        const int lost = stopped_by_loss();
        if (lost < 0) return false;
        if (lost) {
            out = Outcome::lost;
            return true;
        }
        Num stake = corner_stake();
        if (!K::ok(stake)) return false;
        Num most = limit();
        if (!K::ok(most)) return false;
        const int above = K::gt(stake, most);
        if (above < 0) return false;
        out = above ? Outcome::table_limit : Outcome::tied;
        return true;
    }

    // Stake step: the stake leaves the balance before the spin is known.
    bool stake_step() {
        Num stake = kind.round2(bet_amount);
        if (!K::ok(stake)) return false;
        Num after = K::sub(balance, stake);
        if (!K::ok(after)) return false;
        after = kind.round2(after);
        if (!K::ok(after)) return false;
        balance = static_cast<Num&&>(after);
        return true;
    }

    // Result step for a scored spin.
    bool result_step(Spin spin) {
        if (spin != Spin::miss) {
            Num credit = hit_credit(spin);
            if (!K::ok(credit)) return false;
            Num after = K::add(balance, credit);
            if (!K::ok(after)) return false;
            after = kind.round2(after);
            if (!K::ok(after)) return false;
            balance = static_cast<Num&&>(after);
            Num last = kind.round2(last_balance);
            if (!K::ok(last)) return false;
            const int reached = K::ge(balance, last);
            if (reached < 0) return false;
            const bool back = comes_back(true, reached != 0);
            if (back) {
                Num raised = kind.round2(balance);
                if (!K::ok(raised)) return false;
                last_balance = static_cast<Num&&>(raised);
            } else if (level == LLONG_MAX / 6) {
                return K::level_overflow();
            }
            level = level_after(level, true, back);
        }
        return set_bet_amount();
    }

    // bet_amount <- (level * 6) * base_unit, to two decimals (also for a
    // native path that sets the level itself).
    bool set_bet_amount() {
        Num total = K::mul(K::count(level * 6), base_unit);
        if (!K::ok(total)) return false;
        total = kind.round2(total);
        if (!K::ok(total)) return false;
        bet_amount = static_cast<Num&&>(total);
        return true;
    }
};

}  // namespace quorvex
