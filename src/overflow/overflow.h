// Checked arithmetic on signed 64-bit integers: every offset and size sum or
// product of the ELF editor goes through these.
#pragma once

#include <cstdint>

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

}  // namespace overflow
