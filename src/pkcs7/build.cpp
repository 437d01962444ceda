#include "pkcs7/build.h"

#include <utility>

#include "pkcs7/attach.h"
#include "pkcs7/signer.h"

namespace pkcs7 {

namespace {

// The text of a step's result. Its file goes at once, as it is not used:
// a run killed later (waiting for the authority, or storing the signature)
// leaves none behind.
std::string takeText(PemFile&& file) {
    file.directory.reset();
    return std::move(file.pem);
}

}  // namespace

base::Status CheckSignerMatches(ValueSigner& signer, const cert::CertInfo& certificate) {
    SignerScope scope(&signer);
    const der::Bytes probe(32, 0);
    der::Bytes container;
    auto made = CreateSign(&container, &certificate, probe, std::string(), std::string());
    if (!made) return made.error();
    return CheckNewSignature(takeText(std::move(*made)), certificate, probe, std::nullopt, false);
}

base::Result<BuiltSignature> BuildSignature(const SignatureRequest& request) {
    der::Bytes container;
    SignerScope scope(request.key.signer);
    auto created = request.package
                       ? CreateSign(&container, request.certificate, request.digest, request.key.keyPath,
                                    request.key.configPath)
                       : CreateChunkSign(&container, request.certificate, request.digest, request.chunkDigest,
                                         request.key.keyPath, request.key.configPath);
    if (!created) return created.error();
    BuiltSignature built{takeText(std::move(*created)), false};
    // A key that does not belong to the certificate is found here, before a
    // timestamp is asked for or anything is stored.
    const std::optional<der::ByteView> chunkDigest = request.package ? std::nullopt : request.chunkDigest;
    RETURN_IF_ERROR(CheckNewSignature(built.pem, *request.certificate, request.digest, chunkDigest, false));

    if (request.timestampSeconds) {
        if (request.timestampGate != nullptr) request.timestampGate->Enter();
        auto stamped = AttachTimestampToken(&container, built.pem, *request.timestampSeconds);
        if (request.timestampGate != nullptr) request.timestampGate->Leave();
        if (!stamped) return stamped.error();
        built.pem = takeText(std::move(*stamped));
    }
    if (request.existing) {
        const std::string existing(*request.existing);
        if (request.sameSignerRefusal && CheckCertPresentInPkcs7(existing, *request.certificate))
            return base::Error(*request.sameSignerRefusal);
        auto merged = AttachSignData(existing, container);
        if (!merged) return merged.error();
        built.pem = takeText(std::move(*merged));
        built.merged = true;
    }
    // The last check before the caller stores it: the signature as it will
    // be stored still verifies with the certificate over the digests.
    if (request.timestampSeconds || built.merged)
        RETURN_IF_ERROR(CheckNewSignature(built.pem, *request.certificate, request.digest, chunkDigest, built.merged));
    return built;
}

}  // namespace pkcs7
