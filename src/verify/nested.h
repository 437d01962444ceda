// Reading the signatures nested in a signer information's unauthenticated
// attributes, shared by the verifier and the certificate dump.
#pragma once

#include "base/result.h"
#include "der/der.h"
#include "pkcs7/envelope.h"

namespace verify {

// A ContentInfo holding a signed-data record in its [0] explicit field, as a
// nested signature (or a timestamp token) carries it. Neither the content
// type nor the version is checked; nothing may follow.
base::Result<pkcs7::RawSignedData> parseNestedSignedData(der::ByteView data);

}  // namespace verify
