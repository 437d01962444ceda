// Signer informations, content infos and ElfSignDescriptions from any bytes:
// what parses must encode, and encoding again must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "layer/layer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    der::ByteView input(data, size);
    if (auto si = layer::UnmarshalSignerInfo(input)) {
        auto once = layer::Marshal(*si);
        if (!once) std::abort();
        auto again = layer::UnmarshalSignerInfo(*once);
        if (!again) std::abort();
        auto twice = layer::Marshal(*again);
        if (!twice || *twice != *once) std::abort();
        for (const auto& a : si->UnauthenticatedAttributes) (void)layer::UnmarshalSignerInfo(a.Value);
    }
    if (auto ci = layer::UnmarshalContentInfo(input)) {
        auto once = layer::Marshal(*ci);
        if (!once) std::abort();
        (void)layer::UnmarshalElfSignDescription(ci->Content);
    }
    if (auto esd = layer::UnmarshalElfSignDescription(input)) {
        auto once = layer::Marshal(*esd);
        if (!once || *once != der::Bytes(input.begin(), input.end())) std::abort();
    }
    return 0;
}
