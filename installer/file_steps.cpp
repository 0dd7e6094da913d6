#include "file_steps.hpp"

#include "module_frame.hpp"

#include <cerrno>
#include <utility>

namespace installer {

namespace {

// fn(*args, **kwargs); `kwargs` a dict or null.
Ref call_with(PyObject* fn, std::initializer_list<PyObject*> args, PyObject* kwargs) {
    return Ref::steal(PyObject_VectorcallDict(fn, const_cast<PyObject* const*>(args.begin()),
                                              args.size(), kwargs));
}

// Whether the pending error is an OSError whose error number is one of
// those the errno module has under these names (a name this system lacks
// matches nothing): 1 yes, 0 no (the error stays pending either way), -1
// when telling failed (that error is set instead).
int os_error_among(std::initializer_list<const char*> errno_names) {
    if (!raised(PyExc_OSError)) return 0;
    // Takes the error out of the interpreter, so the lookups below run with none pending. On a -1
    // return the original is dropped and the newer error stands in its place.
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref code = attr(exc.get(), "errno");
    if (!code) return -1;
    Ref codes = Ref::steal(PyImport_ImportModule("errno"));
    if (!codes) return -1;
    for (const char* name : errno_names) {
        Ref named = attr(codes.get(), name);
        if (!named) {
            // Only a missing name is skipped; another lookup failure ends the test with -1.
            if (!raised(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            continue;
        }
        const int same = equal(code.get(), named.get());
        if (same < 0) return -1;
        if (same) {
            PyErr_SetRaisedException(exc.release());
            return 1;
        }
    }
    PyErr_SetRaisedException(exc.release());
    return 0;
}

}  // namespace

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
    // Python refuses to add text to bytes, so a bytes path gets the suffix in the file system
    // encoding: b"page" and ".x" give b"page.x".
    Ref tail = PyBytes_Check(path) ? Ref::steal(PyUnicode_EncodeFSDefault(suffix))
                                   : Ref::borrow(suffix);
    if (!tail) return {};
    return Ref::steal(PyNumber_Add(path, tail.get()));
}

int gone_or_linked() {
    if (raised(PyExc_FileNotFoundError) || raised(PyExc_NotADirectoryError)) {
        PyErr_Clear();
        return 1;
    }
    // ELOOP has no exception class of its own, unlike the two cases above, so it is told by its
    // number.
    const int linked = os_error_among({"ELOOP"});
    if (linked > 0) PyErr_Clear();
    return linked;
}

int disk_full() { return os_error_among({"ENOSPC", "EDQUOT", "EFBIG"}); }

int not_supported() { return os_error_among({"ENOTSUP", "EOPNOTSUPP"}); }

bool FileSystem::find(PyObject* module, PyObject* open) {
    if (!open) {
        // Only a module whose state was cleared (the interpreter ending) has none.
        PyErr_SetString(PyExc_SystemError, "the installer's builtin open is gone");
        return false;
    }
    open_ = Ref::borrow(open);
    Ref name = Ref::steal(PyUnicode_InternFromString("os"));
    if (!name) return false;
    os_ = frame::lookup_global(module, name.get());
    return static_cast<bool>(os_);
}

Ref FileSystem::open_file(PyObject* path, const char* mode) const {
    Ref mode_text = Ref::steal(PyUnicode_FromString(mode));
    if (!mode_text) return {};
    return open_with({path, mode_text.get()});
}

Ref FileSystem::offered(const char* name) const {
    Ref found = attr(name);
    if (!found && raised(PyExc_AttributeError)) PyErr_Clear();
    return found;
}

Ref FileSystem::call(const char* name, std::initializer_list<PyObject*> args,
                     PyObject* kwargs) const {
    Ref fn = attr(name);
    if (!fn) return {};
    return call_with(fn.get(), args, kwargs);
}

Ref FileSystem::path_call(const char* name, std::initializer_list<PyObject*> args) const {
    Ref os_path = attr("path");
    if (!os_path) return {};
    return call_method(os_path.get(), name, args);
}

FileNumber::~FileNumber() {
    if (!fd_) return;
    // An edit that fails leaves its exception pending while this runs. It is set aside for the
    // close call and put back afterwards, so the caller sees the first error and not one from
    // closing.
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    close_now();
    PyErr_Clear();
    PyErr_SetRaisedException(pending.release());
}

bool FileNumber::open(PyObject* path, PyObject* flags, PyObject* mode, PyObject* kwargs) {
    close_fn_ = fs_.attr("close");
    if (!close_fn_) return false;
    // None holds the slot until the number is known. A failure up to the os.open call leaves fd_
    // empty, so the destructor has nothing to close.
    close_args_ = Ref::steal(PyTuple_Pack(1, Py_None));
    if (!close_args_) return false;
    Ref fd = fs_.call("open", {path, flags, mode}, kwargs);
    if (!fd) return false;
    // The slot's reference is the tuple's: taken out, then let go.
    Ref previous = Ref::steal(PyTuple_GET_ITEM(close_args_.get(), 0));
    // PyTuple_SET_ITEM does not release what the slot held, which is why the old item was taken
    // out first. Nothing from here on can fail, so an opened number always reaches fd_.
    PyTuple_SET_ITEM(close_args_.get(), 0, Py_NewRef(fd.get()));
    fd_ = std::move(fd);
    return true;
}

bool FileNumber::close_now() {
    // Emptied before the call, so a failed close is not tried again by the destructor, when the
    // system may already have given the number to another file. The tuple still holds the number
    // for the call.
    fd_ = Ref{};
    return static_cast<bool>(
        Ref::steal(PyObject_Call(close_fn_.get(), close_args_.get(), nullptr)));
}

Ref FileNumber::file(const char* mode) const {
    Ref mode_text = Ref::steal(PyUnicode_FromString(mode));
    if (!mode_text) return {};
    Ref buffering = Ref::steal(PyLong_FromLong(-1));
    if (!buffering) return {};
    return fs_.open_with({fd_.get(), mode_text.get(), buffering.get(), Py_None, Py_None, Py_None, Py_False});
}

bool FileNumber::rewind() const {
    Ref start = Ref::steal(PyLong_FromLong(0));
    if (!start) return false;
    // The same zero serves as the offset and as the whence value that counts from the start.
    return static_cast<bool>(fs_.call("lseek", {fd_.get(), start.get(), start.get()}));
}

int SystemReplace::find() {
    ctypes_ = Ref::steal(PyImport_ImportModule("ctypes"));
    if (!ctypes_) {
        if (!raised(PyExc_ImportError)) return -1;
        PyErr_Clear();
        return 0;
    }
    // Elsewhere than on Windows, ctypes has no WinDLL.
    Ref loader = attr(ctypes_.get(), "WinDLL");
    if (!loader) {
        if (!raised(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    // Its own copy of the system's last error, kept right at the call: the
    // interpreter's work after the call cannot change it.
    Ref name = Ref::steal(PyUnicode_FromString("kernel32"));
    if (!name) return -1;
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "use_last_error", Py_True) < 0) return -1;
    kernel32_ = call_with(loader.get(), {name.get()}, kwargs.get());
    if (!kernel32_) return -1;
    return 1;
}

int SystemReplace::call_system(const char* name, std::initializer_list<PyObject*> args,
                               long& code) const {
    Ref done = call_method(kernel32_.get(), name, args);
    if (!done) return -1;
    const int truth = PyObject_IsTrue(done.get());
    if (truth != 0) return truth;
    Ref error = call_method(ctypes_.get(), "get_last_error", {});
    if (!error) return -1;
    code = PyLong_AsLong(error.get());
    return code == -1 && PyErr_Occurred() ? -1 : 0;
}

int SystemReplace::replace(PyObject* replaced, PyObject* replacement, PyObject* backup,
                           long& code) const {
    Ref flags = Ref::steal(PyLong_FromLong(0));
    if (!flags) return -1;
    return call_system("ReplaceFileW",
                       {replaced, replacement, backup, flags.get(), Py_None, Py_None}, code);
}

int SystemReplace::set_attributes(PyObject* path, PyObject* attributes, long& code) const {
    return call_system("SetFileAttributesW", {path, attributes}, code);
}

void SystemReplace::set_error(long code, PyObject* path, PyObject* other_path) const {
    // ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_UNABLE_TO_REMOVE_REPLACED
    const bool held = code == 5 || code == 32 || code == 1175;
    Ref number = Ref::steal(PyLong_FromLong(code));
    if (!number) return;
    Ref message = call_method(ctypes_.get(), "FormatError", {number.get()});
    if (!message) return;
    Ref errno_value = Ref::steal(PyLong_FromLong(held ? EACCES : EINVAL));
    if (!errno_value) return;
    Ref error = call(held ? PyExc_PermissionError : PyExc_OSError,
                     {errno_value.get(), message.get(), path, number.get(), other_path});
    if (!error) return;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

Ref encoded(PyObject* new_lines) {
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    if (!io) return {};
    Ref buffer = call_method(io.get(), "BytesIO", {});
    if (!buffer) return {};
    Ref file = call_method(io.get(), "TextIOWrapper", {buffer.get()});
    if (!file) return {};
    Ref data;
    const bool made = with_block(file.get(), [&](PyObject* f) {
        if (!call_method(f, "writelines", {new_lines})) return false;
        if (!call_method(f, "flush", {})) return false;
        // Read inside the block, because leaving it closes the wrapper and with it the BytesIO,
        // whose getvalue then raises. The flush before it moves text still held by the wrapper
        // into the buffer.
        data = call_method(buffer.get(), "getvalue", {});
        return static_cast<bool>(data);
    });
    if (!made) return {};
    if (!data) PyErr_SetString(PyExc_SystemError, "the text's file object swallowed an error");
    return data;
}

bool FileNumber::write_at(PyObject* offset, PyObject* data) const {
    Ref from_start = Ref::steal(PyLong_FromLong(0));
    if (!from_start) return false;
    if (!fs_.call("lseek", {fd_.get(), offset, from_start.get()})) return false;
    // Opening by number does not truncate, even in "wb" mode, so bytes outside the written range
    // stay: 5 bytes at offset 10 replace bytes 10 to 14 only.
    Ref file = this->file("wb");
    if (!file) return false;
    return with_block(file.get(), [&](PyObject* f) {
        return call_method(f, "write", {data}) && call_method(f, "flush", {});
    });
}

}  // namespace installer
