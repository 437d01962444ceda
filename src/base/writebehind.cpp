#include "base/writebehind.h"

#include <unistd.h>

#include <string_view>

#include "base/files.h"

namespace base {

WriteBehind::WriteBehind(int fd) : fd_(fd), flusher_([this] { flush(); }) {}

WriteBehind::~WriteBehind() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_one();
    flusher_.join();
}

void WriteBehind::Write(std::span<const uint8_t> piece, uint64_t offset) {
    if (failed_) return;
    if (!PwriteAll(fd_, std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()), offset)) {
        failed_ = true;
        return;
    }
    {
        std::lock_guard lock(mu_);
        unflushed_ += piece.size();
    }
    wake_.notify_one();
}

void WriteBehind::flush() {
    std::unique_lock lock(mu_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || unflushed_ >= kFlushEvery; });
        if (stopping_) return;
        unflushed_ = 0;
        lock.unlock();
        ::fdatasync(fd_);  // a failure shows again when the file is committed
        lock.lock();
    }
}

}  // namespace base
