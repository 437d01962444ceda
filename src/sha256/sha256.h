// SHA-256 of byte buffers and files, and the chunked digest of large buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace sha256 {

// Size of one chunk of the chunked digest.
inline constexpr size_t kChunkSize = 1048576;

// The 32 raw bytes of SHA-256(data).
base::Result<std::vector<uint8_t>> Sha256(std::span<const uint8_t> data);
base::Result<std::vector<uint8_t>> Sha256(std::string_view data);

// The SHA-256 of a file's contents as 64 lowercase hexadecimal characters.
// The file is streamed, never held in memory whole.
// Errors: "failed to open file", "failed to sha256 file".
base::Result<std::string> Sha256FileToString(const std::string& path);

// SHA-256(SHA-256(chunk 0) || ... || SHA-256(chunk n-1)) over 1 MiB chunks,
// the chunk digests computed on the calling thread and on a helper for
// every other processor, as many as the process's work budget (base/budget.h)
// has places for. An empty buffer fails with "invalid size for pool".
base::Result<std::vector<uint8_t>> ChunkSha256(std::span<const uint8_t> data);

// Both digests of a byte stream that is read piece by piece: the whole
// SHA-256 and, when asked for, the chunked digest. `read(pos, out)` must
// fill `out` with the stream's bytes from `pos` on; it is called on the
// calling thread alone, in stream order, for pieces of a few chunks each,
// and its error ends the run and is returned as it stands. Each piece is
// read once into one of a few reused buffers and serves both digests: the
// whole digest, which is sequential, runs on a helper from start to end;
// the chunk digests are taken by the calling thread between its reads, by
// the whole digest's helper whenever it waits, and by a helper for each
// further processor. The helpers are those the process's work budget
// (base/budget.h) has places for: with none, the calling thread does all
// of the work. `fileOffset` is where the stream's first byte lies in the
// file `read` reads (of its first piece when it is made of several): the
// buffers are placed at the same offset within a page, since the kernel
// copies from the page cache several times slower between buffers whose
// offsets within a page differ.
struct StreamDigests {
    std::vector<uint8_t> whole;
    std::vector<uint8_t> chunked;  // empty when not asked for
};
using StreamReader = std::function<base::Status(uint64_t pos, std::span<uint8_t> out)>;
base::Result<StreamDigests> DigestStream(uint64_t total, const StreamReader& read, bool withChunked,
                                         uint64_t fileOffset = 0);

// The chunked digest alone of a byte stream of `total` bytes (the same
// value as ChunkSha256 of the whole stream), on the threads ChunkSha256
// takes. Each of them reads its chunks itself, so `read` may be called from
// several threads at once and must allow that. An empty stream fails with
// "invalid size for pool"; an error of `read` is returned as it stands.
// `fileOffset` places the buffers as DigestStream's does.
base::Result<std::vector<uint8_t>> ChunkSha256Stream(uint64_t total, const StreamReader& read,
                                                     uint64_t fileOffset = 0);

// --- package internals, visible for the tests ---

// The input of doSha256: nothing, a byte buffer, or a path whose file is hashed.
struct FilePath {
    std::string path;
};
using Input = std::variant<std::monostate, std::span<const uint8_t>, FilePath>;

// Form 1: 64 lowercase hexadecimal characters; form 2: the 32 raw bytes.
inline constexpr int kFormHex = 1;
inline constexpr int kFormRaw = 2;
base::Result<std::string> doSha256(const Input& input, int form);

// DigestStream as on a machine with `processors` processors.
base::Result<StreamDigests> DigestStreamOn(uint64_t total, const StreamReader& read, bool withChunked,
                                           size_t processors, uint64_t fileOffset = 0);

// Lowercase hexadecimal text of bytes.
std::string ToHex(std::span<const uint8_t> bytes);

// Number of chunks: ceil(length / kChunkSize).
size_t makeChunk(size_t length);

// Digest of every chunk, by chunk index.
base::Result<std::vector<std::vector<uint8_t>>> calcChunkHash(std::span<const uint8_t> data);

}  // namespace sha256
