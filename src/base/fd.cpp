/*
 * Owns descriptors and page-aligned buffers, and turns the system's partial reads and writes into
 * whole ones. The three loops share one pattern: advance by what the call moved, repeat after
 * EINTR, and stop with an outcome on an error or a count of 0.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // release empties the other owner first, so the descriptor never has two owners that would
    // both close it.
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {
constexpr std::align_val_t kPage{4096};
}  // namespace

ReadBuffer::ReadBuffer(size_t size)
    : bytes_(static_cast<uint8_t*>(::operator new(size, kPage))), size_(size) {}

// Memory from the aligned operator new must go back through the delete with the same alignment.
void ReadBuffer::Free::operator()(uint8_t* p) const { ::operator delete(p, kPage); }

IoOutcome PreadFull(int fd, std::span<uint8_t> out, uint64_t offset) {
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = offset + done;
        // The first test catches a sum that wrapped past 64 bits, the second one that off_t cannot
        // hold.
        if (at < offset || at > static_cast<uint64_t>(INT64_MAX)) return {false, EOVERFLOW, at};
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {false, n < 0 ? errno : 0, at};
        done += static_cast<size_t>(n);
    }
    return {};
}

IoOutcome PwriteFull(int fd, std::span<const uint8_t> data, uint64_t offset) {
    size_t done = 0;
    while (done < data.size()) {
        const uint64_t at = offset + done;
        if (at < offset || at > static_cast<uint64_t>(INT64_MAX)) return {false, EOVERFLOW, at};
        const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {false, n < 0 ? errno : 0, at};
        done += static_cast<size_t>(n);
    }
    return {};
}

IoOutcome WriteFull(int fd, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // The descriptor keeps its own position, so only the count of bytes written is known here.
        if (n <= 0) return {false, n < 0 ? errno : 0, done};
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace base
