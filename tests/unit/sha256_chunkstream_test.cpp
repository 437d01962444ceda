// The chunked digest of a stream read by the workers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "sha256/sha256.h"

namespace {

// Makes the same bytes on each run, so a shorter pattern is a prefix of a longer one. The unsigned
// product wraps modulo 2^32, and bits 16 to 23 are kept because the lowest bits of such a
// generator repeat quickly.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

TEST(ChunkSha256Stream, SameAsTheBufferDigest) {
    for (size_t size : {size_t{1}, size_t{31}, sha256::kChunkSize - 1, sha256::kChunkSize, sha256::kChunkSize + 1,
                        5 * sha256::kChunkSize + 123}) {
        SCOPED_TRACE(size);
        const auto data = pattern(size);
        std::atomic<int> calls{0};
        auto streamed = sha256::ChunkSha256Stream(
            size,
            [&](uint64_t pos, std::span<uint8_t> out) -> base::Status {
                // Atomic, since workers may call the reader at the same time.
                ++calls;
                // Testing pos first keeps the subtraction from wrapping below zero.
                if (pos > data.size() || out.size() > data.size() - pos) return base::Error("out of range");
                std::memcpy(out.data(), data.data() + pos, out.size());
                return {};
            },
            size % 4096);
        ASSERT_TRUE(streamed) << streamed.error().message();
        auto whole = sha256::ChunkSha256(data);
        ASSERT_TRUE(whole);
        EXPECT_EQ(*streamed, *whole);
        // One read per chunk: 5 chunks and 123 bytes make 6 calls.
        EXPECT_EQ(calls.load(), static_cast<int>(sha256::makeChunk(size)));
    }
}

TEST(ChunkSha256Stream, EmptyAndFailingStreams) {
    // This reader would succeed, so the refusal comes from the zero size.
    auto empty = sha256::ChunkSha256Stream(0, [](uint64_t, std::span<uint8_t>) -> base::Status { return {}; });
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "invalid size for pool");

    // Only the chunk at index 1 fails, and its message must come through unchanged.
    auto failing = sha256::ChunkSha256Stream(3 * sha256::kChunkSize, [](uint64_t pos, std::span<uint8_t>) -> base::Status {
        if (pos == sha256::kChunkSize) return base::Error("failed to extract codeData");
        return {};
    });
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message(), "failed to extract codeData");
}

}  // namespace
