// Walks any input as DER (recursively into constructed elements), checks that
// re-encoding what was read gives the same bytes, and reads it as PEM.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "der/der.h"
#include "der/pem.h"

namespace {

void walk(der::ByteView data, int depth) {
    der::Reader r(data);
    while (!r.empty()) {
        auto e = r.ReadElement();
        if (!e) return;
        der::Bytes again = der::EncodeElement(e->tag, e->contents);
        if (again.size() != e->encoding.size() || std::memcmp(again.data(), e->encoding.data(), again.size()) != 0)
            std::abort();
        if (e->tag == der::kOid) {
            auto oid = der::Oid::FromContents(e->contents);
            if (oid) {
                auto text = oid->ToString();
                auto back = der::Oid::FromString(text);
                if (!back || !(*back == *oid)) std::abort();
            }
        }
        if (e->tag == der::kInteger) (void)der::IntegerToInt64(e->contents);
        if (e->tag.constructed && depth < 64) walk(e->contents, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    der::ByteView input(data, size);
    walk(input, 0);
    der::ByteView rest;
    if (auto block = der::PemDecode(input, &rest)) {
        walk(block->bytes, 0);
        // Headers are kept as read and not checked further; the label and
        // the data must survive a round trip.
        auto text = der::PemEncode(block->type, block->bytes);
        auto again = der::PemDecode(std::string_view(text));
        if (!again || again->bytes != block->bytes || again->type != block->type) std::abort();
    }
    return 0;
}
