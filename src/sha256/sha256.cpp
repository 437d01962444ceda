/*
 * Computes SHA-256 of a buffer in one call, of a file through a running digest fed block by block,
 * and of a large buffer as the digest of its chunk digests. doSha256 picks the source by the type
 * held in the input and the output by the form number; Sha256 and Sha256FileToString go through
 * it. ChunkSha256 has calcChunkHash digest the chunks in parallel, then feeds the results in index
 * order to one Hasher.
 */
#include "sha256/sha256.h"

#include <fcntl.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "base/budget.h"
#include "base/fd.h"
#include "ossl/ossl.h"

namespace sha256 {

namespace {

using MdCtx = OsslPtr<EVP_MD_CTX>;

// The SHA-256 implementation, fetched once for the process.
const EVP_MD* sha256Md() {
    // The static initialiser runs once even when several threads arrive first together, as those
    // of calcChunkHash can. If the fetch fails, EVP_sha256() serves instead.
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
}

// One running digest.
class Hasher {
public:
    // Must succeed before Update or Final, which use the context without testing it.
    bool Init() {
        ctx_.reset(EVP_MD_CTX_new());
        return ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), sha256Md(), nullptr) == 1;
    }
    bool Update(const void* data, size_t len) { return EVP_DigestUpdate(ctx_.get(), data, len) == 1; }
    bool Final(uint8_t out[32]) {
        unsigned int len = 0;
        return EVP_DigestFinal_ex(ctx_.get(), out, &len) == 1 && len == 32;
    }

private:
    MdCtx ctx_;
};

bool digestBuffer(std::span<const uint8_t> data, uint8_t out[32]) {
    unsigned int len = 0;
    return EVP_Digest(data.data(), data.size(), out, &len, sha256Md(), nullptr) == 1 && len == 32;
}

base::Status digestFile(const std::string& path, uint8_t out[32]) {
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return base::Error("failed to open file");
    Hasher h;
    if (!h.Init()) return base::Error("failed to sha256 file");
    constexpr size_t kBlock = 256 * 1024;
    const base::ReadBuffer block(kBlock);
    for (;;) {
        ssize_t n = ::read(fd.get(), block.data(), block.size());
        // A signal that interrupts the read before it has data is no failure, so the read is
        // repeated. Short reads need no care, since only the n bytes received are hashed.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Error("failed to sha256 file");
        if (n == 0) break;
        if (!h.Update(block.data(), static_cast<size_t>(n))) return base::Error("failed to sha256 file");
    }
    if (!h.Final(out)) return base::Error("failed to sha256 file");
    return {};
}

}  // namespace

std::string ToHex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // High half first: byte 0xA3 gives 0xA3 >> 4 = 10, 'a', then 0xA3 & 0x0F = 3, '3'.
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

base::Result<std::string> doSha256(const Input& input, int form) {
    uint8_t digest[32];
    if (const auto* path = std::get_if<FilePath>(&input)) {
        RETURN_IF_ERROR(digestFile(path->path, digest));
    } else if (const auto* data = std::get_if<std::span<const uint8_t>>(&input)) {
        if (!digestBuffer(*data, digest)) return base::Error("failed to sha256 file");
    } else {
        // Reached when the input holds std::monostate, the variant's default.
        return base::Error("sha256 input error");
    }
    switch (form) {
        case kFormHex: return ToHex(std::span<const uint8_t>(digest, sizeof digest));
        // The length is passed because a digest may contain zero bytes, which would end a C string
        // early.
        case kFormRaw: return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
        default: return base::Error("failed to sha256 file");
    }
}

base::Result<std::vector<uint8_t>> Sha256(std::span<const uint8_t> data) {
    ASSIGN_OR_RETURN(std::string raw, doSha256(Input(data), kFormRaw));
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

base::Result<std::vector<uint8_t>> Sha256(std::string_view data) {
    return Sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

base::Result<std::string> Sha256FileToString(const std::string& path) {
    return doSha256(Input(FilePath{path}), kFormHex);
}

// The remainder is tested apart instead of adding kChunkSize - 1 first, which could overflow.
// 2097153 bytes give 2 + 1 = 3 chunks; 0 bytes give 0.
size_t makeChunk(size_t length) { return length / kChunkSize + (length % kChunkSize != 0 ? 1 : 0); }

base::Result<std::vector<std::vector<uint8_t>>> calcChunkHash(std::span<const uint8_t> data) {
    const size_t n = makeChunk(data.size());
    std::vector<std::vector<uint8_t>> list(n);
    if (n == 0) return base::Error("invalid size for pool");
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    // One char per chunk, not vector<bool>, whose neighbouring elements share storage: threads can
    // then set different entries without a data race.
    std::vector<char> failed(n, 0);
    std::atomic<size_t> next{0};
    // Both operands of min are at least 1 here, so the subtraction cannot wrap. The calling thread
    // takes chunks too: 8 cores and 3 chunks ask for 2 helpers.
    base::RunShared(static_cast<unsigned>(std::min(cores, n) - 1), [&] {
        // fetch_add hands each index to exactly one thread, so list[i] and failed[i] have a single
        // writer and need no lock.
        for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
            const size_t begin = i * kChunkSize;
            // The last chunk may be short: of 2621440 bytes, chunk 2 runs from 2097152 to 2621440,
            // half a chunk.
            const size_t end = std::min(begin + kChunkSize, data.size());
            std::vector<uint8_t> digest(32);
            if (digestBuffer(data.subspan(begin, end - begin), digest.data())) {
                list[i] = std::move(digest);
            } else {
                failed[i] = 1;
            }
        }
    });
    for (char f : failed) {
        if (f != 0) return base::Error("failed to sha256 file");
    }
    return list;
}

base::Result<std::vector<uint8_t>> ChunkSha256(std::span<const uint8_t> data) {
    ASSIGN_OR_RETURN(auto list, calcChunkHash(data));
    Hasher h;
    if (!h.Init()) return base::Error("failed to sha256 file");
    // The entries stand in chunk order whichever thread finished first, so the result does not
    // depend on scheduling.
    for (const auto& entry : list) {
        if (!h.Update(entry.data(), entry.size())) return base::Error("failed to sha256 file");
    }
    std::vector<uint8_t> out(32);
    if (!h.Final(out.data())) return base::Error("failed to sha256 file");
    return out;
}

}  // namespace sha256
