#include "subcmd/storeside.h"

#include "base/files.h"
#include "base/replace.h"
#include "subcmd/report.h"

namespace subcmd {

base::Result<cert::CertInfo> LoadStoreSideCertificate(const std::string& path, std::string_view ending) {
    ASSIGN_OR_RETURN(cert::CertInfo certificate, cert::NewCertInfo(path));
    certificate.CheckCertValidityWithDayOffset(30);
    if (cert::CmpX509CurrentTime(certificate.GetX509NotAfter()) == -1)
        return base::Error(
            "certificate has expired comparing with system time!\nyou should replace a valid certificate or check "
            "your system time at first!" +
            std::string(ending));
    if (cert::CmpX509CurrentTime(certificate.GetX509NotBefore()) == 1)
        return base::Error("certificate not yet valid comparing with system time!");
    return certificate;
}

bool SignToFile(pkcs7::SignatureRequest request, const std::string& signFile, bool noTimestamp, int64_t timeout,
                bool force, std::string_view ending) {
    // A missing or unreadable file means there is nothing to merge with.
    auto existingBytes = base::ReadFile(signFile);
    const std::string existing =
        existingBytes ? std::string(existingBytes->begin(), existingBytes->end()) : std::string();
    if (!noTimestamp) request.timestampSeconds = timeout == 0 ? 15 : timeout;
    if (!existing.empty()) request.existing = existing;
    if (!force) request.sameSignerRefusal = "Here a same certificate present!" + std::string(ending);
    auto built = pkcs7::BuildSignature(request);
    if (!built) return fail(built.error());
    if (built->merged) writeTo(stdout, "attach sign success" + std::string(ending));
    if (auto written = base::WriteOutputFile(signFile, built->pem); !written) return fail(written.error());
    return true;
}

}  // namespace subcmd
