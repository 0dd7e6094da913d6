// The page writing: the page is checked through the file it opened, then
// replaced by a new file written beside it or, where that is refused or
// would change the page's identity, written in place with its old bytes put
// back if that write fails.
#include "page_writing.hpp"

#include "file_steps.hpp"

#include <cerrno>
#include <utility>

namespace installer {

namespace {

// A replacement the system refuses (on Windows: a program holds the page
// open) is tried this often, this many seconds apart, before the page is
// written in place.
constexpr int kReplaceTries = 5;
constexpr double kReplacePause = 0.1;

// Where the page's replacement goes through the system's own call, which
// carries over what os.replace would lose: the page's ACL, its alternate
// streams (a download's Zone.Identifier) and its attributes.
#ifdef _WIN32
constexpr bool kSystemReplaces = true;
#else
constexpr bool kSystemReplaces = false;
#endif

// The page's attributes that the new file is given before the replacement
// (FILE_ATTRIBUTE_HIDDEN, _SYSTEM, _NOT_CONTENT_INDEXED): the system's
// replacement merges them too, but not everywhere it is offered. A read-only
// page is refused before (it cannot be opened for writing).
constexpr long kKeptAttributes = 0x2 | 0x4 | 0x2000;

// How the new file took the page's place, or why it did not.
enum class Swapped {
    done,     // the page is the new file
    refused,  // the error set; the page and the new file are as they were
    lost,     // the error set; the page's name holds neither file, whose
              // names the error gives: nothing more is touched
};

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

// One writing of the page: the page named `path` that `page` was read from,
// and its folder, held while the writing lasts; every os call goes through
// the edit's own os module.
class PageWriting {
public:
    PageWriting(const FileSystem& fs, Page& page, const Snapshot& read, bool may_replace)
        : fs_(fs), page_(page), read_(read), may_replace_(may_replace) {}

    // Puts `new_lines` in the page's place, only if the page is still what
    // was read, and lets go of the folder.
    Written write(PyObject* new_lines) {
        // The new text's bytes, made before anything is written: text that
        // cannot be written leaves every file as it was.
        Ref data = encoded(new_lines);
        return data ? write_bytes(data.get()) : Written::failed;
    }

private:
    // A writing within another (putting a change back) acts in the folder
    // that the other holds.
    Written write_bytes(PyObject* data) {
        if (page_.is_open()) return through(data);
        Written written = Written::failed;
        switch (page_.open()) {
            case Page::Opened::failed: break;
            case Page::Opened::changed: written = Written::changed; break;
            case Page::Opened::held:
            case Page::Opened::unheld: written = through(data); break;
        }
        return page_.let_go() ? written : Written::failed;
    }
    Written through(PyObject* data);
    int changed_after(FileNumber& old_fd, Ref& now) const;
    Written put_back(PyObject* theirs, PyObject* ours, PyObject* ours_file) const;
    Check check(FileNumber& fd, Ref& status) const;
    bool make_room(const FileNumber& fd, PyObject* old_size, PyObject* data) const;
    Written in_place(PyObject* data, FileNumber& fd) const;
    bool create_temp(Ref& temp, FileNumber& fd) const;
    Written replace(PyObject* data, PyObject* page_status, PyObject* attributes,
                    FileNumber& page_fd) const;
    Swapped swap(const SystemReplace* system, PyObject* temp, PyObject* backup,
                 PyObject* page_file, PyObject* temp_file) const;
    int mend(PyObject* temp, PyObject* backup, PyObject* page_file, PyObject* temp_file) const;
    bool drop_backup(PyObject* backup, PyObject* page_file) const;
    Ref identity(PyObject* name) const;

    const FileSystem& fs_;
    Page& page_;
    const Snapshot& read_;
    bool may_replace_;
    // Whether a change to the replaced file found after its replacement is
    // put back; not again by the writing that puts it back.
    bool put_back_changes_ = true;
};

// Checks, through the page's open file number `fd`, that the page's name in
// its folder still leads to the file that was read, in that version, byte
// for byte; `status` is then that file's status. Where `fd` is
// not open yet, it is opened here for writing, without creating a file and,
// where the system can, without following a link; a page that refuses
// writing reports the interpreter's own error with its path, as opening it
// by that path would.
Check PageWriting::check(FileNumber& fd, Ref& status) const {
    if (!fd) {
        constexpr const char* kNeeded[] = {"O_RDWR"};
        constexpr const char* kWhereOffered[] = {"O_NOFOLLOW", "O_NONBLOCK", "O_BINARY"};
        Ref flags = fs_.flags(kNeeded, kWhereOffered);
        if (!flags) return Check::failed;
        Ref no_mode = Ref::steal(PyLong_FromLong(0));
        if (!no_mode) return Check::failed;
        if (!page_.open_file(fd, page_.leaf(), flags.get(), no_mode.get())) {
            const int gone = gone_or_linked();
            if (gone != 0) return gone > 0 ? Check::changed : Check::failed;
            if (raised(PyExc_OSError)) name_in_error(page_.name());
            return Check::failed;
        }
    }
    status = fd.status();
    if (!status) return Check::failed;
    Ref version = status_facts(status.get(), kSameVersion);
    if (!version) return Check::failed;
    const int same_version = equal(version.get(), read_.version.get());
    if (same_version <= 0) return same_version < 0 ? Check::failed : Check::changed;

    Ref named = page_.status(page_.leaf());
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

    if (!fd.rewind()) return Check::failed;
    Ref file = fd.file("rb");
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
    const int same_bytes = equal(now.get(), read_.bytes.get());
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
// is written over. A file system that writes every change to new blocks
// (copy-on-write: btrfs, ZFS, APFS) needs room for the whole new text even
// where it only overwrites the page's bytes, so the whole text is first
// written past the page's old end and pushed to the disk, then cut off again:
// a full disk shows there, with the page's bytes untouched, whatever the file
// system. The growth is then reserved where the system can
// (os.posix_fallocate), else written past the old end once more. On failure
// the file may have grown past the page's bytes (the caller cuts it back).
bool PageWriting::make_room(const FileNumber& fd, PyObject* old_size, PyObject* data) const {
    const Py_ssize_t new_size = PyObject_Size(data);
    if (new_size < 0) return false;
    const Py_ssize_t kept = PyLong_AsSsize_t(old_size);
    if (kept < 0 && PyErr_Occurred()) return false;
    if (!fd.write_at(old_size, data) || !fd.sync()) return false;
    if (!fd.cut(old_size) || !fd.sync()) return false;
    if (new_size <= kept) return true;
    Ref start = Ref::steal(PyLong_FromLong(0));
    if (!start) return false;
    Ref size = Ref::steal(PyLong_FromSsize_t(new_size));
    if (!size) return false;
    Ref reserve = fs_.offered("posix_fallocate");
    if (!reserve) {
        if (PyErr_Occurred()) return false;
    } else {
        if (call(reserve.get(), {fd.get(), start.get(), size.get()})) return true;
        // A file system that reserves nothing gets the growth written.
        const int full = disk_full();
        if (full != 0 || !raised(PyExc_OSError)) return false;
        PyErr_Clear();
    }
    Ref growth = Ref::steal(PySequence_GetSlice(data, kept, new_size));
    if (!growth) return false;
    return fd.write_at(old_size, growth.get()) && fd.sync();
}

// Writes the page itself through its own checked file number, so that it
// keeps its identity (owner, links, the folder entry). Nothing of the page is
// written over before the whole new text was written beside its bytes;
// should the write fail after that (another program took the room in the
// moment between), the page's previous bytes, checked to be the ones read,
// are put back and the file cut back to them, each tried whatever became of
// the other.
Written PageWriting::in_place(PyObject* data, FileNumber& fd) const {
    Ref status;
    const Check as_read = check(fd, status);
    if (as_read != Check::as_read) return written_after(as_read);
    Ref start = Ref::steal(PyLong_FromLong(0));
    if (!start) return Written::failed;
    Ref old_size = byte_count(read_.bytes.get());
    if (!old_size) return Written::failed;
    Ref new_size = byte_count(data);
    if (!new_size) return Written::failed;
    const auto cut_back = [&] { return fd.cut(old_size.get()); };
    if (!make_room(fd, old_size.get(), data)) {
        tidy(cut_back);
        return Written::failed;
    }
    const bool written = fd.write_at(start.get(), data) && fd.cut(new_size.get()) && fd.sync();
    if (written) return fd.close_quietly() ? Written::done : Written::failed;
    tidy([&] { return fd.write_at(start.get(), read_.bytes.get()); });
    tidy(cut_back);
    return Written::failed;
}

// A new file beside the page, under a name of the page's with a random part,
// made exclusively and readable by this user only until it gets the page's
// mode: a file of that name that is already there is someone else's and is
// left alone. False with the error set when none could be made; then no file
// of ours is left.
bool PageWriting::create_temp(Ref& temp, FileNumber& fd) const {
    constexpr const char* kNeeded[] = {"O_WRONLY", "O_CREAT", "O_EXCL"};
    constexpr const char* kWhereOffered[] = {"O_NOFOLLOW", "O_BINARY"};
    Ref flags = fs_.flags(kNeeded, kWhereOffered);
    if (!flags) return false;
    Ref owner_only = Ref::steal(PyLong_FromLong(0600));
    if (!owner_only) return false;
    Ref random_bytes = Ref::steal(PyLong_FromLong(8));
    if (!random_bytes) return false;
    for (int attempt = 0;; ++attempt) {
        Ref random = fs_.call("urandom", {random_bytes.get()});
        if (!random) return false;
        Ref random_part = call_method(random.get(), "hex", {});
        if (!random_part) return false;
        Ref suffix = Ref::steal(PyUnicode_FromFormat(".%S.tmp", random_part.get()));
        if (!suffix) return false;
        temp = page_.beside(suffix.get());
        if (!temp) return false;
        if (page_.open_file(fd, temp.get(), flags.get(), owner_only.get())) return true;
        if (raised(PyExc_FileExistsError)) {
            if (attempt >= 99) return false;
            PyErr_Clear();
            continue;
        }
        // Opening can fail after the file was made; that file is ours.
        tidy([&] { return page_.remove(temp.get()); });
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

// The extended attributes of the open file `fd` as a list of (name, value)
// pairs: labels, and on Linux the access ACL (system.posix_acl_access). An
// empty list where the system or the file system keeps none.
Ref extended_attributes(const FileSystem& fs, const FileNumber& fd) {
    Ref pairs = Ref::steal(PyList_New(0));
    if (!pairs) return {};
    Ref list = fs.offered("listxattr");
    if (!list) return PyErr_Occurred() ? Ref{} : std::move(pairs);
    Ref names = call(list.get(), {fd.get()});
    if (!names) {
        if (!raised(PyExc_OSError)) return {};
        // A file system without extended attributes has none to keep.
        const int none_here = not_supported();
        if (none_here <= 0) return {};
        PyErr_Clear();
        return pairs;
    }
    Ref it = Ref::steal(PyObject_GetIter(names.get()));
    if (!it) return {};
    while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
        Ref value = fs.call("getxattr", {fd.get(), name.get()});
        if (!value) return {};
        Ref pair = Ref::steal(PyTuple_Pack(2, name.get(), value.get()));
        if (!pair || PyList_Append(pairs.get(), pair.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return pairs;
}

// Gives the open file `fd` these extended attributes. An OSError (a label
// this process may not set, a file system that keeps none) is left pending
// for the caller to tell from other errors.
bool give_attributes(const FileSystem& fs, const FileNumber& fd, PyObject* attributes) {
    const Py_ssize_t count = PyList_GET_SIZE(attributes);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* pair = PyList_GET_ITEM(attributes, i);  // borrowed
        PyObject* name = PyTuple_GET_ITEM(pair, 0);
        PyObject* value = PyTuple_GET_ITEM(pair, 1);
        if (!fs.call("setxattr", {fd.get(), name, value})) return false;
    }
    return true;
}

// Gives the new file `temp` the page's attributes among kKeptAttributes
// through the system's call (Written::done), or tells that it cannot have
// them (Written::refused, no error set): the page is then written in place,
// which keeps them.
Written keep_attributes(const FileSystem& fs, const SystemReplace* system, PyObject* page_status,
                        PyObject* temp_status, PyObject* temp) {
    Ref page_attributes = attr(page_status, "st_file_attributes");
    if (!page_attributes) return Written::failed;
    const long page_bits = PyLong_AsLong(page_attributes.get());
    if (page_bits == -1 && PyErr_Occurred()) return Written::failed;
    const long kept = page_bits & kKeptAttributes;
    if (kept == 0) return Written::done;
    if (!system) return Written::refused;
    Ref temp_attributes = attr(temp_status, "st_file_attributes");
    if (!temp_attributes) return Written::failed;
    const long temp_bits = PyLong_AsLong(temp_attributes.get());
    if (temp_bits == -1 && PyErr_Occurred()) return Written::failed;
    Ref bits = Ref::steal(PyLong_FromLong(temp_bits | kept));
    if (!bits) return Written::failed;
    Ref name = fs.call("fsdecode", {temp});
    if (!name) return Written::failed;
    long code = 0;
    const int set = system->set_attributes(name.get(), bits.get(), code);
    return set < 0 ? Written::failed : set > 0 ? Written::done : Written::refused;
}

// Writes the new text to a new file beside the page, which takes the page's
// place only once the whole text is on the disk with the page's permission
// bits and extended attributes (its ACL among them): a failed write leaves
// the page as it was and no new file behind. Attributes the new file cannot
// be given get the page written in place, which keeps them. On Windows the
// system's replacement carries the page's ACL, streams and attributes over
// itself (swap()); without it, a page whose attributes os cannot give is
// written in place.
// The page is opened and checked through `page_fd` right before it is
// replaced, and closed again first (Windows replaces no file held open).
Written PageWriting::replace(PyObject* data, PyObject* page_status, PyObject* attributes,
                             FileNumber& page_fd) const {
    Ref temp;
    FileNumber temp_fd(fs_);
    if (!create_temp(temp, temp_fd)) {
        if (!raised(PyExc_OSError)) return Written::failed;
        PyErr_Clear();  // the folder takes no new file
        return Written::refused;
    }
    const auto remove_temp = [&] { return page_.remove(temp.get()); };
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
    if (!temp_fd.write_at(start.get(), data) || !temp_fd.sync()) return give_up(Written::failed);
    // The new file's owner and mode, through its own number: its name may
    // already lead elsewhere.
    Ref temp_status = temp_fd.status();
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
    Ref fchmod = fs_.offered("fchmod");
    if (PyErr_Occurred()) return give_up(Written::failed);
    if (fchmod && !call(fchmod.get(), {temp_fd.get(), bits.get()})) {
        return give_up(Written::failed);
    }
    // After the mode bits: an access ACL sets the group bits as its mask.
    if (!give_attributes(fs_, temp_fd, attributes)) return give_up(Written::failed);
    if (!temp_fd.close()) return give_up(Written::failed);
    // Windows has no fchmod; there a name cannot be swapped for a link
    // without privilege.
    if (!fchmod && !fs_.call("chmod", {temp.get(), bits.get()})) {
        return give_up(Written::failed);
    }
    SystemReplace found;
    const SystemReplace* system = nullptr;
    Ref backup;
    if (kSystemReplaces) {
        const int offered = found.find();
        if (offered < 0) return give_up(Written::failed);
        if (offered) system = &found;
        const Written kept =
            keep_attributes(fs_, system, page_status, temp_status.get(), temp.get());
        if (kept != Written::done) return give_up(kept);
        Ref old_suffix = Ref::steal(PyUnicode_FromString(".old"));
        if (!old_suffix) return give_up(Written::failed);
        backup = path_with_suffix(temp.get(), old_suffix.get());
        if (!backup) return give_up(Written::failed);
    }

    for (int tries = 1;; ++tries) {
        // The new file's name still leads to the file written above. Whoever
        // can write the folder can still swap it before the replacement, but
        // could as well have put anything in the page's place directly.
        Ref named = page_.status(temp.get());
        if (!named) return give_up(Written::failed);
        Ref named_file = status_facts(named.get(), kSameFile);
        if (!named_file) return give_up(Written::failed);
        const int still_ours = equal(named_file.get(), temp_file.get());
        if (still_ours <= 0) return give_up(still_ours < 0 ? Written::failed : Written::refused);
        const int same_folder = page_.still_at_its_path();
        if (same_folder <= 0) return give_up(same_folder < 0 ? Written::failed : Written::changed);
        // The page checked last, right before it is replaced: a change that
        // its program made up to here starts the edit again.
        Ref status;
        const Check as_read = check(page_fd, status);
        if (as_read != Check::as_read) return give_up(written_after(as_read));
        if (!Page::kReplacesOpenFiles && !page_fd.close_quietly()) {
            return give_up(Written::failed);
        }
        Ref page_file = status_facts(status.get(), kSameFile);
        if (!page_file) return give_up(Written::failed);
        const Swapped swapped =
            swap(system, temp.get(), backup.get(), page_file.get(), temp_file.get());
        if (swapped == Swapped::done) break;
        if (swapped == Swapped::lost) return Written::failed;
        // Windows refuses while a program holds the page open; such holds
        // are often brief (a scan, a reader).
        if (tries >= kReplaceTries || !raised(PyExc_PermissionError)) {
            return give_up(Written::failed);
        }
        PyErr_Clear();
        if (!pause(kReplacePause)) return give_up(Written::failed);
    }
    // And checked once more after: a write that reached the replaced file
    // in the moment between goes back in the page's place, and the edit
    // starts again from it. The page holds the new text whatever becomes
    // of that: an error on the way is dropped (an interrupt goes on).
    if (!page_fd) return Written::done;
    Ref host_text;
    int changed = 0;
    if (put_back_changes_ &&
        !tidy([&] { return (changed = changed_after(page_fd, host_text)) >= 0; })) {
        return Written::failed;
    }
    if (!page_fd.close_quietly()) return Written::failed;
    if (changed <= 0) return Written::done;
    const Written put = put_back(host_text.get(), data, temp_file.get());
    if (put != Written::failed || !raised(PyExc_Exception)) return put;
    PyErr_Clear();
    return Written::done;
}

// Which file `name` in the page's folder is (kSameFile), or None where
// there is none of that name; null with the error set.
Ref PageWriting::identity(PyObject* name) const {
    Ref named = page_.status(name);
    if (!named) {
        if (!raised(PyExc_FileNotFoundError)) return {};
        PyErr_Clear();
        return Ref::borrow(Py_None);
    }
    return status_facts(named.get(), kSameFile);
}

// Puts the new file `temp` in the page's place: by the system's own
// replacement where it is offered, which keeps what the page carries, else
// by os.replace. The system's call moves the page to `backup` on its way:
// should it stop there, the page's name is mended before anything else.
Swapped PageWriting::swap(const SystemReplace* system, PyObject* temp, PyObject* backup,
                          PyObject* page_file, PyObject* temp_file) const {
    if (!system) return page_.replace_with(temp) ? Swapped::done : Swapped::refused;
    // The backup's name is the way back: it must be free.
    Ref in_backup = identity(backup);
    if (!in_backup) return Swapped::refused;
    if (in_backup.get() != Py_None) {
        Ref number = Ref::steal(PyLong_FromLong(EEXIST));
        if (!number) return Swapped::refused;
        Ref message = Ref::steal(PyUnicode_FromString("the replacement's backup name is taken"));
        if (!message) return Swapped::refused;
        Ref taken = call(PyExc_FileExistsError, {number.get(), message.get(), backup});
        if (taken) PyErr_SetObject(PyExc_FileExistsError, taken.get());
        return Swapped::refused;
    }
    Ref replaced = fs_.call("fsdecode", {page_.leaf()});
    if (!replaced) return Swapped::refused;
    Ref replacement = fs_.call("fsdecode", {temp});
    if (!replacement) return Swapped::refused;
    Ref backup_name = fs_.call("fsdecode", {backup});
    if (!backup_name) return Swapped::refused;
    long code = 0;
    const int done = system->replace(replaced.get(), replacement.get(), backup_name.get(), code);
    if (done > 0) return drop_backup(backup, page_file) ? Swapped::done : Swapped::lost;
    if (done == 0) system->set_error(code, replaced.get(), replacement.get());
    // The call may have stopped half way (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
    // the page moved to the backup's name, the new file still under its
    // own); whatever it did, the page's name is made to hold one of the two.
    Ref error = Ref::steal(PyErr_GetRaisedException());
    const int now = mend(temp, backup, page_file, temp_file);
    if (now < 0) {
        Ref mend_error = Ref::steal(PyErr_GetRaisedException());
        PyException_SetContext(mend_error.get(), error.release());
        PyErr_SetRaisedException(mend_error.release());
        return Swapped::lost;
    }
    if (now == 1) {
        if (!drop_backup(backup, page_file)) return Swapped::lost;
        return Swapped::done;
    }
    PyErr_SetRaisedException(error.release());
    return now == 0 ? Swapped::refused : Swapped::lost;
}

// Makes the page's name hold one of the page's files again after the
// system's replacement stopped: 1 the new file (`temp_file`, so far at
// `temp`), 0 the page (`page_file`, perhaps put back from `backup`) or
// whatever file someone else put there, 2 neither (both left under their
// names), -1 with the error set.
int PageWriting::mend(PyObject* temp, PyObject* backup, PyObject* page_file,
                      PyObject* temp_file) const {
    Ref at_page = identity(page_.leaf());
    if (!at_page) return -1;
    if (at_page.get() != Py_None) return equal(at_page.get(), temp_file);
    // The page's name is free: first the page back, else the new file in
    // its place, as os.replace would have put it.
    struct Way {
        PyObject* name;
        PyObject* file;
        int result;
    };
    for (const Way way : {Way{backup, page_file, 0}, Way{temp, temp_file, 1}}) {
        Ref there = identity(way.name);
        if (!there) return -1;
        if (there.get() == Py_None) continue;
        const int same = equal(there.get(), way.file);
        if (same < 0) return -1;
        if (!same) continue;
        if (page_.replace_with(way.name)) return way.result;
        if (!raised(PyExc_OSError)) return -1;
        PyErr_Clear();
    }
    return 2;
}

// Removes the backup the system's replacement left, where it is the page's
// old file, tried as often as a refused replacement (a scanner may hold the
// file that was just moved for a moment). Errors are dropped, the file left
// when every try failed; an interrupt waits until the tries are done and
// goes on then (false, the interrupt set).
bool PageWriting::drop_backup(PyObject* backup, PyObject* page_file) const {
    Ref interrupt;
    const auto dropped = [&] {
        Ref there = identity(backup);
        if (!there) return false;
        if (there.get() == Py_None) return true;
        const int same = equal(there.get(), page_file);
        if (same < 0) return false;
        return same == 0 || page_.remove(backup);
    };
    const auto keep_interrupt = [&] {
        Ref error = Ref::steal(PyErr_GetRaisedException());
        if (!interrupt && !PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) {
            interrupt = std::move(error);
        }
    };
    for (int tries = 1; !dropped(); ++tries) {
        keep_interrupt();
        if (tries >= kReplaceTries) break;
        if (!interrupt && !pause(kReplacePause)) keep_interrupt();
    }
    if (!interrupt) return true;
    PyErr_SetRaisedException(interrupt.release());
    return false;
}

// Whether the replaced file, still open as `old_fd`, changed since it was
// read: 1 (`now` its bytes), 0 no, -1 on error.
int PageWriting::changed_after(FileNumber& old_fd, Ref& now) const {
    Ref status = old_fd.status();
    if (!status) return -1;
    Ref version = status_facts(status.get(), kSameVersion);
    if (!version) return -1;
    if (!old_fd.rewind()) return -1;
    Ref file = old_fd.file("rb");
    if (!file) return -1;
    if (!with_block(file.get(), [&](PyObject* f) {
            now = call_method(f, "read", {});
            return static_cast<bool>(now);
        })) {
        return -1;
    }
    if (!now) {
        PyErr_SetString(PyExc_SystemError, "the page's file object swallowed an error");
        return -1;
    }
    const int same_version = equal(version.get(), read_.version.get());
    if (same_version < 0) return -1;
    const int same_bytes = equal(now.get(), read_.bytes.get());
    if (same_bytes < 0) return -1;
    return same_version && same_bytes ? 0 : 1;
}

// Puts `theirs`, what the replaced file holds now, in the page's place,
// where the page is still the new file `ours_file` holding `ours`, by a
// writing of its own; Written::changed when that is done (the edit starts
// again from it).
Written PageWriting::put_back(PyObject* theirs, PyObject* ours, PyObject* ours_file) const {
    Ref named = page_.status(page_.leaf());
    if (!named) {
        if (!raised(PyExc_FileNotFoundError)) return Written::failed;
        PyErr_Clear();
        return Written::changed;
    }
    Ref named_file = status_facts(named.get(), kSameFile);
    if (!named_file) return Written::failed;
    const int still_ours = equal(named_file.get(), ours_file);
    if (still_ours <= 0) return still_ours < 0 ? Written::failed : Written::changed;
    Snapshot written;
    written.bytes = Ref::borrow(ours);
    written.version = status_facts(named.get(), kSameVersion);
    if (!written.version) return Written::failed;
    PageWriting back(fs_, page_, written, may_replace_);
    back.put_back_changes_ = false;
    const Written put = back.write_bytes(theirs);
    return put == Written::done ? Written::changed : put;
}

Written PageWriting::through(PyObject* data) {
    // A page that refuses writing keeps refusing, with the interpreter's own
    // error, even when its folder would take a new file.
    FileNumber page_fd(fs_);
    Ref status;
    const Check as_read = check(page_fd, status);
    if (as_read != Check::as_read) return written_after(as_read);

    // A page with other names (hard links) would keep its old text under
    // those: it is written in place.
    Ref links = attr(status.get(), "st_nlink");
    if (!links) return Written::failed;
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return Written::failed;
    const int shared = PyObject_RichCompareBool(links.get(), one.get(), Py_GT);
    if (shared < 0) return Written::failed;

    if (!shared && page_.held() && may_replace_) {
        // What the new file must carry besides the text and the mode bits.
        Ref attributes = extended_attributes(fs_, page_fd);
        if (!attributes) return Written::failed;
        // Not held open meanwhile on Windows: that would keep other programs
        // from replacing or removing the page. It is opened and checked
        // afresh before it is replaced.
        if (!Page::kReplacesOpenFiles && !page_fd.close_quietly()) return Written::failed;
        const Written replaced = replace(data, status.get(), attributes.get(), page_fd);
        if (replaced != Written::refused) return replaced;
    }
    return in_place(data, page_fd);
}

}  // namespace

Written write_back(const FileSystem& fs, Page& page, PyObject* new_lines, const Snapshot& read,
                   bool may_replace) {
    return PageWriting(fs, page, read, may_replace).write(new_lines);
}

}  // namespace installer
