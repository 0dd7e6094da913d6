#include "module_frame.hpp"

#include "cpython_internals.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace frame {

namespace {

// "3.12", as the module was built.
void built_for_version(char (&out)[8]) {
    std::snprintf(out, sizeof out, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
}

// Copies one attribute of the import spec into the module; a missing spec
// attribute is skipped. `skip_none` leaves the module alone for None.
bool copy_spec_attr(PyObject* spec, PyObject* module, const char* from, const char* to,
                    bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        // Only a missing attribute counts as nothing to copy; an error of another kind, such as
        // one raised inside a property of the spec, stays set and ends the create step.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return true;
        }
        return false;
    }
    if (skip_none && value.get() == Py_None) return true;
    return PyObject_SetAttrString(module, to, value.get()) == 0;
}

}  // namespace

PyObject* create_step(ModuleRecord& rec, PyObject* spec) {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current < 0) return nullptr;
    // The record starts at -1, so the first interpreter to get here claims the module. exec_failed
    // does not reset this, so the claim outlasts a failed import.
    if (rec.interpreter < 0) {
        rec.interpreter = current;
    } else if (rec.interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return nullptr;
    }
    // The caller owns the result of a create step, so the recorded object needs a reference of its
    // own here; the record keeps its own.
    if (rec.module) return Py_NewRef(rec.module);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    // None is skipped for the search locations alone: the import system takes a module that has
    // __path__ for a package, so a plain module must not get one, not even as None.
    if (!copy_spec_attr(spec, module.get(), "loader", "__loader__", false) ||
        !copy_spec_attr(spec, module.get(), "origin", "__file__", false) ||
        !copy_spec_attr(spec, module.get(), "parent", "__package__", false) ||
        !copy_spec_attr(spec, module.get(), "submodule_search_locations", "__path__", true)) {
        return nullptr;
    }
    return module.release();
}

int exec_prologue(ModuleRecord& rec, PyObject* module) {
    if (rec.module) {
        if (rec.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not "
                     "supported.",
                     rec.name);
        return -1;
    }

    // The running version must begin with the version the module was built
    // for, and not go on with another digit ("3.12" against "3.120").
    char built[8];
    built_for_version(built);
    const char* running = Py_GetVersion();
    const std::size_t len = std::strlen(built);
    // With "3.12" built in, len is 4: a running "3.12.4" has '.' at index 4 and passes, while
    // "3.120" has '0' there and is refused. The prefix is compared first, so running[len] is read
    // only when the string is at least that long.
    const bool same = std::strncmp(running, built, len) == 0 &&
                      !(running[len] >= '0' && running[len] <= '9');
    if (!same) {
        // Takes at most four characters and stops before a second dot: "3.13.1" is shown as "3.13"
        // and "3.9.1" as "3.9". The fifth byte stays zero and ends the string.
        char shown[5] = {0};
        bool seen_dot = false;
        for (int i = 0; i < 4 && running[i]; ++i) {
            const char c = running[i];
            if (c == '.') {
                if (seen_dot) break;
                seen_dot = true;
            } else if (c < '0' || c > '9') {
                break;
            }
            shown[i] = c;
        }
        char message[200];
        std::snprintf(message, sizeof message,
                      "compiletime version %s of module '%.100s' does not match runtime "
                      "version %s",
                      built, rec.name, shown);
        // A mismatch is only a warning and the import goes on, unless the warning filters turn it
        // into an exception. The module is not yet recorded at that point, so a refused import
        // leaves the record empty.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0) return -1;
    }
    rec.module = Py_NewRef(module);
    return 1;
}

int enter_in_sys_modules(ModuleRecord& rec, PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    // Kept for good: taking the entry out again after a failure must not
    // depend on an allocation that may fail too.
    if (!rec.key) {
        rec.key = PyUnicode_InternFromString(rec.name);
        if (!rec.key) return -1;
    }
    const int has = PyDict_Contains(modules, rec.key);
    if (has < 0) return -1;
    // An entry that is already there is left alone and the flag stays false, so exec_failed will
    // not remove what this function did not add.
    if (has) return 0;
    if (PyDict_SetItem(modules, rec.key, module) < 0) return -1;
    rec.entered_in_sys_modules = true;
    return 0;
}

int exec_failed(ModuleRecord& rec, PyObject* module, int line) {
    char entry[128];
    std::snprintf(entry, sizeof entry, "init %s", rec.name);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, entry);
    add_traceback(entry, rec.name, line);
    if (rec.entered_in_sys_modules && rec.module == module) {
        // Our own entry must not outlive the failed import; the import's
        // own error is the one reported.
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        PyObject* modules = PyImport_GetModuleDict();                 // borrowed
        PyObject* current = PyDict_GetItemWithError(modules, rec.key);  // borrowed
        // The entry is deleted only while it still holds this module, since code run during the
        // import may have put another object under the name.
        if (current == module) PyDict_DelItem(modules, rec.key);
        PyErr_Clear();
        PyErr_SetRaisedException(exc.release());
        rec.entered_in_sys_modules = false;
    }
    if (rec.module == module) Py_CLEAR(rec.module);
    return -1;
}

void add_traceback(const char* funcname, const char* filename, int line) {
    // The entry belongs to an exception; a step that failed without one is
    // reported rather than followed into a crash.
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_SystemError, "%s failed without setting an exception", funcname);
    internals::add_traceback_entry(funcname, filename, line);
}

Ref lookup_global(PyObject* module, PyObject* name) {
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    PyObject* found = PyDict_GetItemWithError(globals, name);
    // The dictionary lends its value, and the entry may be replaced while the caller still uses
    // it, so the result takes its own reference.
    if (found) return Ref::borrow(found);
    // A null result means either an absent key or a failed look-up; only the absent key may go on
    // to the builtins.
    if (PyErr_Occurred()) return {};
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins) {
        found = PyDict_GetItemWithError(builtins, name);
        if (found) return Ref::borrow(found);
        if (PyErr_Occurred()) return {};
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

Ref lookup_builtin(const char* name) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) return {};
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    PyObject* found = builtins ? PyDict_GetItemWithError(builtins, key.get()) : nullptr;
    if (found) return Ref::borrow(found);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
    return {};
}

namespace {

// The position in `kwnames` of the keyword naming parameter `i`, or -1.
Py_ssize_t keyword_of(const Signature& sig, std::size_t i, PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) return k;
    }
    return -1;
}

// The parameter that keyword `key` names, or -1.
Py_ssize_t param_of(const Signature& sig, PyObject* key) {
    for (std::size_t i = 0; i < sig.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

// The plug-in modules' binding: every parameter required.
bool bind_plugin(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** out) {
    const auto count = static_cast<Py_ssize_t>(sig.count);
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     sig.name, "exactly", count, count == 1 ? "" : "s", nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return false;
        }
        const Py_ssize_t index = param_of(sig, key);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         sig.name, key);
            return false;
        }
        if (out[index]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.name, key);
            return false;
        }
        out[index] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError,
                         "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name,
                         "exactly", count, count == 1 ? "" : "s", i);
            return false;
        }
    }
    return true;
}

// The binding of the interpreter's parser for built-in functions, its steps
// in its order: the count of all arguments, then the parameters one by one
// (too many positional ones at the first keyword-only one, a missing required
// one), then what keywords are left over.
bool bind_builtin(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject** out) {
    const auto count = static_cast<Py_ssize_t>(sig.count);
    const auto required = static_cast<Py_ssize_t>(sig.required);
    const auto positional = static_cast<Py_ssize_t>(sig.positional);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs + nkw > count) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes at most %zd %sargument%s (%zd given)", sig.name,
                     count, nargs == 0 ? "keyword " : "", count == 1 ? "" : "s", nargs + nkw);
        return false;
    }
    Py_ssize_t left = nkw;  // keywords not yet bound
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i == positional && nargs > positional) {
            if (positional == 0) {
                PyErr_Format(PyExc_TypeError, "%.200s() takes no positional arguments", sig.name);
            } else {
                PyErr_Format(PyExc_TypeError, "%.200s() takes at most %zd positional argument%s (%zd given)",
                             sig.name, positional, positional == 1 ? "" : "s", nargs);
            }
            return false;
        }
        out[i] = nullptr;
        if (i < nargs && i < positional) {
            out[i] = args[i];
        } else if (left) {
            const Py_ssize_t k = keyword_of(sig, static_cast<std::size_t>(i), kwnames);
            if (k >= 0) {
                out[i] = args[nargs + k];
                --left;
            }
        }
        if (out[i]) continue;
        if (i < required) {
            PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %zd)", sig.name,
                         sig.params[i], i + 1);
            return false;
        }
        out[i] = Py_None;
    }
    if (!left) return true;
    for (Py_ssize_t i = 0; i < std::min(nargs, positional); ++i) {
        if (keyword_of(sig, static_cast<std::size_t>(i), kwnames) >= 0) {
            PyErr_Format(PyExc_TypeError, "argument for %.200s() given by name ('%s') and position (%zd)",
                         sig.name, sig.params[i], i + 1);
            return false;
        }
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return false;
        }
        if (param_of(sig, key) < 0) {
            PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %.200s()", key, sig.name);
            return false;
        }
    }
    return true;
}

}  // namespace

bool bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
               PyObject* kwnames, PyObject** out) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (sig.texts == Texts::builtin) return bind_builtin(sig, args, nargs, kwnames, out);
    return bind_plugin(sig, args, nargs, kwnames, out);
}

bool print_object(Ref& print, PyObject* text) {
    if (!print) {
        print = lookup_builtin("print");
        if (!print) return false;
    }
    // Held for the call: what it runs may clear the module's state.
    Ref fn = print.dup();
    Ref result = Ref::steal(PyObject_CallOneArg(fn.get(), text));
    return static_cast<bool>(result);
}

bool print_line(Ref& print, const char* text) {
    Ref value = Ref::steal(PyUnicode_FromString(text));
    return value && print_object(print, value.get());
}

}  // namespace frame
