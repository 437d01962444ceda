// The dump of the signer certificates of a signature (the verifiers' -d):
// the text of every certificate of the signature and of every signature
// nested in it, depth first, logged at warning level. It decides nothing
// about validity.
#pragma once

#include "base/result.h"
#include "der/der.h"
#include "layer/envelope.h"

namespace verify {

// Parses the DER signature and dumps its first signed-data record; "failed
// to verify pkcs7" when it cannot be parsed or holds nothing.
base::Status CertsPrintfWitchP7(der::ByteView signature);

// Logs the text of each certificate of `record` (stopping at the first that
// cannot be decoded), then dumps the records nested in the unauthenticated
// attributes of its first signer information, in attribute order.
void CertsPrintf(const layer::RawSignedData& record);

}  // namespace verify
