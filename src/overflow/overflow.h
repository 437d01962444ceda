// Checked arithmetic: on signed 64-bit integers, and on the unsigned offsets
// and sizes of the ELF reader and writer and the ar reader.
#pragma once

#include <cstdint>
#include <optional>

namespace overflow {

// A result and whether it was computed without overflow. On overflow `value`
// holds the wrapped two's-complement result and `ok` is false.
struct Checked {
    int64_t value = 0;
    bool ok = true;
};

// a + b.
Checked Add(int64_t a, int64_t b);
// a * b; a zero factor gives 0 and success.
Checked Mul(int64_t a, int64_t b);

// Offsets and sizes within a file are unsigned and at most kMaxFileOffset
// (what a file offset can hold).
inline constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(INT64_MAX);

// The sum or product of two offsets or sizes; nothing when an operand or the
// result lies beyond kMaxFileOffset.
std::optional<uint64_t> AddOffsets(uint64_t a, uint64_t b);
std::optional<uint64_t> MulOffsets(uint64_t a, uint64_t b);

// Whether [offset, offset + length) lies within a file of `size` bytes.
inline bool Within(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

}  // namespace overflow
