// Making a signature container from a digest and a signer certificate.
#include <openssl/evp.h>

#include <atomic>

#include "base/files.h"
#include "der/pem.h"
#include "layer/layer.h"
#include "ossl/ossl.h"
#include "pkcs7/pkcs7.h"

namespace pkcs7 {

using base::Error;
using base::Result;

namespace {

std::optional<der::Bytes> sha256(der::ByteView data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1) {
        ossl::LastError();
        return std::nullopt;
    }
    return der::Bytes(out, out + len);
}

// Steps shared by both creators; `chunkDigest` is used only when given.
Result<PemFile> create(der::Bytes* out, const cert::CertInfo* certificate, der::ByteView digest,
                       std::optional<der::ByteView> chunkDigest, const std::string& keyPath,
                       const std::string& configPath, const char* digestFailure) {
    if (certificate == nullptr || certificate->GetCertificate() == nullptr) return Error("cert error");
    X509* x509 = certificate->GetCertificate();
    cert::RawCertificates certificates{cert::AddCert(*certificate)};
    std::vector<layer::AlgorithmIdentifier> algorithms = layer::SetDigestAlgorithms();

    ASSIGN_OR_RETURN(der::Bytes esd, layer::MarshalElfSignDescription(digest));
    layer::ContentInfo inner;
    der::Bytes innerDer = layer::SetContentInfo(esd, &inner);
    if (innerDer.empty()) return Error("failed to encode content info");
    auto messageDigest = sha256(esd);
    if (!messageDigest) return Error(digestFailure);

    layer::Callback(signature);
    layer::SignerInfo main;
    RETURN_IF_ERROR(inner.AddSignerInfo(x509, *messageDigest, keyPath, configPath, &main));

    if (chunkDigest && chunkDigest->size() >= 2) {
        ASSIGN_OR_RETURN(der::Bytes chunkEsd, layer::MarshalElfSignDescription(*chunkDigest));
        auto chunkMessageDigest = sha256(chunkEsd);
        if (!chunkMessageDigest) return Error(digestFailure);
        layer::SignerInfo chunk;
        RETURN_IF_ERROR(inner.AddSignerInfo(x509, *chunkMessageDigest, keyPath, configPath, &chunk));
        auto chunkDer = layer::Marshal(chunk);
        if (!chunkDer) return Error("failed to Marshal chunkSi");
        main.UnauthenticatedAttributes.push_back(
            layer::NewAttribute(layer::kOidChunkSignerInfo, layer::RawValue{std::move(*chunkDer)}));
    }

    layer::SignedData sd;
    sd.Version = 1;
    sd.DigestAlgorithmIdentifiers = std::move(algorithms);
    sd.ContentInfo = std::move(innerDer);
    sd.Certificates = std::move(certificates);
    sd.SignerInfos.push_back(std::move(main));
    ASSIGN_OR_RETURN(der::Bytes sdDer, layer::Marshal(sd));

    layer::ContentInfo outer;
    outer.ContentType = layer::kOidSignedData;
    outer.Content = std::move(sdDer);
    ASSIGN_OR_RETURN(der::Bytes containerDer, layer::Marshal(outer));

    if (out != nullptr) *out = containerDer;
    return decodePkcs7(containerDer);
}

}  // namespace

Result<PemFile> CreateChunkSign(der::Bytes* out, const cert::CertInfo* certificate, der::ByteView codeDigest,
                                std::optional<der::ByteView> chunkDigest, const std::string& keyPath,
                                const std::string& configPath) {
    return create(out, certificate, codeDigest, chunkDigest, keyPath, configPath, "failed to sha256 data");
}

Result<PemFile> CreateSign(der::Bytes* out, const cert::CertInfo* certificate, der::ByteView digest,
                           const std::string& keyPath, const std::string& configPath) {
    return create(out, certificate, digest, std::nullopt, keyPath, configPath, "failed to  sha256 data");
}

namespace {
std::atomic<bool> signFileOutput{true};
}  // namespace

void SetSignFileOutput(bool on) { signFileOutput = on; }

Result<PemFile> decodePkcs7(der::ByteView containerDer) {
    std::string pem = der::PemEncode("PKCS7", containerDer);
    if (!signFileOutput) return PemFile{std::move(pem), std::string(), std::nullopt};
    auto dir = base::TempDir::Create("signP7_");
    if (!dir) return Error("create tmp sign file error");
    std::string path = dir->path() + "/sign";
    // On failure the directory goes with `dir`.
    RETURN_IF_ERROR(base::WriteFile(path, pem));
    return PemFile{std::move(pem), std::move(path), std::move(*dir)};
}

Result<std::vector<cert::CertInfo>> GetSignDataCerts(std::span<const der::ByteView> rawCertificates) {
    std::vector<cert::CertInfo> out;
    for (der::ByteView raw : rawCertificates) {
        ASSIGN_OR_RETURN(OsslPtr<X509> x, cert::ParseCertificateDer(raw));
        out.emplace_back(std::move(x));
    }
    return out;
}

Result<std::vector<cert::CertInfo>> GetSignDataCerts(std::span<const der::Bytes> rawCertificates) {
    std::vector<der::ByteView> views(rawCertificates.begin(), rawCertificates.end());
    return GetSignDataCerts(std::span<const der::ByteView>(views));
}

}  // namespace pkcs7
