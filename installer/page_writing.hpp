// Putting the new text where the page was read from: in its place (a new
// file beside it that replaces it) or into the page itself, whose old bytes
// are put back if that write fails.
#pragma once

#include "file_steps.hpp"
#include "page_folder.hpp"

namespace installer {

// What one read of the page gave: its lines as the editor sees them (text
// mode with the interpreter's default encoding and line-end handling), the
// same file's bytes (to tell a later change and to put back), and which
// file, in which version, that was.
struct Snapshot {
    frame::Ref lines;
    frame::Ref bytes;
    frame::Ref version;
};

enum class Written {
    done,     // the page holds the new text
    failed,   // the page keeps its bytes; the error is set
    changed,  // the page is no longer what was read: nothing written, no error
    refused,  // replacing the page was refused or would change its identity:
              // nothing written, no error; the page is to be written in place
};

// Puts `new_lines` in place of the page that `read` was read from, only if
// the page is still what was read. Without `may_replace` the page is only
// written in place.
Written write_back(const FileSystem& fs, Page& page, PyObject* new_lines, const Snapshot& read,
                   bool may_replace);

}  // namespace installer
