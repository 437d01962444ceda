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

}  // namespace overflow
