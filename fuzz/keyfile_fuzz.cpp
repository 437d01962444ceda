// Private-key blocks from any bytes: the SM2 reader never crashes, and a
// scalar it accepts makes a key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "der/pem.h"
#include "pkcs7/sm2key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    der::ByteView input(data, size);
    auto probe = [](der::ByteView bytes) {
        auto scalar = pkcs7::readSm2Scalar(bytes);
        if (scalar && scalar->has_value()) {
            if ((*scalar)->size() != 32) std::abort();
            if (!pkcs7::sm2KeyFromScalar(**scalar)) std::abort();
        }
    };
    probe(input);
    if (auto block = der::PemDecode(input)) probe(block->bytes);
    return 0;
}
