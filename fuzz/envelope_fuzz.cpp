// Parses any input as PKCS#7 envelopes and checks that re-encoding a parsed
// envelope parses back to the same record and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "layer/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto envelopes = layer::ParseEnvelopes(der::ByteView(data, size));
    if (!envelopes) return 0;
    if (envelopes->empty()) std::abort();
    for (const layer::RawSignedData& envelope : *envelopes) {
        auto encoded = layer::MarshalEnvelope(envelope);
        if (!encoded) std::abort();
        auto back = layer::ParseEnvelopes(*encoded);
        if (!back || back->size() != 1) std::abort();
        const layer::RawSignedData& b = back->front();
        if (b.Version != envelope.Version || b.ContentInfo != envelope.ContentInfo ||
            b.Certificates.size() != envelope.Certificates.size() ||
            b.SignerInfos.size() != envelope.SignerInfos.size() || b.CRLs.size() != envelope.CRLs.size())
            std::abort();
        auto again = layer::MarshalEnvelope(b);
        if (!again || *again != *encoded) std::abort();
    }
    return 0;
}
