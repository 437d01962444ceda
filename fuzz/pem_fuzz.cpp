// PEM text on its own: every block of any input, one after another as the
// anchor file reader takes them, and the strict Base64 decoder. A decoded
// block must survive a round trip through the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "der/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    der::ByteView rest(data, size);
    size_t blocks = 0;
    while (auto block = der::PemDecode(rest, &rest)) {
        // What is left is always a tail of the input, and shorter each time.
        if (rest.size() > size || (!rest.empty() && rest.data() + rest.size() != data + size)) std::abort();
        // Base64 gives at most three bytes for four characters.
        if (block->bytes.size() > size) std::abort();
        auto again = der::PemDecode(std::string_view(der::PemEncode(*block)));
        if (!again || again->bytes != block->bytes || again->type != block->type || again->headers != block->headers)
            std::abort();
        if (++blocks > size) std::abort();
    }
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto decoded = der::Base64Decode(text)) {
        if (der::Base64Encode(*decoded) != text) std::abort();
    }
    return 0;
}
