// The first-version signature record of a package ("sign.tar.gz"): its
// length fields, and the certificate and signature value they delimit
// checked as the package verifier does, over a fixed digest text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "deb/deb.h"
#include "fuzz_common.h"
#include "log/log.h"
#include "verify/verify.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietVerifier();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> record(data, data + size);
    auto info = deb::GetUsedSignInfo(record);
    if (!info) return 0;
    // The parts are slices of the record and never larger than it.
    if (info->certificate.size() > 4096 || info->signature.size() > 512 ||
        info->certificate.size() + info->signature.size() > size)
        std::abort();
    static constexpr std::string_view kDigestText =
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef-"
        "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
    base::Status checked = verify::VerifyFinalUsedSign(
        der::ByteView(reinterpret_cast<const uint8_t*>(kDigestText.data()), kDigestText.size()), info->signature,
        info->certificate);
    // Nothing is trusted here, so nothing may verify.
    if (checked) std::abort();
    return 0;
}
