// The second-version signature member of a package ("sign"): any text, in
// which the first PEM block is the signature, verified as the package
// verifier does over a fixed digest text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "der/pem.h"
#include "fuzz_common.h"
#include "log/log.h"
#include "verify/verify.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietVerifier();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto block = der::PemDecode(der::ByteView(data, size));
    if (!block) return 0;
    static constexpr std::string_view kDigestText =
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef "
        "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
    const base::Error result = verify::Pkcs7VerifyWithP7(
        block->bytes, der::ByteView(reinterpret_cast<const uint8_t*>(kDigestText.data()), kDigestText.size()));
    // Nothing is trusted here, so nothing may verify.
    if (result.message() == verify::kVerifySuccess) std::abort();
    return 0;
}
