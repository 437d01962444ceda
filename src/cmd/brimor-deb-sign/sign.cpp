// Signing one package: digest its control and data members, sign the digest,
// timestamp it, merge it with the signature already in the package and store
// the result as the "sign" member.
#include "cmd/brimor-deb-sign/sign.h"

#include "cmd/common/signer.h"
#include "signfile/signfile.h"

namespace debsign {

base::Status sign(const std::string& certPath, const std::string& debPath, const std::string& keyPath,
                  const std::string& wosignConfPath, bool force, bool noTimestamp, int64_t timeout) {
    ASSIGN_OR_RETURN(cert::CertInfo certificate, frontend::LoadSignerCertificate(certPath));
    RETURN_IF_ERROR(signfile::SignDeb(debPath, signfile::CommandLineOptions(certificate, keyPath, wosignConfPath, force,
                                                                     noTimestamp, timeout)));
    return {};
}

}  // namespace debsign
