// The page's folder, held while the page is written. Whoever can write a
// folder above the page's can put a link to another folder in place of the
// page's folder at any moment; a step that named the page by its whole path
// would then act in that other folder. So the folder is opened once, and
// the page, the new file beside it and the replacement are all named
// relative to that open folder. Which folder was opened is settled by the
// check of the page in it: the page found there must be the very file that
// was read.
#include "page_folder.hpp"

#include <utility>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#endif

namespace installer {

namespace {

#ifdef _WIN32
// The folder's path as the system resolves it through an open handle to it.
bool final_path(HANDLE handle, std::wstring& path) {
    constexpr DWORD kHow = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    const DWORD needed = GetFinalPathNameByHandleW(handle, nullptr, 0, kHow);
    if (needed == 0) return false;
    path.assign(needed, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), needed, kHow);
    if (length == 0 || length >= needed) return false;
    path.resize(length);
    return true;
}

// Whether two open folders are one: by the paths the system resolves them
// to, else (where that cannot be told) by volume and file index. 1 yes, 0 no,
// -1 when neither can be told.
int same_folder(HANDLE a, HANDLE b) {
    std::wstring a_path, b_path;
    if (final_path(a, a_path) && final_path(b, b_path)) return a_path == b_path ? 1 : 0;
    BY_HANDLE_FILE_INFORMATION a_info, b_info;
    if (!GetFileInformationByHandle(a, &a_info) || !GetFileInformationByHandle(b, &b_info)) {
        return -1;
    }
    return a_info.dwVolumeSerialNumber == b_info.dwVolumeSerialNumber &&
                   a_info.nFileIndexHigh == b_info.nFileIndexHigh &&
                   a_info.nFileIndexLow == b_info.nFileIndexLow
               ? 1
               : 0;
}

// Opens the folder at `path`; INVALID_HANDLE_VALUE when it cannot (with
// the error set only when the path could not be made wide). The interpreter
// lock is let go meanwhile: a folder on a network drive may take its time.
HANDLE open_folder(PyObject* path, DWORD access, DWORD sharing) {
    wchar_t* wide = PyUnicode_AsWideCharString(path, nullptr);
    if (!wide) return INVALID_HANDLE_VALUE;
    HANDLE handle;
    Py_BEGIN_ALLOW_THREADS
    handle = CreateFileW(wide, access, sharing, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    Py_END_ALLOW_THREADS
    PyMem_Free(wide);
    return handle;
}
#endif

}  // namespace

Page::~Page() {
#ifdef _WIN32
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
#endif
}

Page::Opened Page::open() {
    Ref target = fs_.path_call("realpath", {path_.get()});
    if (!target) return Opened::failed;
    Ref parts = fs_.path_call("split", {target.get()});
    if (!parts) return Opened::failed;
    Ref folder = Ref::steal(PySequence_GetItem(parts.get(), 0));
    if (!folder) return Opened::failed;
    Ref name = Ref::steal(PySequence_GetItem(parts.get(), 1));
    if (!name) return Opened::failed;
    leaf_ = std::move(target);
#ifdef _WIN32
    (void)name;
    folder_path_ = fs_.call("fsdecode", {folder.get()});
    if (!folder_path_) return Opened::failed;
    // The handle reads the folder's list so that its sharing counts: without
    // delete sharing, no one can move or remove the folder while it is held.
    HANDLE handle = open_folder(folder_path_.get(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (handle == INVALID_HANDLE_VALUE) return PyErr_Occurred() ? Opened::failed : Opened::unheld;
    handle_ = handle;
    return Opened::held;
#else
    // Only a search of the folder is needed where the system offers O_PATH:
    // a folder the user may not list is held all the same.
    constexpr const char* kNeeded[] = {"O_RDONLY", "O_DIRECTORY"};
    constexpr const char* kWhereOffered[] = {"O_NOFOLLOW", "O_PATH"};
    Ref flags = fs_.flags(kNeeded, kWhereOffered);
    if (!flags) return Opened::failed;
    Ref no_mode = Ref::steal(PyLong_FromLong(0));
    if (!no_mode) return Opened::failed;
    if (!fd_.open(folder.get(), flags.get(), no_mode.get())) {
        if (raised(PyExc_PermissionError)) {
            PyErr_Clear();
            return Opened::unheld;
        }
        const int gone = gone_or_linked();
        return gone > 0 ? Opened::changed : Opened::failed;
    }
    leaf_ = std::move(name);
    return Opened::held;
#endif
}

bool Page::let_go() {
    leaf_ = Ref{};
#ifdef _WIN32
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    return true;
#else
    return fd_.close_quietly();
#endif
}

bool Page::held() const {
#ifdef _WIN32
    return handle_ != nullptr;
#else
    return static_cast<bool>(fd_);
#endif
}

Ref Page::where(const char* folder_key, const char* extra, PyObject* extra_value) const {
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return {};
#ifndef _WIN32
    if (fd_ && PyDict_SetItemString(kwargs.get(), folder_key, fd_.get()) < 0) return {};
#else
    (void)folder_key;
#endif
    if (extra && PyDict_SetItemString(kwargs.get(), extra, extra_value) < 0) return {};
    return kwargs;
}

bool Page::open_file(FileNumber& fd, PyObject* name, PyObject* flags,
                           PyObject* mode) const {
    Ref kwargs = where("dir_fd");
    return kwargs && fd.open(name, flags, mode, kwargs.get());
}

Ref Page::status(PyObject* name) const {
    Ref kwargs = where("dir_fd", "follow_symlinks", Py_False);
    if (!kwargs) return {};
    return fs_.call("stat", {name}, kwargs.get());
}

bool Page::remove(PyObject* name) const {
    Ref kwargs = where("dir_fd");
    return kwargs && fs_.call("remove", {name}, kwargs.get());
}

bool Page::replace_with(PyObject* name) const {
    Ref kwargs = where("src_dir_fd");
    if (!kwargs) return false;
#ifndef _WIN32
    if (fd_ && PyDict_SetItemString(kwargs.get(), "dst_dir_fd", fd_.get()) < 0) return false;
#endif
    return static_cast<bool>(fs_.call("replace", {name, leaf_.get()}, kwargs.get()));
}

int Page::still_at_its_path() const {
#ifdef _WIN32
    if (!handle_) return 1;
    HANDLE now = open_folder(folder_path_.get(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (now == INVALID_HANDLE_VALUE) return PyErr_Occurred() ? -1 : 0;
    const int same = same_folder(static_cast<HANDLE>(handle_), now);
    CloseHandle(now);
    // Where the system can tell neither, the hold itself keeps the folder
    // where it is.
    return same != 0 ? 1 : 0;
#else
    return 1;
#endif
}

}  // namespace installer
