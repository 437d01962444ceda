// Finding the files a batch works on: the trees under the paths given,
// walked depth first in name order, symbolic links not followed, each
// directory opened from its parent's descriptor; and what kind of file
// each one is.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fileat.h"

namespace batch {

enum class Kind { kElf, kDeb, kOldDeb, kOther };

// "elf", "deb" or "other" (an old-format package is a "deb").
const char* KindName(Kind kind);

// A directory the walk opened: its descriptor, and where it was found
// (none for the directory holding a PATH given).
struct Dir {
    base::UniqueFd fd;
    std::shared_ptr<const Dir> parent;
    std::string name;
};

// A file found by the walk: a regular file (`error` empty), found in its
// directory (`at`) with its status when found; or a path that is not
// worked on, with `skipReason` saying why (a symbolic link, a device) or
// `error` the reason it cannot be read.
struct Found {
    std::string path;
    base::FileAt at;
    std::shared_ptr<const Dir> dir;
    struct stat status {};
    uint64_t size = 0;
    std::string error;
    std::string skipReason;
};

struct WalkOptions {
    // Below the top only the entries of the PATH itself, not of its
    // directories.
    bool recursive = true;
    // Names (or paths below the PATH given) left out, as shell patterns.
    std::vector<std::string> exclude;
    // Asked before each entry: true ends the walk.
    std::function<bool()> stop;
};

// Calls `visit` for every file below `root` (or `root` itself when it is no
// directory). Directories are read in ascending byte order of their names;
// a directory that cannot be read is visited as a path with its error.
void Walk(const std::string& root, const std::function<void(Found&&)>& visit, const WalkOptions& options = {});

// Whether every directory from the PATH given down to the file's own is
// still where the walk found it (base::kChangedDuringRun when not).
base::Status StillInTree(const Found& found);

// The kind of the regular file open at `fd`, as dpkg and the program loader
// would take it: an ELF file by its magic; a Debian package as an ar
// archive whose first member dpkg reads as "debian-binary"; an old-format
// package by its first line.
Kind Classify(int fd);

}  // namespace batch
