/*
 * Loads a signing certificate and lets it through only if the current time lies within its
 * validity period and it carries policy data or is a developer certificate matching this machine.
 */
#include "cmd/common/signer.h"

#include "log/log.h"

namespace frontend {

base::Result<cert::CertInfo> LoadSignerCertificate(const std::string& path) {
    auto& logger = logging::ToolLogger();
    ASSIGN_OR_RETURN(cert::CertInfo certificate, cert::NewCertInfo(path));
    // Its outcome is not looked at; the two comparisons below decide whether the dates are
    // acceptable.
    certificate.CheckCertValidityWithDayOffset(30);
    if (cert::CmpX509CurrentTime(certificate.GetX509NotAfter()) == -1) {
        logger.Warning(
            "certificate has expired comparing with system time!\nyou should replace a valid certificate or check "
            "your system time at first!");
        return base::Error("check cert time", "the certificate has expired");
    }
    if (cert::CmpX509CurrentTime(certificate.GetX509NotBefore()) == 1) {
        logger.Warning("certificate not yet valid comparing with system time!");
        return base::Error("check cert time", "the certificate is not valid yet");
    }
    // The machine ID is checked for kWeaponDeveloper alone; a match there makes the policy object
    // unnecessary.
    const bool boundHere = certificate.GetType() == cert::kWeaponDeveloper && certificate.CheckMachineID();
    if (!boundHere && !certificate.GetX509PolicyObj())
        return base::Error("certificate lack policy data or machine-id does not match");
    return certificate;
}

}  // namespace frontend
