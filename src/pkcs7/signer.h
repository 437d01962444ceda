// Signers that make many signature values in one run: a key file read and
// parsed once, or one login on the hardware key or on a PKCS#11 token.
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

// The private key an RFC 7512 PKCS#11 URI names on any token: logged in to
// once, now, and logged out of when the signer goes.
base::Result<std::unique_ptr<ValueSigner>> OpenPkcs11Signer(const std::string& uri);

}  // namespace pkcs7
