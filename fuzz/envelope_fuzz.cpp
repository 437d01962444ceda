// Parses any input as PKCS#7 envelopes and checks that re-encoding a parsed
// envelope parses back to the same record and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pkcs7/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto envelopes = pkcs7::ParseEnvelopes(der::ByteView(data, size));
    if (!envelopes) return 0;
    if (envelopes->empty()) std::abort();
    for (const pkcs7::RawSignedData& envelope : *envelopes) {
        auto encoded = pkcs7::MarshalEnvelope(envelope);
        if (!encoded) std::abort();
        auto back = pkcs7::ParseEnvelopes(*encoded);
        if (!back || back->size() != 1) std::abort();
        const pkcs7::RawSignedData& b = back->front();
        if (b.Version != envelope.Version || b.ContentInfo != envelope.ContentInfo ||
            b.Certificates.size() != envelope.Certificates.size() ||
            b.SignerInfos.size() != envelope.SignerInfos.size() || b.CRLs.size() != envelope.CRLs.size())
            std::abort();
        auto again = pkcs7::MarshalEnvelope(b);
        if (!again || *again != *encoded) std::abort();
    }
    return 0;
}
