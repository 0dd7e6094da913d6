// The four functions of the strategy module: their parameter lists and bodies.
#pragma once

#include "module_frame.hpp"

#include <cstddef>

namespace quorvex {

inline constexpr const char* kSourceFile = "Quorvex";

// Each function's parameters, listed once: their names (for binding, the
// text signature and the refusal texts) and, in the namespace named after the
// function, their places in `argv`.
#define QUORVEX_STRATEGY_PARAMS(P) \
    P(casino) P(table) P(currency) P(base_unit) P(initial_balance) P(goal) P(max_loss) P(number) P(to_addr) \
    P(version) P(liveStats)
#define QUORVEX_SIMULATOR_PARAMS(P) P(base_unit) P(initial_balance) P(goal) P(max_loss)
#define QUORVEX_PERCENTAGE_PARAMS(P) P(base_unit) P(initial_balance) P(goal) P(max_loss) P(already_checked)
#define QUORVEX_OPTIMAL_PARAMS(P) P(casino) P(table) P(currency) P(initial_balance) P(goal) P(max_loss)

#define QUORVEX_PARAM_NAME(name) #name,
#define QUORVEX_PARAM_PLACE(name) name,
#define QUORVEX_PARAMS(space, list)                                            \
    namespace space {                                                          \
    enum Place : std::size_t { list(QUORVEX_PARAM_PLACE) kCount };             \
    inline constexpr const char* kNames[] = {list(QUORVEX_PARAM_NAME)};        \
    }
QUORVEX_PARAMS(strategy_arg, QUORVEX_STRATEGY_PARAMS)
QUORVEX_PARAMS(simulator_arg, QUORVEX_SIMULATOR_PARAMS)
QUORVEX_PARAMS(percentage_arg, QUORVEX_PERCENTAGE_PARAMS)
QUORVEX_PARAMS(optimal_arg, QUORVEX_OPTIMAL_PARAMS)
#undef QUORVEX_PARAMS
#undef QUORVEX_PARAM_PLACE
#undef QUORVEX_PARAM_NAME

inline constexpr frame::Signature kStrategySig{"Quorvex_Strategy", "Quorvex.Quorvex_Strategy",
                                               strategy_arg::kNames, strategy_arg::kCount, 20,
                                               kSourceFile};
inline constexpr frame::Signature kSimulatorSig{"Quorvex_Simulator", "Quorvex.Quorvex_Simulator",
                                                simulator_arg::kNames, simulator_arg::kCount, 300,
                                                kSourceFile};
inline constexpr frame::Signature kPercentageSig{"Quorvex_Percentage",
                                                 "Quorvex.Quorvex_Percentage",
                                                 percentage_arg::kNames, percentage_arg::kCount, 340,
                                                 kSourceFile};
inline constexpr frame::Signature kOptimalSig{"Quorvex_Optimal_Base_Unit",
                                              "Quorvex.Quorvex_Optimal_Base_Unit",
                                              optimal_arg::kNames, optimal_arg::kCount, 380,
                                              kSourceFile};

// Bodies: `module` is the strategy module (its namespace serves as the
// functions' globals); `argv` holds the bound arguments in parameter order.
PyObject* strategy_body(PyObject* module, PyObject* const* argv);
PyObject* simulator_body(PyObject* module, PyObject* const* argv);
PyObject* percentage_body(PyObject* module, PyObject* const* argv);
PyObject* optimal_base_unit_body(PyObject* module, PyObject* const* argv);

}  // namespace quorvex
