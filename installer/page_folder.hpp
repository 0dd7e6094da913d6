// The page an edit works on: the name it goes by (its path, as the caller
// gave it, and so in messages) and, while one writing of it lasts, the
// folder that holds it, held open from the first check of the page to its
// replacement, and its leaf name there, so that every step of the writing
// acts in the folder that was checked, even when a name above it is swapped
// meanwhile.
#pragma once

#include "file_steps.hpp"

namespace installer {

class Page {
public:
    // Whether a file held open may be replaced: Windows refuses to while
    // the interpreter's files are open (they do not share deletion).
#ifdef _WIN32
    static constexpr bool kReplacesOpenFiles = false;
#else
    static constexpr bool kReplacesOpenFiles = true;
#endif

    enum class Opened {
        held,     // the folder is held: the page may be replaced
        unheld,   // it cannot be held here: the page is only written in place
        changed,  // its name no longer leads to a folder (gone, or a link now)
        failed,   // the error is set
    };

    // The page of this path (os.fspath of what the caller gave).
    Page(const FileSystem& fs, PyObject* path) : fs_(fs), path_(Ref::borrow(path)) {}
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    ~Page();

    // The page's path, also the name it goes by in messages.
    PyObject* name() const { return path_.get(); }

    // Opens the folder of the page's real path for one writing: a link keeps
    // pointing at the page, and the file it points to is written.
    Opened open();

    // Whether a writing has it open now.
    bool is_open() const { return static_cast<bool>(leaf_); }

    // Lets go of the folder; false only when an interrupt or an exit request
    // came meanwhile (it is then set), as tidy() tells.
    bool let_go();

    // Whether a new file may be put in the page's place.
    bool held() const;

    // The page's name for the calls below, and another name beside it.
    PyObject* leaf() const { return leaf_.get(); }
    Ref beside(PyObject* suffix) const { return path_with_suffix(leaf_.get(), suffix); }

    // os.open(name, flags, mode) in the folder.
    bool open_file(FileNumber& fd, PyObject* name, PyObject* flags, PyObject* mode) const;
    // os.stat(name) in the folder, not following a link.
    Ref status(PyObject* name) const;
    // os.remove(name) in the folder.
    bool remove(PyObject* name) const;
    // os.replace(name, page) in the folder.
    bool replace_with(PyObject* name) const;

    // Whether the page's path still leads to the held folder: 1 yes, 0 no,
    // -1 on error. Where the calls above act through the held folder itself,
    // that is always so.
    int still_at_its_path() const;

private:
    // The folder's keyword arguments for an os call, with `extra` (a name
    // and a value) where given.
    Ref where(const char* folder_key, const char* extra = nullptr,
              PyObject* extra_value = nullptr) const;

    const FileSystem& fs_;
    Ref path_;
    Ref leaf_;  // the page's name in the held folder, else its whole real path
#ifdef _WIN32
    // Windows offers no calls relative to a folder: the folder is held open
    // without delete sharing, so that it can be neither moved nor removed,
    // and the path is checked against it right before the replacement.
    void* handle_ = nullptr;
    Ref folder_path_;
#else
    FileNumber fd_{fs_};
#endif
};

}  // namespace installer
