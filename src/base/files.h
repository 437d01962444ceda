// Files, private temporary directories and absolute paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

// The limits on what the programs read whole. A file larger than its kind
// allows is refused, never read to its end.
inline constexpr uint64_t kMaxCertificateFileBytes = 1u << 20;  // a PEM certificate (1 MiB)
inline constexpr uint64_t kMaxKeyFileBytes = 1u << 20;          // a PEM private key (1 MiB)
inline constexpr uint64_t kMaxDigestFileBytes = 64u << 10;      // a digest of the split workflow (64 KiB)
inline constexpr uint64_t kMaxSignatureFileBytes = 16u << 20;   // a signature's PEM text (16 MiB)
inline constexpr uint64_t kMaxConfigFileBytes = 64u << 10;      // the hardware key's configuration (64 KiB)
inline constexpr uint64_t kMaxEntropyFileBytes = 4096;          // the kernel's entropy estimate
inline constexpr uint64_t kMaxAnchorFileBytes = 16u << 20;      // timestamp authorities' anchors (16 MiB)

// Reads the whole of a regular file of at most `maxBytes` bytes, the one way
// the programs read a file whole. The file is opened without blocking and
// checked before anything is read: a FIFO, a device (/dev/zero) or a
// directory is refused ("<path> is not a regular file"), and so is a file
// that holds more than `maxBytes` bytes ("<path> is larger than N bytes"),
// whatever size it claims (files of /proc claim 0). Other failures read
// "open <path>: <reason>" or "read <path>: <reason>". When the file cannot be
// opened at all, `openErrno` (if given) receives the system's error number,
// else 0. `mode` (if given) receives the permission bits of the file read,
// as the descriptor that read it saw them. The bytes read into buffers that
// are let go on the way are wiped.
Result<std::vector<uint8_t>> ReadFile(const std::string& path, uint64_t maxBytes, int* openErrno = nullptr,
                                      unsigned* mode = nullptr);
Result<std::string> ReadFileText(const std::string& path, uint64_t maxBytes, int* openErrno = nullptr,
                                 unsigned* mode = nullptr);

// Writes all of `data` at `offset`; false, with errno set, on failure.
bool PwriteAll(int fd, std::string_view data, uint64_t offset);

// Creates or truncates `path` (read-write, mode 0666 before the umask) and
// writes `data`; a symbolic link there is not followed. For files in the
// programs' private temporary directories: output files the user names are
// written with WriteOutputFile (base/replace.h).
Status WriteFile(const std::string& path, std::string_view data);
inline Status WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    return WriteFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// The system's text for an errno value, as "open <path>: <reason>" callers
// build it.
std::string ErrnoText(int err);

// `path` made absolute against the working directory, cleaned of "." and ".."
// components and repeated slashes (without resolving symbolic links).
// An error when the working directory cannot be read.
Result<std::string> AbsolutePath(const std::string& path);

// The last element of a path, without directories.
std::string_view BaseName(std::string_view path);

// A private (mode 0700) temporary directory made with mkdtemp under $TMPDIR
// or /tmp, removed with everything in it when the owner goes away.
class TempDir {
public:
    static Result<TempDir> Create(const std::string& prefix);
    TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const { return path_; }
    // Gives up ownership: the directory is no longer removed by this object.
    std::string Release();

private:
    explicit TempDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// Copies `len` bytes of the file `in` at offset `from` to the file `out` at
// offset `to`, in the kernel when it can, through a buffer otherwise. Errors
// read "copy: <reason>".
Status CopyRange(int in, uint64_t from, int out, uint64_t to, uint64_t len);

// Removes a file or a directory tree; a missing path is not an error.
Status RemoveAll(const std::string& path);

}  // namespace base
