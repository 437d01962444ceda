// The signer certificate of the store-side forms, read and checked the same
// way by both.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "cert/cert.h"

namespace subcmd {

// The certificate at `path`, warned about when it expires within 30 days.
// Refused when it has expired (the text ends with `expiredEnding`) or is not
// valid yet; a file that cannot be read gives its own error.
base::Result<cert::CertInfo> LoadStoreSideCertificate(const std::string& path, std::string_view expiredEnding);

}  // namespace subcmd
