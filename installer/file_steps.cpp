#include "file_steps.hpp"

#include "module_frame.hpp"

#include <utility>

namespace installer {

namespace {

// The builtin open, found once when the module initialises and used by every
// edit after that. Held for the life of the process: dropping it at process
// exit would touch an interpreter that is already gone.
PyObject* g_builtin_open = nullptr;

}  // namespace

bool remember_builtin_open() {
    Ref found = frame::lookup_builtin("open");
    if (!found) return false;
    Ref previous = Ref::steal(std::exchange(g_builtin_open, found.release()));
    return true;
}

Ref open_file(PyObject* path, const char* mode) {
    Ref mode_text = Ref::steal(PyUnicode_FromString(mode));
    if (!mode_text) return {};
    return call(g_builtin_open, {path, mode_text.get()});
}

Ref module_os(PyObject* module) {
    Ref name = Ref::steal(PyUnicode_InternFromString("os"));
    if (!name) return {};
    return frame::lookup_global(module, name.get());
}

Ref time_call(const char* name, std::initializer_list<PyObject*> args) {
    Ref time = Ref::steal(PyImport_ImportModule("time"));
    if (!time) return {};
    return call_method(time.get(), name, args);
}

bool pause(double seconds) {
    Ref length = frame::number(seconds);
    return length && time_call("sleep", {length.get()});
}

Ref path_with_suffix(PyObject* path, PyObject* suffix) {
    Ref tail = PyBytes_Check(path) ? Ref::steal(PyUnicode_EncodeFSDefault(suffix))
                                   : Ref::borrow(suffix);
    if (!tail) return {};
    return Ref::steal(PyNumber_Add(path, tail.get()));
}

FileNumber::~FileNumber() {
    if (!fd_) return;
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    close_now();
    PyErr_Clear();
    PyErr_SetRaisedException(pending.release());
}

bool FileNumber::open(PyObject* os, PyObject* path, PyObject* flags, PyObject* mode) {
    close_fn_ = attr(os, "close");
    if (!close_fn_) return false;
    close_args_ = Ref::steal(PyTuple_Pack(1, Py_None));
    if (!close_args_) return false;
    Ref fd = call_method(os, "open", {path, flags, mode});
    if (!fd) return false;
    PyObject* previous = PyTuple_GET_ITEM(close_args_.get(), 0);
    PyTuple_SET_ITEM(close_args_.get(), 0, Py_NewRef(fd.get()));
    Py_DECREF(previous);
    fd_ = std::move(fd);
    return true;
}

bool FileNumber::close_now() {
    fd_ = Ref{};
    return static_cast<bool>(
        Ref::steal(PyObject_Call(close_fn_.get(), close_args_.get(), nullptr)));
}

Ref file_over(const FileNumber& fd, const char* mode) {
    Ref mode_text = Ref::steal(PyUnicode_FromString(mode));
    if (!mode_text) return {};
    Ref buffering = Ref::steal(PyLong_FromLong(-1));
    if (!buffering) return {};
    return call(g_builtin_open, {fd.get(), mode_text.get(), buffering.get(), Py_None, Py_None,
                                 Py_None, Py_False});
}

bool rewind(PyObject* os, const FileNumber& fd, PyObject* length) {
    Ref start = Ref::steal(PyLong_FromLong(0));
    if (!start) return false;
    if (length && !call_method(os, "ftruncate", {fd.get(), length})) return false;
    return static_cast<bool>(call_method(os, "lseek", {fd.get(), start.get(), start.get()}));
}

bool write_items(PyObject* file, PyObject* new_lines, PyObject* os) {
    return with_block(file, [&](PyObject* f) {
        if (!call_method(f, "writelines", {new_lines})) return false;
        if (!os) return true;
        if (!call_method(f, "flush", {})) return false;
        Ref fd = call_method(f, "fileno", {});
        return fd && call_method(os, "fsync", {fd.get()});
    });
}

}  // namespace installer
