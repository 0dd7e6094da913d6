// The installer module: importing it registers the "Quorvex" strategy in the
// host's HTML page by inserting its option line after the "Orvandel" one.
// All file work goes through the interpreter (its builtin open and its os
// module), so the module behaves the same wherever the interpreter runs.
//
// The page is the host's: an edit must never lose it, duplicate an entry or
// overwrite a change made by someone else. One edit, while the page is locked
// against other installers:
//   1. one read of the page: its lines, its bytes and which file it was;
//   2. the decision, made on that read only;
//   3. the new text goes where the read came from, and only if the page is
//      still what was read (otherwise the edit starts again from 1): written
//      beside the page and put in its place, or, where a replacement would
//      change the page's identity or is refused, written into the page itself
//      with the previous bytes put back if that write fails.
// Others may write the page's folder: after the read, the editor acts only
// through the file numbers it opened and checked, never by a name that may
// since lead to another file.
#include "call.hpp"
#include "module_frame.hpp"

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace installer {

namespace {

using frame::call;
using frame::call_method;
using frame::Ref;

constexpr const char kModuleName[] = "Add_strategy_Quorvex";
frame::ModuleRecord g_record{kModuleName};

// The host's "Orvandel" option line; the one trailing space is part of it.
constexpr std::string_view kAnchor = "<option value=\"Orvandel\">Orvandel</option> ";
// The strategy's own option line, and the text that puts it on a line of its
// own after the anchor line, indented like the host's options (48 spaces).
constexpr std::string_view kOption = "<option value=\"Quorvex\">Quorvex</option>";
constexpr std::string_view kOptionEntry =
    "\n                                                <option value=\"Quorvex\">Quorvex</option>\n";
static_assert(kAnchor.size() == 43 && kOption.size() == 40);
static_assert(kOptionEntry.size() == 1 + 48 + 40 + 1 &&
              kOptionEntry.substr(49, 40) == kOption &&
              kOptionEntry.find_first_not_of(' ', 1) == 49);

constexpr const char* kParams[] = {"file_path", "code_to_add", "target_line"};
constexpr frame::Signature kEditor{"add_code_after_line", "Add_strategy_Quorvex.add_code_after_line",
                               kParams, 3, 20};

// How often an edit starts again because the page changed under it before
// the edit gives up and reports it.
constexpr int kEditRounds = 5;
// A replacement the system refuses (on Windows: a program holds the page
// open) is tried this often, this many seconds apart, before the page is
// written in place.
constexpr int kReplaceTries = 5;
constexpr double kReplacePause = 0.1;
// Another installer holds the lock only for the few milliseconds of its own
// edit; after this long the edit goes on without the lock.
constexpr double kLockPatience = 5.0;
constexpr double kLockPause = 0.005;

// The builtin open, found once when the module initialises and used by every
// edit after that. Held for the life of the process: dropping it at process
// exit would touch an interpreter that is already gone.
PyObject* g_open = nullptr;

// --- Interpreter helpers ----------------------------------------------------

Ref text(std::string_view s) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

Ref attr(PyObject* obj, const char* name) {
    return Ref::steal(PyObject_GetAttrString(obj, name));
}

Ref number(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

Ref open_file(PyObject* path, const char* mode) {
    Ref mode_text = Ref::steal(PyUnicode_FromString(mode));
    if (!mode_text) return {};
    return call(g_open, {path, mode_text.get()});
}

// `os` as the module's global, looked up at each use.
Ref module_os(PyObject* module) {
    Ref name = Ref::steal(PyUnicode_InternFromString("os"));
    if (!name) return {};
    return frame::lookup_global(module, name.get());
}

// Whether the pending exception is one of `type`'s; it stays pending.
bool raised(PyObject* type) { return PyErr_ExceptionMatches(type) != 0; }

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

// A tidying step on the way out (closing, removing a file of our own). An
// error already on its way stays the one that is reported, and an error of
// the tidying itself is dropped, unless it is an interrupt or an exit
// request: that one goes on instead. False when such an error is now set.
template <class Step>
bool tidy(Step&& step) {
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    const bool done = pending ? static_cast<bool>(while_handling(pending.get(), step))
                              : static_cast<bool>(step());
    if (!done) {
        if (!raised(PyExc_Exception)) return false;
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending.release());
    return true;
}

// `with cm as value: body(value)`. The exit method runs on every way out of
// the body, so a file is closed also when an error leaves the block.
template <class Body>
bool with_block(PyObject* cm, Body&& body) {
    Ref enter = attr(cm, "__enter__");
    if (!enter) return false;
    Ref exit = attr(cm, "__exit__");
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

// time.<name>(*args), the time module being the interpreter's own.
Ref time_call(const char* name, std::initializer_list<PyObject*> args) {
    Ref time = Ref::steal(PyImport_ImportModule("time"));
    if (!time) return {};
    return call_method(time.get(), name, args);
}

bool pause(double seconds) {
    Ref length = number(seconds);
    return length && time_call("sleep", {length.get()});
}


// `path` followed by `suffix`, in the path's own kind (text or bytes).
Ref path_with_suffix(PyObject* path, PyObject* suffix) {
    Ref tail = PyBytes_Check(path) ? Ref::steal(PyUnicode_EncodeFSDefault(suffix))
                                   : Ref::borrow(suffix);
    if (!tail) return {};
    return Ref::steal(PyNumber_Add(path, tail.get()));
}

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

// --- Which file, and which version of it --------------------------------

constexpr const char* kSameFile[] = {"st_dev", "st_ino"};
constexpr const char* kSameVersion[] = {"st_dev", "st_ino", "st_size", "st_mtime_ns"};
constexpr const char* kOwner[] = {"st_uid", "st_gid"};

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

// 1 when both are equal, 0 when not, -1 on error.
int same(PyObject* a, PyObject* b) { return PyObject_RichCompareBool(a, b, Py_EQ); }

// --- One read of the page ---------------------------------------------------

// What one read of the page gave: its lines as the editor sees them (text
// mode with the interpreter's default encoding and line-end handling), the
// same file's bytes (to tell a later change and to put back), and which
// file, in which version, that was.
struct Snapshot {
    Ref lines;
    Ref bytes;
    Ref version;
};

bool read_page(PyObject* os, PyObject* file_path, Snapshot& page) {
    Ref file = open_file(file_path, "r");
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
        Ref fd = call_method(f, "fileno", {});
        if (!fd) return false;
        Ref status = call_method(os, "fstat", {fd.get()});
        if (!status) return false;
        page.version = status_facts(status.get(), kSameVersion);
        return static_cast<bool>(page.version);
    });
    if (read && !page.version) {
        PyErr_SetString(PyExc_SystemError, "the page's file object swallowed an error");
        return false;
    }
    return read;
}

// The lines of an open file number, read the same way.
Ref read_lines(PyObject* file_path) {
    Ref file = open_file(file_path, "r");
    if (!file) return {};
    Ref lines;
    const bool read = with_block(file.get(), [&](PyObject* f) {
        lines = call_method(f, "readlines", {});
        return static_cast<bool>(lines);
    });
    if (read && !lines) {
        PyErr_SetString(PyExc_SystemError, "the page's file object swallowed an error");
    }
    return read ? std::move(lines) : Ref{};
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

bool print_not_found(PyObject* target_line) {
    Ref shown = Ref::steal(PyObject_Format(target_line, nullptr));
    if (!shown) return false;
    Ref message = Ref::steal(
        PyUnicode_FromFormat("Target line '%U' not found in file. Code not added.", shown.get()));
    return message && frame::print_object(message.get());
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
        const int listed = same(bare.get(), option.get());
        if (listed != 0) return listed;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// --- Keeping other installers out -------------------------------------------

#ifdef _WIN32
// Windows locks byte ranges, and a page that anyone holds open cannot be
// replaced: the lock is taken on a file of its own beside the page. It is
// removed afterwards; while another installer has it open the removal fails
// harmlessly and the last one out removes it.
constexpr const char* kLockModule = "msvcrt";
constexpr std::string_view kLockSuffix = ".quorvex-lock";
constexpr const char* kLockOpenFlags[] = {"O_RDWR", "O_CREAT"};

Ref lock_file_of(PyObject* page) {
    Ref suffix = text(kLockSuffix);
    if (!suffix) return {};
    return path_with_suffix(page, suffix.get());
}

// 1 locked, 0 another installer holds it, -1 on error.
int try_lock(PyObject* locks, PyObject* fd) {
    Ref mode = attr(locks, "LK_NBLCK");
    Ref length = Ref::steal(PyLong_FromLong(1));
    if (!mode || !length) return -1;
    if (call_method(locks, "locking", {fd, mode.get(), length.get()})) return 1;
    // The runtime reports a range locked by another handle as EACCES, and
    // some runtimes with no error number at all: any refusal counts as
    // another holder, waited for no longer than the patience allows.
    if (!raised(PyExc_OSError)) return -1;
    PyErr_Clear();
    return 0;
}

// locking(fd, LK_UNLCK, 1), made ready with a free slot for the file number.
bool ready_unlock(PyObject* locks, Ref& fn, Ref& args) {
    fn = attr(locks, "locking");
    if (!fn) return false;
    Ref mode = attr(locks, "LK_UNLCK");
    if (!mode) return false;
    Ref length = Ref::steal(PyLong_FromLong(1));
    if (!length) return false;
    args = Ref::steal(PyTuple_Pack(3, Py_None, mode.get(), length.get()));
    return static_cast<bool>(args);
}

constexpr bool kRemoveLockFile = true;
#else
// An advisory lock on the page itself: it leaves no file behind and ends
// with the process that holds it, so a host that dies never blocks another.
// Opened without waiting, so that a page that is a pipe cannot hold us here.
constexpr const char* kLockModule = "fcntl";
constexpr const char* kLockOpenFlags[] = {"O_RDONLY", "O_NONBLOCK"};

Ref lock_file_of(PyObject* page) { return Ref::borrow(page); }

int try_lock(PyObject* locks, PyObject* fd) {
    constexpr const char* kExclusiveNow[] = {"LOCK_EX", "LOCK_NB"};
    Ref mode = os_flags(locks, kExclusiveNow);
    if (!mode) return -1;
    if (call_method(locks, "flock", {fd, mode.get()})) return 1;
    if (!raised(PyExc_BlockingIOError)) return -1;
    PyErr_Clear();
    return 0;
}

// Closing the file lets go of the lock.
bool ready_unlock(PyObject*, Ref&, Ref&) { return true; }

constexpr bool kRemoveLockFile = false;
#endif

// Errors that mean only that this system or file system offers no lock
// here: the edit goes on without one.
bool no_lock_here() {
    if (!raised(PyExc_OSError) && !raised(PyExc_ImportError)) return false;
    PyErr_Clear();
    return true;
}

// The lock of one page for the length of one edit. Where no lock can be had,
// or another holder keeps it far longer than an edit takes, the edit goes
// on without it and relies on its check before writing.
class PageLock {
public:
    // False only for an error that must end the edit (it is then set).
    bool take(PyObject* os, PyObject* page) {
        Ref locks = Ref::steal(PyImport_ImportModule(kLockModule));
        if (!locks) return no_lock_here();
        Ref lock_file = lock_file_of(page);
        if (!lock_file) return false;
        Ref flags = os_flags(os, kLockOpenFlags);
        if (!flags) return false;
        Ref mode = Ref::steal(PyLong_FromLong(0666));
        if (!mode) return false;
        if (!get_ready(os, locks.get(), lock_file.get())) return false;
        Ref patience = number(kLockPatience);
        if (!patience) return false;
        Ref now = time_call("monotonic", {});
        if (!now) return false;
        Ref deadline = Ref::steal(PyNumber_Add(now.get(), patience.get()));
        if (!deadline) return false;
        for (;;) {
            Ref fd = call_method(os, "open", {lock_file.get(), flags.get(), mode.get()});
            if (!fd) return no_lock_here();
            set_file_number(fd.get());
            const int locked = try_lock(locks.get(), fd.get());
            // A lock on a file that is no longer the one of that name (it was
            // replaced or removed meanwhile) keeps nobody out: try again.
            const int held = locked == 1 ? still_named(os, fd.get(), lock_file.get()) : locked;
            if (held == 1) {
                holding_ = true;
                return true;
            }
            if (!tidy([&] { return run(close_); })) return false;
            // A lock file of its own that this installer made is not left
            // behind; while another installer has it open it stays.
            if (remove_.fn && !tidy([&] { return run(remove_); })) return false;
            if (held < 0) return no_lock_here();
            now = time_call("monotonic", {});
            if (!now) return false;
            const int late = PyObject_RichCompareBool(now.get(), deadline.get(), Py_GT);
            if (late < 0) return false;
            if (late) return true;
            if (locked == 0 && !pause(kLockPause)) return false;
        }
    }

    // Lets go of the lock (also with an error on its way) and returns `ok`,
    // the edit's outcome, unless letting go was interrupted.
    bool release(bool ok) {
        if (!holding_) return ok;
        holding_ = false;
        bool fine = !unlock_.fn || tidy([&] { return run(unlock_); });
        fine = tidy([&] { return run(close_); }) && fine;
        if (remove_.fn) fine = tidy([&] { return run(remove_); }) && fine;
        return fine && ok;
    }

private:
    // A call made ready before the lock is taken: letting go of it must not
    // need anything new from the allocator, which may just have failed.
    struct Ready {
        Ref fn;
        Ref args;  // a tuple; a file number slot is filled in later
    };

    static bool run(const Ready& ready) {
        return static_cast<bool>(Ref::steal(PyObject_Call(ready.fn.get(), ready.args.get(),
                                                          nullptr)));
    }

    bool get_ready(PyObject* os, PyObject* locks, PyObject* lock_file) {
        close_.fn = attr(os, "close");
        if (!close_.fn) return false;
        close_.args = Ref::steal(PyTuple_Pack(1, Py_None));
        if (!close_.args) return false;
        if (!ready_unlock(locks, unlock_.fn, unlock_.args)) return false;
        if (kRemoveLockFile) {
            remove_.fn = attr(os, "remove");
            if (!remove_.fn) return false;
            remove_.args = Ref::steal(PyTuple_Pack(1, lock_file));
            if (!remove_.args) return false;
        }
        return true;
    }

    // The file number goes into the ready calls' first slot. The tuples are
    // this lock's own, not yet seen by anyone else.
    void set_file_number(PyObject* fd) {
        for (Ready* ready : {&close_, &unlock_}) {
            if (!ready->args) continue;
            PyObject* previous = PyTuple_GET_ITEM(ready->args.get(), 0);
            PyTuple_SET_ITEM(ready->args.get(), 0, Py_NewRef(fd));
            Py_DECREF(previous);
        }
    }

    // 1 when `fd` is the file that `name` names, 0 when not, -1 on error.
    static int still_named(PyObject* os, PyObject* fd, PyObject* name) {
        Ref held = call_method(os, "fstat", {fd});
        if (!held) return -1;
        Ref named = call_method(os, "stat", {name});
        if (!named) {
            if (!raised(PyExc_FileNotFoundError)) return -1;
            PyErr_Clear();
            return 0;
        }
        Ref held_file = status_facts(held.get(), kSameFile);
        if (!held_file) return -1;
        Ref named_file = status_facts(named.get(), kSameFile);
        if (!named_file) return -1;
        return same(held_file.get(), named_file.get());
    }

    bool holding_ = false;
    Ready close_;
    Ready unlock_;
    Ready remove_;
};

// --- Acting only on the file that was checked --------------------------------
//
// Whoever can write the page's folder can swap a name for a link to another
// file at any moment. So the page is opened without following a link where
// the system can refuse to, and without creating anything, and is checked
// through that open file number before anything is done with it: it is read
// again and written only through that number. The new file beside it gets a
// name no one can foresee, and its owner and mode are checked and set through
// its own number.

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

// A file this edit opened by number, closed on every way out. The call that
// closes it is made ready before the file is opened: closing must not need
// anything new from the allocator, which may just have failed.
class Descriptor {
public:
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (!fd_) return;
        Ref pending = Ref::steal(PyErr_GetRaisedException());
        close_now();
        PyErr_Clear();
        PyErr_SetRaisedException(pending.release());
    }

    // os.open(path, flags, mode); false with the error set.
    bool open(PyObject* os, PyObject* path, PyObject* flags, PyObject* mode) {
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
    bool close_now() {
        fd_ = Ref{};
        return static_cast<bool>(
            Ref::steal(PyObject_Call(close_fn_.get(), close_args_.get(), nullptr)));
    }

    Ref fd_;
    Ref close_fn_;
    Ref close_args_;
};

// A file object over an open file number that leaves the number open when it
// is closed; text modes use the interpreter's defaults, as opening by name.
Ref file_over(const Descriptor& fd, const char* mode) {
    Ref mode_text = Ref::steal(PyUnicode_FromString(mode));
    if (!mode_text) return {};
    Ref buffering = Ref::steal(PyLong_FromLong(-1));
    if (!buffering) return {};
    return call(g_open, {fd.get(), mode_text.get(), buffering.get(), Py_None, Py_None, Py_None,
                         Py_False});
}

// Back to the start of the open file, cutting it to `length` bytes first
// when `length` is given.
bool rewind(PyObject* os, const Descriptor& fd, PyObject* length = nullptr) {
    Ref start = Ref::steal(PyLong_FromLong(0));
    if (!start) return false;
    if (length && !call_method(os, "ftruncate", {fd.get(), length})) return false;
    return static_cast<bool>(call_method(os, "lseek", {fd.get(), start.get(), start.get()}));
}

// Sets the file name of the pending OSError to `path`, so that it reads as
// the error of opening the page by the name it was given.
void name_in_error(PyObject* path) {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (PyObject_SetAttrString(exc.get(), "filename", path) < 0) return;
    PyErr_SetRaisedException(exc.release());
}

// Whether the pending error of opening the page says that the page is no
// longer there under its name: gone, or the name now a link, which the open
// refuses. 1 yes (the error cleared), 0 no (it stays pending), -1 when
// telling failed (that error is set instead).
int gone_or_linked() {
    if (raised(PyExc_FileNotFoundError) || raised(PyExc_NotADirectoryError)) {
        PyErr_Clear();
        return 1;
    }
    if (!raised(PyExc_OSError)) return 0;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref code = attr(exc.get(), "errno");
    if (!code) return -1;
    Ref codes = Ref::steal(PyImport_ImportModule("errno"));
    if (!codes) return -1;
    Ref loop = attr(codes.get(), "ELOOP");
    if (!loop) {
        if (!raised(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        PyErr_SetRaisedException(exc.release());
        return 0;
    }
    const int linked = same(code.get(), loop.get());
    if (linked < 0) return -1;
    if (linked) return 1;
    PyErr_SetRaisedException(exc.release());
    return 0;
}

enum class Check {
    as_read,  // the page is the file and the version that was read
    changed,  // it is not (changed, replaced, gone): nothing to act on, no error
    failed,   // the error is set
};

// Checks, through the page's open file number `fd`, that the page's real
// name `target` still leads to the file that `page` was read from, in that
// version, byte for byte; `status` is then that file's status. Where `fd` is
// not open yet, it is opened here for writing, without creating a file and,
// where the system can, without following a link; a page that refuses
// writing reports the interpreter's own error with its path, as opening it
// by that path would.
Check check_page(PyObject* os, PyObject* path, PyObject* target, const Snapshot& page,
                 Descriptor& fd, Ref& status) {
    if (!fd) {
        constexpr const char* kNeeded[] = {"O_RDWR"};
        constexpr const char* kWhereOffered[] = {"O_NOFOLLOW", "O_NONBLOCK", "O_BINARY"};
        Ref flags = open_flags(os, kNeeded, kWhereOffered);
        if (!flags) return Check::failed;
        Ref no_mode = Ref::steal(PyLong_FromLong(0));
        if (!no_mode) return Check::failed;
        if (!fd.open(os, target, flags.get(), no_mode.get())) {
            const int gone = gone_or_linked();
            if (gone != 0) return gone > 0 ? Check::changed : Check::failed;
            if (raised(PyExc_OSError)) name_in_error(path);
            return Check::failed;
        }
    }
    status = call_method(os, "fstat", {fd.get()});
    if (!status) return Check::failed;
    Ref version = status_facts(status.get(), kSameVersion);
    if (!version) return Check::failed;
    const int same_version = same(version.get(), page.version.get());
    if (same_version <= 0) return same_version < 0 ? Check::failed : Check::changed;

    Ref named = call_method(os, "lstat", {target});
    if (!named) {
        if (!raised(PyExc_FileNotFoundError)) return Check::failed;
        PyErr_Clear();
        return Check::changed;
    }
    Ref named_file = status_facts(named.get(), kSameFile);
    if (!named_file) return Check::failed;
    Ref open_file = status_facts(status.get(), kSameFile);
    if (!open_file) return Check::failed;
    const int same_file = same(named_file.get(), open_file.get());
    if (same_file <= 0) return same_file < 0 ? Check::failed : Check::changed;

    if (!rewind(os, fd)) return Check::failed;
    Ref file = file_over(fd, "rb");
    if (!file) return Check::failed;
    Ref now;
    if (!with_block(file.get(), [&](PyObject* f) {
            now = call_method(f, "read", {});
            return static_cast<bool>(now);
        })) {
        return Check::failed;
    }
    if (!now) {
        PyErr_SetString(PyExc_SystemError, "the page's file object swallowed an error");
        return Check::failed;
    }
    const int same_bytes = same(now.get(), page.bytes.get());
    if (same_bytes <= 0) return same_bytes < 0 ? Check::failed : Check::changed;
    return Check::as_read;
}

// --- Writing the new text ---------------------------------------------------

enum class Written {
    done,     // the page holds the new text
    failed,   // the page keeps its bytes; the error is set
    changed,  // the page is no longer what was read: nothing written, no error
    refused,  // replacing the page was refused or would change its identity:
              // nothing written, no error; the page is to be written in place
};

Written written_after(Check check) {
    return check == Check::failed ? Written::failed : Written::changed;
}

// Writes the items one after the other (nothing between them) into an open
// text file and closes it. With `os`, the text is also pushed to the disk
// before the block ends: a full disk may only show there.
bool write_items(PyObject* file, PyObject* new_lines, PyObject* os) {
    return with_block(file, [&](PyObject* f) {
        if (!call_method(f, "writelines", {new_lines})) return false;
        if (!os) return true;
        if (!call_method(f, "flush", {})) return false;
        Ref fd = call_method(f, "fileno", {});
        return fd && call_method(os, "fsync", {fd.get()});
    });
}

// Writes the page itself through its own checked file number, so that it
// keeps its identity (owner, links, the folder entry). Its previous bytes,
// checked to be the ones read, are put back if the write fails, so the page
// is never left cut short.
Written write_in_place(PyObject* os, PyObject* path, PyObject* target, PyObject* new_lines,
                       const Snapshot& page, Descriptor& fd) {
    Ref status;
    const Check as_read = check_page(os, path, target, page, fd, status);
    if (as_read != Check::as_read) return written_after(as_read);
    Ref empty = Ref::steal(PyLong_FromLong(0));
    if (!empty) return Written::failed;
    const bool written = [&] {
        if (!rewind(os, fd, empty.get())) return false;
        Ref file = file_over(fd, "w");
        return file && write_items(file.get(), new_lines, nullptr);
    }();
    if (written) return fd.close_quietly() ? Written::done : Written::failed;
    tidy([&] {
        if (!rewind(os, fd, empty.get())) return false;
        Ref back = file_over(fd, "wb");
        return back && with_block(back.get(), [&](PyObject* f) {
                   return static_cast<bool>(call_method(f, "write", {page.bytes.get()}));
               });
    });
    return Written::failed;
}

// A new file beside the page, under a name of the page's with a random part,
// made exclusively and readable by this user only until it gets the page's
// mode: a file of that name that is already there is someone else's and is
// left alone. False with the error set when none could be made; then no file
// of ours is left.
bool create_temp(PyObject* os, PyObject* target, Ref& temp, Descriptor& fd) {
    constexpr const char* kNeeded[] = {"O_WRONLY", "O_CREAT", "O_EXCL"};
    constexpr const char* kWhereOffered[] = {"O_NOFOLLOW", "O_BINARY"};
    Ref flags = open_flags(os, kNeeded, kWhereOffered);
    if (!flags) return false;
    Ref owner_only = Ref::steal(PyLong_FromLong(0600));
    if (!owner_only) return false;
    Ref random_bytes = Ref::steal(PyLong_FromLong(8));
    if (!random_bytes) return false;
    for (int attempt = 0;; ++attempt) {
        Ref random = call_method(os, "urandom", {random_bytes.get()});
        if (!random) return false;
        Ref random_part = call_method(random.get(), "hex", {});
        if (!random_part) return false;
        Ref suffix = Ref::steal(PyUnicode_FromFormat(".%S.tmp", random_part.get()));
        if (!suffix) return false;
        temp = path_with_suffix(target, suffix.get());
        if (!temp) return false;
        if (fd.open(os, temp.get(), flags.get(), owner_only.get())) return true;
        if (raised(PyExc_FileExistsError)) {
            if (attempt >= 99) return false;
            PyErr_Clear();
            continue;
        }
        // Opening can fail after the file was made; that file is ours.
        tidy([&] { return call_method(os, "remove", {temp.get()}); });
        return false;
    }
}

// The page's permission bits.
Ref permission_bits(PyObject* page_status) {
    Ref st_mode = attr(page_status, "st_mode");
    if (!st_mode) return {};
    Ref mask = Ref::steal(PyLong_FromLong(07777));
    if (!mask) return {};
    return Ref::steal(PyNumber_And(st_mode.get(), mask.get()));
}

// os.fchmod, or none (no error) where this system's os has none.
Ref mode_by_number(PyObject* os) {
    Ref fchmod = attr(os, "fchmod");
    if (!fchmod && raised(PyExc_AttributeError)) PyErr_Clear();
    return fchmod;
}

// Writes the new text to a new file beside the page, which takes the page's
// place only once the whole text is on the disk with the page's permission
// bits: a failed write leaves the page as it was and no new file behind.
// The page is opened and checked through `page_fd` right before it is
// replaced, and closed again first (Windows replaces no file held open).
Written replace_page(PyObject* os, PyObject* path, PyObject* target, PyObject* new_lines,
                     PyObject* page_status, const Snapshot& page, Descriptor& page_fd) {
    Ref temp;
    Descriptor temp_fd;
    if (!create_temp(os, target, temp, temp_fd)) {
        if (!raised(PyExc_OSError)) return Written::failed;
        PyErr_Clear();  // the folder takes no new file
        return Written::refused;
    }
    const auto remove_temp = [&] {
        return static_cast<bool>(call_method(os, "remove", {temp.get()}));
    };
    // Gives the new file up. An error of the file system means only that
    // this way is closed; any other error is the edit's failure.
    const auto give_up = [&](Written otherwise) {
        const bool refusal = PyErr_Occurred() && raised(PyExc_OSError);
        const bool closed = temp_fd.close_quietly();
        if (!tidy(remove_temp) || !closed) return Written::failed;
        if (!refusal) return PyErr_Occurred() ? Written::failed : otherwise;
        PyErr_Clear();
        return Written::refused;
    };

    Ref file = file_over(temp_fd, "w");
    if (!file || !write_items(file.get(), new_lines, os)) return give_up(Written::failed);
    // The new file's owner and mode, through its own number: its name may
    // already lead elsewhere.
    Ref temp_status = call_method(os, "fstat", {temp_fd.get()});
    if (!temp_status) return give_up(Written::failed);
    Ref theirs = status_facts(page_status, kOwner);
    if (!theirs) return give_up(Written::failed);
    Ref ours = status_facts(temp_status.get(), kOwner);
    if (!ours) return give_up(Written::failed);
    const int alike = same(theirs.get(), ours.get());
    if (alike < 0) return give_up(Written::failed);
    if (alike == 0) return give_up(Written::refused);
    Ref temp_file = status_facts(temp_status.get(), kSameFile);
    if (!temp_file) return give_up(Written::failed);
    Ref bits = permission_bits(page_status);
    if (!bits) return give_up(Written::failed);
    Ref fchmod = mode_by_number(os);
    if (PyErr_Occurred()) return give_up(Written::failed);
    if (fchmod && !call(fchmod.get(), {temp_fd.get(), bits.get()})) {
        return give_up(Written::failed);
    }
    if (!temp_fd.close()) return give_up(Written::failed);
    // Windows has no fchmod; there a name cannot be swapped for a link
    // without privilege.
    if (!fchmod && !call_method(os, "chmod", {temp.get(), bits.get()})) {
        return give_up(Written::failed);
    }

    for (int tries = 1;; ++tries) {
        Ref status;
        const Check as_read = check_page(os, path, target, page, page_fd, status);
        if (as_read != Check::as_read) return give_up(written_after(as_read));
        if (!page_fd.close_quietly()) return give_up(Written::failed);
        // The new file's name still leads to the file written above. Whoever
        // can write the folder can still swap it before the replacement, but
        // could as well have put anything in the page's place directly.
        Ref named = call_method(os, "lstat", {temp.get()});
        if (!named) return give_up(Written::failed);
        Ref named_file = status_facts(named.get(), kSameFile);
        if (!named_file) return give_up(Written::failed);
        const int still_ours = same(named_file.get(), temp_file.get());
        if (still_ours <= 0) return give_up(still_ours < 0 ? Written::failed : Written::refused);
        if (call_method(os, "replace", {temp.get(), target})) return Written::done;
        // Windows refuses while a program holds the page open; such holds
        // are often brief (a scan, a reader).
        if (tries >= kReplaceTries || !raised(PyExc_PermissionError)) {
            return give_up(Written::failed);
        }
        PyErr_Clear();
        if (!pause(kReplacePause)) return give_up(Written::failed);
    }
}

// Puts the new text in place of the page that `page` was read from.
Written write_back(PyObject* os, PyObject* path, PyObject* new_lines, const Snapshot& page) {
    // A link keeps pointing at the page: the file it points to is written.
    Ref os_path = attr(os, "path");
    if (!os_path) return Written::failed;
    Ref target = call_method(os_path.get(), "realpath", {path});
    if (!target) return Written::failed;
    // A page that refuses writing keeps refusing, with the interpreter's own
    // error, even when its folder would take a new file.
    Descriptor page_fd;
    Ref status;
    const Check as_read = check_page(os, path, target.get(), page, page_fd, status);
    if (as_read != Check::as_read) return written_after(as_read);

    // A page with other names (hard links) would keep its old text under
    // those: it is written in place.
    Ref links = attr(status.get(), "st_nlink");
    if (!links) return Written::failed;
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return Written::failed;
    const int shared = PyObject_RichCompareBool(links.get(), one.get(), Py_GT);
    if (shared < 0) return Written::failed;

    if (!shared) {
        // Not held open meanwhile: on Windows that would keep other programs
        // from replacing or removing the page. It is opened and checked
        // afresh before it is replaced.
        if (!page_fd.close_quietly()) return Written::failed;
        const Written replaced =
            replace_page(os, path, target.get(), new_lines, status.get(), page, page_fd);
        if (replaced != Written::refused) return replaced;
    }
    return write_in_place(os, path, target.get(), new_lines, page, page_fd);
}

// --- The edit ---------------------------------------------------------------

// One edit of a page named by a path, under the page's lock. With
// `unless_listed`, a page that already lists the strategy is left alone.
bool edit_page(PyObject* os, PyObject* file_path, PyObject* path, PyObject* code_to_add,
               PyObject* target_line, bool unless_listed) {
    for (int round = 0; round < kEditRounds; ++round) {
        Snapshot page;
        if (!read_page(os, file_path, page)) return false;
        if (unless_listed) {
            const int listed = lists_strategy(page.lines.get());
            if (listed < 0) return false;
            if (listed) return true;
        }
        bool found = false;
        Ref new_lines = with_insertion(page.lines.get(), code_to_add, target_line, found);
        if (!new_lines) return false;
        if (!found) return print_not_found(target_line);
        const Written written = write_back(os, path, new_lines.get(), page);
        if (written != Written::changed) return written == Written::done;
    }
    PyErr_Format(PyExc_RuntimeError, "file changed while the code was being added: %R",
                 file_path);
    return false;
}

// An open file number names no folder to put a new file in and no page to
// lock: it is read and written in place.
bool edit_open_file(PyObject* file_path, PyObject* code_to_add, PyObject* target_line,
                    bool unless_listed) {
    Ref lines = read_lines(file_path);
    if (!lines) return false;
    if (unless_listed) {
        const int listed = lists_strategy(lines.get());
        if (listed < 0) return false;
        if (listed) return true;
    }
    bool found = false;
    Ref new_lines = with_insertion(lines.get(), code_to_add, target_line, found);
    if (!new_lines) return false;
    if (!found) return print_not_found(target_line);
    Ref file = open_file(file_path, "w");
    return file && write_items(file.get(), new_lines.get(), nullptr);
}

// The edit: false with the exception set when any step fails.
bool edit(PyObject* module, PyObject* file_path, PyObject* code_to_add, PyObject* target_line,
          bool unless_listed) {
    Ref os = module_os(module);
    if (!os) return false;
    Ref path = call_method(os.get(), "fspath", {file_path});
    if (!path) {
        if (!raised(PyExc_TypeError)) return false;
        PyErr_Clear();
        return edit_open_file(file_path, code_to_add, target_line, unless_listed);
    }
    PageLock lock;
    if (!lock.take(os.get(), path.get())) return false;
    return lock.release(
        edit_page(os.get(), file_path, path.get(), code_to_add, target_line, unless_listed));
}

// The edit's guard: an error of the Exception family becomes one printed
// line; anything else (an interrupt, an exit request) goes on to the caller.
bool report_failure() {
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
        return message && frame::print_object(message.get());
    });
}

// An edit with its guard; false (the error set, the editor's traceback entry
// added) only for what the guard lets through.
bool guarded_edit(PyObject* module, PyObject* file_path, PyObject* code_to_add,
                  PyObject* target_line, bool unless_listed) {
    if (edit(module, file_path, code_to_add, target_line, unless_listed) || report_failure()) {
        return true;
    }
    frame::add_traceback(kEditor.qualname, kModuleName, kEditor.line);
    return false;
}

PyObject* add_code_after_line(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
    PyObject* params[3];
    if (!frame::bind_args(kEditor, args, nargsf, kwnames, params)) {
        frame::add_traceback(kEditor.qualname, kModuleName, kEditor.line);
        return nullptr;
    }
    if (!guarded_edit(module, params[0], params[1], params[2], false)) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef g_editor_def = {
    "add_code_after_line",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&add_code_after_line)),
    METH_FASTCALL | METH_KEYWORDS,
    frame::text_signature<kEditor>(),
};

// --- The import-time run ----------------------------------------------------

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
    if (!anchor || !guarded_edit(module, page.get(), code1.get(), anchor.get(), true))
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
