// Both digests of a stream: the whole SHA-256, which is sequential and runs
// on one helper thread, and the chunk digests, which any thread with nothing
// better to do takes. The calling thread reads the stream in blocks of
// several chunks into a ring of slots; each block is read once and serves
// both digests.
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/budget.h"
#include "base/fd.h"
#include "ossl/ossl.h"
#include "sha256/sha256.h"

namespace sha256 {

namespace {

using MdCtx = OsslPtr<EVP_MD_CTX>;

constexpr char kFailed[] = "failed to sha256 file";

// Chunks read by one call of the reader, and the slots of the ring: a few
// large reads instead of one per chunk, and few enough bytes in flight that
// they stay in the processor's shared cache between the reader and the
// digests.
constexpr size_t kBlockChunks = 2;
constexpr size_t kBlockSize = kBlockChunks * kChunkSize;
constexpr size_t kSlots = 4;

// Data up to this size is digested on the caller's thread.
constexpr uint64_t kInlineBytes = 2 * kChunkSize;

// The buffers' first bytes lie at the stream's own offset within a page
// (see DigestStream): the kernel copies fast only between equal offsets.
constexpr size_t kPage = 4096;
size_t shiftFor(uint64_t fileOffset) { return static_cast<size_t>(fileOffset % kPage); }

const EVP_MD* md() {
    static const EVP_MD* m = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return m;
}

bool digestChunk(const uint8_t* data, size_t len, uint8_t* out) {
    unsigned int outLen = 0;
    return EVP_Digest(data, len, out, &outLen, md(), nullptr) == 1 && outLen == 32;
}

bool finishList(std::span<const uint8_t> list, std::vector<uint8_t>& out) {
    out.resize(32);
    return digestChunk(list.data(), list.size(), out.data());
}

// Both digests worked out on this thread alone, through one buffer per
// thread.
base::Result<StreamDigests> digestHere(uint64_t total, const StreamReader& read, bool withChunked,
                                       uint64_t fileOffset) {
    thread_local base::ReadBuffer buffer;
    if (buffer.data() == nullptr) buffer = base::ReadBuffer(kChunkSize + kPage);
    uint8_t* const bytes = buffer.data() + shiftFor(fileOffset);
    MdCtx whole(EVP_MD_CTX_new());
    if (whole == nullptr || EVP_DigestInit_ex(whole.get(), md(), nullptr) != 1) return base::Error(kFailed);
    std::vector<uint8_t> list(withChunked ? makeChunk(total) * 32 : 0);
    for (uint64_t pos = 0, i = 0; pos < total; ++i) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(kChunkSize, total - pos));
        RETURN_IF_ERROR(read(pos, std::span<uint8_t>(bytes, len)));
        if (EVP_DigestUpdate(whole.get(), bytes, len) != 1) return base::Error(kFailed);
        if (withChunked && !digestChunk(bytes, len, list.data() + 32 * i)) return base::Error(kFailed);
        pos += len;
    }
    StreamDigests out;
    out.whole.resize(32);
    unsigned int outLen = 0;
    if (EVP_DigestFinal_ex(whole.get(), out.whole.data(), &outLen) != 1 || outLen != 32) return base::Error(kFailed);
    if (withChunked && !finishList(list, out.chunked)) return base::Error(kFailed);
    return out;
}

// One run of DigestStream with helpers. Block b of the stream goes into slot
// b % kSlots, which is free again once the whole digest and every chunk
// digest of the block before it there are done. Every field below the
// mutex is guarded by it; a slot's bytes belong to the reader until the
// block is published and are only read after that.
class Run {
public:
    Run(uint64_t total, bool withChunked, uint64_t fileOffset)
        : total_(total),
          withChunked_(withChunked),
          chunks_(makeChunk(total)),
          blocks_((chunks_ + kBlockChunks - 1) / kBlockChunks),
          list_(withChunked ? chunks_ * 32 : 0) {
        const size_t slots = std::min(kSlots, blocks_);
        const size_t size = static_cast<size_t>(std::min<uint64_t>(kBlockSize, total));
        const size_t shift = shiftFor(fileOffset);
        for (size_t s = 0; s < slots; ++s) {
            slots_[s].buffer = base::ReadBuffer(size + shift);
            slots_[s].bytes = slots_[s].buffer.data() + shift;
        }
    }

    bool Init() {
        whole_.reset(EVP_MD_CTX_new());
        return whole_ != nullptr && EVP_DigestInit_ex(whole_.get(), md(), nullptr) == 1;
    }

    // The calling thread: reads every block, and digests chunks while the
    // ring is full.
    void Reader(const StreamReader& read) {
        std::unique_lock lock(mu_);
        for (;;) {
            if (stopped_) return;
            if (readNext_ < blocks_ && slots_[readNext_ % kSlots].users == 0) {
                const size_t b = readNext_;
                Slot& slot = slots_[b % kSlots];
                const uint64_t pos = static_cast<uint64_t>(b) * kBlockSize;
                const size_t len = static_cast<size_t>(std::min<uint64_t>(kBlockSize, total_ - pos));
                lock.unlock();
                base::Status status = read(pos, std::span<uint8_t>(slot.bytes, len));
                lock.lock();
                if (!status) {
                    if (!readError_) readError_ = status.error();
                    stop();
                    return;
                }
                slot.length = len;
                slot.users = 1 + (withChunked_ ? static_cast<int>((len + kChunkSize - 1) / kChunkSize) : 0);
                if (withChunked_) {
                    for (size_t c = 0; c * kChunkSize < len; ++c) tasks_.push_back(b * kBlockChunks + c);
                }
                ++readNext_;
                wake();
                continue;
            }
            if (!tasks_.empty()) {
                doTask(lock);
                continue;
            }
            if (readNext_ == blocks_) return;
            sleep(lock);
        }
    }

    // The helper of the whole digest: the blocks in stream order, and chunk
    // digests while the next block is not read yet and once the whole
    // digest is done.
    void Whole() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (stopped_) return;
            if (wholeNext_ < readNext_) {
                Slot& slot = slots_[wholeNext_ % kSlots];
                lock.unlock();
                const bool ok = EVP_DigestUpdate(whole_.get(), slot.bytes, slot.length) == 1;
                lock.lock();
                if (!ok) {
                    digestFailed_ = true;
                    stop();
                    return;
                }
                ++wholeNext_;
                release(slot);
                continue;
            }
            if (!tasks_.empty()) {
                doTask(lock);
                continue;
            }
            if (wholeNext_ == blocks_) return;
            sleep(lock);
        }
    }

    // A helper for chunk digests only.
    void Chunks() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (stopped_) return;
            if (!tasks_.empty()) {
                doTask(lock);
                continue;
            }
            if (readNext_ == blocks_) return;
            sleep(lock);
        }
    }

    base::Result<StreamDigests> Result() {
        if (readError_) return *readError_;
        if (digestFailed_ || wholeNext_ != blocks_) return base::Error(kFailed);
        StreamDigests out;
        out.whole.resize(32);
        unsigned int outLen = 0;
        if (EVP_DigestFinal_ex(whole_.get(), out.whole.data(), &outLen) != 1 || outLen != 32) {
            return base::Error(kFailed);
        }
        if (withChunked_ && !finishList(list_, out.chunked)) return base::Error(kFailed);
        return out;
    }

private:
    struct Slot {
        base::ReadBuffer buffer;
        uint8_t* bytes = nullptr;  // the block within the buffer
        size_t length = 0;
        int users = 0;  // the digests of the block still to be made
    };

    // Digests one chunk of a published block; called and returns locked.
    void doTask(std::unique_lock<std::mutex>& lock) {
        const size_t i = tasks_.front();
        tasks_.pop_front();
        Slot& slot = slots_[(i / kBlockChunks) % kSlots];
        const size_t at = (i % kBlockChunks) * kChunkSize;
        const size_t len = std::min(kChunkSize, slot.length - at);
        lock.unlock();
        const bool ok = digestChunk(slot.bytes + at, len, list_.data() + 32 * i);
        lock.lock();
        if (!ok) {
            digestFailed_ = true;
            stop();
            return;
        }
        release(slot);
    }

    void release(Slot& slot) {
        if (--slot.users == 0) wake();
    }

    void stop() {
        stopped_ = true;
        wake();
    }

    // Only threads that wait are woken: most changes find every thread busy.
    void wake() {
        if (sleepers_ > 0) changed_.notify_all();
    }

    void sleep(std::unique_lock<std::mutex>& lock) {
        ++sleepers_;
        changed_.wait(lock);
        --sleepers_;
    }

    const uint64_t total_;
    const bool withChunked_;
    const size_t chunks_;
    const size_t blocks_;
    std::vector<uint8_t> list_;  // each chunk digest written by one thread
    MdCtx whole_;                // used by the whole-digest helper alone

    std::mutex mu_;
    std::condition_variable changed_;
    int sleepers_ = 0;
    Slot slots_[kSlots];
    size_t readNext_ = 0;   // blocks read and published
    size_t wholeNext_ = 0;  // blocks in the whole digest
    std::deque<size_t> tasks_;  // chunks read and not yet taken
    bool stopped_ = false;
    bool digestFailed_ = false;
    std::optional<base::Error> readError_;
};

}  // namespace

base::Result<StreamDigests> DigestStream(uint64_t total, const StreamReader& read, bool withChunked,
                                         uint64_t fileOffset) {
    return DigestStreamOn(total, read, withChunked, std::max<size_t>(1, std::thread::hardware_concurrency()),
                          fileOffset);
}

base::Result<StreamDigests> DigestStreamOn(uint64_t total, const StreamReader& read, bool withChunked,
                                           size_t processors, uint64_t fileOffset) {
    // Small data alone is read and digested on this thread: a thread and
    // buffers of its own would cost more than the digest (a batch verifies
    // thousands of small files).
    if (!withChunked && total <= kInlineBytes) return digestHere(total, read, false, fileOffset);
    const size_t n = makeChunk(total);
    if (withChunked && n == 0) return base::Error("invalid size for pool");
    if (processors < 2) return digestHere(total, read, withChunked, fileOffset);
    // The whole digest takes one processor from start to end; the calling
    // thread reads, and digests chunks beside it; more helpers only digest
    // chunks, one for each processor beyond those two.
    const size_t chunkHelpers = withChunked ? std::min(processors - 2, n - 1) : 0;
    const base::Helpers helpers(base::WorkBudget::Process(), static_cast<unsigned>(1 + chunkHelpers));
    if (helpers.count() == 0) return digestHere(total, read, withChunked, fileOffset);

    Run run(total, withChunked, fileOffset);
    if (!run.Init()) return base::Error(kFailed);
    std::vector<std::thread> threads;
    threads.reserve(helpers.count());
    try {
        threads.emplace_back([&run] { run.Whole(); });
        for (unsigned i = 1; i < helpers.count(); ++i) threads.emplace_back([&run] { run.Chunks(); });
    } catch (const std::system_error&) {
        // Without its whole-digest helper nothing has started: the digests
        // are made here. Chunk helpers are not needed.
        if (threads.empty()) return digestHere(total, read, withChunked, fileOffset);
    }
    run.Reader(read);
    for (std::thread& t : threads) t.join();
    return run.Result();
}

}  // namespace sha256
