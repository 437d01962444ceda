// The signer certificate dump on any signature bytes: envelopes,
// certificates and their text, signer informations and the signatures and
// timestamp tokens nested in them. It reports only whether the outer
// signature could be parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "log/log.h"
#include "verify/dump.h"
#include "verify/verify.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    logging::ToolLogger().SetLogLevel(logging::LevelDisable);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    base::Status dumped = verify::CertsPrintfWitchP7(der::ByteView(data, size));
    if (!dumped && dumped.error().message() != verify::kVerifyUnparsable) std::abort();
    return 0;
}
