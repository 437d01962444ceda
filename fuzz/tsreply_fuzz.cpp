// Decodes any input as a timestamp authority's reply, takes the token apart
// as the signing and verifying sides do, and checks that a decoded reply
// encodes to bytes that decode and encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "time3161/tsclient.h"

namespace {

void examine(const time3161::SignedData& sd) {
    (void)sd.EncapsulatedContentInfo.GetTSTInfo();
    auto certs = sd.GetCertificates();
    for (const auto& si : sd.SignerInfos) (void)si.GetSID();
    X509* cert = certs && !certs->empty() ? (*certs)[0].get() : nullptr;
    (void)sd.VerifySignature(cert);
    if (cert != nullptr) (void)time3161::TsResponse{}.VerifyCertificate(sd, cert, {cert}, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    der::ByteView input(data, size);
    auto result = time3161::DecodeReply(input);
    if (result.Response) {
        auto once = time3161::Marshal(*result.Response);
        if (!once) std::abort();
        time3161::TsResponse again;
        auto rest = time3161::Unmarshal(*once, again);
        if (!rest || !rest->empty()) std::abort();
        auto twice = time3161::Marshal(again);
        if (!twice || *twice != *once) std::abort();
        if (result.Response->Token) examine(result.Response->SignedData());
    }
    // The token and its parts alone, as the verifier meets them.
    time3161::TimeStampToken token;
    if (time3161::Unmarshal(input, token)) examine(token.SignedData);
    time3161::SignerInfo si;
    if (time3161::Unmarshal(input, si)) (void)si.GetSID();
    time3161::TSTInfo info;
    (void)time3161::Unmarshal(input, info);
    return 0;
}
