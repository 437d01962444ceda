#include "base/files.h"

#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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


// Reads `fd` to its end; more than `maxBytes` is an error (a file that
// grows while it is read still stops at the limit).
template <class Container>
Result<Container> readRest(int fd, const std::string& path, uint64_t maxBytes) {
    Container out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error("read " + path + ": " + ErrnoText(errno));
        }
        if (n == 0) break;
        if (out.size() + static_cast<size_t>(n) > maxBytes)
            return Error(path + " is larger than " + std::to_string(maxBytes) + " bytes");
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

template <class Container>
Result<Container> readAll(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Error("open " + path + ": " + ErrnoText(errno));
    return readRest<Container>(fd.get(), path, UINT64_MAX);
}

}  // namespace

Result<std::vector<uint8_t>> ReadFile(const std::string& path) { return readAll<std::vector<uint8_t>>(path); }
Result<std::string> ReadFileText(const std::string& path) { return readAll<std::string>(path); }

Result<int> OpenRegularFile(const std::string& path, uint64_t maxBytes) {
    // Not blocking: opening a FIFO for reading would wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return Error("open " + path + ": " + ErrnoText(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error("stat " + path + ": " + ErrnoText(errno));
    if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
    if (static_cast<uint64_t>(st.st_size) > maxBytes)
        return Error(path + " is larger than " + std::to_string(maxBytes) + " bytes");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd.release();
}

Result<std::string> ReadRegularFileText(const std::string& path, uint64_t maxBytes) {
    ASSIGN_OR_RETURN(int raw, OpenRegularFile(path, maxBytes));
    UniqueFd fd(raw);
    return readRest<std::string>(fd.get(), path, maxBytes);
}

bool PwriteAll(int fd, std::string_view data, uint64_t offset) {
    const IoOutcome written =
        PwriteFull(fd, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), offset);
    if (!written) errno = written.error != 0 ? written.error : EIO;
    return static_cast<bool>(written);
}

Status WriteFile(const std::string& path, std::string_view data) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return Error("open " + path + ": " + ErrnoText(errno));
    const IoOutcome written = WriteFull(fd.get(), std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!written) return Error("write " + path + ": " + ErrnoText(written.error != 0 ? written.error : EIO));
    if (::close(fd.release()) != 0) return Error("close " + path + ": " + ErrnoText(errno));
    return {};
}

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

std::string_view BaseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

Result<TempDir> TempDir::Create(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    std::string pattern = dir + "/" + prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return Error("mkdtemp " + pattern + ": " + ErrnoText(errno));
    return TempDir(std::move(pattern));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) (void)RemoveAll(path_);
        path_ = std::move(other.path_);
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

Status CopyRange(int in, uint64_t from, int out, uint64_t to, uint64_t len) {
    while (len > 0) {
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
