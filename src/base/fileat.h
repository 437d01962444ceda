// A file named in a directory the program holds open. A tree walk opens
// each directory from its parent's descriptor without following links, and
// everything done to a file found there (opening, locking, replacing it)
// goes through that directory's descriptor and the file's name in it, never
// through its path: a directory swapped for a link after the walk listed it
// cannot send the work anywhere else.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/fd.h"
#include "base/result.h"

namespace base {

// The reason given for a file that is no longer the one the walk found.
inline constexpr char kChangedDuringRun[] = "changed during the run";

struct FileAt {
    // The directory, shared by every file found in it.
    std::shared_ptr<const UniqueFd> dir;
    // The file's name in it, without any slash.
    std::string name;
    // The path that names it in messages.
    std::string path;

    int dirFd() const { return dir->get(); }
};

// Opens the file, read-only, without following a link and without waiting
// for anything. When `found` is given, the file opened must be that one
// (device and inode) and a regular file; otherwise the error is
// kChangedDuringRun. Other errors are the errno's text.
Result<UniqueFd> OpenFileAt(const FileAt& at, const struct stat* found = nullptr);

// Whether the name still names the file open on `fd` (not following a
// link); kChangedDuringRun when not.
Status StillAt(const FileAt& at, int fd);

// A new descriptor of the same open file (sharing its lock and offset).
Result<UniqueFd> DupFd(int fd);

// The file open on `fd`, opened again for writing: the same file (device and
// inode), whatever its name now names. Fails with the system's reason when
// it cannot be written (a running program, a read-only file system, no
// permission) or /proc is not there.
Result<UniqueFd> ReopenForWriting(int fd);

}  // namespace base
