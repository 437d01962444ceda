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

base::Result<pkcs7::BuiltSignature> SignIntoFile(pkcs7::SignatureRequest request, const std::string& signFile,
                                                 bool noTimestamp, int64_t timeout, bool force, std::string_view ending,
                                                 const std::function<void()>& merged) {
    // A missing or unreadable file means there is nothing to merge with.
    auto existingBytes = base::ReadFile(signFile);
    const std::string existing =
        existingBytes ? std::string(existingBytes->begin(), existingBytes->end()) : std::string();
    if (!noTimestamp) request.timestampSeconds = timeout == 0 ? 15 : timeout;
    if (!existing.empty()) request.existing = existing;
    if (!force) request.sameSignerRefusal = "Here a same certificate present!" + std::string(ending);
    ASSIGN_OR_RETURN(pkcs7::BuiltSignature built, pkcs7::BuildSignature(request));
    if (built.merged && merged) merged();
    RETURN_IF_ERROR(base::WriteOutputFile(signFile, built.pem));
    return built;
}

bool SignToFile(pkcs7::SignatureRequest request, const std::string& signFile, bool noTimestamp, int64_t timeout,
                bool force, std::string_view ending) {
    auto built = SignIntoFile(std::move(request), signFile, noTimestamp, timeout, force, ending,
                              [ending] { writeTo(stdout, "attach sign success" + std::string(ending)); });
    if (!built) return fail(built.error());
    return true;
}

}  // namespace subcmd
