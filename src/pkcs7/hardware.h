// The hardware key (a PKCS#11 token) as the signing code sees it.
#pragma once

#include <string>

#include "base/result.h"
#include "der/der.h"

namespace pkcs7 {

// Loads the hardware-key configuration (empty path: the default) and hands
// it to the token module; "failed to init environment" on failure.
base::Status initWTCrypto(const std::string& configPath);

// Signs `data` with the hardware key set up by initWTCrypto; "failed to
// signature" on failure. Each value needs a fresh initWTCrypto first.
base::Result<der::Bytes> signatureWT(der::ByteView data);

}  // namespace pkcs7
