#include "pkcs7/build.h"

#include <utility>

#include "der/pem.h"
#include "pkcs7/attach.h"
#include "pkcs7/signer.h"

namespace pkcs7 {

namespace {

// The value maker of a request's key source.
layer::ValueFunction valueFunction(const KeySource& key) {
    if (key.signer != nullptr) return [signer = key.signer](der::ByteView data) { return signer->Sign(data); };
    return [&key](der::ByteView data) { return signature(data, key.keyPath, key.configPath); };
}

}  // namespace

base::Status CheckSignerMatches(ValueSigner& signer, const cert::CertInfo& certificate) {
    const der::Bytes probe(32, 0);
    auto made = CreateContainer(&certificate, probe, std::nullopt, true,
                                [&signer](der::ByteView data) { return signer.Sign(data); });
    if (!made) return made.error();
    return CheckNewContainer(*made, certificate, probe, std::nullopt, false);
}

base::Result<BuiltSignature> BuildSignature(const SignatureRequest& request) {
    // The steps work on the container's DER; the PEM text is made once, at
    // the end, and no step writes a file.
    const std::optional<der::ByteView> chunkDigest = request.package ? std::nullopt : request.chunkDigest;
    const std::optional<der::ByteView> imageDigest = request.package ? std::nullopt : request.imageDigest;
    ASSIGN_OR_RETURN(der::Bytes container, CreateContainer(request.certificate, request.digest, chunkDigest,
                                                           request.package, valueFunction(request.key), imageDigest));
    // A key that does not belong to the certificate is found here, before a
    // timestamp is asked for or anything is stored.
    RETURN_IF_ERROR(CheckNewContainer(container, *request.certificate, request.digest, chunkDigest, false, imageDigest));

    BuiltSignature built;
    if (request.timestampSeconds) {
        auto stamped = [&] {
            TimestampGate::Hold hold(request.timestampGate);
            return TimestampContainer(container, *request.timestampSeconds);
        }();
        if (!stamped) return stamped.error();
        container = std::move(stamped->container);
        built.tokenTime = stamped->time;
    }
    der::Bytes stored = container;
    if (request.existing) {
        const std::string existing(*request.existing);
        if (request.sameSignerRefusal && CheckCertPresentInPkcs7(existing, *request.certificate))
            return base::Error(*request.sameSignerRefusal);
        auto block = der::PemDecode(std::string_view(existing));
        if (!block || block->bytes.empty()) return base::Error("add SignData failed");
        ASSIGN_OR_RETURN(stored, NestContainer(block->bytes, container));
        built.merged = true;
    }
    // The last check before the caller stores it: the signature as it will
    // be stored still verifies with the certificate over the digests.
    if (request.timestampSeconds || built.merged)
        RETURN_IF_ERROR(
            CheckNewContainer(stored, *request.certificate, request.digest, chunkDigest, built.merged, imageDigest));
    built.pem = der::PemEncode("PKCS7", stored);
    return built;
}

}  // namespace pkcs7
