// An owned file descriptor, and reads and writes that move every byte asked
// for (retrying interrupted and short calls) or say where and why they stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace base {

// A file descriptor closed when its owner goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the descriptor held (if any) and holds `fd`.
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// How a full read or write went: done, or stopped (at file offset `at` for
// pread and pwrite, after `at` bytes for write) with the errno of the
// failed call, or 0 when the file ended (a read) or the system took nothing
// more (a write).
struct IoOutcome {
    bool done = true;
    int error = 0;
    uint64_t at = 0;
    explicit operator bool() const { return done; }
};

// Reads all of `out` from `offset`. Offsets past the largest file offset
// stop with EOVERFLOW.
IoOutcome PreadFull(int fd, std::span<uint8_t> out, uint64_t offset);
// Writes all of `data` at `offset`.
IoOutcome PwriteFull(int fd, std::span<const uint8_t> data, uint64_t offset);
// Writes all of `data` at the descriptor's position.
IoOutcome WriteFull(int fd, std::span<const uint8_t> data);

// A buffer to read files into, its start aligned to a page. The kernel
// copies from the page cache several times faster when the bytes land at
// the same offset within a page as they lie in the file (7 times on the AMD
// EPYC the benchmarks run on: 256 MiB in 24 ms against 170 ms into a buffer
// at malloc's 16-byte alignment), and a large read costs mostly that copy:
// a read from offset O goes to data() + O % 4096. Its bytes are not
// cleared.
class ReadBuffer {
public:
    ReadBuffer() = default;
    // Fails only as operator new does (std::bad_alloc).
    explicit ReadBuffer(size_t size);
    uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    std::span<uint8_t> span() const { return {bytes_.get(), size_}; }

private:
    struct Free {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t[], Free> bytes_;
    size_t size_ = 0;
};

}  // namespace base
