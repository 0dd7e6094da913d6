// The bound on the rounding error that closing each mark grows, and the
// run's figures from its start's mark: the same operations, and the same
// bound, whichever walk visited the states.
#include "walk.hpp"
#include "state_steps.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quorvex::odds {

namespace {

// Each spin of a chain of evaluations rounds a value's share at most five
// times: the chance itself, its product and three sums.
constexpr double kRoundingsPerSpin = 5.0;

}  // namespace

Ladder::Chains::Chains(const Ladder& ladder)
    : d_(ladder), m_(ladder.target - 1), misses_(at(ladder.levels) + 1), over_(at(ladder.levels) + 1) {
    for (long long l = 1; l <= d_.levels; ++l) {
        const long long depth = m_ - d_.lo[at(l)];
        misses_[at(l)] = ceil_div(depth, d_.stake[at(l)]);
        over_[at(l)] = misses_[at(l)] * d_.stake[at(l)] - depth;
    }
}

double Ladder::Chains::length(long long m, long long top) {
    // One point lower, each level's depth is one less: one miss fewer once
    // the misses overshoot it by a whole stake.
    for (; m_ > m; --m_) {
        for (std::size_t l = 1; l < misses_.size(); ++l) {
            if (++over_[l] == d_.stake[l]) {
                over_[l] = 0;
                --misses_[l];
            }
        }
    }
    long long spins = 1;
    for (std::size_t l = 1; l <= at(top); ++l) spins += misses_[l] + 1;
    return static_cast<double>(spins);
}

void Ladder::grow_error(double ret, double chain, double beside, double& error) const {
    // Every figure is a sum of products of non-negative terms, so its
    // relative error grows by at most the roundings along the longest
    // chain behind it (gamma), plus what the division by 1 - ret adds.
    const double n = (kRoundingsPerSpin * chain + beside) * kUnit;
    const double gamma = n / (1.0 - n);
    const double away = 1.0 - ret;
    const double away_error = (gamma * ret * (1.0 + gamma) + kUnit) / away;
    const double step_error = error + gamma + away_error + 2.0 * kUnit;
    error = step_error + step_error * step_error;
}

double Ladder::mean_gain(long long l) const {
    const auto i = at(l);
    const long long sum = -kScoreCounts[0] * stake[i] + kScoreCounts[1] * single[i] + kScoreCounts[2] * twice[i];
    return static_cast<double>(sum) / 37.0;
}

long long Ladder::top_level(long long m) const {
    const auto first_above =
        std::partition_point(lo.begin() + 1, lo.begin() + levels + 1, [m](long long fits) { return fits < m; });
    return std::max<long long>(first_above - lo.begin() - 1, 1);
}

void Ladder::finish(const MarkFigures& v, const Bounds& bounds, Figures& out) const {
    const double point = static_cast<double>(step);
    out.goal_probability = v.goal;
    out.floor_probability = v.floor;
    out.expected_spins = v.spins;
    out.expected_final_balance = (static_cast<double>(base) + point * v.final_balance) / 100.0;
    out.probability_error = bounds.probability;
    out.spins_error = bounds.spins;
    out.balance_error = bounds.final_points * point / 100.0 +
                        4.0 * kUnit * (std::fabs(out.expected_final_balance) +
                                       std::fabs(static_cast<double>(base) / 100.0));
}

}  // namespace quorvex::odds

namespace quorvex::odds {

void Ladder::finish(const MarkOutcomes& v, double won, double error, double staked_error, Outcomes& out) const {
    const double point = static_cast<double>(step) / 100.0;
    out.won = won;
    out.lost = v.lost;
    out.table_limit = v.table_limit;
    out.tied = v.tied;
    out.expected_staked = v.staked * point;
    // The spread about the start's mark: the same as about any balance.
    const double variance = v.rise_squared - v.rise * v.rise;
    out.final_balance_sd = std::sqrt(std::max(variance, 0.0)) * point;
    out.error = error;
    out.staked_error = staked_error * out.expected_staked;
}

}  // namespace quorvex::odds
