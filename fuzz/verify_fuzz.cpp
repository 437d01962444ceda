// The whole second-generation verifier on any signature bytes, over fixed
// code data: envelopes, certificates, signer informations, chunk signer
// informations, timestamp tokens and nested signatures. The trust list is
// empty, so nothing is ever accepted and the machine identifier is never
// asked for; every path up to the certificate decision runs, and each
// refusal must say why. The signers' list is made of the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "verify/verdict.h"
#include "verify/verify.h"

namespace {

// The code data the seed signatures were made over: byte i is i * 7 mod 251.
const std::vector<uint8_t>& codeData() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(4096);
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7 % 251);
        return d;
    }();
    return data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    unsetenv("BRIMOR_TSA_ROOTS");
    logging::ToolLogger().SetLogLevel(logging::LevelDisable);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const der::ByteView signature(data, size);
    verify::CodeData code(codeData());
    const verify::SignatureVerdict verdict = verify::VerifySignature(signature, code);
    // Nothing is accepted, and every refusal comes with its code and its
    // reason in words.
    if (verdict.accepted || verdict.signer || verdict.depth != -1) std::abort();
    if (verdict.refusal == verify::Refusal::kNone || verdict.reason.empty()) std::abort();
    // The programs' adapter says the same.
    const std::string outcome = verify::Pkcs7VerifyWithP7(signature, codeData()).message();
    if (outcome != (verdict.readable ? verify::kVerifyFailed : verify::kVerifyUnparsable)) std::abort();
    // The signers' list walks the same bytes, nested signatures included,
    // and agrees with the one the verdict gives.
    const std::vector<verify::SignerFacts> listed = verify::ListSigners(signature);
    if (listed.size() != verdict.signers.size()) std::abort();
    for (const verify::SignerFacts& facts : listed)
        if (facts.depth < 0 || facts.depth > verify::kMaxNesting) std::abort();
    return 0;
}
