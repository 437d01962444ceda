// SM2 pieces of the key-file signer, open to the tests.
#pragma once

#include <optional>

#include <openssl/evp.h>

#include "base/result.h"
#include "der/der.h"
#include "ossl/ossl.h"

namespace pkcs7 {

// The 32-byte private scalar of a PKCS#8 key with algorithm id-ecPublicKey
// (named curve, which one is not examined); nothing for a key of another
// algorithm (or bytes that are not PKCS#8); "invalid SM2 private key" for an
// id-ecPublicKey key with explicit parameters, a malformed inner key, or a
// scalar outside 1 <= d <= n - 2 (n the SM2 order).
base::Result<std::optional<der::Bytes>> readSm2Scalar(der::ByteView pkcs8);

// An SM2 key pair (curve sm2p256v1) from a 32-byte scalar.
base::Result<OsslPtr<EVP_PKEY>> sm2KeyFromScalar(der::ByteView scalar);

// The 64-byte r || s of an SM2 signature over the 32-byte value e (no Z is
// added here).
base::Result<der::Bytes> sm2SignDigest(EVP_PKEY* key, der::ByteView e);

}  // namespace pkcs7
