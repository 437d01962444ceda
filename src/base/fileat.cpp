/*
 * Opens and rechecks files by directory descriptor and name, and takes device and inode together
 * as a file's identity. A caller opens with OpenFileAt, can ask StillAt later whether the name
 * still leads to that file, and gets a writable descriptor from ReopenForWriting without using the
 * name again.
 */
#include "base/fileat.h"

#include <fcntl.h>

#include <cerrno>

#include "base/files.h"

namespace base {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<UniqueFd> OpenFileAt(const FileAt& at, const struct stat* found) {
    UniqueFd fd(::openat(at.dirFd(), at.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        // A link standing where the walk found a file.
        if (found != nullptr && (errno == ELOOP || errno == ENOENT)) return Error(kChangedDuringRun);
        return Error(ErrnoText(errno));
    }
    if (found != nullptr) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return Error(ErrnoText(errno));
        if (!S_ISREG(st.st_mode) || !sameFile(st, *found)) return Error(kChangedDuringRun);
    }
    return fd;
}

Status StillAt(const FileAt& at, int fd) {
    struct stat opened {}, now {};
    if (::fstat(fd, &opened) != 0) return Error(ErrnoText(errno));
    // A name that cannot be looked up, for whatever reason, counts as changed too.
    if (::fstatat(at.dirFd(), at.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(opened, now))
        return Error(kChangedDuringRun);
    return {};
}

Result<UniqueFd> DupFd(int fd) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return Error(ErrnoText(errno));
    return copy;
}

Result<UniqueFd> ReopenForWriting(int fd) {
    // The /proc entry leads to the open file itself, so a rename since then does not matter. It is
    // a link, hence no O_NOFOLLOW in the open below.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    UniqueFd out(::open(self.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!out.valid()) return Error("open for writing: " + ErrnoText(errno));
    struct stat was {}, now {};
    if (::fstat(fd, &was) != 0 || ::fstat(out.get(), &now) != 0 || was.st_dev != now.st_dev ||
        was.st_ino != now.st_ino || !S_ISREG(now.st_mode)) {
        return Error("open for writing: not the same file");
    }
    // Writes wait as they always do.
    const int flags = ::fcntl(out.get(), F_GETFL);
    // O_NONBLOCK was wanted for the open alone; the other status flags are kept.
    if (flags < 0 || ::fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error("open for writing: " + ErrnoText(errno));
    return out;
}

}  // namespace base
