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

// Which texts a wrong call is refused with. `plugin`: the plug-in modules'
// ("takes exactly 4 positional arguments (3 given)"), for signatures whose
// parameters are all required. `builtin`: those of the interpreter's own
// argument parser for built-in functions ("missing required argument 'goal'
// (pos 3)", "'x' is an invalid keyword argument for f()"), each refusal in
// the order that parser finds it.
enum class Texts { plugin, builtin };

// A function's parameter list, declared once: the call is bound to it and
// its text signature is made from it. The first `required` parameters must
// be given, by position or keyword; each later one defaults to None; those
// from `positional` on are keyword-only.
struct Signature {
    const char* name;                  // as shown in argument errors
    const char* qualname;              // traceback entry ("Module.function"); none when null
    const char* const* params;
    std::size_t count;
    int line;                          // line shown in the traceback entry
    const char* file = nullptr;        // source file shown in the traceback entry
    std::size_t required = count;
    std::size_t positional = count;
    Texts texts = Texts::plugin;
    const char* doc = "";              // the docstring after the signature; "" for None
};

// A parameter list made of parts written once each.
template <std::size_t A, std::size_t B>
constexpr std::array<const char*, A + B> join(const std::array<const char*, A>& a,
                                              const std::array<const char*, B>& b) {
    std::array<const char*, A + B> out{};
    for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
    for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
    return out;
}

// A function that stands for no Python source (no traceback entry of its
// own), refused as the interpreter's built-ins are: its first `positional`
// parameters required, the rest keyword-only with None for default.
template <std::size_t N>
constexpr Signature builtin_signature(const char* name, const std::array<const char*, N>& params,
                                      std::size_t positional, const char* doc) {
    return Signature{.name = name, .qualname = nullptr, .params = params.data(), .count = N,
                     .line = 0, .required = positional, .positional = positional,
                     .texts = Texts::builtin, .doc = doc};
}

// Binds args/kwnames to the parameters of `sig`. `out` receives `sig.count`
// borrowed references, Py_None for a default. False with TypeError set on a
// wrong call.
bool bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
               PyObject* kwnames, PyObject** out);

// A function of the module: binds the call to `Sig` and runs `Body` with the
// module and the bound arguments; an error leaving the body gets the
// function's traceback entry.
template <const Signature& Sig, PyObject* (*Body)(PyObject* module, PyObject* const* argv)>
PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* argv[16];
    static_assert(Sig.count <= sizeof argv / sizeof argv[0]);
    static_assert(Sig.required <= Sig.positional && Sig.positional <= Sig.count);
    static_assert(Sig.texts == Texts::builtin || Sig.required == Sig.count,
                  "the plug-in texts speak of required parameters only");
    if (!bind_args(Sig, args, nargsf, kwnames, argv)) return nullptr;
    PyObject* result = Body(module, argv);
    if (!result && Sig.qualname) add_traceback(Sig.qualname, Sig.file, Sig.line);
    return result;
}

// The doc text of a function: "name($module, a, b, *, c=None)\n--\n\n" and
// its docstring. The interpreter shows the parameters from it
// (inspect.signature, help) and, when the text after the marker is empty,
// still gives None as the function's __doc__. Made when compiling.
template <const Signature& Sig>
struct TextSignature {
    static constexpr std::string_view kOpen = "($module";
    static constexpr std::string_view kSeparator = ", ";
    static constexpr std::string_view kKeywordOnly = ", *";
    static constexpr std::string_view kDefault = "=None";
    static constexpr std::string_view kClose = ")\n--\n\n";

    static constexpr std::size_t length() {
        std::size_t n = std::string_view(Sig.name).size() + kOpen.size() + kClose.size() +
                        std::string_view(Sig.doc).size();
        if (Sig.positional < Sig.count) n += kKeywordOnly.size();
        for (std::size_t i = 0; i < Sig.count; ++i) {
            n += kSeparator.size() + std::string_view(Sig.params[i]).size();
            if (i >= Sig.required) n += kDefault.size();
        }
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
            if (i == Sig.positional) put(kKeywordOnly);
            put(kSeparator);
            put(Sig.params[i]);
            if (i >= Sig.required) put(kDefault);
        }
        put(kClose);
        put(Sig.doc);
        return out;  // the last char stays the terminating zero
    }

    static constexpr std::array<char, length() + 1> text = make();
};

template <const Signature& Sig>
constexpr const char* text_signature() {
    return TextSignature<Sig>::text.data();
}

// A method definition for an `entry` function, its doc text made from `Sig`.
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
