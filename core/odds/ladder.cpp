// The closing of a mark's cycle, which every walk ends each mark with, and
// the run's figures from its start's mark: the same operations, and the
// same bound on their rounding error, whichever walk visited the states.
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

double Ladder::chain_length(long long m, long long top) const {
    // Down each level by misses, then up to the next by a hit. Below the
    // mark, a level's points and stake fit in 32 bits (the limit on points),
    // where division is quicker.
    double spins = 1.0;
    for (auto l = static_cast<std::size_t>(top); l >= 1; --l) {
        const auto depth = static_cast<std::uint32_t>(m - lo[l]), by_miss = static_cast<std::uint32_t>(stake[l]);
        spins += static_cast<double>((depth + by_miss - 1) / by_miss) + 1.0;
    }
    return spins;
}

void Ladder::grow_error(double ret, long long m, long long top, double beside, double& error) const {
    // Every figure is a sum of products of non-negative terms, so its
    // relative error grows by at most the roundings along the longest
    // chain behind it (gamma), plus what the division by 1 - ret adds.
    const double n = (kRoundingsPerSpin * chain_length(m, top) + beside) * kUnit;
    const double gamma = n / (1.0 - n);
    const double away = 1.0 - ret;
    const double away_error = (gamma * ret * (1.0 + gamma) + kUnit) / away;
    const double step_error = error + gamma + away_error + 2.0 * kUnit;
    error = step_error + step_error * step_error;
}

Cell Ladder::close_mark(const Cell& spin, long long m, long long top, double& error) const {
    // The mark's own state, at level 1, and the cycle back to it closed:
    // figures = share without the return + chance of the return * figures.
    const double ret = spin.ret;
    const double away = 1.0 - ret;
    const Cell mark{.goal = spin.goal / away,
                    .floor = spin.floor / away,
                    .final_balance = spin.final_balance / away,
                    .ret = 0.0,
                    .spins = spin.spins / away,
                    .unused = {}};
    grow_error(ret, m, top, 0.0, error);
    return mark;
}

void Ladder::finish(const Cell& v, double error, Figures& out) const {
    finish(v, Bounds{error * std::max(v.goal, v.floor), error * v.spins, error * v.final_balance}, out);
}

void Ladder::finish(const Cell& v, const Bounds& bounds, Figures& out) const {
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
