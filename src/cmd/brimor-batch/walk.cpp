#include "cmd/brimor-batch/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"

namespace batch {

namespace {

std::string joinPath(const std::string& dir, const std::string& name) {
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// The entries of a directory but "." and "..", sorted; the errno when it
// cannot be read.
int readNames(const std::string& dir, std::vector<std::string>* names) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return errno;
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

}  // namespace

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kElf: return "elf";
        case Kind::kDeb: return "deb";
        case Kind::kOther: break;
    }
    return "other";
}

void Walk(const std::string& root, const std::function<void(Found&&)>& visit, bool recursive) {
    // Paths still to look at, the next one last: depth first without
    // recursion, so that no tree is too deep for the stack.
    std::vector<std::string> pending{root};
    bool top = true;
    while (!pending.empty()) {
        std::string path = std::move(pending.back());
        pending.pop_back();
        const bool below = !top;
        top = false;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            visit(Found{std::move(path), 0, errno, {}});
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            visit(Found{std::move(path), static_cast<uint64_t>(st.st_size), 0, {}});
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            visit(Found{std::move(path), 0, 0, "symbolic link, not followed"});
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            visit(Found{std::move(path), 0, 0, "not a regular file"});
            continue;
        }
        if (below && !recursive) continue;
        std::vector<std::string> names;
        if (int err = readNames(path, &names); err != 0) {
            visit(Found{std::move(path), 0, err, {}});
            continue;
        }
        for (auto name = names.rbegin(); name != names.rend(); ++name) pending.push_back(joinPath(path, *name));
    }
}

Kind Classify(int fd) {
    // The ar magic, then the first member's 60-byte header, whose first 16
    // bytes are its name.
    unsigned char head[8 + 60] = {};
    const base::IoOutcome read = base::PreadFull(fd, std::span<uint8_t>(head, sizeof head), 0);
    const uint64_t got = read.done ? sizeof head : read.at;
    if (got >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) return Kind::kElf;
    if (got < sizeof head || std::memcmp(head, "!<arch>\n", 8) != 0) return Kind::kOther;
    const std::string_view name(reinterpret_cast<const char*>(head) + 8, 16);
    constexpr std::string_view kFirst = "debian-binary";
    if (!name.starts_with(kFirst)) return Kind::kOther;
    std::string_view rest = name.substr(kFirst.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    return rest.find_first_not_of(' ') == std::string_view::npos ? Kind::kDeb : Kind::kOther;
}

}  // namespace batch
