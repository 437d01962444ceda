// The package signing routine of brimor-deb-sign.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace debsign {

// Signs the package at the absolute path `debPath` with the certificate
// `certPath` and the key file `keyPath` (empty: the hardware key configured
// in `wosignConfPath`), and stores the signature as the package's "sign"
// member, merged with the signature already there.
base::Status sign(const std::string& certPath, const std::string& debPath, const std::string& keyPath,
                  const std::string& wosignConfPath, bool force, bool noTimestamp, int64_t timeout);

}  // namespace debsign
