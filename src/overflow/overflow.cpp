/*
 * Wraps the compiler's overflow builtins for signed 64-bit values; the offset versions first bound
 * both operands by kMaxFileOffset, so the casts to int64_t keep their values and a result past
 * INT64_MAX shows up as signed overflow.
 */
#include "overflow/overflow.h"

namespace overflow {

Checked Add(int64_t a, int64_t b) {
    Checked r;
    r.ok = !__builtin_add_overflow(a, b, &r.value);
    return r;
}

Checked Mul(int64_t a, int64_t b) {
    if (a == 0 || b == 0) return {0, true};
    Checked r;
    r.ok = !__builtin_mul_overflow(a, b, &r.value);
    return r;
}

std::optional<uint64_t> AddOffsets(uint64_t a, uint64_t b) {
    if (a > kMaxFileOffset || b > kMaxFileOffset) return std::nullopt;
    const Checked sum = Add(static_cast<int64_t>(a), static_cast<int64_t>(b));
    if (!sum.ok) return std::nullopt;
    return static_cast<uint64_t>(sum.value);
}

std::optional<uint64_t> MulOffsets(uint64_t a, uint64_t b) {
    if (a > kMaxFileOffset || b > kMaxFileOffset) return std::nullopt;
    const Checked product = Mul(static_cast<int64_t>(a), static_cast<int64_t>(b));
    // 2^32 times 2^31 is 2^63, one past the limit.
    if (!product.ok) return std::nullopt;
    return static_cast<uint64_t>(product.value);
}

}  // namespace overflow
