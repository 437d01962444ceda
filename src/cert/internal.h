// Shared between the sources of the certificate package.
#pragma once

#include <optional>
#include <string>

#include <openssl/x509.h>

namespace cert {

// The value octets, as text, of the first machine-binding extension.
std::optional<std::string> machineBinding(X509* cert);

}  // namespace cert
