// Keeping other installers out of the page while one edits it.
#pragma once

#include "file_steps.hpp"

namespace installer {

// The lock of one page for the length of one edit. Where no lock can be had,
// or another holder keeps it far longer than an edit takes, the edit goes
// on without it and relies on its check before writing.
class PageLock {
public:
    // A lock taken and let go through the edit's os module.
    explicit PageLock(const FileSystem& fs) : fs_(fs) {}
    PageLock(const PageLock&) = delete;
    PageLock& operator=(const PageLock&) = delete;

    // False only for an error that must end the edit (it is then set).
    bool take(PyObject* page);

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

    const FileSystem& fs_;
    bool holding_ = false;
    PreparedCall close_;
    PreparedCall unlock_;
    PreparedCall remove_;  // only where the lock has a file of its own
};

}  // namespace installer
