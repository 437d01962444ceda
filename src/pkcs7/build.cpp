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
    return built;
}

}  // namespace pkcs7
