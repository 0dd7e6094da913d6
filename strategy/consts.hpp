// Constants of the strategy module: created once at import and shared by every
// call, together with the three builtins the functions use.
#pragma once

#include "ref.hpp"

namespace quorvex {

using frame::Ref;

struct Consts {
    // Builtins bound at import.
    Ref round, range, max;
    // `round` is the interpreter's own: the native rounding gives what it gives.
    bool round_is_interpreters = false;

    // The code of the random module's methods that randint(0, 36) runs
    // through, as the module held them when this module was imported (null
    // when they were not what the interpreter ships): a method whose code was
    // replaced since draws something else.
    Ref code_randint, code_randrange, code_randbelow;

    // Module-level names the functions look up at each use.
    Ref n_Velmora, n_time, n_datetime, n_random, n_Live_Graph;
    Ref n_Quorvex_Simulator, n_Quorvex_Percentage;

    // Attribute names.
    Ref a_randint, a_sleep, a_time, a_now, a_date, a_strftime, a_items, a_index;
    Ref a_LiveGraph, a_update_graph, a_keep_alive, a_run;
    Ref a_is_light, a_mute, a_speak_message, a_max_bets, a_can_I_bet, a_bet_time_closed,
        a_result_check, a_find_best_combination, a_click_at_base_unit, a_click_on_square,
        a_click_at_double, a_format_time, a_save_balance, a_save_data, a_send_email,
        a_get_base_units;
    Ref a_getstate, a_setstate, a_Random, a_randrange, a_randbelow, a_randbelow_with_getrandbits,
        a_getrandbits;
    Ref n_index;  // "_index": the random module's name for operator.index

    // Numbers.
    Ref i0, i1, i2, i3, i6, i36, i1000;
    Ref f_sleep_click, f_sleep_double;  // 0.01, 0.2

    // Texts.
    Ref t_yes, t_no, t_name, t_live_stats, t_icon, t_date_format;
    Ref t_won, t_lost, t_table_limit, t_tied;
    Ref t_from_addr;  // sender of the report e-mail
    Ref k_from_addr;  // ("from_addr",) keyword names of send_email

    // The covered numbers, for membership tests with the interpreter's equality.
    Ref winning_numbers;
};

// The module's constants; valid after a successful `create_consts`.
const Consts& consts();
bool create_consts();
// Binds round, range and max from the builtins (NameError when one is missing).
bool bind_builtins();
// Notes the code of the random module's methods, once `random` is imported
// (none when they are not what the interpreter ships); false with an error
// set when a look-up failed.
bool remember_random_code(PyObject* module);

}  // namespace quorvex
