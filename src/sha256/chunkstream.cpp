// The chunked digest of a stream, the chunks read and hashed by the calling
// thread and the helpers the work budget allows.
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/budget.h"
#include "base/fd.h"
#include "sha256/sha256.h"

namespace sha256 {

base::Result<std::vector<uint8_t>> ChunkSha256Stream(uint64_t total, const StreamReader& read, uint64_t fileOffset) {
    const uint64_t chunks = total / kChunkSize + (total % kChunkSize != 0 ? 1 : 0);
    if (chunks == 0) return base::Error("invalid size for pool");
    if (chunks > SIZE_MAX / 32) return base::Error("failed to sha256 file");
    const size_t n = static_cast<size_t>(chunks);
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    const size_t workers = std::min(cores, n);
    const EVP_MD* md = EVP_sha256();

    std::vector<uint8_t> list(n * 32);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorLock;
    std::optional<base::Error> readError;

    auto work = [&] {
        // Read into before it is used: its bytes need no clearing. Its
        // chunks lie at the stream's offset within a page, where the kernel
        // copies fast.
        constexpr size_t kPage = 4096;
        const base::ReadBuffer buffer(kChunkSize + kPage);
        uint8_t* const bytes = buffer.data() + fileOffset % kPage;
        for (;;) {
            const size_t i = next.fetch_add(1);
            if (i >= n || failed.load()) return;
            const uint64_t pos = static_cast<uint64_t>(i) * kChunkSize;
            const size_t len = static_cast<size_t>(std::min<uint64_t>(kChunkSize, total - pos));
            std::span<uint8_t> piece(bytes, len);
            if (base::Status s = read(pos, piece); !s) {
                std::lock_guard lock(errorLock);
                if (!readError) readError = s.error();
                failed = true;
                return;
            }
            unsigned int outLen = 0;
            if (EVP_Digest(piece.data(), piece.size(), list.data() + 32 * i, &outLen, md, nullptr) != 1 ||
                outLen != 32) {
                failed = true;
                return;
            }
        }
    };
    base::RunShared(static_cast<unsigned>(workers - 1), work);
    if (readError) return *readError;
    if (failed) return base::Error("failed to sha256 file");

    std::vector<uint8_t> out(32);
    unsigned int outLen = 0;
    if (EVP_Digest(list.data(), list.size(), out.data(), &outLen, md, nullptr) != 1 || outLen != 32)
        return base::Error("failed to sha256 file");
    return out;
}

}  // namespace sha256
