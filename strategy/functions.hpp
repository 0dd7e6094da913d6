// The four functions of the strategy module: their parameter lists and bodies.
#pragma once

#include "module_frame.hpp"

namespace quorvex {

inline constexpr const char* kSourceFile = "Quorvex";

inline constexpr const char* kStrategyParams[] = {
    "casino", "table", "currency", "base_unit", "initial_balance", "goal", "max_loss",
    "number", "to_addr", "version", "liveStats"};
inline constexpr const char* kSimulatorParams[] = {"base_unit", "initial_balance", "goal",
                                                   "max_loss"};
inline constexpr const char* kPercentageParams[] = {"base_unit", "initial_balance", "goal",
                                                    "max_loss", "already_checked"};
inline constexpr const char* kOptimalParams[] = {"casino", "table", "currency",
                                                 "initial_balance", "goal", "max_loss"};

inline constexpr frame::Signature kStrategySig{"Quorvex_Strategy", "Quorvex.Quorvex_Strategy",
                                               kStrategyParams, 11, 20, kSourceFile};
inline constexpr frame::Signature kSimulatorSig{"Quorvex_Simulator", "Quorvex.Quorvex_Simulator",
                                                kSimulatorParams, 4, 300, kSourceFile};
inline constexpr frame::Signature kPercentageSig{"Quorvex_Percentage",
                                                 "Quorvex.Quorvex_Percentage",
                                                 kPercentageParams, 5, 340, kSourceFile};
inline constexpr frame::Signature kOptimalSig{"Quorvex_Optimal_Base_Unit",
                                              "Quorvex.Quorvex_Optimal_Base_Unit",
                                              kOptimalParams, 6, 380, kSourceFile};

// Bodies: `module` is the strategy module (its namespace serves as the
// functions' globals); `argv` holds the bound arguments in parameter order.
PyObject* strategy_body(PyObject* module, PyObject* const* argv);
PyObject* simulator_body(PyObject* module, PyObject* const* argv);
PyObject* percentage_body(PyObject* module, PyObject* const* argv);
PyObject* optimal_base_unit_body(PyObject* module, PyObject* const* argv);

}  // namespace quorvex
