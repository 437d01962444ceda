#include "base/writebehind.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "base/files.h"

namespace base {

WriteBehind::WriteBehind(int fd) : fd_(fd), helper_(WorkBudget::Process(), 1) {
    if (helper_.count() != 0) flusher_ = std::thread([this] { flush(); });
}

WriteBehind::~WriteBehind() {
    if (!flusher_.joinable()) return;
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
    bool startWriteOut = false;
    {
        std::lock_guard lock(mu_);
        unflushed_ += piece.size();
        if (helper_.count() == 0 && unflushed_ >= kFlushEvery) {
            unflushed_ = 0;
            startWriteOut = true;
        }
    }
    if (startWriteOut) {
        // The whole file: the pieces need not come in order. A failure
        // shows again when the file is committed.
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    } else {
        wake_.notify_one();
    }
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
