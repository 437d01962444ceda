// Finding the files a batch works on: the trees under the paths given,
// walked depth first in name order, symbolic links not followed; and what
// kind of file each one is.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

namespace batch {

enum class Kind { kElf, kDeb, kOther };

// "elf", "deb" or "other".
const char* KindName(Kind kind);

// A file found by the walk: a regular file (`error` 0, `size` its size),
// or a path that is not worked on, with `skipReason` saying why (a
// symbolic link, a device) or `error` the errno of a path that cannot be
// read.
struct Found {
    std::string path;
    uint64_t size = 0;
    int error = 0;
    std::string skipReason;
};

// Calls `visit` for every file below `root` (or `root` itself when it is no
// directory). Directories are read in ascending byte order of their names;
// a directory that cannot be read is visited as a path with its error.
// Without `recursive`, only the entries of `root` itself are visited, and
// the directories among them are passed by.
void Walk(const std::string& root, const std::function<void(Found&&)>& visit, bool recursive = true);

// The kind of the regular file open at `fd`: an ELF file by its magic, a
// Debian package as an ar archive whose first member is debian-binary.
Kind Classify(int fd);

}  // namespace batch
