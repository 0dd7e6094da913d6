// The edit: one read of the page, the decision made on that read only, and
// the writing, started again from a new read when the page changed meanwhile.
#include "edit.hpp"

#include "file_steps.hpp"
#include "module_frame.hpp"
#include "page_lock.hpp"
#include "page_writing.hpp"

#include <cerrno>

namespace installer {

namespace {

// How often an edit starts again because the page changed under it before
// the edit gives up and reports it.
constexpr int kEditRounds = 5;

// --- One read of the page ---------------------------------------------------

// Opens the page for reading without waiting (a FIFO's open would wait for a
// writer for ever) and makes sure it is a regular file before anything is
// read: a FIFO, a socket or a device is refused at once. A folder gets the
// interpreter's own error, as opening it by its path does.
bool open_page(const FileSystem& fs, PyObject* path, FileNumber& fd, Ref& status) {
    constexpr const char* kNeeded[] = {"O_RDONLY"};
    constexpr const char* kWhereOffered[] = {"O_NONBLOCK", "O_BINARY"};
    Ref flags = fs.flags(kNeeded, kWhereOffered);
    if (!flags) return false;
    Ref no_mode = Ref::steal(PyLong_FromLong(0));
    if (!no_mode) return false;
    if (!fd.open(path, flags.get(), no_mode.get())) return false;
    status = fd.status();
    if (!status) return false;
    Ref mode = attr(status.get(), "st_mode");
    if (!mode) return false;
    Ref kinds = Ref::steal(PyImport_ImportModule("stat"));
    if (!kinds) return false;
    Ref regular = call_method(kinds.get(), "S_ISREG", {mode.get()});
    if (!regular) return false;
    const int is_regular = PyObject_IsTrue(regular.get());
    if (is_regular != 0) return is_regular > 0;
    Ref folder = call_method(kinds.get(), "S_ISDIR", {mode.get()});
    if (!folder) return false;
    const int is_folder = PyObject_IsTrue(folder.get());
    if (is_folder < 0) return false;
    if (is_folder) {
        errno = EISDIR;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        return false;
    }
    PyErr_Format(PyExc_OSError, "not a regular file: %R", path);
    return false;
}

bool read_page(const FileSystem& fs, PyObject* path, Snapshot& page) {
    FileNumber fd(fs);
    Ref status;
    if (!open_page(fs, path, fd, status)) return false;
    Ref file = fd.file("r");
    if (!file) return false;
    const bool read = with_block(file.get(), [&](PyObject* f) {
        page.lines = call_method(f, "readlines", {});
        if (!page.lines) return false;
        Ref raw = attr(f, "buffer");
        if (!raw) return false;
        Ref start = Ref::steal(PyLong_FromLong(0));
        if (!start || !call_method(raw.get(), "seek", {start.get()})) return false;
        page.bytes = call_method(raw.get(), "read", {});
        if (!page.bytes) return false;
        Ref after = fd.status();
        if (!after) return false;
        page.version = status_facts(after.get(), kSameVersion);
        return static_cast<bool>(page.version);
    });
    if (read && !page.version) {
        PyErr_SetString(PyExc_SystemError, "the page's file object swallowed an error");
        return false;
    }
    return read && fd.close();
}

// --- The decision -----------------------------------------------------------

// The lines with `code_to_add` after the first line that holds the anchor,
// that line without its line feed (the inserted text brings the line ends it
// needs). `found` tells whether a line held the anchor.
Ref with_insertion(PyObject* lines, PyObject* code_to_add, PyObject* target_line, bool& found) {
    found = false;
    Ref new_lines = Ref::steal(PyList_New(0));
    if (!new_lines) return {};
    Ref line_feed = text("\n");
    if (!line_feed) return {};
    Ref it = Ref::steal(PyObject_GetIter(lines));
    if (!it) return {};
    while (Ref line = Ref::steal(PyIter_Next(it.get()))) {
        if (PyList_Append(new_lines.get(), line.get()) < 0) return {};
        // The containment test runs on every line, also after the insertion.
        const int contains = PySequence_Contains(line.get(), target_line);
        if (contains < 0) return {};
        if (!contains || found) continue;
        Ref ends = call_method(line.get(), "endswith", {line_feed.get()});
        if (!ends) return {};
        const int has_line_feed = PyObject_IsTrue(ends.get());
        if (has_line_feed < 0) return {};
        if (has_line_feed) {
            Ref stripped = call_method(line.get(), "rstrip", {line_feed.get()});
            if (!stripped) return {};
            const Py_ssize_t last = PyList_GET_SIZE(new_lines.get()) - 1;
            if (PyList_SetItem(new_lines.get(), last, stripped.release()) < 0) return {};
        }
        if (PyList_Append(new_lines.get(), code_to_add) < 0) return {};
        found = true;
    }
    if (PyErr_Occurred()) return {};
    return new_lines;
}

bool print_not_found(Ref& print, PyObject* target_line) {
    Ref shown = Ref::steal(PyObject_Format(target_line, nullptr));
    if (!shown) return false;
    Ref message = Ref::steal(
        PyUnicode_FromFormat("Target line '%U' not found in file. Code not added.", shown.get()));
    return message && frame::print_object(print, message.get());
}

// Whether a line of the page, apart from its surrounding white space, is the
// strategy's option line: 1 yes, 0 no, -1 on error.
int lists_strategy(PyObject* lines) {
    Ref option = text(kOption);
    if (!option) return -1;
    Ref it = Ref::steal(PyObject_GetIter(lines));
    if (!it) return -1;
    while (Ref line = Ref::steal(PyIter_Next(it.get()))) {
        Ref bare = call_method(line.get(), "strip", {});
        if (!bare) return -1;
        const int listed = equal(bare.get(), option.get());
        if (listed != 0) return listed;
    }
    return PyErr_Occurred() ? -1 : 0;
}
// --- The edit ---------------------------------------------------------------

// One edit of a page named by a path. With `unless_listed`, a page that
// already lists the strategy is left alone. Only an edit that holds the
// page's lock may put a new file in the page's place: two editors that each
// checked the page and then each replaced it would lose one's line.
bool edit_page(const FileSystem& fs, Ref& print, Page& page, PyObject* code_to_add, PyObject* target_line,
               bool unless_listed, bool locked) {
    for (int round = 0; round < kEditRounds; ++round) {
        Snapshot read;
        if (!read_page(fs, page.name(), read)) return false;
        if (unless_listed) {
            const int listed = lists_strategy(read.lines.get());
            if (listed < 0) return false;
            if (listed) return true;
        }
        bool found = false;
        Ref new_lines = with_insertion(read.lines.get(), code_to_add, target_line, found);
        if (!new_lines) return false;
        if (!found) return print_not_found(print, target_line);
        const Written written = write_back(fs, page, new_lines.get(), read, locked);
        if (written != Written::changed) return written == Written::done;
    }
    PyErr_Format(PyExc_RuntimeError, "file changed while the code was being added: %R",
                 page.name());
    return false;
}

// A page named by anything but a path: a file number is refused untouched
// (its file is the caller's, and the number may name another file by the time
// it would be opened again to write); anything else gets the interpreter's
// own error for opening it.
bool refuse_unnamed(const FileSystem& fs, PyObject* file_path) {
    if (!PyIndex_Check(file_path)) {
        Ref opened = fs.open_file(file_path, "r");
        if (!opened) return false;
        // open() took it as a file number after all: let go of that file.
        Ref closed = call_method(opened.get(), "close", {});
        if (!closed) return false;
    }
    PyErr_Format(PyExc_ValueError, "a page is edited by its path, not by a file number: %R",
                 file_path);
    return false;
}
}  // namespace

// The edit: false with the exception set when any step fails.
bool edit(InstallerState& state, PyObject* module, PyObject* file_path, PyObject* code_to_add,
          PyObject* target_line, bool unless_listed) {
    FileSystem fs;
    if (!fs.find(module, state.open.get())) return false;
    Ref path = fs.call("fspath", {file_path});
    if (!path) {
        if (!raised(PyExc_TypeError)) return false;
        PyErr_Clear();
        return refuse_unnamed(fs, file_path);
    }
    Page page(fs, path.get());
    PageLock lock(fs);
    const PageLock::Taken taken = lock.take(page);
    if (taken == PageLock::Taken::failed) return false;
    return lock.release(edit_page(fs, state.print, page, code_to_add, target_line, unless_listed,
                                  taken == PageLock::Taken::held));
}


}  // namespace installer
