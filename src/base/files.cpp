/*
 * Reads whole files into memory, writes and copies them, and handles paths and temporary
 * directories. Both readers go through readRegular, which checks the opened file, and then
 * readRest, which collects the bytes under a size limit. Failures come back as text naming the
 * step, except in PwriteAll, which leaves its reason in errno. A TempDir removes its directory
 * when it goes, unless Release has handed the path over.
 */
#include "base/files.h"

#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace base {

std::string ErrnoText(int err) {
    // Lower-case, as the messages of the system read ("no such file or directory").
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

namespace {

// Wipes and lets go of a buffer that may hold a secret (a private key, a PIN).
template <class Container>
void wipe(Container& buffer) {
    // Must come before clear, after which the size is 0. Unlike memset, explicit_bzero is not
    // optimised away.
    if (!buffer.empty()) ::explicit_bzero(buffer.data(), buffer.size());
    buffer.clear();
}

// Reads `fd` to its end, straight into the buffer returned (no copy is left
// behind on the stack), growing it by hand so that every buffer let go is
// wiped first. More than `maxBytes` bytes is an error, found by reading one
// byte past the limit at most: a file that claims too small a size (those of
// /proc claim 0) or grows while it is read still stops there.
template <class Container>
Result<Container> readRest(int fd, const std::string& path, uint64_t maxBytes, uint64_t sizeHint) {
    // One byte more than allowed is enough to prove a file too large. UINT64_MAX stays as it is,
    // because adding 1 would wrap to 0.
    const uint64_t cap = maxBytes < UINT64_MAX ? maxBytes + 1 : maxBytes;
    auto capped = [cap](uint64_t n) { return static_cast<size_t>(n < cap ? n : cap); };
    // The spare byte lets a file of the expected size reach its end without growing the buffer:
    // for 10000 bytes the buffer has 10001, and the read into the last one returns 0.
    Container out(capped(std::max<uint64_t>(sizeHint + 1, 4096)), 0);
    size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            // A buffer full at the cap holds maxBytes + 1 bytes, which the check after the loop
            // refuses.
            if (out.size() >= cap) break;
            // A plain resize could move the bytes and free the old storage unwiped.
            Container bigger(capped(static_cast<uint64_t>(out.size()) * 2), 0);
            std::memcpy(bigger.data(), out.data(), used);
            wipe(out);
            out = std::move(bigger);
        }
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            wipe(out);
            return Error("read " + path + ": " + ErrnoText(err));
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    if (used > maxBytes) {
        wipe(out);
        return Error(path + " is larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.resize(used);  // shrinking keeps the storage: nothing is copied
    return out;
}

// Sets openErrno only when the open itself fails, so a caller can tell a missing file from one
// that was opened and then refused.
template <class Container>
Result<Container> readRegular(const std::string& path, uint64_t maxBytes, int* openErrno, unsigned* mode) {
    if (openErrno != nullptr) *openErrno = 0;
    // Not blocking: opening a FIFO for reading would wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        const int err = errno;
        if (openErrno != nullptr) *openErrno = err;
        return Error("open " + path + ": " + ErrnoText(err));
    }
    struct stat st {};
    // Asks the descriptor, not the path, so the type, mode and size belong to the very file that
    // is read.
    if (::fstat(fd.get(), &st) != 0) return Error("stat " + path + ": " + ErrnoText(errno));
    if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
    if (mode != nullptr) *mode = st.st_mode & 07777;
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (size > maxBytes) return Error(path + " is larger than " + std::to_string(maxBytes) + " bytes");
    return readRest<Container>(fd.get(), path, maxBytes, size);
}

}  // namespace

Result<std::vector<uint8_t>> ReadFile(const std::string& path, uint64_t maxBytes, int* openErrno, unsigned* mode) {
    return readRegular<std::vector<uint8_t>>(path, maxBytes, openErrno, mode);
}

Result<std::string> ReadFileText(const std::string& path, uint64_t maxBytes, int* openErrno, unsigned* mode) {
    return readRegular<std::string>(path, maxBytes, openErrno, mode);
}

bool PwriteAll(int fd, std::string_view data, uint64_t offset) {
    const IoOutcome written =
        PwriteFull(fd, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), offset);
    // A stop without an errno becomes EIO, so a caller that sees false finds a reason in errno.
    if (!written) errno = written.error != 0 ? written.error : EIO;
    return static_cast<bool>(written);
}

Status WriteFile(const std::string& path, std::string_view data) {
    // O_TRUNC empties an existing file at once, so a write that fails later leaves it cut short.
    // O_NOFOLLOW refuses a link as the last part of the path.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) return Error("open " + path + ": " + ErrnoText(errno));
    const IoOutcome written = WriteFull(fd.get(), std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!written) return Error("write " + path + ": " + ErrnoText(written.error != 0 ? written.error : EIO));
    // Closed by hand because some file systems report a failed write only here; release keeps the
    // destructor from closing the number a second time.
    if (::close(fd.release()) != 0) return Error("close " + path + ": " + ErrnoText(errno));
    return {};
}

// Works on the text alone and resolves no links: in /home, "x/../y/" becomes "/home/y", whether or
// not x exists. An empty path gives the working directory.
Result<std::string> AbsolutePath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p(path);
    if (!p.is_absolute()) {
        auto cwd = std::filesystem::current_path(ec);
        if (ec) return Error("getwd: " + ec.message());
        p = cwd / p;
    }
    std::string cleaned = p.lexically_normal().string();
    // lexically_normal keeps a trailing separator ("/a/b/"); a cleaned path does not.
    while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
    return cleaned;
}

// Trailing slashes do not count: "/a/b//" gives "b", "/" stays "/", and an empty path stays empty.
std::string_view BaseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

Result<TempDir> TempDir::Create(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    std::string pattern = dir + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) return Error("mkdtemp " + pattern + ": " + ErrnoText(errno));
    return TempDir(std::move(pattern));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) (void)RemoveAll(path_);
        path_ = std::move(other.path_);
        // A moved-from string may still hold text; cleared, it keeps the other object from
        // removing this directory.
        other.path_.clear();
    }
    return *this;
}

TempDir::~TempDir() {
    if (!path_.empty()) (void)RemoveAll(path_);
}

std::string TempDir::Release() {
    std::string path = std::move(path_);
    path_.clear();
    return path;
}

Status RemoveAll(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return Error("remove " + path + ": " + ec.message());
    return {};
}

// Tries the copy inside the kernel first and falls back to a buffer. Both loops advance from, to
// and len together, so the second continues where the first stopped.
Status CopyRange(int in, uint64_t from, int out, uint64_t to, uint64_t len) {
    while (len > 0) {
        // Given explicit offsets, the call leaves the positions of both descriptors alone.
        loff_t inOff = static_cast<loff_t>(from);
        loff_t outOff = static_cast<loff_t>(to);
        ssize_t n = ::copy_file_range(in, &inOff, out, &outOff, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == EPERM || errno == EBADF)) {
            break;  // not supported between these files: copy by hand
        }
        if (n < 0) return Error("copy: " + ErrnoText(errno));
        if (n == 0) return Error("copy: unexpected end of the input");
        from += static_cast<uint64_t>(n);
        to += static_cast<uint64_t>(n);
        len -= static_cast<uint64_t>(n);
    }
    std::vector<uint8_t> buffer;
    while (len > 0) {
        // Pieces of at most 1 MiB: 2.5 MiB goes as 1, 1 and 0.5.
        const size_t chunk = static_cast<size_t>(len < (1u << 20) ? len : (1u << 20));
        buffer.resize(chunk);
        if (const IoOutcome read = PreadFull(in, buffer, from); !read)
            return Error(read.error != 0 ? "copy: " + ErrnoText(read.error) : "copy: unexpected end of the input");
        if (const IoOutcome written = PwriteFull(out, buffer, to); !written)
            return Error("copy: " + ErrnoText(written.error != 0 ? written.error : EIO));
        from += chunk;
        to += chunk;
        len -= chunk;
    }
    return {};
}

}  // namespace base
