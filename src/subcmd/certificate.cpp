/*
 * Reads a signer certificate and hands it back only when the system clock falls between its two
 * validity dates.
 */
#include "subcmd/certificate.h"

namespace subcmd {

base::Result<cert::CertInfo> LoadStoreSideCertificate(const std::string& path, std::string_view expiredEnding) {
    ASSIGN_OR_RETURN(cert::CertInfo certificate, cert::NewCertInfo(path));
    // Nothing is returned from here, so a near expiry alone does not refuse the certificate.
    certificate.CheckCertValidityWithDayOffset(30);
    if (cert::CmpX509CurrentTime(certificate.GetX509NotAfter()) == -1)
        return base::Error(
            "certificate has expired comparing with system time!\nyou should replace a valid certificate or check "
            "your system time at first!" +
            std::string(expiredEnding));
    // The comparison gives 1 for a date still ahead, -1 for one already past.
    if (cert::CmpX509CurrentTime(certificate.GetX509NotBefore()) == 1)
        return base::Error("certificate not yet valid comparing with system time!");
    return certificate;
}

}  // namespace subcmd
