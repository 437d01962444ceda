// Shared between the sources of the certificate package.
#pragma once

#include <optional>
#include <string>

#include <openssl/x509.h>

namespace cert {

// The value octets, as text, of the first machine-binding extension.
std::optional<std::string> machineBinding(X509* cert);

// Gives a certificate signed with SM2-with-SM3 that has no signer identity
// the default one, under which a GM/T-conformant authority signs; false when
// it cannot be set. Done when a certificate is parsed, before it can be
// shared between threads: the check of its signature must not write into it.
bool setDefaultSm2Identity(X509* cert);

}  // namespace cert
