// The page's lock. Other installers (another host starting at the same
// moment) wait for it; an edit holds it for a few milliseconds only.
#include "page_lock.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <string_view>

namespace installer {

namespace {

// Another installer holds the lock only for the few milliseconds of its own
// edit, and a dozen hosts starting at once take well under a second; a
// holder that keeps it this long is not an installer at work, and the edit
// gives up rather than write beside it.
constexpr double kLockPatience = 15.0;
// The pause between tries starts short and doubles up to its cap, each one
// drawn at random from its upper half, so that installers that found the
// lock taken at the same moment do not keep trying in step.
constexpr double kFirstPause = 0.001;
constexpr double kLongestPause = 0.1;

class BackOff {
public:
    BackOff()
        : draws_(std::random_device{}() ^
                 static_cast<unsigned>(
                     std::chrono::steady_clock::now().time_since_epoch().count())) {}

    double next() {
        const double pause = std::uniform_real_distribution<double>(0.5, 1.0)(draws_) * pause_;
        pause_ = std::min(pause_ * 2, kLongestPause);
        return pause;
    }

private:
    std::minstd_rand draws_;
    double pause_ = kFirstPause;
};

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

// locking(fd, LK_UNLCK, 1), prepared with a free slot for the file number.
bool prepare_unlock(PyObject* locks, Ref& fn, Ref& args) {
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
    Ref mode = flags_of(locks, kExclusiveNow);
    if (!mode) return -1;
    if (call_method(locks, "flock", {fd, mode.get()})) return 1;
    if (!raised(PyExc_BlockingIOError)) return -1;
    PyErr_Clear();
    return 0;
}

// Closing the file lets go of the lock.
bool prepare_unlock(PyObject*, Ref&, Ref&) { return true; }

constexpr bool kRemoveLockFile = false;
#endif

// Errors that mean only that this system or file system offers no lock
// here: the edit goes on without one.
PageLock::Taken no_lock_here() {
    if (!raised(PyExc_OSError) && !raised(PyExc_ImportError)) return PageLock::Taken::failed;
    PyErr_Clear();
    return PageLock::Taken::none_here;
}

}  // namespace

PageLock::~PageLock() {
    if (!holding_) return;
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    let_go();
    PyErr_Clear();
    PyErr_SetRaisedException(pending.release());
}

PageLock::Taken PageLock::take(const Page& page) {
    Ref locks = Ref::steal(PyImport_ImportModule(kLockModule));
    if (!locks) return no_lock_here();
    Ref lock_file = lock_file_of(page.name());
    if (!lock_file) return Taken::failed;
    Ref flags = fs_.flags(kLockOpenFlags);
    if (!flags) return Taken::failed;
    Ref mode = Ref::steal(PyLong_FromLong(0666));
    if (!mode) return Taken::failed;
    if (!prepare_calls(locks.get(), lock_file.get())) return Taken::failed;
    Ref patience = frame::number(kLockPatience);
    if (!patience) return Taken::failed;
    Ref now = time_call("monotonic", {});
    if (!now) return Taken::failed;
    Ref deadline = Ref::steal(PyNumber_Add(now.get(), patience.get()));
    if (!deadline) return Taken::failed;
    BackOff back_off;
    for (;;) {
        Ref fd = fs_.call("open", {lock_file.get(), flags.get(), mode.get()});
        if (!fd) return no_lock_here();
        set_file_number(fd.get());
        const int locked = try_lock(locks.get(), fd.get());
        // A lock on a file that is no longer the one of that name (it was
        // replaced or removed meanwhile) keeps nobody out: try again.
        const int held = locked == 1 ? still_named(fd.get(), lock_file.get()) : locked;
        if (held == 1) {
            holding_ = true;
            return Taken::held;
        }
        if (!tidy([&] { return run(close_); })) return Taken::failed;
        // A lock file of its own that this installer made is not left
        // behind; while another installer has it open it stays.
        if (remove_.fn && !tidy([&] { return run(remove_); })) return Taken::failed;
        if (held < 0) return no_lock_here();
        now = time_call("monotonic", {});
        if (!now) return Taken::failed;
        const int late = PyObject_RichCompareBool(now.get(), deadline.get(), Py_GT);
        if (late < 0) return Taken::failed;
        if (late) {
            PyErr_Format(PyExc_TimeoutError,
                         "the page stayed locked by another program for %d seconds: %R",
                         static_cast<int>(kLockPatience), page.name());
            return Taken::failed;
        }
        if (locked == 0 && !pause(back_off.next())) return Taken::failed;
    }
}

bool PageLock::let_go() {
    holding_ = false;
    bool fine = !unlock_.fn || tidy([&] { return run(unlock_); });
    fine = tidy([&] { return run(close_); }) && fine;
    if (remove_.fn) fine = tidy([&] { return run(remove_); }) && fine;
    return fine;
}

bool PageLock::release(bool ok) {
    if (!holding_) return ok;
    return let_go() && ok;
}

bool PageLock::run(const PreparedCall& prepared) {
    return static_cast<bool>(
        Ref::steal(PyObject_Call(prepared.fn.get(), prepared.args.get(), nullptr)));
}

bool PageLock::prepare_calls(PyObject* locks, PyObject* lock_file) {
    close_.fn = fs_.attr("close");
    if (!close_.fn) return false;
    close_.args = Ref::steal(PyTuple_Pack(1, Py_None));
    if (!close_.args) return false;
    if (!prepare_unlock(locks, unlock_.fn, unlock_.args)) return false;
    if (kRemoveLockFile) {
        remove_.fn = fs_.attr("remove");
        if (!remove_.fn) return false;
        remove_.args = Ref::steal(PyTuple_Pack(1, lock_file));
        if (!remove_.args) return false;
    }
    return true;
}

// The file number goes into the prepared calls' first slot. The tuples are
// this lock's own, not yet seen by anyone else.
void PageLock::set_file_number(PyObject* fd) {
    for (PreparedCall* prepared : {&close_, &unlock_}) {
        if (!prepared->args) continue;
        // The slot's reference is the tuple's: taken out, then let go.
        Ref previous = Ref::steal(PyTuple_GET_ITEM(prepared->args.get(), 0));
        PyTuple_SET_ITEM(prepared->args.get(), 0, Py_NewRef(fd));
    }
}

// 1 when `fd` is the file that `name` names, 0 when not, -1 on error.
int PageLock::still_named(PyObject* fd, PyObject* name) const {
    Ref held = fs_.call("fstat", {fd});
    if (!held) return -1;
    Ref named = fs_.call("stat", {name});
    if (!named) {
        if (!raised(PyExc_FileNotFoundError)) return -1;
        PyErr_Clear();
        return 0;
    }
    Ref held_file = status_facts(held.get(), kSameFile);
    if (!held_file) return -1;
    Ref named_file = status_facts(named.get(), kSameFile);
    if (!named_file) return -1;
    return equal(held_file.get(), named_file.get());
}

}  // namespace installer
