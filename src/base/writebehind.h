// Writing a new file while its pieces are read from elsewhere, with the
// flush to the disk kept up behind the writes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

#include "base/budget.h"

namespace base {

// Writes pieces into the file open on `fd` at their offsets, from any
// thread. What is written is flushed to the disk (fdatasync) every 16 MiB
// on a thread of its own, when the process's work budget has a place for
// it, so that the flush that must come before the file takes another's
// place, which costs as much as writing it, mostly happens while the pieces
// are still being read. Without a place, the writing thread only starts the
// write-out of every 16 MiB, without waiting for it.
class WriteBehind {
public:
    explicit WriteBehind(int fd);
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    ~WriteBehind();

    // After a failed write nothing more is written; failed() tells.
    void Write(std::span<const uint8_t> piece, uint64_t offset);
    bool failed() const { return failed_; }

private:
    static constexpr uint64_t kFlushEvery = 16u << 20;
    void flush();

    int fd_;  // not owned
    std::atomic<bool> failed_{false};
    std::mutex mu_;
    std::condition_variable wake_;
    uint64_t unflushed_ = 0;
    bool stopping_ = false;
    Helpers helper_;
    std::thread flusher_;  // last: starts when the rest is ready
};

}  // namespace base
