#include "base/replace.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "base/fd.h"
#include "base/files.h"

namespace base {

namespace {

Error sysError(const std::string& what, const std::string& path) {
    return Error(what + " " + path + ": " + ErrnoText(errno));
}

Error linkRefusal(const std::string& path) { return Error("refusing to write " + path + ": it is a symbolic link"); }

// Copies the whole of `in` over `out` and cuts `out` to the same length.
Status copyWhole(int in, int out, const std::string& what) {
    struct stat st {};
    if (::fstat(in, &st) != 0) return Error(what + ": " + ErrnoText(errno));
    if (auto copied = CopyRange(in, 0, out, 0, static_cast<uint64_t>(st.st_size)); !copied)
        return Error(what + ": " + copied.error().message());
    if (::ftruncate(out, st.st_size) != 0) return Error(what + ": " + ErrnoText(errno));
    return {};
}

std::vector<std::string> xattrNames(int fd, bool* ok) {
    *ok = true;
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            *ok = errno == ENOTSUP;
            return {};
        }
        std::vector<char> list(static_cast<size_t>(size) + 1);
        ssize_t got = ::flistxattr(fd, list.data(), list.size());
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) {
            *ok = false;
            return {};
        }
        std::vector<std::string> names;
        for (ssize_t i = 0; i < got;) {
            std::string name(list.data() + i);
            i += static_cast<ssize_t>(name.size()) + 1;
            if (!name.empty()) names.push_back(std::move(name));
        }
        return names;
    }
    *ok = false;
    return {};
}

// Gives `to` exactly the extended attributes of `from`. False when one of
// them cannot be read or set by this user.
bool copyXattrs(int from, int to) {
    bool ok = false;
    std::vector<std::string> wanted = xattrNames(from, &ok);
    if (!ok) return false;
    std::vector<std::string> present = xattrNames(to, &ok);
    if (!ok) return false;
    for (const auto& name : present) {
        bool keep = false;
        for (const auto& w : wanted) keep = keep || w == name;
        if (!keep && ::fremovexattr(to, name.c_str()) != 0) return false;
    }
    for (const auto& name : wanted) {
        ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (size < 0) return false;
        std::vector<char> value(static_cast<size_t>(size));
        size = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (size < 0) return false;
        if (::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(size), 0) != 0) return false;
    }
    return true;
}

std::string randomSuffix() {
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
    }
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text.push_back(hex[b >> 4]);
        text.push_back(hex[b & 15]);
    }
    return text;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Holds back, for its lifetime, the signals users and service managers end
// a program with; one that arrived meanwhile takes effect when it ends.
class TerminationSignalsHeld {
public:
    TerminationSignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
            sigaddset(&set, sig);
        held_ = pthread_sigmask(SIG_BLOCK, &set, &saved_) == 0;
    }
    ~TerminationSignalsHeld() {
        if (held_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
    TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

private:
    sigset_t saved_{};
    bool held_ = false;
};

}  // namespace

Result<FileReplacement> FileReplacement::Create(const std::string& target, bool named, LastLink links) {
    FileReplacement r;
    char resolved[PATH_MAX];
    if (links == LastLink::kFollow) {
        if (::realpath(target.c_str(), resolved) == nullptr) return sysError("open", target);
        r.target_ = resolved;
    } else {
        // Only the directories are resolved; the last component is taken
        // as it stands and opened without following a link.
        const auto slash = target.rfind('/');
        const std::string dirPart = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
        const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") return Error(target + " is not a regular file");
        if (::realpath(dirPart.c_str(), resolved) == nullptr) return sysError("open", target);
        r.target_ = std::string(resolved) + (std::string_view(resolved) == "/" ? "" : "/") + name;
    }
    const auto slash = r.target_.rfind('/');
    const std::string dir = slash == 0 ? "/" : r.target_.substr(0, slash);
    r.base_ = r.target_.substr(slash + 1);

    r.dirFd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!r.dirFd_.valid()) r.dirFd_.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!r.dirFd_.valid()) return sysError("open", dir);

    RETURN_IF_ERROR(r.openTarget(target, links == LastLink::kRefuse ? O_NOFOLLOW : 0));
    RETURN_IF_ERROR(r.makeNewFile(named, &dir));
    return r;
}

Result<FileReplacement> FileReplacement::CreateAt(const FileAt& at, int opened) {
    FileReplacement r;
    r.target_ = at.path;
    r.base_ = at.name;
    ASSIGN_OR_RETURN(r.dirFd_, DupFd(at.dirFd()));
    if (Status there = r.openTarget(at.path, O_NOFOLLOW); !there) {
        if (there.error().message() == linkRefusal(at.path).message()) return Error(kChangedDuringRun);
        return there.error();
    }
    if (opened >= 0) {
        struct stat st {};
        if (::fstat(opened, &st) != 0) return sysError("stat", at.path);
        if (!sameFile(st, r.original_)) return Error(kChangedDuringRun);
    }
    RETURN_IF_ERROR(r.makeNewFile(false, nullptr));
    return r;
}

Status FileReplacement::openTarget(const std::string& shown, int noFollow) {
    // Opening for writing is what a running program or a read-only file
    // refuses; the handle is also the one a rewrite in place goes through.
    targetFd_.reset(::openat(dirFd_.get(), base_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noFollow));
    if (!targetFd_.valid() && errno == ELOOP && noFollow != 0) return linkRefusal(shown);
    if (!targetFd_.valid()) return sysError("open", shown);
    if (::fstat(targetFd_.get(), &original_) != 0) return sysError("stat", shown);
    if (!S_ISREG(original_.st_mode)) return Error(shown + " is not a regular file");
    return {};
}

Status FileReplacement::makeNewFile(bool named, const std::string* dirPath) {
    if (!named) {
        fd_.reset(::openat(dirFd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (fd_.valid()) {
            path_ = "/proc/self/fd/" + std::to_string(fd_.get());
            return {};
        }
        // File systems without unnamed files get a named one.
    }
    if (dirPath == nullptr) {
        // Only the directory's descriptor is known: the named file is made
        // in it, under a hidden name that nothing else has.
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string name = "." + base_ + "." + randomSuffix();
            fd_.reset(::openat(dirFd_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (fd_.valid()) {
                namedPath_ = std::move(name);
                path_ = "/proc/self/fd/" + std::to_string(fd_.get());
                return {};
            }
            if (errno != EEXIST) break;
        }
    } else {
        // A named file lives in a private directory beside the target, which
        // is removed with whatever other programs left in it.
        const std::string& dir = *dirPath;
        std::string templ = dir + (dir == "/" ? "." : "/.") + base_ + ".XXXXXX";
        if (::mkdtemp(templ.data()) != nullptr) {
            privateDir_ = templ;
            path_ = templ + "/" + base_;
            namedPath_ = templ.substr(templ.rfind('/') + 1) + "/" + base_;
            fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (fd_.valid()) return {};
            return sysError("open", path_);
        }
    }
    // A directory this user cannot write: the new file is made in a private
    // temporary directory and copied over the old one in place.
    ASSIGN_OR_RETURN(TempDir temp, TempDir::Create("replace_"));
    tempDir_ = temp.Release();
    path_ = tempDir_ + "/" + base_;
    fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd_.valid()) return sysError("open", path_);
    return {};
}

bool FileReplacement::StillNames(int fd) const {
    struct stat opened {}, now {};
    return ::fstat(fd, &opened) == 0 && sameFile(opened, original_) &&
           ::fstatat(dirFd_.get(), base_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(opened, now);
}

FileReplacement::FileReplacement(FileReplacement&& o) noexcept
    : target_(std::move(o.target_)),
      base_(std::move(o.base_)),
      dirFd_(std::move(o.dirFd_)),
      targetFd_(std::move(o.targetFd_)),
      original_(o.original_),
      fd_(std::move(o.fd_)),
      path_(std::move(o.path_)),
      namedPath_(std::move(o.namedPath_)),
      tempDir_(std::move(o.tempDir_)),
      privateDir_(std::move(o.privateDir_)),
      committed_(o.committed_) {
    o.namedPath_.clear();
    o.tempDir_.clear();
    o.privateDir_.clear();
    o.committed_ = true;
}

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::discard() {
    if (!committed_ && !namedPath_.empty() && dirFd_.valid()) ::unlinkat(dirFd_.get(), namedPath_.c_str(), 0);
    namedPath_.clear();
    for (std::string* d : {&tempDir_, &privateDir_}) {
        if (!d->empty()) (void)RemoveAll(*d);
        d->clear();
    }
    fd_.reset();
    targetFd_.reset();
    dirFd_.reset();
}

Status FileReplacement::CopyFromTarget() { return copyWhole(targetFd_.get(), fd_.get(), "copy " + target_); }

Status FileReplacement::Commit(mode_t mode, bool* replacedWhole) {
    if (replacedWhole != nullptr) *replacedWhole = false;
    // Other hard links must see the new contents too: only a rewrite in
    // place keeps them.
    const bool beside = tempDir_.empty() && original_.st_nlink == 1;
    if (beside) {
        // The new file takes over who owns the old one and what it carries;
        // where this user cannot give it that, the old file is rewritten.
        const bool same =
            ::fchown(fd_.get(), original_.st_uid, original_.st_gid) == 0 && copyXattrs(targetFd_.get(), fd_.get());
        if (same) {
            RETURN_IF_ERROR(rename(mode));
            if (replacedWhole != nullptr) *replacedWhole = true;
            return {};
        }
    }
    return rewriteInPlace(mode);
}

Status FileReplacement::rename(mode_t mode) {
    // After the owner: changing the owner clears the set-ID bits.
    if (::fchmod(fd_.get(), mode & 07777) != 0) return sysError("chmod", target_);
    // The new contents reach the disk before the name points at them.
    if (::fdatasync(fd_.get()) != 0) return sysError("sync", target_);
    // Between naming the new file and renaming it over the old one, the
    // signals that end a program by default wait: a program stopped there
    // would leave the named file beside the target.
    TerminationSignalsHeld held;
    if (namedPath_.empty()) {
        for (int attempt = 0;; ++attempt) {
            std::string name = "." + base_ + "." + randomSuffix();
            if (::linkat(AT_FDCWD, path_.c_str(), dirFd_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                namedPath_ = name;
                break;
            }
            if (errno != EEXIST || attempt > 8) return sysError("link", target_);
        }
    }
    struct stat now {};
    if (::fstatat(dirFd_.get(), base_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return sysError("stat", target_);
    if (!sameFile(now, original_)) return Error(target_ + " was replaced by another file meanwhile");
    if (::renameat(dirFd_.get(), namedPath_.c_str(), dirFd_.get(), base_.c_str()) != 0)
        return sysError("rename", target_);
    committed_ = true;
    namedPath_.clear();
    if (!privateDir_.empty() && ::rmdir(privateDir_.c_str()) == 0) privateDir_.clear();
    ::fsync(dirFd_.get());  // a directory opened only as a path cannot be synced; the rename stands anyway
    return {};
}

Status FileReplacement::rewriteInPlace(mode_t mode) {
    // Nothing is written unless the whole change can be made. Writing clears
    // the set-ID bits and drops file capabilities, which must then be put
    // back: that takes the right to change the mode (the owner's) and to set
    // capabilities, tried here on the file as it is, changing nothing.
    struct stat now {};
    if (::fstat(targetFd_.get(), &now) != 0) return sysError("stat", target_);
    const bool setId = ((now.st_mode | mode) & (S_ISUID | S_ISGID)) != 0;
    const bool modeChanges = (now.st_mode & 07777) != (mode & 07777);
    if ((setId || modeChanges) && ::fchmod(targetFd_.get(), now.st_mode & 07777) != 0)
        return sysError("chmod", target_);
    constexpr const char* kCapability = "security.capability";
    std::vector<char> capability;
    if (ssize_t size = ::fgetxattr(targetFd_.get(), kCapability, nullptr, 0); size >= 0) {
        capability.resize(static_cast<size_t>(size));
        size = ::fgetxattr(targetFd_.get(), kCapability, capability.data(), capability.size());
        if (size < 0) return sysError("read the capabilities of", target_);
        capability.resize(static_cast<size_t>(size));
        if (::fsetxattr(targetFd_.get(), kCapability, capability.data(), capability.size(), 0) != 0)
            return sysError("set the capabilities of", target_);
    }

    // The old contents are kept aside until the new ones are complete, so
    // that a failed write can put them back.
    ASSIGN_OR_RETURN(TempDir keep, TempDir::Create("replace_"));
    const std::string keepPath = keep.path() + "/" + base_;
    UniqueFd keepFd(::open(keepPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!keepFd.valid()) return sysError("open", keepPath);
    Status saved = copyWhole(targetFd_.get(), keepFd.get(), "copy " + target_);
    if (!saved) return saved;
    Status written = copyWhole(fd_.get(), targetFd_.get(), "write " + target_);
    if (!written) {
        Status restored = copyWhole(keepFd.get(), targetFd_.get(), "restore " + target_);
        keepFd.reset();
        if (!restored) {
            // The copy outlives the program: it is all that is left of the old contents.
            const std::string kept = keep.Release();
            return Error(written.error().message() + "; the old contents are kept in " + kept + "/" + base_);
        }
        return written;
    }
    keepFd.reset();
    // The mode, where the write changed it or another one is asked for.
    if (::fstat(targetFd_.get(), &now) != 0) return sysError("stat", target_);
    if ((now.st_mode & 07777) != (mode & 07777) && ::fchmod(targetFd_.get(), mode & 07777) != 0)
        return sysError("chmod", target_);
    if (!capability.empty() && ::fsetxattr(targetFd_.get(), kCapability, capability.data(), capability.size(), 0) != 0)
        return sysError("set the capabilities of", target_);
    committed_ = true;
    return {};
}

namespace {

// The mask as the kernel reports it ("Umask:\t0022"), or nothing.
std::optional<mode_t> reportedUmask() {
    auto status = ReadFileText("/proc/self/status", 1u << 20);
    if (!status) return std::nullopt;
    const auto at = status->find("\nUmask:");
    if (at == std::string::npos) return std::nullopt;
    mode_t mask = 0;
    size_t i = at + 7;
    while (i < status->size() && ((*status)[i] == '\t' || (*status)[i] == ' ')) ++i;
    const size_t first = i;
    for (; i < status->size() && (*status)[i] >= '0' && (*status)[i] <= '7'; ++i)
        mask = static_cast<mode_t>((mask << 3) | static_cast<mode_t>((*status)[i] - '0'));
    if (i == first) return std::nullopt;
    return mask & 0777;
}

}  // namespace

Result<OutputPlace> OpenOutputPlace(const std::string& path) {
    OutputPlace place;
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    place.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (place.name.empty() || place.name == "." || place.name == "..")
        return Error("open " + path + ": " + ErrnoText(EISDIR));
    place.dir.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!place.dir.valid()) return sysError("open", path);
    struct stat st {};
    if (::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return linkRefusal(path);
        place.existing = st;
    } else if (errno != ENOENT) {
        return sysError("open", path);
    }
    return place;
}

Result<OutputPlace> OpenOutputPlaceAt(const FileAt& at) {
    OutputPlace place;
    place.name = at.name;
    ASSIGN_OR_RETURN(place.dir, DupFd(at.dirFd()));
    struct stat st {};
    if (::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return linkRefusal(at.path);
        place.existing = st;
    } else if (errno != ENOENT) {
        return sysError("open", at.path);
    }
    return place;
}

Status CheckOutputPath(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return linkRefusal(path);
    return {};
}

mode_t CreationMode() {
    static const mode_t mode = [] {
        std::optional<mode_t> mask = reportedUmask();
        if (!mask) {
            // Kernels before 4.7 do not report it: read by setting it.
            mask = ::umask(0);
            ::umask(*mask);
        }
        return static_cast<mode_t>(0666 & ~*mask);
    }();
    return mode;
}

Status WriteOutputFile(const std::string& path, std::string_view data) {
    ASSIGN_OR_RETURN(OutputFile file, OutputFile::Open(path));
    RETURN_IF_ERROR(file.Write(data));
    return file.Commit();
}

// A name found taken between looking and writing is looked at again, a few
// times at most.
constexpr int kOutputAttempts = 3;

Result<OutputFile> OutputFile::Open(const std::string& path, FifoOpen fifo) { return open(path, fifo, 0, nullptr); }

Result<OutputFile> OutputFile::OpenAt(const FileAt& at) { return open(at.path, FifoOpen::kNoWait, 0, &at); }

Result<OutputFile> OutputFile::open(const std::string& path, FifoOpen fifo, int attempt, const FileAt* at) {
    for (; attempt < kOutputAttempts; ++attempt) {
        ASSIGN_OR_RETURN(OutputPlace place, at != nullptr ? OpenOutputPlaceAt(*at) : OpenOutputPlace(path));
        OutputFile out;
        out.path_ = path;
        out.fifo_ = fifo;
        out.attempt_ = attempt;
        if (at != nullptr) out.at_ = *at;
        if (place.existing && S_ISREG(place.existing->st_mode)) {
            auto made = at != nullptr ? FileReplacement::CreateAt(*at, -1)
                                      : FileReplacement::Create(path, false, LastLink::kRefuse);
            if (!made && at != nullptr && made.error().message() == kChangedDuringRun) return linkRefusal(path);
            if (!made) return made.error();
            FileReplacement replacement = std::move(*made);
            out.kind_ = Kind::kReplacement;
            out.replacement_.emplace(std::move(replacement));
            out.settled_ = true;  // the replacement removes what it made
            return out;
        }
        if (place.existing) {
            // A device or a FIFO, written as it is (a FIFO opened
            // read-write does not wait for a reader).
            const int access = fifo == FifoOpen::kNoWait ? O_RDWR : O_WRONLY;
            out.fd_.reset(::openat(place.dir.get(), place.name.c_str(), access | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
            if (!out.fd_.valid() && errno == ELOOP) return linkRefusal(path);
            if (!out.fd_.valid()) return sysError("open", path);
            struct stat st {};
            if (::fstat(out.fd_.get(), &st) != 0) return sysError("stat", path);
            if (S_ISREG(st.st_mode)) continue;  // made meanwhile: left alone
            out.kind_ = Kind::kInPlace;
            out.settled_ = true;
            return out;
        }
        // A new file, made complete before it has a name.
        out.fd_.reset(::openat(place.dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
        if (out.fd_.valid()) {
            out.kind_ = Kind::kUnnamed;
            out.settled_ = true;
            out.dir_ = std::move(place.dir);
            out.name_ = std::move(place.name);
            return out;
        }
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return sysError("open", path);
        // A file system without unnamed files: the name is taken at once,
        // and only when nothing (not even a link) has it.
        out.fd_.reset(::openat(place.dir.get(), place.name.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!out.fd_.valid() && errno == EEXIST) continue;
        if (!out.fd_.valid()) return sysError("open", path);
        out.kind_ = Kind::kNamed;
        out.dir_ = std::move(place.dir);
        out.name_ = std::move(place.name);
        return out;
    }
    return Error("open " + path + ": " + ErrnoText(EEXIST));
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      fifo_(other.fifo_),
      attempt_(other.attempt_),
      kind_(other.kind_),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      at_(std::move(other.at_)),
      replacement_(std::move(other.replacement_)),
      fd_(std::move(other.fd_)),
      size_(other.size_),
      settled_(other.settled_) {
    other.replacement_.reset();
    other.settled_ = true;
}

OutputFile::~OutputFile() {
    // A name taken at once goes with the file that was not committed.
    if (!settled_ && dir_.valid()) ::unlinkat(dir_.get(), name_.c_str(), 0);
}

Status OutputFile::Write(std::string_view data) {
    if (kind_ == Kind::kInPlace) {
        const IoOutcome written =
            WriteFull(fd_.get(), std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
        if (!written) return Error("write " + path_ + ": " + ErrnoText(written.error != 0 ? written.error : EIO));
        return {};
    }
    const int fd = replacement_ ? replacement_->fd() : fd_.get();
    if (!PwriteAll(fd, data, size_)) return sysError("write", path_);
    size_ += data.size();
    return {};
}

Status OutputFile::Commit() {
    switch (kind_) {
        case Kind::kReplacement:
            if (auto committed = replacement_->Commit(replacement_->original().st_mode); !committed)
                return Error("write " + path_ + ": " + committed.error().message());
            return {};
        case Kind::kInPlace:
        case Kind::kNamed:
            if (::close(fd_.release()) != 0) return sysError("close", path_);
            settled_ = true;
            return {};
        case Kind::kUnnamed:
            return linkUnnamed();
    }
    return {};
}

Status OutputFile::linkUnnamed() {
    // Set again: an unnamed file did not get the mask applied on every kernel.
    if (::fchmod(fd_.get(), CreationMode()) != 0 || ::fdatasync(fd_.get()) != 0) return sysError("write", path_);
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    // linkat never follows a link at the new name: one planted meanwhile
    // makes it fail with EEXIST, like any other file there.
    if (::linkat(AT_FDCWD, self.c_str(), dir_.get(), name_.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    if (errno != EEXIST) return sysError("open", path_);
    // The name was taken meanwhile: what has it now gets the contents, as
    // it would have had from the start.
    ASSIGN_OR_RETURN(OutputFile other, open(path_, fifo_, attempt_ + 1, at_ ? &*at_ : nullptr));
    RETURN_IF_ERROR(copyInto(other));
    return other.Commit();
}

Status OutputFile::copyInto(OutputFile& other) {
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size_, 1u << 20)));
    for (uint64_t at = 0; at < size_;) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - at));
        const std::span<uint8_t> piece(buffer.data(), take);
        if (const IoOutcome read = PreadFull(fd_.get(), piece, at); !read)
            return Error("write " + path_ + ": " + ErrnoText(read.error != 0 ? read.error : EIO));
        RETURN_IF_ERROR(other.Write(std::string_view(reinterpret_cast<const char*>(piece.data()), take)));
        at += take;
    }
    return {};
}

}  // namespace base
