// Keeping other installers out of the page while one edits it.
#pragma once

#include "file_steps.hpp"
#include "page_folder.hpp"

namespace installer {

// The lock of one page for the length of one edit, let go at the latest when
// it goes out of scope. Another holder is waited for, with growing pauses,
// for far longer than an edit takes; then the edit gives up. Where this
// system or file system offers no lock at all, the edit goes on without it,
// but may then only write the page in place (see edit.cpp).
class PageLock {
public:
    enum class Taken {
        held,       // this edit holds the lock
        none_here,  // no lock can be had here: no error
        failed,     // the error is set (another holder kept it too long among them)
    };

    // A lock taken and let go through the edit's os module.
    explicit PageLock(const FileSystem& fs) : fs_(fs) {}
    PageLock(const PageLock&) = delete;
    PageLock& operator=(const PageLock&) = delete;
    ~PageLock();

    Taken take(const Page& page);

    // Lets go of the lock (also with an error on its way) and returns `ok`,
    // the edit's outcome, unless letting go was interrupted.
    bool release(bool ok);

private:
    // A call prepared before the lock is taken: letting go of it must not
    // need anything new from the allocator, which may just have failed.
    struct PreparedCall {
        frame::Ref fn;
        frame::Ref args;  // a tuple; a file number slot is filled in later
    };

    static bool run(const PreparedCall& prepared);
    bool prepare_calls(PyObject* locks, PyObject* lock_file);
    void set_file_number(PyObject* fd);
    int still_named(PyObject* fd, PyObject* name) const;
    bool let_go();

    const FileSystem& fs_;
    bool holding_ = false;
    PreparedCall close_;
    PreparedCall unlock_;
    PreparedCall remove_;  // only where the lock has a file of its own
};

}  // namespace installer
