/*
 * Checks plain and chunked SHA-256 over buffers, files and streams, together with the worker pool
 * that runs tasks on a fixed number of threads. Expected values come from known digests, from the
 * fixture's Sha256Of and from chunkedByHand, which builds the chunked digest one chunk after
 * another. The stream tests repeat the same data under different processor counts and work
 * budgets, because the way work is shared out must not change a digest. Their reader lambdas also
 * record what they see, such as positions, readers at once and calls after a failure, and the test
 * body checks those records once the run has returned.
 */
#include "sha256/sha256.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/budget.h"
#include "fixtures/elfbuild/elfbuild.h"
#include "sha256/pool.h"
#include "support/testsupport.h"

namespace {

using testsupport::TestDir;

// The SHA-256 of zero bytes, expected from an empty span and from an empty file alike.
const std::string kEmptyHex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Writes the high four bits of each byte first, so 0xe3 becomes "e3" and 32 bytes become 64
// lowercase digits.
std::string hexOf(const std::vector<uint8_t>& v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// The standard fixes the output of mt19937 for a given seed, so size and seed alone decide the
// bytes, and a failure can be repeated.
std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// SHA-256(SHA-256(chunk 0) || ...), worked out the plain way.
std::vector<uint8_t> chunkedByHand(const std::vector<uint8_t>& data) {
    // Collects 32 bytes per chunk in file order. With 1048577 bytes there are two chunks, the
    // second of one byte, so the outer digest runs over 64 bytes. With no data the loop is skipped
    // and the result is the digest of nothing, which ChunkSha256 refuses to give, so callers
    // handle empty data themselves.
    std::vector<uint8_t> concat;
    for (size_t at = 0; at < data.size(); at += sha256::kChunkSize) {
        const size_t end = std::min(data.size(), at + sha256::kChunkSize);
        auto d = elfbuild::Sha256Of(std::vector<uint8_t>(data.begin() + static_cast<long>(at),
                                                         data.begin() + static_cast<long>(end)));
        concat.insert(concat.end(), d.begin(), d.end());
    }
    return elfbuild::Sha256Of(concat);
}

TEST(Sha256, KnownValues) {
    auto empty = sha256::Sha256(std::span<const uint8_t>());
    ASSERT_TRUE(empty);
    EXPECT_EQ(hexOf(*empty), kEmptyHex);
    auto abc = sha256::Sha256(std::string_view("abc"));
    ASSERT_TRUE(abc);
    EXPECT_EQ(hexOf(*abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, DoSha256FormsAndInputs) {
    const std::string abc = "abc";
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(abc.data()), abc.size());
    auto hex = sha256::doSha256(sha256::Input(data), sha256::kFormHex);
    ASSERT_TRUE(hex);
    EXPECT_EQ(*hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto raw = sha256::doSha256(sha256::Input(data), sha256::kFormRaw);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 32u);

    // An Input made from nothing is an error of its own, unlike an empty span, which has a valid
    // digest.
    auto none = sha256::doSha256(sha256::Input(), sha256::kFormRaw);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "sha256 input error");
    // The input is good here, so the unknown form alone causes the failure.
    for (int form : {0, 3, -1}) {
        auto bad = sha256::doSha256(sha256::Input(data), form);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "failed to sha256 file");
    }
}

TEST(Sha256, FileToString) {
    TestDir dir;
    auto empty = sha256::Sha256FileToString(dir.Write("empty", ""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, kEmptyHex);

    // The 17 extra bytes leave the last 64-byte SHA-256 block partly filled, so the end of the
    // file needs padding within a block.
    const auto big = pattern(3 * 1024 * 1024 + 17);
    elfbuild::WriteBytes(dir / "big", big);
    auto digest = sha256::Sha256FileToString(dir / "big");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, hexOf(elfbuild::Sha256Of(big)));
    EXPECT_EQ(digest->find_first_not_of("0123456789abcdef"), std::string::npos);

    auto missing = sha256::Sha256FileToString(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "failed to open file");
    // A directory exists and can be opened for reading, but its bytes can't be read, hence a
    // different message from the missing path above.
    auto directory = sha256::Sha256FileToString(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "failed to sha256 file");
}

// The count rounds up: one byte past 1048576 starts a second chunk, while an exact multiple adds
// none.
TEST(Sha256, MakeChunk) {
    EXPECT_EQ(sha256::makeChunk(0), 0u);
    EXPECT_EQ(sha256::makeChunk(1), 1u);
    EXPECT_EQ(sha256::makeChunk(1048576), 1u);
    EXPECT_EQ(sha256::makeChunk(1048577), 2u);
    EXPECT_EQ(sha256::makeChunk(100 * 1048576), 100u);
}

TEST(ChunkSha256, EmptyBufferIsRefused) {
    auto r = sha256::ChunkSha256(std::span<const uint8_t>());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid size for pool");
    auto list = sha256::calcChunkHash(std::span<const uint8_t>());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "invalid size for pool");
}

TEST(ChunkSha256, ChunkBoundaries) {
    for (size_t n : {size_t{1}, size_t{1048575}, size_t{1048576}, size_t{1048577}, size_t{5 * 1048576 + 3}}) {
        SCOPED_TRACE(n);
        const auto data = pattern(n, static_cast<uint32_t>(n));
        auto r = sha256::ChunkSha256(data);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, chunkedByHand(data));
        auto list = sha256::calcChunkHash(data);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), sha256::makeChunk(n));
        EXPECT_EQ(list->back().size(), 32u);
        // Even a single chunk is hashed twice, so the chunked digest never falls back to the plain
        // digest of the data.
        if (n == 1048576) {
            EXPECT_EQ(*r, elfbuild::Sha256Of(elfbuild::Sha256Of(data)));
        }
        // The second chunk holds just the last byte, which shows that the cut falls exactly at
        // 1048576.
        if (n == 1048577) {
            EXPECT_EQ((*list)[1], elfbuild::Sha256Of(std::vector<uint8_t>(1, data.back())));
        }
    }
}

// Many chunks on few workers: the entries land by index whatever the order
// of completion, so repeated runs agree.
TEST(ChunkSha256, ResultsByIndex) {
    // This makes 38 chunks, the last of 5 bytes. A digest stored in the wrong place would change
    // the concatenation and so the result.
    const auto data = pattern(37 * 1048576 + 5, 7);
    const auto expected = chunkedByHand(data);
    for (int i = 0; i < 3; ++i) {
        auto r = sha256::ChunkSha256(data);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, expected);
    }
}

TEST(WorkerPool, FixedWorkersAndBlockingSubmission) {
    auto none = sha256::WorkerPool::Create(0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "invalid size for pool");

    auto pool = sha256::WorkerPool::Create(2);
    ASSERT_TRUE(pool);
    std::atomic<int> running{0}, peak{0}, done{0};
    // Each task writes only its own element, so the vector needs no lock; it is read after Wait
    // has returned.
    std::vector<std::thread::id> ids(50);
    for (int i = 0; i < 50; ++i) {
        (*pool)->Submit([&, i] {
            int now = ++running;
            int seen = peak.load();
            // Raises peak to now unless another task has already recorded as much. A failed
            // exchange reloads seen, so with now at 2 and seen changed from 1 to 2 the loop ends
            // without a write.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            ids[static_cast<size_t>(i)] = std::this_thread::get_id();
            // Holding the worker for a moment makes tasks overlap, so a third thread running at
            // once would show up in peak.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --running;
            ++done;
        });
    }
    (*pool)->Wait();
    EXPECT_EQ(done.load(), 50);
    EXPECT_LE(peak.load(), 2);
    // std::unique drops only neighbouring duplicates, so the ids are sorted first. At most two
    // distinct ids for 50 tasks means the threads are reused; one is allowed too, as a single
    // worker may happen to take every task.
    std::sort(ids.begin(), ids.end());
    EXPECT_LE(std::unique(ids.begin(), ids.end()) - ids.begin(), 2);
}

// The same digests on one processor (all on the calling thread), on two
// (the whole digest on a helper) and on more (helpers for chunks alone),
// with the buffers at the start of a page or further in.
TEST(DigestStream, SameAsTheInMemoryDigests) {
    constexpr size_t k = sha256::kChunkSize;
    // Empty, within one chunk, around chunk boundaries, around the reads of
    // several chunks at once, and more of those reads than buffers.
    for (size_t n : {size_t{0}, size_t{1}, size_t{31}, k - 1, k, k + 1, 2 * k + 1, 4 * k - 1, 4 * k, 4 * k + 1,
                     9 * k + 11, 21 * k}) {
        const auto data = pattern(n, 3);
        const auto whole = elfbuild::Sha256Of(data);
        const auto chunked = n == 0 ? std::vector<uint8_t>() : chunkedByHand(data);
        for (size_t processors : {size_t{1}, size_t{2}, size_t{3}, size_t{6}}) {
            // Two processors get offset 0; the others get 1021, 3063 and 6126, none of them a
            // multiple of 4096.
            const uint64_t fileOffset = processors == 2 ? 0 : 1021 * processors;
            SCOPED_TRACE(testing::Message() << n << " bytes on " << processors << " processors, at "
                                            << fileOffset);
            // These are plain variables, so the reader relies on DigestStreamOn making its calls
            // one at a time.
            uint64_t expected = 0;  // the reads come in order and cover the data once
            bool inOrder = true;
            auto reader = [&](uint64_t pos, std::span<uint8_t> out) -> base::Status {
                if (pos != expected || pos > data.size() || out.size() > data.size() - pos) {
                    inOrder = false;
                    return base::Error("out of range");
                }
                std::copy(data.begin() + static_cast<long>(pos),
                          data.begin() + static_cast<long>(pos + out.size()), out.begin());
                expected = pos + out.size();
                return {};
            };
            auto plain = sha256::DigestStreamOn(n, reader, false, processors, fileOffset);
            ASSERT_TRUE(plain);
            EXPECT_EQ(plain->whole, whole);
            EXPECT_TRUE(plain->chunked.empty());
            EXPECT_TRUE(inOrder);
            EXPECT_EQ(expected, n);
            // The second run starts again at position 0, which the reader would refuse with the
            // old value.
            expected = 0;
            auto both = sha256::DigestStreamOn(n, reader, true, processors, fileOffset);
            if (n == 0) {
                ASSERT_FALSE(both);
                EXPECT_EQ(both.error().message(), "invalid size for pool");
                // Only the chunked digest refuses empty data; the plain run above succeeded with
                // the same size.
                continue;
            }
            ASSERT_TRUE(both);
            EXPECT_EQ(both->whole, whole);
            EXPECT_EQ(both->chunked, chunked);
            EXPECT_TRUE(inOrder);
            EXPECT_EQ(expected, n);
        }
    }
}

// Every digest as a batch's worker makes it, within the process's budget:
// the same digests with no helper, one or a few, never more threads reading
// at once than the budget has places, and every helper given back.
TEST(DigestStream, SameDigestsWithinAWorkBudget) {
    const size_t n = 9 * sha256::kChunkSize + 11;
    const auto data = pattern(n, 5);
    const auto whole = elfbuild::Sha256Of(data);
    const auto chunked = chunkedByHand(data);
    for (unsigned limit : {1u, 2u, 3u, 5u}) {
        SCOPED_TRACE(limit);
        testsupport::ProcessBudget budget(limit);
        // Atomic, as ChunkSha256Stream may read from several threads. Breaches are counted in over
        // and checked after the runs.
        std::atomic<unsigned> reading{0}, over{0};
        auto reader = [&](uint64_t pos, std::span<uint8_t> out) -> base::Status {
            // fetch_add returns the count before this reader, hence the + 1: under a limit of 2, a
            // third reader gets 2 + 1 and is counted as a breach.
            if (reading.fetch_add(1) + 1 > limit || base::WorkBudget::Process().busy() > limit) ++over;
            std::copy(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + out.size()),
                      out.begin());
            reading.fetch_sub(1);
            return {};
        };
        for (bool withChunked : {false, true}) {
            auto both = sha256::DigestStream(n, reader, withChunked);
            ASSERT_TRUE(both);
            EXPECT_EQ(both->whole, whole);
            EXPECT_EQ(both->chunked, withChunked ? chunked : std::vector<uint8_t>());
        }
        auto streamed = sha256::ChunkSha256Stream(n, reader);
        ASSERT_TRUE(streamed);
        EXPECT_EQ(*streamed, chunked);
        auto buffered = sha256::ChunkSha256(data);
        ASSERT_TRUE(buffered);
        EXPECT_EQ(*buffered, chunked);
        EXPECT_EQ(over.load(), 0u);
        // One busy place remains under every limit; a helper not given back would raise the count.
        EXPECT_EQ(base::WorkBudget::Process().busy(), 1u);
    }
}

// A read that fails ends the run with its error, at the first read, in the
// middle and at the last, and nothing is read after it.
TEST(DigestStream, ReadErrorEndsTheRun) {
    constexpr uint64_t n = 10 * sha256::kChunkSize + 5;
    // The last position is the final byte, inside the 5-byte tail after ten full chunks.
    for (uint64_t failAt : {uint64_t{0}, 3 * sha256::kChunkSize, 9 * sha256::kChunkSize, n - 1}) {
        for (size_t processors : {size_t{1}, size_t{2}, size_t{6}}) {
            for (bool withChunked : {false, true}) {
                SCOPED_TRACE(testing::Message() << "fail at " << failAt << " on " << processors << " processors"
                                                << (withChunked ? ", chunked" : ""));
                int afterFailure = 0;
                bool failed = false;
                auto reader = [&](uint64_t pos, std::span<uint8_t> out) -> base::Status {
                    // Counted before the failure is set below, so the failing read itself doesn't
                    // count.
                    if (failed) ++afterFailure;
                    // True for the read whose range holds failAt, however many chunks it spans: a
                    // read of four chunks from 0 covers the start of chunk 3. The first test keeps
                    // the unsigned subtraction from wrapping.
                    if (failAt >= pos && failAt - pos < out.size()) {
                        failed = true;
                        return base::Error("failed to extract codeData");
                    }
                    std::fill(out.begin(), out.end(), 1);
                    return {};
                };
                auto r = sha256::DigestStreamOn(n, reader, withChunked, processors);
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().message(), "failed to extract codeData");
                EXPECT_TRUE(failed);
                EXPECT_EQ(afterFailure, 0);
            }
        }
    }
}

}  // namespace
