// The installer module: importing it registers the "Quorvex" strategy in the
// host's HTML page by inserting its option line after the "Orvandel" one.
// All file work goes through the interpreter (its builtin open and its os
// module), so the module behaves the same wherever the interpreter runs.
//
// The page is the host's: an edit must never lose it, duplicate an entry or
// overwrite a change made by someone else. One edit, while the page is locked
// against other installers (an edit that finds no lock to take may not
// replace the page, and one that waits too long for it gives up):
//   1. one read of the page: its lines, its bytes and which file it was;
//   2. the decision, made on that read only;
//   3. the new text goes where the read came from, and only if the page is
//      still what was read (otherwise the edit starts again from 1): written
//      beside the page with its mode and attributes and put in its place (the
//      page checked again right before, and the replaced file right after),
//      or, where a replacement would change the page's identity or is
//      refused, written into the page itself once the whole new text was
//      written beside the page's bytes, with the previous bytes put back if
//      that write fails: the page holds its old bytes or the new ones.
// Others may write the page's folder or a folder above it: after the read,
// the editor acts only through the file numbers it opened and checked, in
// the folder it holds open, never by a name that may since lead elsewhere.
//
// This file is the module itself: its function, the guard around the edit
// and the import-time run. The edit is in edit.cpp, the page's lock in
// page_lock.cpp, the writing of the page in page_writing.cpp, its folder in
// page_folder.cpp, and the edit's os module, through which they all act, in
// file_steps.cpp.
#include "edit.hpp"
#include "file_steps.hpp"
#include "installer_state.hpp"
#include "kept_state.hpp"
#include "module_frame.hpp"

namespace installer {

namespace {

constexpr const char kModuleName[] = "Add_strategy_Quorvex";
frame::ModuleRecord g_record{kModuleName};

// The module's state (frame/kept_state.hpp: why it is there, and how it
// follows the one module object from import to import).
frame::KeptState<InstallerState> g_state;

// The state of `module` (the editor's own module); null with an error set
// when its exec step has not made it.
InstallerState* state_of(PyObject* module) {
    InstallerState* state = g_state.find(module);
    if (!state && !PyErr_Occurred())
        PyErr_Format(PyExc_SystemError, "%s is not initialised", kModuleName);
    return state;
}

constexpr const char* kEditorParams[] = {"file_path", "code_to_add", "target_line"};
constexpr frame::Signature kEditorSignature{"add_code_after_line",
                                            "Add_strategy_Quorvex.add_code_after_line",
                                            kEditorParams, 3, 20};

// The edit's guard: an error of the Exception family becomes one printed
// line; anything else (an interrupt, an exit request) goes on to the caller.
bool report_failure(Ref& print) {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!exc) {
        PyErr_SetString(PyExc_SystemError, "the edit failed without an error");
        return false;
    }
    if (!PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) {
        PyErr_SetRaisedException(exc.release());
        return false;
    }
    return while_handling(exc.get(), [&] {
        Ref shown = Ref::steal(PyObject_Format(exc.get(), nullptr));
        if (!shown) return false;
        Ref message = Ref::steal(PyUnicode_FromFormat("An error occurred: %U", shown.get()));
        return message && frame::print_object(print, message.get());
    });
}

// An edit with its guard; false (the error set, the editor's traceback entry
// added) only for what the guard lets through.
bool guarded_edit(InstallerState& state, PyObject* module, PyObject* file_path, PyObject* code_to_add,
                  PyObject* target_line, bool unless_listed) {
    if (edit(state, module, file_path, code_to_add, target_line, unless_listed) ||
        report_failure(state.print))
        return true;
    frame::add_traceback(kEditorSignature.qualname, kModuleName, kEditorSignature.line);
    return false;
}

PyObject* add_code_after_line(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
    PyObject* params[3];
    if (!frame::bind_args(kEditorSignature, args, nargsf, kwnames, params)) {
        frame::add_traceback(kEditorSignature.qualname, kModuleName, kEditorSignature.line);
        return nullptr;
    }
    InstallerState* state = state_of(module);
    if (!state) {
        frame::add_traceback(kEditorSignature.qualname, kModuleName, kEditorSignature.line);
        return nullptr;
    }
    if (!guarded_edit(*state, module, params[0], params[1], params[2], false)) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef g_editor_def = {
    "add_code_after_line",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&add_code_after_line)),
    METH_FASTCALL | METH_KEYWORDS,
    frame::text_signature<kEditorSignature>(),
};

// --- The import-time run ----------------------------------------------------

bool bind(PyObject* module, const char* name, PyObject* value) {
    return PyObject_SetAttrString(module, name, value) == 0;
}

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

// The packaged host keeps its page among its packaged files, named by
// sys._MEIPASS; otherwise the page lies beside this module's file. The folder
// of the module's file is worked out in either case.
Ref base_folder(PyObject* module, PyObject* os, PyObject* sys) {
    Ref file_name = Ref::steal(PyUnicode_InternFromString("__file__"));
    if (!file_name) return {};
    Ref file = frame::lookup_global(module, file_name.get());
    if (!file) return {};
    Ref os_path = attr(os, "path");
    if (!os_path) return {};
    Ref absolute = call_method(os_path.get(), "abspath", {file.get()});
    if (!absolute) return {};
    Ref beside_module = call_method(os_path.get(), "dirname", {absolute.get()});
    if (!beside_module) return {};
    Ref packaged = attr(sys, "_MEIPASS");
    if (packaged) return packaged;
    if (!raised(PyExc_AttributeError)) return {};
    PyErr_Clear();
    return beside_module;
}

Ref page_path(PyObject* os, PyObject* base_path) {
    Ref os_path = attr(os, "path");
    if (!os_path) return {};
    Ref page_name = text("index.html");
    if (!page_name) return {};
    return call_method(os_path.get(), "join", {base_path, page_name.get()});
}

// The import-time run. Each failing step reports its own number as the line.
int exec_module(PyObject* module) {
    const int go_on = g_state.begin_exec(g_record, module);
    if (go_on <= 0) return go_on;

    if (!g_state.make(module, kModuleName)) return frame::exec_failed(g_record, module, 3);
    InstallerState& state = *frame::KeptState<InstallerState>::own(module);
    state.open = frame::lookup_builtin("open");
    if (!state.open) return frame::exec_failed(g_record, module, 3);
    Ref os = import_into(module, "os");
    if (!os) return frame::exec_failed(g_record, module, 4);
    Ref sys = import_into(module, "sys");
    if (!sys) return frame::exec_failed(g_record, module, 4);
    Ref editor = define_editor(module);
    if (!editor) return frame::exec_failed(g_record, module, 5);
    Ref code1 = text(kOptionEntry);
    if (!code1 || !bind(module, "code1", code1.get()))
        return frame::exec_failed(g_record, module, 6);
    Ref base_path = base_folder(module, os.get(), sys.get());
    if (!base_path || !bind(module, "base_path", base_path.get()))
        return frame::exec_failed(g_record, module, 7);
    Ref page = page_path(os.get(), base_path.get());
    if (!page || !bind(module, "file_path_html", page.get()))
        return frame::exec_failed(g_record, module, 8);

    // The strategy goes into the page once: a page kept from an earlier run
    // of the host, or edited by another host starting at the same moment,
    // already lists it.
    Ref anchor = text(kAnchor);
    if (!anchor || !guarded_edit(state, module, page.get(), code1.get(), anchor.get(), true))
        return frame::exec_failed(g_record, module, 9);
    return 0;
}

PyObject* create_module(PyObject* found_as, PyModuleDef*) {
    return frame::create_step(g_record, found_as);
}

PyMethodDef g_no_methods[] = {{nullptr, nullptr, 0, nullptr}};

int traverse_state(PyObject* module, visitproc visit, void* arg) {
    InstallerState* state = frame::KeptState<InstallerState>::own(module);
    if (!state) return 0;
    return state->each([&](Ref& r) { return r ? visit(r.get(), arg) : 0; });
}

// Drops the references while the interpreter is there to take them; the
// plain memory goes in free_state.
int clear_state(PyObject* module) {
    InstallerState* state = frame::KeptState<InstallerState>::own(module);
    if (!state) return 0;
    return state->each([](Ref& r) {
        r = Ref();
        return 0;
    });
}

void free_state(void* module) {
    g_state.free(static_cast<PyObject*>(module), [](InstallerState&) {});
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, kModuleName, nullptr, frame::KeptState<InstallerState>::kSize, g_no_methods,
    g_slots, traverse_state, clear_state, free_state,
};

}  // namespace

}  // namespace installer

PyMODINIT_FUNC PyInit_Add_strategy_Quorvex(void) { return PyModuleDef_Init(&installer::g_def); }

