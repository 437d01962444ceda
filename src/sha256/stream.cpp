#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/budget.h"
#include "ossl/ossl.h"
#include "sha256/pool.h"
#include "sha256/sha256.h"

namespace sha256 {

namespace {

using MdCtx = OsslPtr<EVP_MD_CTX>;

// The buffers that carry chunks from the reader to the two consumers.
class SlotRing {
public:
    explicit SlotRing(size_t count) : slots_(count) {
        for (size_t i = 0; i < count; ++i) free_.push_back(i);
    }
    // A free slot, waiting for one.
    size_t Acquire() {
        std::unique_lock lock(mu_);
        freed_.wait(lock, [this] { return !free_.empty(); });
        size_t s = free_.front();
        free_.pop_front();
        return s;
    }
    // The slot's buffer, made on first use; its bytes are not cleared, as
    // each is read into before it is used.
    uint8_t* Buffer(size_t s) {
        if (!slots_[s].buffer) slots_[s].buffer = std::make_unique_for_overwrite<uint8_t[]>(kChunkSize);
        return slots_[s].buffer.get();
    }
    size_t& Length(size_t s) { return slots_[s].length; }
    void SetUsers(size_t s, int users) { slots_[s].users = users; }
    // One consumer is done with the slot.
    void Release(size_t s) {
        std::lock_guard lock(mu_);
        if (--slots_[s].users == 0) {
            free_.push_back(s);
            freed_.notify_one();
        }
    }
    // Hands a filled slot to the whole-digest consumer, in stream order.
    void Publish(size_t s) {
        std::lock_guard lock(mu_);
        ordered_.push_back(s);
        published_.notify_one();
    }
    void Finish() {
        std::lock_guard lock(mu_);
        finished_ = true;
        published_.notify_one();
    }
    // The next slot in stream order, or nothing at the end.
    std::optional<size_t> Next() {
        std::unique_lock lock(mu_);
        published_.wait(lock, [this] { return finished_ || !ordered_.empty(); });
        if (ordered_.empty()) return std::nullopt;
        size_t s = ordered_.front();
        ordered_.pop_front();
        return s;
    }

private:
    struct Slot {
        std::unique_ptr<uint8_t[]> buffer;
        size_t length = 0;
        int users = 0;
    };
    std::mutex mu_;
    std::condition_variable freed_;
    std::condition_variable published_;
    std::vector<Slot> slots_;
    std::deque<size_t> free_;
    std::deque<size_t> ordered_;
    bool finished_ = false;
};

const EVP_MD* md() {
    static const EVP_MD* m = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return m;
}

// Data up to this size is digested on the caller's thread.
constexpr uint64_t kInlineBytes = 2 * kChunkSize;

constexpr char kFailed[] = "failed to sha256 file";

// Both digests worked out on this thread alone, through one buffer per
// thread.
base::Result<StreamDigests> digestHere(uint64_t total, const StreamReader& read, bool withChunked) {
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer) buffer = std::make_unique_for_overwrite<uint8_t[]>(kChunkSize);
    MdCtx whole(EVP_MD_CTX_new());
    if (whole == nullptr || EVP_DigestInit_ex(whole.get(), md(), nullptr) != 1) return base::Error(kFailed);
    std::vector<uint8_t> list(withChunked ? makeChunk(total) * 32 : 0);
    unsigned int outLen = 0;
    for (uint64_t pos = 0, i = 0; pos < total; ++i) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(kChunkSize, total - pos));
        RETURN_IF_ERROR(read(pos, std::span<uint8_t>(buffer.get(), len)));
        if (EVP_DigestUpdate(whole.get(), buffer.get(), len) != 1) return base::Error(kFailed);
        if (withChunked && (EVP_Digest(buffer.get(), len, list.data() + 32 * i, &outLen, md(), nullptr) != 1 ||
                            outLen != 32)) {
            return base::Error(kFailed);
        }
        pos += len;
    }
    StreamDigests out;
    out.whole.resize(32);
    if (EVP_DigestFinal_ex(whole.get(), out.whole.data(), &outLen) != 1 || outLen != 32) return base::Error(kFailed);
    if (withChunked) {
        out.chunked.resize(32);
        if (EVP_Digest(list.data(), list.size(), out.chunked.data(), &outLen, md(), nullptr) != 1 || outLen != 32)
            return base::Error(kFailed);
    }
    return out;
}

}  // namespace

base::Result<StreamDigests> DigestStream(uint64_t total, const StreamReader& read, bool withChunked) {
    // Small data alone is read and digested on this thread: a thread and
    // buffers of its own would cost more than the digest (a batch verifies
    // thousands of small files).
    if (!withChunked && total <= kInlineBytes) return digestHere(total, read, false);
    const size_t n = makeChunk(total);
    if (withChunked && n == 0) return base::Error("invalid size for pool");
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    // A helper for the whole digest, and one for each processor for the
    // chunk digests.
    base::WorkBudget& budget = base::WorkBudget::Process();
    const base::Helpers helpers(budget, static_cast<unsigned>(1 + (withChunked ? std::min(cores, n) : 0)));
    if (helpers.count() == 0) return digestHere(total, read, withChunked);
    std::unique_ptr<WorkerPool> pool;
    if (withChunked && helpers.count() > 1) {
        ASSIGN_OR_RETURN(pool, WorkerPool::Create(helpers.count() - 1));
    }
    std::vector<std::vector<uint8_t>> list(withChunked ? n : 0, std::vector<uint8_t>(32));
    std::vector<char> chunkFailed(list.size(), 0);

    MdCtx whole(EVP_MD_CTX_new());
    if (whole == nullptr || EVP_DigestInit_ex(whole.get(), md(), nullptr) != 1) {
        return base::Error("failed to sha256 file");
    }
    SlotRing ring(2 * (budget.limited() ? helpers.count() : cores) + 2);
    bool wholeFailed = false;
    std::thread wholeThread([&] {
        while (auto s = ring.Next()) {
            if (!wholeFailed && EVP_DigestUpdate(whole.get(), ring.Buffer(*s), ring.Length(*s)) != 1) {
                wholeFailed = true;
            }
            ring.Release(*s);
        }
    });

    base::Status readStatus;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t pos = static_cast<uint64_t>(i) * kChunkSize;
        const size_t len = static_cast<size_t>(std::min<uint64_t>(kChunkSize, total - pos));
        const size_t s = ring.Acquire();
        readStatus = read(pos, std::span<uint8_t>(ring.Buffer(s), len));
        if (!readStatus) {
            ring.SetUsers(s, 1);
            ring.Release(s);
            break;
        }
        ring.Length(s) = len;
        ring.SetUsers(s, withChunked ? 2 : 1);
        ring.Publish(s);
        if (withChunked) {
            auto digestChunk = [&, s, i] {
                unsigned int outLen = 0;
                if (EVP_Digest(ring.Buffer(s), ring.Length(s), list[i].data(), &outLen, md(), nullptr) != 1 ||
                    outLen != 32) {
                    chunkFailed[i] = 1;
                }
                ring.Release(s);
            };
            // Without a pool this thread digests the chunk it has read.
            if (pool != nullptr) {
                pool->Submit(digestChunk);
            } else {
                digestChunk();
            }
        }
    }
    ring.Finish();
    wholeThread.join();
    if (pool != nullptr) pool->Wait();
    if (!readStatus) return readStatus.error();

    StreamDigests out;
    out.whole.resize(32);
    unsigned int outLen = 0;
    if (wholeFailed || EVP_DigestFinal_ex(whole.get(), out.whole.data(), &outLen) != 1 || outLen != 32) {
        return base::Error("failed to sha256 file");
    }
    if (withChunked) {
        MdCtx top(EVP_MD_CTX_new());
        if (top == nullptr || EVP_DigestInit_ex(top.get(), md(), nullptr) != 1) {
            return base::Error("failed to sha256 file");
        }
        for (size_t i = 0; i < n; ++i) {
            if (chunkFailed[i] != 0 || EVP_DigestUpdate(top.get(), list[i].data(), 32) != 1) {
                return base::Error("failed to sha256 file");
            }
        }
        out.chunked.resize(32);
        if (EVP_DigestFinal_ex(top.get(), out.chunked.data(), &outLen) != 1) return base::Error("failed to sha256 file");
    }
    return out;
}

}  // namespace sha256
