// What both plug-in modules share: the create step, the guards at the top of
// the exec step, traceback entries, argument binding and printing.
#pragma once

#include "ref.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace frame {

// The per-process record a module keeps about itself.
struct ModuleRecord {
    const char* name;                 // module name, as in the messages
    std::int64_t interpreter = -1;    // the interpreter that first created it
    PyObject* module = nullptr;       // strong; set once the exec step has begun
    bool entered_in_sys_modules = false;
    PyObject* key = nullptr;          // strong; the name as the sys.modules key, once entered
};

// Create step: one interpreter per process, one module object per process,
// module attributes copied from the import spec.
PyObject* create_step(ModuleRecord& rec, PyObject* spec);

// Exec steps 1 and 2, then records the module. Returns 1 when the module's own
// steps should run, 0 when this object is already initialised (nothing to do),
// -1 on error (exception set).
int exec_prologue(ModuleRecord& rec, PyObject* module);

// Enters the module in sys.modules under its name when no entry exists.
int enter_in_sys_modules(ModuleRecord& rec, PyObject* module);

// Ends a failed exec step: makes sure an exception is set, adds the module's
// "init <name>" traceback entry and forgets `module` when it is the one being
// built (a refused re-initialisation keeps the module already there). Returns -1.
int exec_failed(ModuleRecord& rec, PyObject* module, int line);

// Adds a traceback entry for `funcname` in the source file `filename` to the
// exception being raised (a SystemError when a failing step set none).
void add_traceback(const char* funcname, const char* filename, int line);

// The name a function is looked up by in its module namespace, falling back
// to the builtins; NameError when neither has it.
Ref lookup_global(PyObject* module, PyObject* name);

// The builtin `name`, as a function's look-up finds it in the builtins;
// NameError when absent, and an error of the look-up itself passed on.
Ref lookup_builtin(const char* name);

// A function's parameter list, used to bind a vectorcall to its parameters
// with the interpreter's own refusal texts.
struct Signature {
    const char* name;                  // as shown in argument errors
    const char* qualname;              // traceback entry ("Module.function")
    const char* const* params;
    std::size_t count;
    int line;                          // line shown in the traceback entry
    const char* file = nullptr;        // source file shown in the traceback entry
};

// Binds args/kwnames to exactly `sig.count` required parameters. `out`
// receives borrowed references. False with TypeError set on a wrong call.
bool bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
               PyObject* kwnames, PyObject** out);

// A function of the module: binds the call to `Sig` and runs `Body` with the
// module and the bound arguments; an error leaving the body gets the
// function's traceback entry.
template <const Signature& Sig, PyObject* (*Body)(PyObject* module, PyObject* const* argv)>
PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* argv[16];
    static_assert(Sig.count <= sizeof argv / sizeof argv[0]);
    if (!bind_args(Sig, args, nargsf, kwnames, argv)) return nullptr;
    PyObject* result = Body(module, argv);
    if (!result) add_traceback(Sig.qualname, Sig.file, Sig.line);
    return result;
}

// The doc text of a function that has a signature and no docstring:
// "name($module, a, b)\n--\n\n". The interpreter shows the parameter names
// from it (inspect.signature, help) and, the text after the marker being
// empty, still gives None as the function's __doc__. Made when compiling.
template <const Signature& Sig>
struct TextSignature {
    static constexpr std::string_view kOpen = "($module";
    static constexpr std::string_view kSeparator = ", ";
    static constexpr std::string_view kClose = ")\n--\n\n";

    static constexpr std::size_t length() {
        std::size_t n = std::string_view(Sig.name).size() + kOpen.size() + kClose.size();
        for (std::size_t i = 0; i < Sig.count; ++i)
            n += kSeparator.size() + std::string_view(Sig.params[i]).size();
        return n;
    }

    static constexpr std::array<char, length() + 1> make() {
        std::array<char, length() + 1> out{};
        std::size_t at = 0;
        const auto put = [&](std::string_view part) {
            for (char c : part) out[at++] = c;
        };
        put(Sig.name);
        put(kOpen);
        for (std::size_t i = 0; i < Sig.count; ++i) {
            put(kSeparator);
            put(Sig.params[i]);
        }
        put(kClose);
        return out;  // the last char stays the terminating zero
    }

    static constexpr std::array<char, length() + 1> text = make();
};

template <const Signature& Sig>
constexpr const char* text_signature() {
    return TextSignature<Sig>::text.data();
}

// A method definition for an `entry` function: a text signature, no docstring.
template <const Signature& Sig, PyObject* (*Body)(PyObject*, PyObject* const*)>
PyMethodDef method_def() {
    return PyMethodDef{Sig.name,
                       reinterpret_cast<PyCFunction>(
                           reinterpret_cast<void (*)(void)>(&entry<Sig, Body>)),
                       METH_FASTCALL | METH_KEYWORDS, text_signature<Sig>()};
}

// print(text) through the builtins' print, looked up at the module's first
// print into `print`, its slot in the module's state (kept_state.hpp), and
// called from there after that.
bool print_line(Ref& print, const char* text);
bool print_object(Ref& print, PyObject* text);

}  // namespace frame
