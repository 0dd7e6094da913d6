// The page writing: the page is checked through the file it opened, then
// replaced by a new file written beside it or, where that is refused or
// would change the page's identity, written in place with its old bytes put
// back if that write fails.
#include "page_writing.hpp"

#include "file_steps.hpp"
#include "page_folder.hpp"

namespace installer {

namespace {

// A replacement the system refuses (on Windows: a program holds the page
// open) is tried this often, this many seconds apart, before the page is
// written in place.
constexpr int kReplaceTries = 5;
constexpr double kReplacePause = 0.1;

// --- Acting only on the file that was checked --------------------------------
//
// Whoever can write the page's folder can swap a name for a link to another
// file at any moment. So the page is opened without following a link where
// the system can refuse to, and without creating anything, and is checked
// through that open file number before anything is done with it: it is read
// again and written only through that number. The new file beside it gets a
// name no one can foresee, and its owner and mode are checked and set through
// its own number. Every name is taken in the folder held open since the
// first check (page_folder.cpp), whatever a folder above it becomes.

// Sets the file name of the pending OSError to `path`, so that it reads as
// the error of opening the page by the name it was given.
void name_in_error(PyObject* path) {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (PyObject_SetAttrString(exc.get(), "filename", path) < 0) return;
    PyErr_SetRaisedException(exc.release());
}

enum class Check {
    as_read,  // the page is the file and the version that was read
    changed,  // it is not (changed, replaced, gone): nothing to act on, no error
    failed,   // the error is set
};

// Checks, through the page's open file number `fd`, that the page's name in
// its folder still leads to the file that `page` was read from, in that
// version, byte for byte; `status` is then that file's status. Where `fd` is
// not open yet, it is opened here for writing, without creating a file and,
// where the system can, without following a link; a page that refuses
// writing reports the interpreter's own error with its path, as opening it
// by that path would.
Check check_page(PyObject* os, PyObject* path, const PageFolder& folder, const Snapshot& page,
                 FileNumber& fd, Ref& status) {
    if (!fd) {
        constexpr const char* kNeeded[] = {"O_RDWR"};
        constexpr const char* kWhereOffered[] = {"O_NOFOLLOW", "O_NONBLOCK", "O_BINARY"};
        Ref flags = open_flags(os, kNeeded, kWhereOffered);
        if (!flags) return Check::failed;
        Ref no_mode = Ref::steal(PyLong_FromLong(0));
        if (!no_mode) return Check::failed;
        if (!folder.open_file(os, fd, folder.page(), flags.get(), no_mode.get())) {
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
    const int same_version = equal(version.get(), page.version.get());
    if (same_version <= 0) return same_version < 0 ? Check::failed : Check::changed;

    Ref named = folder.status(os, folder.page());
    if (!named) {
        if (!raised(PyExc_FileNotFoundError)) return Check::failed;
        PyErr_Clear();
        return Check::changed;
    }
    Ref named_file = status_facts(named.get(), kSameFile);
    if (!named_file) return Check::failed;
    Ref opened_file = status_facts(status.get(), kSameFile);
    if (!opened_file) return Check::failed;
    const int same_file = equal(named_file.get(), opened_file.get());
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
    const int same_bytes = equal(now.get(), page.bytes.get());
    if (same_bytes <= 0) return same_bytes < 0 ? Check::failed : Check::changed;
    return Check::as_read;
}

// --- Writing the new text ---------------------------------------------------

Written written_after(Check check) {
    return check == Check::failed ? Written::failed : Written::changed;
}

// len(data), as an int.
Ref byte_count(PyObject* data) {
    const Py_ssize_t count = PyObject_Size(data);
    return count < 0 ? Ref{} : Ref::steal(PyLong_FromSsize_t(count));
}

// Makes sure the page's file has room for `data` before a byte of the page
// is written over: the file system reserves the new size where it can
// (os.posix_fallocate), else the part that grows the page is written first,
// past its old end, and pushed to the disk. A full disk shows here, with the
// page's bytes untouched; the file may have grown past them (the caller cuts
// it back).
bool make_room(PyObject* os, const FileNumber& fd, PyObject* old_size, PyObject* data) {
    const Py_ssize_t new_size = PyObject_Size(data);
    if (new_size < 0) return false;
    const Py_ssize_t kept = PyLong_AsSsize_t(old_size);
    if (kept < 0 && PyErr_Occurred()) return false;
    if (new_size <= kept) return true;
    Ref start = Ref::steal(PyLong_FromLong(0));
    if (!start) return false;
    Ref size = Ref::steal(PyLong_FromSsize_t(new_size));
    if (!size) return false;
    Ref reserve = attr(os, "posix_fallocate");
    if (!reserve) {
        if (!raised(PyExc_AttributeError)) return false;
        PyErr_Clear();
    } else {
        if (call(reserve.get(), {fd.get(), start.get(), size.get()})) return true;
        // A file system that reserves nothing gets the growth written.
        const int full = disk_full();
        if (full != 0 || !raised(PyExc_OSError)) return false;
        PyErr_Clear();
    }
    Ref growth = Ref::steal(PySequence_GetSlice(data, kept, new_size));
    if (!growth) return false;
    return write_at(os, fd, old_size, growth.get()) &&
           call_method(os, "fsync", {fd.get()});
}

// Writes the page itself through its own checked file number, so that it
// keeps its identity (owner, links, the folder entry). Nothing of the page is
// written over before the new text is sure to fit; should the write fail
// after that, the page's previous bytes, checked to be the ones read, are
// put back in the room that is now certain. So the page holds either its
// old bytes or the new ones.
Written write_in_place(PyObject* os, PyObject* path, const PageFolder& folder, PyObject* data,
                       const Snapshot& page, FileNumber& fd) {
    Ref status;
    const Check as_read = check_page(os, path, folder, page, fd, status);
    if (as_read != Check::as_read) return written_after(as_read);
    Ref start = Ref::steal(PyLong_FromLong(0));
    if (!start) return Written::failed;
    Ref old_size = byte_count(page.bytes.get());
    if (!old_size) return Written::failed;
    Ref new_size = byte_count(data);
    if (!new_size) return Written::failed;
    const auto cut_back = [&] {
        return static_cast<bool>(call_method(os, "ftruncate", {fd.get(), old_size.get()}));
    };
    if (!make_room(os, fd, old_size.get(), data)) {
        tidy(cut_back);
        return Written::failed;
    }
    const bool written = write_at(os, fd, start.get(), data) &&
                         call_method(os, "ftruncate", {fd.get(), new_size.get()}) &&
                         call_method(os, "fsync", {fd.get()});
    if (written) return fd.close_quietly() ? Written::done : Written::failed;
    tidy([&] { return write_at(os, fd, start.get(), page.bytes.get()) && cut_back(); });
    return Written::failed;
}

// A new file beside the page, under a name of the page's with a random part,
// made exclusively and readable by this user only until it gets the page's
// mode: a file of that name that is already there is someone else's and is
// left alone. False with the error set when none could be made; then no file
// of ours is left.
bool create_temp(PyObject* os, const PageFolder& folder, Ref& temp, FileNumber& fd) {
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
        temp = folder.beside_page(suffix.get());
        if (!temp) return false;
        if (folder.open_file(os, fd, temp.get(), flags.get(), owner_only.get())) return true;
        if (raised(PyExc_FileExistsError)) {
            if (attempt >= 99) return false;
            PyErr_Clear();
            continue;
        }
        // Opening can fail after the file was made; that file is ours.
        tidy([&] { return folder.remove(os, temp.get()); });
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
Written replace_page(PyObject* os, PyObject* path, const PageFolder& folder, PyObject* data,
                     PyObject* page_status, const Snapshot& page, FileNumber& page_fd) {
    Ref temp;
    FileNumber temp_fd;
    if (!create_temp(os, folder, temp, temp_fd)) {
        if (!raised(PyExc_OSError)) return Written::failed;
        PyErr_Clear();  // the folder takes no new file
        return Written::refused;
    }
    const auto remove_temp = [&] { return folder.remove(os, temp.get()); };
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

    Ref start = Ref::steal(PyLong_FromLong(0));
    if (!start) return give_up(Written::failed);
    if (!write_at(os, temp_fd, start.get(), data) ||
        !call_method(os, "fsync", {temp_fd.get()})) {
        return give_up(Written::failed);
    }
    // The new file's owner and mode, through its own number: its name may
    // already lead elsewhere.
    Ref temp_status = call_method(os, "fstat", {temp_fd.get()});
    if (!temp_status) return give_up(Written::failed);
    Ref theirs = status_facts(page_status, kOwner);
    if (!theirs) return give_up(Written::failed);
    Ref ours = status_facts(temp_status.get(), kOwner);
    if (!ours) return give_up(Written::failed);
    const int alike = equal(theirs.get(), ours.get());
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
        const Check as_read = check_page(os, path, folder, page, page_fd, status);
        if (as_read != Check::as_read) return give_up(written_after(as_read));
        if (!page_fd.close_quietly()) return give_up(Written::failed);
        // The new file's name still leads to the file written above. Whoever
        // can write the folder can still swap it before the replacement, but
        // could as well have put anything in the page's place directly.
        Ref named = folder.status(os, temp.get());
        if (!named) return give_up(Written::failed);
        Ref named_file = status_facts(named.get(), kSameFile);
        if (!named_file) return give_up(Written::failed);
        const int still_ours = equal(named_file.get(), temp_file.get());
        if (still_ours <= 0) return give_up(still_ours < 0 ? Written::failed : Written::refused);
        const int same_folder = folder.still_at_its_path();
        if (same_folder <= 0) return give_up(same_folder < 0 ? Written::failed : Written::changed);
        if (folder.replace_page(os, temp.get())) return Written::done;
        // Windows refuses while a program holds the page open; such holds
        // are often brief (a scan, a reader).
        if (tries >= kReplaceTries || !raised(PyExc_PermissionError)) {
            return give_up(Written::failed);
        }
        PyErr_Clear();
        if (!pause(kReplacePause)) return give_up(Written::failed);
    }
}

Written write_through(PyObject* os, PyObject* path, PyObject* new_lines, const Snapshot& page,
                      PageFolder& folder) {
    // The new text's bytes, made before anything is written: text that
    // cannot be written leaves every file as it was.
    Ref data = encoded(new_lines);
    if (!data) return Written::failed;
    // A link keeps pointing at the page: the file it points to is written.
    Ref os_path = attr(os, "path");
    if (!os_path) return Written::failed;
    Ref target = call_method(os_path.get(), "realpath", {path});
    if (!target) return Written::failed;
    switch (folder.open(os, target.get())) {
        case PageFolder::Opened::failed: return Written::failed;
        case PageFolder::Opened::changed: return Written::changed;
        case PageFolder::Opened::held:
        case PageFolder::Opened::unheld: break;
    }
    // A page that refuses writing keeps refusing, with the interpreter's own
    // error, even when its folder would take a new file.
    FileNumber page_fd;
    Ref status;
    const Check as_read = check_page(os, path, folder, page, page_fd, status);
    if (as_read != Check::as_read) return written_after(as_read);

    // A page with other names (hard links) would keep its old text under
    // those: it is written in place.
    Ref links = attr(status.get(), "st_nlink");
    if (!links) return Written::failed;
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return Written::failed;
    const int shared = PyObject_RichCompareBool(links.get(), one.get(), Py_GT);
    if (shared < 0) return Written::failed;

    if (!shared && folder.held()) {
        // Not held open meanwhile: on Windows that would keep other programs
        // from replacing or removing the page. It is opened and checked
        // afresh before it is replaced.
        if (!page_fd.close_quietly()) return Written::failed;
        const Written replaced =
            replace_page(os, path, folder, data.get(), status.get(), page, page_fd);
        if (replaced != Written::refused) return replaced;
    }
    return write_in_place(os, path, folder, data.get(), page, page_fd);
}

}  // namespace

Written write_back(PyObject* os, PyObject* path, PyObject* new_lines, const Snapshot& page) {
    PageFolder folder;
    const Written written = write_through(os, path, new_lines, page, folder);
    return folder.let_go() ? written : Written::failed;
}

}  // namespace installer
