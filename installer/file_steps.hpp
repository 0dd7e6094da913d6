// The file system steps the installer takes, all through the interpreter (its
// builtin open and its os module), so that it behaves the same wherever the
// interpreter runs.
#pragma once

#include "call.hpp"
#include "python_steps.hpp"

#include <cstddef>
#include <initializer_list>

namespace installer {

using frame::attr;
using frame::call;
using frame::call_method;
using frame::equal;
using frame::raised;
using frame::Ref;
using frame::text;
using frame::tidy;
using frame::while_handling;
using frame::with_block;

// --- The interpreter's own file and time functions -------------------------

// time.<name>(*args), the time module being the interpreter's own.
Ref time_call(const char* name, std::initializer_list<PyObject*> args);

// time.sleep(seconds)
bool pause(double seconds);

// `path` followed by `suffix`, in the path's own kind (text or bytes).
Ref path_with_suffix(PyObject* path, PyObject* suffix);

// Whether the pending error of opening a file says that the file is no
// longer there under its name: gone, or the name now a link, which the open
// refuses. 1 yes (the error cleared), 0 no (it stays pending), -1 when
// telling failed (that error is set instead).
int gone_or_linked();

// Whether the pending error says that the disk (or this process's share of
// it) is full: 1 yes, 0 no (the error stays pending either way), -1 when
// telling failed (that error is set instead).
int disk_full();

// Whether the pending error says that the file system does not offer what
// was asked, as disk_full() tells.
int not_supported();

// The bitwise or of a module's flags of these names.
template <std::size_t N>
Ref flags_of(PyObject* module, const char* const (&names)[N]) {
    Ref flags = Ref::steal(PyLong_FromLong(0));
    for (const char* name : names) {
        if (!flags) return {};
        Ref flag = attr(module, name);
        if (!flag) return {};
        flags = Ref::steal(PyNumber_Or(flags.get(), flag.get()));
    }
    return flags;
}

// --- The os module of one edit ---------------------------------------------

// The os module an edit works through: the module's global `os` as the edit
// found it when it began (whoever runs the installer may put another there),
// and the calls made through it. Each function is looked up at the moment
// of its call, as `os.name(...)` in Python would. Files are opened with the
// builtin open the module looked up when it initialised.
class FileSystem {
public:
    // Finds the module's global `os`, and takes `open`, the module's builtin
    // open; false with the error set.
    bool find(PyObject* module, PyObject* open);

    // open(path, mode) with the module's builtin open.
    Ref open_file(PyObject* path, const char* mode) const;

    // open(*args) with the module's builtin open.
    Ref open_with(std::initializer_list<PyObject*> args) const { return frame::call(open_.get(), args); }

    // os.<name>
    Ref attr(const char* name) const { return frame::attr(os_.get(), name); }

    // os.<name>, or none where this system's os has none: then no error is
    // set, unless looking it up failed otherwise.
    Ref offered(const char* name) const;

    // os.<name>(*args, **kwargs); `kwargs` a dict or null.
    Ref call(const char* name, std::initializer_list<PyObject*> args,
             PyObject* kwargs = nullptr) const;

    // os.path.<name>(*args)
    Ref path_call(const char* name, std::initializer_list<PyObject*> args) const;

    // The bitwise or of the os module's flags of these names.
    template <std::size_t N>
    Ref flags(const char* const (&names)[N]) const {
        return flags_of(os_.get(), names);
    }

    // The os module's flags of the `needed` names, and of those of the
    // `where_offered` names that this system has.
    template <std::size_t N, std::size_t M>
    Ref flags(const char* const (&needed)[N], const char* const (&where_offered)[M]) const {
        Ref flags = flags_of(os_.get(), needed);
        for (const char* name : where_offered) {
            if (!flags) return {};
            Ref flag = offered(name);
            if (!flag) {
                if (PyErr_Occurred()) return {};
                continue;
            }
            flags = Ref::steal(PyNumber_Or(flags.get(), flag.get()));
        }
        return flags;
    }

private:
    Ref os_;
    Ref open_;
};

// --- Which file, and which version of it -----------------------------------

// The fields of a stat result that tell which file it is, which version of
// that file, and whose it is.
inline constexpr const char* kSameFile[] = {"st_dev", "st_ino"};
inline constexpr const char* kSameVersion[] = {"st_dev", "st_ino", "st_size", "st_mtime_ns"};
inline constexpr const char* kOwner[] = {"st_uid", "st_gid"};

// The named fields of a stat result, as a tuple to compare.
template <std::size_t N>
Ref status_facts(PyObject* status, const char* const (&names)[N]) {
    Ref facts = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(N)));
    if (!facts) return {};
    Py_ssize_t i = 0;
    for (const char* name : names) {
        PyObject* value = PyObject_GetAttrString(status, name);
        if (!value) return {};
        PyTuple_SET_ITEM(facts.get(), i++, value);
    }
    return facts;
}

// --- Files opened by number ------------------------------------------------

// A file (an os-level file number) this edit opened through its os module,
// closed on every way out, and the steps taken through its number. The call
// that closes it is made ready before the file is opened: closing must not
// need anything new from the allocator, which may just have failed.
class FileNumber {
public:
    explicit FileNumber(const FileSystem& fs) : fs_(fs) {}
    FileNumber(const FileNumber&) = delete;
    FileNumber& operator=(const FileNumber&) = delete;
    ~FileNumber();

    // os.open(path, flags, mode, **kwargs); false with the error set.
    bool open(PyObject* path, PyObject* flags, PyObject* mode, PyObject* kwargs = nullptr);

    PyObject* get() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }

    // Closes it; false with the error set when closing fails (the number is
    // given up all the same).
    bool close() { return !fd_ || close_now(); }

    // Closes it as a tidying step on the way out.
    bool close_quietly() {
        return tidy([&] { return close(); });
    }

    // os.fstat: the open file's status.
    Ref status() const { return fs_.call("fstat", {fd_.get()}); }

    // os.fsync: the file's bytes pushed to the disk.
    bool sync() const { return static_cast<bool>(fs_.call("fsync", {fd_.get()})); }

    // os.ftruncate: the file cut (or grown) to `length` bytes.
    bool cut(PyObject* length) const {
        return static_cast<bool>(fs_.call("ftruncate", {fd_.get(), length}));
    }

    // Back to the start of the file.
    bool rewind() const;

    // A file object over the number that leaves the number open when it is
    // closed; text modes use the interpreter's defaults, as opening by name.
    Ref file(const char* mode) const;

    // Writes all of `data` into the file from byte `offset` on.
    bool write_at(PyObject* offset, PyObject* data) const;

private:
    bool close_now();

    const FileSystem& fs_;
    Ref fd_;
    Ref close_fn_;
    Ref close_args_;
};

// --- The system's own replacement of a file ----------------------------------

// Windows's replacement of one file by another (ReplaceFileW), which gives
// the new file the replaced file's ACL, alternate streams and attributes,
// and the call that sets a file's attributes (SetFileAttributesW), both
// reached through the interpreter's ctypes. A frozen program may come
// without ctypes: then none is offered, and the caller keeps to the os
// module.
class SystemReplace {
public:
    // 1 found, 0 not offered by this interpreter or system (no error set),
    // -1 when looking failed (the error set).
    int find();

    // ReplaceFileW(replaced, replacement, backup, 0, None, None), each path
    // as the os module takes it: 1 done, 0 refused (`code` the system's
    // error), -1 with the error set.
    int replace(PyObject* replaced, PyObject* replacement, PyObject* backup, long& code) const;

    // SetFileAttributesW(path, attributes): as replace() tells.
    int set_attributes(PyObject* path, PyObject* attributes, long& code) const;

    // Sets the OSError of the system's error `code` for these two paths:
    // a PermissionError where a program holds the file (access denied,
    // a sharing violation, the replaced file that could not be removed).
    void set_error(long code, PyObject* path, PyObject* other_path) const;

private:
    int call_system(const char* name, std::initializer_list<PyObject*> args, long& code) const;

    Ref ctypes_;
    Ref kernel32_;
};

// The bytes that writing the items into a text file opened with the
// interpreter's defaults would give (its preferred encoding, the platform's
// line ends), made in memory: nothing is written when the items cannot be.
Ref encoded(PyObject* new_lines);

}  // namespace installer
