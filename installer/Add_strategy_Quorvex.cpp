// The installer module: importing it registers the "Quorvex" strategy in the
// host's HTML page by inserting its option line after the "Orvandel" one.
// All file work goes through the interpreter (its builtin open and its os
// module), so the module behaves the same wherever the interpreter runs.
#include "call.hpp"
#include "module_frame.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace installer {

namespace {

using frame::Ref;

constexpr const char kModuleName[] = "Add_strategy_Quorvex";
frame::ModuleRecord g_record{kModuleName};

// The host's "Orvandel" option line; the one trailing space is part of it.
constexpr std::string_view kAnchor = "<option value=\"Orvandel\">Orvandel</option> ";
// The strategy's own option line, indented like the host's options.
constexpr std::string_view kOption = "<option value=\"Quorvex\">Quorvex</option>";
constexpr std::size_t kIndent = 48;
static_assert(kAnchor.size() == 43 && kOption.size() == 40);

constexpr const char* kParams[] = {"file_path", "code_to_add", "target_line"};
constexpr frame::Signature kEditor{"add_code_after_line", "Add_strategy_Quorvex.add_code_after_line",
                               kParams, 3, 20};

// The builtin open, found once when the module initialises and used by every
// edit after that. Held for the life of the process: dropping it at process
// exit would touch an interpreter that is already gone.
PyObject* g_open = nullptr;

Ref text(std::string_view s) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

using frame::call;
using frame::call_method;

Ref open_file(PyObject* path, const char* mode) {
    Ref mode_text = Ref::steal(PyUnicode_FromString(mode));
    if (!mode_text) return {};
    return call(g_open, {path, mode_text.get()});
}

// Runs `step` the way an except block runs: with `exc` as the exception being
// handled, so that an error raised there names it as its context.
template <class Step>
auto while_handling(PyObject* exc, Step&& step) {
    Ref outer = Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(exc);
    auto result = step();
    PyErr_SetHandledException(outer.get());
    return result;
}

// `with cm as value: body(value)`. The exit method runs on every way out of
// the body, so a file is closed also when an error leaves the block.
template <class Body>
bool with_block(PyObject* cm, Body&& body) {
    Ref enter = Ref::steal(PyObject_GetAttrString(cm, "__enter__"));
    if (!enter) return false;
    Ref exit = Ref::steal(PyObject_GetAttrString(cm, "__exit__"));
    if (!exit) return false;
    Ref value = call(enter.get(), {});
    if (!value) return false;
    if (body(value.get())) {
        return static_cast<bool>(call(exit.get(), {Py_None, Py_None, Py_None}));
    }
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
    Ref suppress = while_handling(exc.get(), [&] {
        return call(exit.get(), {reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get(),
                                 tb ? tb.get() : Py_None});
    });
    if (!suppress) return false;
    const int swallowed = PyObject_IsTrue(suppress.get());
    if (swallowed < 0) return false;
    if (swallowed) return true;
    PyErr_SetRaisedException(exc.release());
    return false;
}

// The file's lines, read in text mode with the interpreter's default
// encoding and line-end handling.
Ref read_lines(PyObject* file_path) {
    Ref file = open_file(file_path, "r");
    if (!file) return {};
    Ref lines;
    if (!with_block(file.get(), [&](PyObject* f) {
            lines = call_method(f, "readlines", {});
            return static_cast<bool>(lines);
        })) {
        return {};
    }
    if (!lines) {
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'lines' where it is not associated with a "
                        "value");
    }
    return lines;
}

// Writes the items one after the other (nothing between them) into an open
// text file and closes it. With `os`, the text is also pushed to the disk
// before the block ends: a full disk may only show there.
bool write_into(PyObject* file, PyObject* new_lines, PyObject* os) {
    return with_block(file, [&](PyObject* f) {
        if (!call_method(f, "writelines", {new_lines})) return false;
        if (!os) return true;
        return call_method(f, "flush", {}) && call_method(os, "fsync", {f});
    });
}

// Puts the new text in place of the file. It is written to a new file beside
// the old one, which takes the old one's place only once the whole text is
// written: a failed write leaves the old file as it was and no new file behind.
bool write_back(PyObject* module, PyObject* file_path, PyObject* new_lines) {
    Ref os_name = Ref::steal(PyUnicode_InternFromString("os"));
    if (!os_name) return false;
    Ref os = frame::lookup_global(module, os_name.get());
    if (!os) return false;

    Ref path = call_method(os.get(), "fspath", {file_path});
    if (!path) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        PyErr_Clear();
        // An open file number, not a path: there is no folder to put a new
        // file in, so the file is written in place.
        Ref file = open_file(file_path, "w");
        return file && write_into(file.get(), new_lines, nullptr);
    }

    // A file that refuses writing keeps refusing, with the interpreter's own
    // error, even when its folder would take a new file.
    Ref probe = open_file(file_path, "a");
    if (!probe || !with_block(probe.get(), [](PyObject*) { return true; })) return false;

    // A link keeps pointing at the page: the file it points to is replaced.
    Ref os_path = Ref::steal(PyObject_GetAttrString(os.get(), "path"));
    if (!os_path) return false;
    Ref target = call_method(os_path.get(), "realpath", {path.get()});
    if (!target) return false;
    Ref status = call_method(os.get(), "stat", {target.get()});
    if (!status) return false;
    Ref st_mode = Ref::steal(PyObject_GetAttrString(status.get(), "st_mode"));
    Ref mask = Ref::steal(PyLong_FromLong(07777));
    if (!st_mode || !mask) return false;
    Ref permissions = Ref::steal(PyNumber_And(st_mode.get(), mask.get()));
    Ref pid = call_method(os.get(), "getpid", {});
    if (!permissions || !pid) return false;

    // Exclusive creation: a file of the same name that is already there is
    // someone else's and is left alone.
    Ref temp;
    Ref file;
    for (int attempt = 0;; ++attempt) {
        Ref suffix = Ref::steal(PyUnicode_FromFormat(".%S-%d.tmp", pid.get(), attempt));
        if (suffix && PyBytes_Check(target.get())) {
            suffix = Ref::steal(PyUnicode_EncodeFSDefault(suffix.get()));
        }
        if (!suffix) return false;
        temp = Ref::steal(PyNumber_Add(target.get(), suffix.get()));
        if (!temp) return false;
        file = open_file(temp.get(), "x");
        if (file) break;
        if (attempt >= 99 || !PyErr_ExceptionMatches(PyExc_FileExistsError)) return false;
        PyErr_Clear();
    }

    if (write_into(file.get(), new_lines, os.get()) &&
        call_method(os.get(), "chmod", {temp.get(), permissions.get()}) &&
        call_method(os.get(), "replace", {temp.get(), target.get()})) {
        return true;
    }
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref removed = while_handling(exc.get(), [&] {
        return call_method(os.get(), "remove", {temp.get()});
    });
    if (!removed) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
        PyErr_Clear();  // the failure worth reporting is the write's
    }
    PyErr_SetRaisedException(exc.release());
    return false;
}

// The edit itself: false with the exception set when any step fails.
bool edit(PyObject* module, PyObject* file_path, PyObject* code_to_add, PyObject* target_line) {
    Ref lines = read_lines(file_path);
    if (!lines) return false;
    Ref new_lines = Ref::steal(PyList_New(0));
    Ref line_feed = text("\n");
    Ref it = Ref::steal(PyObject_GetIter(lines.get()));
    if (!new_lines || !line_feed || !it) return false;

    bool found = false;
    while (Ref line = Ref::steal(PyIter_Next(it.get()))) {
        if (PyList_Append(new_lines.get(), line.get()) < 0) return false;
        // The containment test runs on every line, also after the insertion.
        const int contains = PySequence_Contains(line.get(), target_line);
        if (contains < 0) return false;
        if (!contains || found) continue;
        Ref ends = call_method(line.get(), "endswith", {line_feed.get()});
        if (!ends) return false;
        const int has_line_feed = PyObject_IsTrue(ends.get());
        if (has_line_feed < 0) return false;
        if (has_line_feed) {
            // The inserted text brings the line ends it needs.
            Ref stripped = call_method(line.get(), "rstrip", {line_feed.get()});
            if (!stripped) return false;
            const Py_ssize_t last = PyList_GET_SIZE(new_lines.get()) - 1;
            if (PyList_SetItem(new_lines.get(), last, stripped.release()) < 0) return false;
        }
        if (PyList_Append(new_lines.get(), code_to_add) < 0) return false;
        found = true;
    }
    if (PyErr_Occurred()) return false;

    if (!found) {
        Ref shown = Ref::steal(PyObject_Format(target_line, nullptr));
        if (!shown) return false;
        Ref message = Ref::steal(PyUnicode_FromFormat(
            "Target line '%U' not found in file. Code not added.", shown.get()));
        return message && frame::print_object(message.get());
    }
    return write_back(module, file_path, new_lines.get());
}

// The edit's guard: an error of the Exception family becomes one printed
// line; anything else (an interrupt, an exit request) goes on to the caller.
bool report_failure() {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) {
        PyErr_SetRaisedException(exc.release());
        return false;
    }
    return while_handling(exc.get(), [&] {
        Ref shown = Ref::steal(PyObject_Format(exc.get(), nullptr));
        if (!shown) return false;
        Ref message = Ref::steal(PyUnicode_FromFormat("An error occurred: %U", shown.get()));
        return message && frame::print_object(message.get());
    });
}

PyObject* add_code_after_line(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
    PyObject* params[3];
    if (!frame::bind_args(kEditor, args, nargsf, kwnames, params) ||
        (!edit(module, params[0], params[1], params[2]) && !report_failure())) {
        frame::add_traceback(kEditor.qualname, kModuleName, kEditor.line);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_editor_def = {
    "add_code_after_line",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&add_code_after_line)),
    METH_FASTCALL | METH_KEYWORDS,
    frame::text_signature<kEditor>(),
};

bool bind(PyObject* module, const char* name, PyObject* value) {
    return PyObject_SetAttrString(module, name, value) == 0;
}

bool find_open() {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (!builtins) return false;
    Ref name = Ref::steal(PyUnicode_InternFromString("open"));
    if (!name) return false;
    PyObject* found = PyDict_GetItemWithError(builtins, name.get());  // borrowed
    if (!found) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'open' is not defined");
        return false;
    }
    Ref previous = Ref::steal(std::exchange(g_open, Py_NewRef(found)));
    return true;
}

// `import <name>`, made with the module namespace as its globals and bound
// there under the same name.
Ref import_into(PyObject* module, const char* name) {
    Ref name_text = Ref::steal(PyUnicode_FromString(name));
    if (!name_text) return {};
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    Ref imported = Ref::steal(
        PyImport_ImportModuleLevelObject(name_text.get(), globals, globals, Py_None, 0));
    if (!imported || !bind(module, name, imported.get())) return {};
    return imported;
}

// The editor function, with the module as its namespace, bound there.
Ref define_editor(PyObject* module) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return {};
    Ref editor = Ref::steal(PyCFunction_NewEx(&g_editor_def, module, module_name.get()));
    if (!editor || !bind(module, g_editor_def.ml_name, editor.get())) return {};
    return editor;
}

Ref option_entry() {
    std::string entry = "\n";
    entry.append(kIndent, ' ');
    entry.append(kOption);
    entry.push_back('\n');
    return text(entry);
}

// The packaged host keeps its page among its packaged files, named by
// sys._MEIPASS; otherwise the page lies beside this module's file. The folder
// of the module's file is worked out in either case.
Ref base_folder(PyObject* module, PyObject* os, PyObject* sys) {
    Ref file_name = Ref::steal(PyUnicode_InternFromString("__file__"));
    if (!file_name) return {};
    Ref file = frame::lookup_global(module, file_name.get());
    if (!file) return {};
    Ref os_path = Ref::steal(PyObject_GetAttrString(os, "path"));
    if (!os_path) return {};
    Ref absolute = call_method(os_path.get(), "abspath", {file.get()});
    if (!absolute) return {};
    Ref beside_module = call_method(os_path.get(), "dirname", {absolute.get()});
    if (!beside_module) return {};
    Ref packaged = Ref::steal(PyObject_GetAttrString(sys, "_MEIPASS"));
    if (packaged) return packaged;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
    PyErr_Clear();
    return beside_module;
}

// Whether a line of the page, apart from its surrounding white space, is the
// strategy's option line. A page that cannot be read counts as not listing
// it: the edit then reports the problem itself. -1 only for an error outside
// the Exception family.
int page_lists_strategy(PyObject* page) {
    const auto unreadable = [] {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        PyErr_Clear();
        return 0;
    };
    Ref lines = read_lines(page);
    if (!lines) return unreadable();
    Ref option = text(kOption);
    Ref it = Ref::steal(PyObject_GetIter(lines.get()));
    if (!option || !it) return unreadable();
    while (Ref line = Ref::steal(PyIter_Next(it.get()))) {
        Ref bare = call_method(line.get(), "strip", {});
        if (!bare) return unreadable();
        const int same = PyObject_RichCompareBool(bare.get(), option.get(), Py_EQ);
        if (same < 0) return unreadable();
        if (same) return 1;
    }
    return PyErr_Occurred() ? unreadable() : 0;
}

// The import-time run. Each failing step reports its own number as the line.
int exec_module(PyObject* module) {
    const int go_on = frame::exec_prologue(g_record, module);
    if (go_on < 0) return frame::exec_failed(g_record, module, 1);
    if (go_on == 0) return 0;

    if (!find_open()) return frame::exec_failed(g_record, module, 3);
    Ref os = import_into(module, "os");
    if (!os) return frame::exec_failed(g_record, module, 4);
    Ref sys = import_into(module, "sys");
    if (!sys) return frame::exec_failed(g_record, module, 4);
    Ref editor = define_editor(module);
    if (!editor) return frame::exec_failed(g_record, module, 5);
    Ref code1 = option_entry();
    if (!code1 || !bind(module, "code1", code1.get()))
        return frame::exec_failed(g_record, module, 6);
    Ref base_path = base_folder(module, os.get(), sys.get());
    if (!base_path || !bind(module, "base_path", base_path.get()))
        return frame::exec_failed(g_record, module, 7);
    Ref os_path = Ref::steal(PyObject_GetAttrString(os.get(), "path"));
    Ref page_name = text("index.html");
    Ref page = os_path && page_name
                   ? call_method(os_path.get(), "join", {base_path.get(), page_name.get()})
                   : Ref{};
    if (!page || !bind(module, "file_path_html", page.get()))
        return frame::exec_failed(g_record, module, 8);

    // A page kept from an earlier run of the host already lists the strategy
    // and must not list it twice.
    const int listed = page_lists_strategy(page.get());
    if (listed < 0) return frame::exec_failed(g_record, module, 9);
    if (listed) return 0;
    Ref anchor = text(kAnchor);
    if (!anchor || !call(editor.get(), {page.get(), code1.get(), anchor.get()}))
        return frame::exec_failed(g_record, module, 9);
    return 0;
}

PyObject* create_module(PyObject* found_as, PyModuleDef*) {
    return frame::create_step(g_record, found_as);
}

PyMethodDef g_no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, kModuleName, nullptr, 0, g_no_methods, g_slots, nullptr, nullptr,
    nullptr,
};

}  // namespace

}  // namespace installer

PyMODINIT_FUNC PyInit_Add_strategy_Quorvex(void) { return PyModuleDef_Init(&installer::g_def); }
