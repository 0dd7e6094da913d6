// The strategy module: its entry point, the import-time steps and the binding
// of its four functions.
#include "bet_model.hpp"
#include "call.hpp"
#include "config.hpp"
#include "consts.hpp"
#include "cpython_internals.hpp"
#include "functions.hpp"
#include "module_frame.hpp"

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

namespace quorvex {

namespace {

// Lives as long as the process: its references must never be released after
// the interpreter has finalised, so it is never destroyed.
Consts& g_consts = *new Consts;
frame::ModuleRecord g_record{"Quorvex"};

Ref text(const char* s) { return Ref::steal(PyUnicode_InternFromString(s)); }
Ref integer(long v) { return Ref::steal(PyLong_FromLong(v)); }
Ref real(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

// Fills `slot` and reports whether it worked, so the list below reads flat.
bool set(Ref& slot, Ref value) {
    slot = std::move(value);
    return static_cast<bool>(slot);
}

// One statement of the import list. `names` empty: `import dotted [as bind]`,
// binding the last component's module; otherwise `from dotted import names`.
struct Import {
    const char* dotted;
    const char* bind;
    std::initializer_list<const char*> names;
};

bool bind(PyObject* module, const char* name, PyObject* value) {
    return PyObject_SetAttrString(module, name, value) == 0;
}

// getattr(parent, name), falling back to sys.modules["<parent>.<name>"] the
// way the interpreter's own import statement does.
Ref attr_or_submodule(PyObject* parent, const char* parent_name, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(parent, name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    Ref full = Ref::steal(PyUnicode_FromFormat("%s.%s", parent_name, name));
    if (!full) return {};
    PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.get());
    if (found) return Ref::borrow(found);
    if (!PyErr_Occurred()) {
        Ref shown = Ref::steal(PyUnicode_FromString(name));
        if (shown) PyErr_Format(PyExc_ImportError, "cannot import name %S", shown.get());
    }
    return {};
}

bool run_import(PyObject* module, const Import& im) {
    PyObject* globals = PyModule_GetDict(module);
    Ref name = Ref::steal(PyUnicode_FromString(im.dotted));
    if (!name) return false;
    Ref fromlist;
    if (im.names.size() > 0) {
        fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(im.names.size())));
        if (!fromlist) return false;
        Py_ssize_t i = 0;
        for (const char* n : im.names) {
            PyObject* item = PyUnicode_FromString(n);
            if (!item) return false;
            PyTuple_SET_ITEM(fromlist.get(), i++, item);
        }
    }
    Ref imported = Ref::steal(PyImport_ImportModuleLevelObject(
        name.get(), globals, globals, fromlist ? fromlist.get() : Py_None, 0));
    if (!imported) return false;

    if (im.names.size() > 0) {
        for (const char* n : im.names) {
            Ref value = attr_or_submodule(imported.get(), im.dotted, n);
            if (!value || !bind(module, n, value.get())) return false;
        }
        return true;
    }
    // `import a.b as c` binds the submodule itself: walk down from the top package.
    Ref current = std::move(imported);
    std::string path;
    const std::string dotted = im.dotted;
    std::size_t start = 0;
    for (std::size_t dot = dotted.find('.'); dot != std::string::npos;
         dot = dotted.find('.', start)) {
        path = dotted.substr(0, dot);
        start = dot + 1;
        const std::size_t end = dotted.find('.', start);
        const std::string part = dotted.substr(start, end == std::string::npos ? end : end - start);
        current = attr_or_submodule(current.get(), path.c_str(), part.c_str());
        if (!current) return false;
    }
    return bind(module, im.bind, current.get());
}

// The import list, in its order.
bool run_import_list(PyObject* module) {
    static const Import imports[] = {
        {"Velmora", "Velmora", {}},
        {"time", "time", {}},
        {"datetime", nullptr, {"datetime"}},
        {"os", "os", {}},
        {"Percentages", "Percentages", {}},
        {"tkinter", "tk", {}},
        {"tkinter", nullptr, {"messagebox"}},
        {"imageio.v3", "iio", {}},
        {"pyautogui", "pyautogui", {}},
        {"json", "json", {}},
        {"pynput.mouse", nullptr, {"Button", "Controller", "Listener"}},
        {"PIL", nullptr, {"Image", "ImageTk"}},
        {"numpy", "np", {}},
        {"Live_Graph", "Live_Graph", {}},
        {"re", "re", {}},
        {"math", "math", {}},
        {"random", "random", {}},
        {"decimal", nullptr, {"Decimal"}},
        {"collections", nullptr, {"Counter"}},
        {"threading", "threading", {}},
        {"tkinter", nullptr, {"simpledialog"}},
    };
    for (const Import& im : imports) {
        if (!run_import(module, im)) return false;
    }
    return true;
}

bool define_functions(PyObject* module) {
    static PyMethodDef defs[] = {
        frame::method_def<kStrategySig, strategy_body>(),
        frame::method_def<kSimulatorSig, simulator_body>(),
        frame::method_def<kPercentageSig, percentage_body>(),
        frame::method_def<kOptimalSig, optimal_base_unit_body>(),
    };
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    for (PyMethodDef& def : defs) {
        Ref fn = Ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
        if (!fn || !bind(module, def.ml_name, fn.get())) return false;
    }
    return true;
}

int exec_module(PyObject* module) {
    const int go_on = frame::exec_prologue(g_record, module);
    if (go_on < 0) return frame::exec_failed(g_record, module, 1);
    if (go_on == 0) return 0;
    if (!create_consts()) return frame::exec_failed(g_record, module, 3);
    if (frame::enter_in_sys_modules(g_record, module) < 0)
        return frame::exec_failed(g_record, module, 4);
    if (!bind_builtins()) return frame::exec_failed(g_record, module, 5);
    if (!run_import_list(module)) return frame::exec_failed(g_record, module, 6);
    if (!remember_random_code(module)) return frame::exec_failed(g_record, module, 6);
    if (!define_functions(module)) return frame::exec_failed(g_record, module, 7);
    return 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    return frame::create_step(g_record, spec);
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "Quorvex", nullptr, 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace

const Consts& consts() { return g_consts; }

namespace {

// True when `fn` is the interpreter's own builtin round: a function of the
// builtins module itself, under that name. A host's own `round` installed in
// the builtins is anything else.
bool is_interpreters_round(PyObject* fn) {
    if (!PyCFunction_CheckExact(fn)) return false;
    PyObject* owner = PyCFunction_GET_SELF(fn);
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    const PyMethodDef* def = frame::internals::builtin_function_def(fn);
    return owner && builtins && PyModule_CheckExact(owner) && PyModule_GetDict(owner) == builtins &&
           def && def->ml_name && std::strcmp(def->ml_name, "round") == 0;
}

// The code of `cls.name` when it is a plain function whose code is named as
// the class's own method; null otherwise. Looks up without allocating.
Ref method_code(PyObject* cls_dict, PyObject* name, const char* qualname) {
    PyObject* fn = PyDict_GetItemWithError(cls_dict, name);  // borrowed
    if (!fn || !PyFunction_Check(fn)) return {};
    PyObject* code = PyFunction_GET_CODE(fn);
    PyObject* code_name = frame::internals::code_qualname(code);
    if (!PyUnicode_Check(code_name) || PyUnicode_CompareWithASCIIString(code_name, qualname) != 0) return {};
    return Ref::borrow(code);
}

}  // namespace

bool bind_builtins() {
    for (auto [slot, name] : {std::pair{&g_consts.round, "round"}, std::pair{&g_consts.range, "range"},
                              std::pair{&g_consts.max, "max"}}) {
        *slot = frame::lookup_builtin(name);
        if (!*slot) return false;
    }
    g_consts.round_is_interpreters = is_interpreters_round(g_consts.round.get());
    return true;
}

bool remember_random_code(PyObject* module) {
    Consts& c = g_consts;
    PyObject* random = PyDict_GetItemWithError(PyModule_GetDict(module), c.n_random.get());  // borrowed
    PyObject* cls = random && PyModule_Check(random)
                        ? PyDict_GetItemWithError(PyModule_GetDict(random), c.a_Random.get())
                        : nullptr;
    if (!cls || !PyType_Check(cls)) return !PyErr_Occurred();
    Ref cls_dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
    if (!cls_dict) return false;
    c.code_randint = method_code(cls_dict.get(), c.a_randint.get(), "Random.randint");
    c.code_randrange = method_code(cls_dict.get(), c.a_randrange.get(), "Random.randrange");
    c.code_randbelow = method_code(cls_dict.get(), c.a_randbelow_with_getrandbits.get(),
                                   "Random._randbelow_with_getrandbits");
    return !PyErr_Occurred();
}

bool create_consts() {
    Consts& c = g_consts;
    Ref winning = Ref::steal(PyList_New(0));
    if (!winning) return false;
    for (long n : kWinningNumbers) {
        Ref item = integer(n);
        if (!item || PyList_Append(winning.get(), item.get()) < 0) return false;
    }
    Ref keywords = Ref::steal(Py_BuildValue("(s)", "from_addr"));
    if (!keywords) return false;
    return set(c.n_Velmora, text("Velmora")) && set(c.n_time, text("time")) &&
           set(c.n_datetime, text("datetime")) && set(c.n_random, text("random")) &&
           set(c.n_Live_Graph, text("Live_Graph")) &&
           set(c.n_Quorvex_Simulator, text("Quorvex_Simulator")) &&
           set(c.n_Quorvex_Percentage, text("Quorvex_Percentage")) &&
           set(c.a_randint, text("randint")) && set(c.a_sleep, text("sleep")) &&
           set(c.a_time, text("time")) && set(c.a_now, text("now")) &&
           set(c.a_date, text("date")) && set(c.a_strftime, text("strftime")) &&
           set(c.a_items, text("items")) && set(c.a_index, text("index")) &&
           set(c.a_LiveGraph, text("LiveGraph")) && set(c.a_update_graph, text("update_graph")) &&
           set(c.a_keep_alive, text("keep_alive")) && set(c.a_run, text("run")) &&
           set(c.a_is_light, text("is_light")) && set(c.a_mute, text("mute")) &&
           set(c.a_speak_message, text("speak_message")) && set(c.a_max_bets, text("max_bets")) &&
           set(c.a_can_I_bet, text("can_I_bet")) &&
           set(c.a_bet_time_closed, text("bet_time_closed")) &&
           set(c.a_result_check, text("result_check")) &&
           set(c.a_find_best_combination, text("find_best_combination")) &&
           set(c.a_click_at_base_unit, text("click_at_base_unit")) &&
           set(c.a_click_on_square, text("click_on_square")) &&
           set(c.a_click_at_double, text("click_at_double")) &&
           set(c.a_format_time, text("format_time")) &&
           set(c.a_save_balance, text("save_balance")) && set(c.a_save_data, text("save_data")) &&
           set(c.a_send_email, text("send_email")) &&
           set(c.a_get_base_units, text("get_base_units")) &&
           set(c.a_getstate, text("getstate")) && set(c.a_setstate, text("setstate")) &&
           set(c.a_Random, text("Random")) && set(c.a_randrange, text("randrange")) &&
           set(c.a_randbelow, text("_randbelow")) &&
           set(c.a_randbelow_with_getrandbits, text("_randbelow_with_getrandbits")) &&
           set(c.a_getrandbits, text("getrandbits")) && set(c.n_index, text("_index")) && set(c.i0, integer(0)) &&
           set(c.i1, integer(1)) && set(c.i2, integer(2)) && set(c.i3, integer(3)) &&
           set(c.i6, integer(6)) && set(c.i36, integer(36)) && set(c.i1000, integer(1000)) &&
           set(c.f_sleep_click, real(0.01)) &&
           set(c.f_sleep_double, real(0.2)) && set(c.t_yes, text("yes")) &&
           set(c.t_no, text("no")) && set(c.t_name, text("Quorvex")) &&
           set(c.t_live_stats, text("Live Stats")) &&
           set(c.t_icon, text("assets/Velmora_logo.ico")) &&
           set(c.t_date_format, text("%d/%m/%Y")) && set(c.t_won, text("Won")) &&
           set(c.t_lost, text("Lost")) && set(c.t_table_limit, text("Table Limit")) &&
           set(c.t_tied, text("Tied")) && set(c.t_from_addr, text(config::report_sender)) &&
           set(c.k_from_addr, std::move(keywords)) && set(c.winning_numbers, std::move(winning));
}

}  // namespace quorvex

PyMODINIT_FUNC PyInit_Quorvex(void) { return PyModuleDef_Init(&quorvex::g_def); }
