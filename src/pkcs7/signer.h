// Signers that make many signature values in one run: a key file read and
// parsed once, or one logged-in session on the hardware key.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "der/der.h"

namespace pkcs7 {

// Makes signature values as `signature` does for its key. Sign may be called
// from several threads at once.
class ValueSigner {
public:
    virtual ~ValueSigner() = default;
    virtual base::Result<der::Bytes> Sign(der::ByteView data) = 0;
};

// The key file at `keyPath`, read and checked now; its errors are the ones
// signing with it would give.
base::Result<std::unique_ptr<ValueSigner>> OpenKeyFileSigner(const std::string& keyPath);

// One session on the hardware key (configuration `configPath`, empty for the
// default): logged in to once, now, and logged out of when the signer goes.
base::Result<std::unique_ptr<ValueSigner>> OpenHardwareSigner(const std::string& configPath);

}  // namespace pkcs7
