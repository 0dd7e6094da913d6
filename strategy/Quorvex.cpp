// The strategy module: its entry point, the import-time steps and the binding
// of its four functions.
#include "bet_model.hpp"
#include "call.hpp"
#include "config.hpp"
#include "consts.hpp"
#include "cpython_internals.hpp"
#include "functions.hpp"
#include "kept_state.hpp"
#include "module_frame.hpp"
#include "module_state.hpp"
#include "native_estimate.hpp"

#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

namespace quorvex {

namespace {

// One record shared by the create step, the exec step and the failure exits, so all of them act on
// the same import.
frame::ModuleRecord g_record{"Quorvex"};

// These three helpers return an empty Ref, with the Python error set, when the allocation fails;
// `set` turns that into false.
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
    // Read only when `names` is empty, so the `from` rows in the table leave it null.
    const char* bind;
    // The list only points at its elements. They live as long as the static table in
    // run_import_list, so an Import must not be copied out of a shorter-lived one.
    std::initializer_list<const char*> names;
};

bool bind(PyObject* module, const char* name, PyObject* value) {
    return PyObject_SetAttrString(module, name, value) == 0;
}

// getattr(parent, name), falling back to sys.modules["<parent>.<name>"] the
// way the interpreter's own import statement does.
Ref attr_or_submodule(PyObject* parent, const char* parent_name, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(parent, name));
    // Only an AttributeError leads to the fallback; any other exception raised by the parent's
    // attribute lookup is passed on unchanged.
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    Ref full = Ref::steal(PyUnicode_FromFormat("%s.%s", parent_name, name));
    if (!full) return {};
    // The result is borrowed, hence Ref::borrow below. Null can mean a missing key or a failed
    // lookup, and the ImportError is raised only for the first, so a real lookup error is not
    // overwritten.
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
    // Left empty for a plain import, which makes the import call return the top package; with
    // names in it, the call returns the last module of the dotted path instead.
    Ref fromlist;
    if (im.names.size() > 0) {
        fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(im.names.size())));
        if (!fromlist) return false;
        Py_ssize_t i = 0;
        for (const char* n : im.names) {
            PyObject* item = PyUnicode_FromString(n);
            if (!item) return false;
            // The tuple takes over the reference to `item`, so it is not released here. If a later
            // name fails, the Ref frees the partly filled tuple.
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
    // For "imageio.v3" the dot is at 7, so `path` is "imageio", `start` is 8 and `part` is "v3";
    // no further dot is found and the submodule gets bound as `iio`. A name without a dot skips
    // the loop and binds the imported module itself. With more dots, `path` grows to the full
    // parent name, which the sys.modules fallback needs.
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
    // Rows run from top to bottom, and each binds its names before the next is imported. The
    // `random` row must stay, since remember_random_code looks that name up in the module
    // afterwards.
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
    // Static because each function object keeps a pointer to its PyMethodDef for as long as it
    // lives.
    static PyMethodDef defs[] = {
        frame::method_def<kStrategySig, strategy_body>(),
        frame::method_def<kSimulatorSig, simulator_body>(),
        frame::method_def<kPercentageSig, percentage_body>(),
        frame::method_def<kOptimalSig, optimal_base_unit_body>(),
    };
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    for (PyMethodDef& def : defs) {
        // The module is passed as the function's self, and its name becomes the function's
        // `__module__`.
        Ref fn = Ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
        if (!fn || !bind(module, def.ml_name, fn.get())) return false;
    }
    return true;
}

// The module's state (frame/kept_state.hpp: why it is there, and how it
// follows the one module object from import to import).
frame::KeptState<ModuleState> g_state;

// The collector may call this before exec_module has made the state, or while constants are half
// filled, so a missing state and empty references are both skipped. A nonzero result from `visit`
// ends the walk and must be returned as it is.
int traverse_state(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = frame::KeptState<ModuleState>::own(module);
    if (!state) return 0;
    if (state->print)
        if (int e = visit(state->print.get(), arg)) return e;
    return state->consts.each([&](Ref& r) { return r ? visit(r.get(), arg) : 0; });
}

// Drops the references while the interpreter is there to take them; the
// plain memory goes in free_state.
int clear_state(PyObject* module) {
    ModuleState* state = frame::KeptState<ModuleState>::own(module);
    if (!state) return 0;
    state->print = Ref();
    // The callback returns 0 each time because any other value would stop `each` early and leave
    // later references held.
    state->consts.each([](Ref& r) {
        r = Ref();
        return 0;
    });
    // The proof stops counting as valid together with the references; its watcher is released
    // later, in free_state.
    state->kept_proof.valid = false;
    return 0;
}

void free_state(void* module) {
    g_state.free(static_cast<PyObject*>(module),
                 [](ModuleState& state) { release_watcher(state.kept_proof); });
}

// The order matters: create_consts makes the names that remember_random_code looks up, and that
// step also needs the import list to have bound `random`. The functions are bound last, so they
// appear on the module only once everything before them has succeeded.
int exec_module(PyObject* module) {
    const int go_on = g_state.begin_exec(g_record, module);
    // Zero ends the step as a success with nothing more to do, a negative value as a failure; only
    // a positive one goes on to build the state.
    if (go_on <= 0) return go_on;
    if (!g_state.make(module, "Quorvex")) return frame::exec_failed(g_record, module, 3);
    ModuleState* state = frame::KeptState<ModuleState>::own(module);
    if (!create_consts(state->consts)) return frame::exec_failed(g_record, module, 3);
    if (frame::enter_in_sys_modules(g_record, module) < 0)
        return frame::exec_failed(g_record, module, 4);
    if (!bind_builtins(state->consts)) return frame::exec_failed(g_record, module, 5);
    if (!run_import_list(module)) return frame::exec_failed(g_record, module, 6);
    if (!remember_random_code(state->consts, module)) return frame::exec_failed(g_record, module, 6);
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

// The method table is null because define_functions adds the functions during exec.
PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "Quorvex", nullptr, frame::KeptState<ModuleState>::kSize, nullptr, g_slots,
    traverse_state, clear_state, free_state,
};

}  // namespace

// The result of `find` is dereferenced unchecked, so callers need a module whose state has already
// been made.
ModuleState& module_state(PyObject* module) { return *g_state.find(module); }

namespace {

// True when `fn` is the interpreter's own builtin round: a function of the
// builtins module itself, under that name. A host's own `round` installed in
// the builtins is anything else.
bool is_interpreters_round(PyObject* fn) {
    if (!PyCFunction_CheckExact(fn)) return false;
    PyObject* owner = PyCFunction_GET_SELF(fn);
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    const PyMethodDef* def = frame::internals::builtin_function_def(fn);
    // The exact module check comes before PyModule_GetDict, which needs a module object. The name
    // test then rules out other builtins, such as `max` installed under the name `round`.
    return owner && builtins && PyModule_CheckExact(owner) && PyModule_GetDict(owner) == builtins &&
           def && def->ml_name && std::strcmp(def->ml_name, "round") == 0;
}

}  // namespace

bool bind_builtins(Consts& c) {
    for (auto [slot, name] : {std::pair{&c.round, "round"}, std::pair{&c.range, "range"},
                              std::pair{&c.max, "max"}}) {
        *slot = frame::lookup_builtin(name);
        if (!*slot) return false;
    }
    // Must follow the loop, which fills `c.round`.
    c.round_is_interpreters = is_interpreters_round(c.round.get());
    return true;
}

bool remember_random_code(Consts& c, PyObject* module) {
    PyObject* random = PyDict_GetItemWithError(PyModule_GetDict(module), c.random.n_random.get());  // borrowed
    // A missing `random` without an error is not a failure here: null goes on to remember_code.
    if (!random && PyErr_Occurred()) return false;
    return c.random.remember_code(random);
}

bool create_consts(Consts& c) {
    if (!c.random.make()) return false;
    Ref winning = Ref::steal(PyList_New(0));
    if (!winning) return false;
    for (long n : kWinningNumbers) {
        Ref item = integer(n);
        if (!item || PyList_Append(winning.get(), item.get()) < 0) return false;
    }
    // The parentheses in the format make a one-element tuple rather than a bare string.
    Ref keywords = Ref::steal(Py_BuildValue("(s)", "from_addr"));
    if (!keywords) return false;
// Each entry of consts.def expands to one fill that returns false on failure. A host call `op`
// stores the text "op" in `a_op`. The same list declares the members and visits them in Consts, so
// an entry added there is created, traversed and cleared without further edits.
#define QUORVEX_HOST_CALL(op) \
    if (!set(c.a_##op, text(#op))) return false;
#define QUORVEX_TEXT(member, s) \
    if (!set(c.member, text(s))) return false;
#define QUORVEX_INT(member, v) \
    if (!set(c.member, integer(v))) return false;
#define QUORVEX_REAL(member, v) \
    if (!set(c.member, real(v))) return false;
#include "consts.def"
#undef QUORVEX_HOST_CALL
#undef QUORVEX_TEXT
#undef QUORVEX_INT
#undef QUORVEX_REAL
    return set(c.k_from_addr, std::move(keywords)) && set(c.winning_numbers, std::move(winning));
}

}  // namespace quorvex

// Returns the definition rather than a finished module; the interpreter then runs the create and
// exec slots itself.
PyMODINIT_FUNC PyInit_Quorvex(void) { return PyModuleDef_Init(&quorvex::g_def); }
