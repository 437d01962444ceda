// Signing one package: digest its control and data members, sign the digest,
// timestamp it, merge it with the signature already in the package and store
// the result as the "sign" member.
#include "cmd/brimor-deb-sign/sign.h"

#include <optional>
#include <utility>

#include "cert/cert.h"
#include "cmd/common/signer.h"
#include "deb/deb.h"
#include "log/log.h"
#include "pkcs7/attach.h"
#include "pkcs7/build.h"
#include "sha256/sha256.h"

namespace debsign {

base::Status sign(const std::string& certPath, const std::string& debPath, const std::string& keyPath,
                  const std::string& wosignConfPath, bool force, bool noTimestamp, int64_t timeout) {
    auto& logger = logging::ToolLogger();
    ASSIGN_OR_RETURN(cert::CertInfo certificate, frontend::LoadSignerCertificate(certPath));
    // The signature goes into the package from memory: no temporary file is
    // made for it, so a killed run leaves none behind.
    pkcs7::SetSignFileOutput(false);

    // The package is read through one descriptor, under an exclusive lock
    // held to the end: a second signer waits, then merges with this one's
    // signature. Only the current "sign" member takes part; a first-version
    // "sign.tar.gz" stays in the package as it is.
    const deb::DebController controller = deb::NewDebController(debPath);
    RETURN_IF_ERROR(controller.Lock());
    const deb::SignMembers members = controller.CheckSignVersion();
    std::optional<std::string> existing;
    if (members.v2) existing.emplace(members.v2->begin(), members.v2->end());
    if (existing && pkcs7::CheckCertPresentInPkcs7(*existing, certificate) && !force)
        return base::Error("here a same certificate present");

    // The members are written into the signed package's new file as they
    // are digested.
    controller.PrepareSign();
    ASSIGN_OR_RETURN(std::string digestText, controller.CalcHashByAr(0));
    ASSIGN_OR_RETURN(std::vector<uint8_t> digest, sha256::Sha256(std::string_view(digestText)));

    pkcs7::SignatureRequest request;
    request.certificate = &certificate;
    request.digest = digest;
    request.package = true;
    request.key = {keyPath, wosignConfPath};
    if (!noTimestamp) request.timestampSeconds = timeout;
    if (existing) request.existing = *existing;
    ASSIGN_OR_RETURN(pkcs7::BuiltSignature built, pkcs7::BuildSignature(request));
    if (built.merged) logger.Warning("attach sign success");
    return controller.SignData(deb::kSignMember, built.pem);
}

}  // namespace debsign
