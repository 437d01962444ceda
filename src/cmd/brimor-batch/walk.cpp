#include "cmd/brimor-batch/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/fd.h"
#include "base/files.h"

namespace batch {

namespace {

std::string joinPath(const std::string& dir, const std::string& name) {
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

using SharedDir = std::shared_ptr<const Dir>;

// The descriptor of `dir`, shared with it.
std::shared_ptr<const base::UniqueFd> fdOf(const SharedDir& dir) { return {dir, &dir->fd}; }

// The entries of the directory open on `fd` but "." and "..", sorted; the
// errno when it cannot be read.
int readNames(int fd, std::vector<std::string>* names) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return errno;
    DIR* d = ::fdopendir(own);
    if (d == nullptr) {
        const int err = errno;
        ::close(own);
        return err;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(d)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->emplace_back(entry->d_name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    std::sort(names->begin(), names->end());
    return err;
}

// An entry still to look at: its directory, open, and its name there.
struct Pending {
    std::string path;
    std::string relative;  // below the PATH given; empty for the PATH itself
    SharedDir dir;
    std::string name;
};

bool excluded(const Pending& entry, const std::vector<std::string>& patterns) {
    if (entry.relative.empty()) return false;
    for (const std::string& pattern : patterns) {
        if (::fnmatch(pattern.c_str(), entry.name.c_str(), 0) == 0 ||
            ::fnmatch(pattern.c_str(), entry.relative.c_str(), FNM_PATHNAME) == 0)
            return true;
    }
    return false;
}

// The directory holding `path` (absolute) and the last component; the root
// directory itself is "." in "/".
bool splitRoot(const std::string& path, std::string* dir, std::string* name) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
    if (trimmed == "/") {
        *dir = "/";
        *name = ".";
        return true;
    }
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos) return false;
    *dir = slash == 0 ? "/" : trimmed.substr(0, slash);
    *name = trimmed.substr(slash + 1);
    return true;
}

}  // namespace

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kElf: return "elf";
        case Kind::kDeb:
        case Kind::kOldDeb: return "deb";
        case Kind::kOther: break;
    }
    return "other";
}

void Walk(const std::string& root, const std::function<void(Found&&)>& visit, const WalkOptions& options) {
    auto failed = [&](std::string path, int err) {
        Found found;
        found.path = std::move(path);
        found.error = base::ErrnoText(err);
        visit(std::move(found));
    };
    // The PATH given is the user's own: the directories leading to it are
    // followed as the user named them; from it on, nothing is.
    std::string topDir, topName;
    if (!splitRoot(root, &topDir, &topName)) return failed(root, EINVAL);
    auto top = std::make_shared<Dir>();
    top->fd.reset(::open(topDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top->fd.valid()) return failed(root, errno);

    // Entries still to look at, the next one last: depth first without
    // recursion, so that no tree is too deep for the stack.
    std::vector<Pending> pending{{root, "", top, topName}};
    while (!pending.empty()) {
        if (options.stop && options.stop()) return;
        Pending entry = std::move(pending.back());
        pending.pop_back();
        const bool below = !entry.relative.empty();
        if (excluded(entry, options.exclude)) continue;
        struct stat st {};
        if (::fstatat(entry.dir->fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            failed(std::move(entry.path), errno);
            continue;
        }
        Found found;
        found.path = entry.path;
        found.at = base::FileAt{fdOf(entry.dir), entry.name, entry.path};
        found.dir = entry.dir;
        found.status = st;
        if (S_ISREG(st.st_mode)) {
            found.size = static_cast<uint64_t>(st.st_size);
            visit(std::move(found));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            found.skipReason = "symbolic link, not followed";
            visit(std::move(found));
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            found.skipReason = "not a regular file";
            visit(std::move(found));
            continue;
        }
        if (below && !options.recursive) continue;
        // Opened from its parent without following a link: a directory
        // swapped for a link since it was looked at is not entered.
        auto dir = std::make_shared<Dir>();
        dir->fd.reset(::openat(entry.dir->fd.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        dir->parent = entry.dir;
        dir->name = entry.name;
        struct stat opened {};
        if (!dir->fd.valid() && (errno == ELOOP || errno == ENOTDIR)) {
            found.error = base::kChangedDuringRun;
            visit(std::move(found));
            continue;
        }
        if (!dir->fd.valid()) {
            failed(std::move(entry.path), errno);
            continue;
        }
        if (::fstat(dir->fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            found.error = base::kChangedDuringRun;
            visit(std::move(found));
            continue;
        }
        std::vector<std::string> names;
        if (int err = readNames(dir->fd.get(), &names); err != 0) {
            failed(std::move(entry.path), err);
            continue;
        }
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            pending.push_back({joinPath(entry.path, *name), below ? entry.relative + "/" + *name : *name, dir, *name});
        }
    }
}

base::Status StillInTree(const Found& found) {
    for (const Dir* dir = found.dir.get(); dir != nullptr && dir->parent != nullptr; dir = dir->parent.get()) {
        struct stat opened {}, now {};
        if (::fstat(dir->fd.get(), &opened) != 0 ||
            ::fstatat(dir->parent->fd.get(), dir->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            opened.st_dev != now.st_dev || opened.st_ino != now.st_ino)
            return base::Error(base::kChangedDuringRun);
    }
    return {};
}

Kind Classify(int fd) {
    // The ar magic, then the first member's 60-byte header, whose first 16
    // bytes are its name.
    unsigned char head[8 + 60] = {};
    const base::IoOutcome read = base::PreadFull(fd, std::span<uint8_t>(head, sizeof head), 0);
    const uint64_t got = read.done ? sizeof head : read.at;
    const std::string_view text(reinterpret_cast<const char*>(head), got);
    if (text.starts_with("\x7f" "ELF")) return Kind::kElf;
    // The old format: its first line is its version, "0.939000".
    if (text.starts_with("0.9")) {
        const auto end = text.find('\n');
        if (end != std::string_view::npos && end > 3 &&
            text.substr(3, end - 3).find_first_not_of("0123456789") == std::string_view::npos)
            return Kind::kOldDeb;
    }
    if (got < sizeof head || !text.starts_with("!<arch>\n")) return Kind::kOther;
    // The first member's name as dpkg reads it: trailing blanks and then
    // one slash dropped, and the name ending at a zero byte.
    std::string_view name = text.substr(8, 16);
    while (name.ends_with(' ')) name.remove_suffix(1);
    if (name.ends_with('/')) name.remove_suffix(1);
    if (const auto zero = name.find('\0'); zero != std::string_view::npos) name = name.substr(0, zero);
    return name == "debian-binary" ? Kind::kDeb : Kind::kOther;
}

}  // namespace batch
