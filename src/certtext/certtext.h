// The text of a certificate, as the verifiers show the signer certificates:
// a multi-line listing in the style of common certificate tools (version,
// serial, algorithms, names, validity, public key, unique identifiers,
// extensions, signature).
#pragma once

#include <string>

#include <openssl/x509.h>

#include "base/result.h"
#include "der/der.h"

namespace certtext {

// The text of one certificate, built whole in memory. Fails, with no text,
// with "certinfo: Unknown public key type" for a key that is not RSA, DSA,
// ECDSA or SM2 on a named curve, with "certinfo: Error parsing TBS unique
// attributes: <reason>\n" when the to-be-signed part cannot be read again,
// with the decoding error of a subject key identifier, and with
// "certinfo: Error parsing OID <type>" for an extension whose value cannot be
// decoded.
base::Result<std::string> CertificateText(const X509* cert);

// The same for the DER encoding of one certificate (nothing after it);
// "certinfo: Error parsing certificate" when OpenSSL cannot decode it.
base::Result<std::string> CertificateTextFromDer(der::ByteView certDer);

}  // namespace certtext
