// The signer certificate checks both signing programs make before they touch
// the file they sign.
#pragma once

#include <string>

#include "base/result.h"
#include "cert/cert.h"

namespace frontend {

// Loads the certificate, reports one that expires within 30 days, refuses
// one that has expired or is not yet valid ("check cert time", after a
// warning), and requires either a developer certificate bound to this
// machine or the authority's policy object ("certificate lack policy data or
// machine-id does not match").
base::Result<cert::CertInfo> LoadSignerCertificate(const std::string& path);

}  // namespace frontend
