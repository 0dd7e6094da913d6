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

// Finds the builtin open that every later edit uses; false with the error set.
bool remember_builtin_open();

// open(path, mode) with the builtin open.
Ref open_file(PyObject* path, const char* mode);

// `os` as the module's global, looked up at each use.
Ref module_os(PyObject* module);

// fn(*args, **kwargs); `kwargs` a dict or null.
Ref call_with(PyObject* fn, std::initializer_list<PyObject*> args, PyObject* kwargs);

// time.<name>(*args), the time module being the interpreter's own.
Ref time_call(const char* name, std::initializer_list<PyObject*> args);

// time.sleep(seconds)
bool pause(double seconds);

// `path` followed by `suffix`, in the path's own kind (text or bytes).
Ref path_with_suffix(PyObject* path, PyObject* suffix);

// The bitwise or of the os module's flags of these names.
template <std::size_t N>
Ref os_flags(PyObject* os, const char* const (&names)[N]) {
    Ref flags = Ref::steal(PyLong_FromLong(0));
    for (const char* name : names) {
        if (!flags) return {};
        Ref flag = attr(os, name);
        if (!flag) return {};
        flags = Ref::steal(PyNumber_Or(flags.get(), flag.get()));
    }
    return flags;
}

// The os module's flags of the `needed` names, and of those of the
// `where_offered` names that this system has.
template <std::size_t N, std::size_t M>
Ref open_flags(PyObject* os, const char* const (&needed)[N],
               const char* const (&where_offered)[M]) {
    Ref flags = os_flags(os, needed);
    for (const char* name : where_offered) {
        if (!flags) return {};
        Ref flag = attr(os, name);
        if (!flag) {
            if (!raised(PyExc_AttributeError)) return {};
            PyErr_Clear();
            continue;
        }
        flags = Ref::steal(PyNumber_Or(flags.get(), flag.get()));
    }
    return flags;
}

// Whether the pending error of opening a file says that the file is no
// longer there under its name: gone, or the name now a link, which the open
// refuses. 1 yes (the error cleared), 0 no (it stays pending), -1 when
// telling failed (that error is set instead).
int gone_or_linked();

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

// A file (an os-level file number) this edit opened, closed on every way
// out. The call that closes it is made ready before the file is opened:
// closing must not need anything new from the allocator, which may just have
// failed.
class FileNumber {
public:
    FileNumber() = default;
    FileNumber(const FileNumber&) = delete;
    FileNumber& operator=(const FileNumber&) = delete;
    ~FileNumber();

    // os.open(path, flags, mode, **kwargs); false with the error set.
    bool open(PyObject* os, PyObject* path, PyObject* flags, PyObject* mode,
              PyObject* kwargs = nullptr);

    PyObject* get() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }

    // Closes it; false with the error set when closing fails (the number is
    // given up all the same).
    bool close() { return !fd_ || close_now(); }

    // Closes it as a tidying step on the way out.
    bool close_quietly() {
        return tidy([&] { return close(); });
    }

private:
    bool close_now();

    Ref fd_;
    Ref close_fn_;
    Ref close_args_;
};

// A file object over an open file number that leaves the number open when it
// is closed; text modes use the interpreter's defaults, as opening by name.
Ref file_over(const FileNumber& fd, const char* mode);

// Back to the start of the open file, cutting it to `length` bytes first
// when `length` is given.
bool rewind(PyObject* os, const FileNumber& fd, PyObject* length = nullptr);

// Writes the items one after the other (nothing between them) into an open
// text file and closes it.
bool write_items(PyObject* file, PyObject* new_lines);

// The bytes that writing the items into a text file opened with the
// interpreter's defaults would give (its preferred encoding, the platform's
// line ends), made in memory: nothing is written when the items cannot be.
Ref encoded(PyObject* new_lines);

// Writes all of `data` into the open file from byte `offset` on.
bool write_at(PyObject* os, const FileNumber& fd, PyObject* offset, PyObject* data);

// Whether the pending error says that the disk (or this process's share of
// it) is full: 1 yes, 0 no (the error stays pending either way), -1 when
// telling failed (that error is set instead).
int disk_full();

}  // namespace installer
