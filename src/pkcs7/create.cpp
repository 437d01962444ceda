// Making a signature container from a digest and a signer certificate.
#include <openssl/evp.h>

#include <algorithm>

#include "base/files.h"
#include "der/pem.h"
#include "layer/envelope.h"
#include "layer/layer.h"
#include "ossl/ossl.h"
#include "pkcs7/pkcs7.h"
#include "pkcs7/signer.h"

namespace pkcs7 {

using base::Error;
using base::Result;
using base::Status;

namespace {

// SHA-256 of the bytes, or nothing when OpenSSL fails. The OpenSSL error itself is not passed on;
// each caller returns a text of its own instead.
std::optional<der::Bytes> sha256(der::ByteView data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1) {
        ossl::LastError();
        return std::nullopt;
    }
    return der::Bytes(out, out + len);
}

// A chunk digest of 0 or 1 bytes counts as none. Creation and checking both ask here, so they
// agree on whether chunk signer information must exist and on which digest the image is bound to.
bool hasChunk(std::optional<der::ByteView> chunkDigest) { return chunkDigest && chunkDigest->size() >= 2; }

// Steps shared by both creators; `chunkDigest` and `imageDigest` are used
// only when given.
Result<der::Bytes> create(const cert::CertInfo* certificate, der::ByteView digest,
                          std::optional<der::ByteView> chunkDigest, const layer::ValueFunction& sign,
                          const char* digestFailure, std::optional<der::ByteView> imageDigest = std::nullopt) {
    if (certificate == nullptr || certificate->GetCertificate() == nullptr) return Error("cert error");
    X509* x509 = certificate->GetCertificate();
    cert::RawCertificates certificates{cert::AddCert(*certificate)};
    std::vector<layer::AlgorithmIdentifier> algorithms = layer::SetDigestAlgorithms();

    // What gets signed is not the bare digest but the record encoded around it: the message digest
    // is SHA-256 over that record. checkSignerInfo rebuilds the same record from the digest, so
    // the two must encode it alike.
    ASSIGN_OR_RETURN(der::Bytes esd, layer::MarshalElfSignDescription(digest));
    layer::ContentInfo inner;
    // SetContentInfo fills `inner`, which does the signing below, and returns its encoding, which
    // is stored in the signed data. An empty encoding is its sign of failure.
    der::Bytes innerDer = layer::SetContentInfo(esd, &inner);
    if (innerDer.empty()) return Error("failed to encode content info");
    auto messageDigest = sha256(esd);
    if (!messageDigest) return Error(digestFailure);

    layer::SignerInfo main;
    RETURN_IF_ERROR(inner.AddSignerInfo(x509, *messageDigest, sign, &main));

    // The chunk record is only hashed here and never stored in the container. Whoever checks this
    // signer information must therefore bring the chunk digest and rebuild the record from it.
    if (hasChunk(chunkDigest)) {
        ASSIGN_OR_RETURN(der::Bytes chunkEsd, layer::MarshalElfSignDescription(*chunkDigest));
        auto chunkMessageDigest = sha256(chunkEsd);
        if (!chunkMessageDigest) return Error(digestFailure);
        layer::SignerInfo chunk;
        RETURN_IF_ERROR(inner.AddSignerInfo(x509, *chunkMessageDigest, sign, &chunk));
        auto chunkDer = layer::Marshal(chunk);
        if (!chunkDer) return Error("failed to Marshal chunkSi");
        // Unauthenticated attributes lie outside what the signer information's signature covers,
        // so `main` can still take them after it was signed. They must be in place before `main`
        // is moved into the signed data below.
        main.UnauthenticatedAttributes.push_back(
            layer::NewAttribute(layer::kOidChunkSignerInfo, layer::RawValue{std::move(*chunkDer)}));
    }

    // The image signer information binds the image digest to the code
    // digest that verifiers check: the chunked one when there is one.
    if (imageDigest) {
        // With a 32-byte chunk digest the image is bound to that one; with no chunk digest, or one
        // of a single byte, it is bound to `digest`. CheckNewContainer repeats this choice, and a
        // change on one side alone would make every new image signature fail its check wherever
        // the two then differ.
        ASSIGN_OR_RETURN(der::Bytes imageMd,
                         layer::ImageMessageDigest(*imageDigest, hasChunk(chunkDigest) ? *chunkDigest : digest));
        layer::SignerInfo image;
        // The image digest is signed through its own content info rather than `inner`, and the
        // check goes through ImageContentInfo as well.
        RETURN_IF_ERROR(layer::ImageContentInfo().AddSignerInfo(x509, imageMd, sign, &image));
        auto imageDer = layer::Marshal(image);
        if (!imageDer) return Error("failed to Marshal imageSi");
        main.UnauthenticatedAttributes.push_back(
            layer::NewAttribute(layer::kOidImageSignerInfo, layer::RawValue{std::move(*imageDer)}));
    }

    // The parts are moved in, so `innerDer`, `certificates` and `main` must not be used after this
    // block.
    layer::SignedData sd;
    sd.Version = 1;
    sd.DigestAlgorithmIdentifiers = std::move(algorithms);
    sd.ContentInfo = std::move(innerDer);
    sd.Certificates = std::move(certificates);
    sd.SignerInfos.push_back(std::move(main));
    ASSIGN_OR_RETURN(der::Bytes sdDer, layer::Marshal(sd));

    // The signed data is wrapped once more in a content info that names its type; this outer
    // encoding is the container that callers store and parse.
    layer::ContentInfo outer;
    outer.ContentType = layer::kOidSignedData;
    outer.Content = std::move(sdDer);
    return layer::Marshal(outer);
}

// The value maker of a request: its signer, or the key file or hardware key
// it names.
layer::ValueFunction valueFunction(const std::string& keyPath, const std::string& configPath, ValueSigner* signer) {
    // An opened signer takes precedence and the paths are then ignored. The other function keeps
    // references to both path strings, so it must not outlive them; the callers below use it up
    // within the call that received them.
    if (signer != nullptr) return [signer](der::ByteView data) { return signer->Sign(data); };
    return [&keyPath, &configPath](der::ByteView data) { return signature(data, keyPath, configPath); };
}

// Passes a creation error through unchanged. `out` is filled before the PEM text is made, so it
// can hold the container even when decodePkcs7 then fails; callers go by the result, not by `out`.
Result<PemFile> pemOf(Result<der::Bytes> container, der::Bytes* out, PemOutput output) {
    if (!container) return container.error();
    if (out != nullptr) *out = *container;
    return decodePkcs7(*container, output);
}

}  // namespace

// For a package both the chunk digest and the image digest are dropped, even when given, so its
// signer information gets neither extra attribute.
Result<der::Bytes> CreateContainer(const cert::CertInfo* certificate, der::ByteView digest,
                                   std::optional<der::ByteView> chunkDigest, bool package,
                                   const layer::ValueFunction& sign, std::optional<der::ByteView> imageDigest) {
    // The two failure texts differ by one space: the package text matches the one CreateSign
    // gives, the other the one CreateChunkSign gives.
    if (package) return create(certificate, digest, std::nullopt, sign, "failed to  sha256 data");
    return create(certificate, digest, chunkDigest, sign, "failed to sha256 data", imageDigest);
}

// Takes no image digest, so the container never gets image signer information this way;
// CreateContainer is the way to ask for it.
Result<PemFile> CreateChunkSign(der::Bytes* out, const cert::CertInfo* certificate, der::ByteView codeDigest,
                                std::optional<der::ByteView> chunkDigest, const std::string& keyPath,
                                const std::string& configPath, ValueSigner* signer, PemOutput output) {
    return pemOf(create(certificate, codeDigest, chunkDigest, valueFunction(keyPath, configPath, signer),
                        "failed to sha256 data"),
                 out, output);
}

// Covers a single digest, without chunk or image signer information. Checking the result against
// the certificate is a separate step, done by CheckNewSignature.
Result<PemFile> CreateSign(der::Bytes* out, const cert::CertInfo* certificate, der::ByteView digest,
                           const std::string& keyPath, const std::string& configPath, ValueSigner* signer,
                           PemOutput output) {
    return pemOf(create(certificate, digest, std::nullopt, valueFunction(keyPath, configPath, signer),
                        "failed to  sha256 data"),
                 out, output);
}

namespace {

// The signer information `raw` must verify over the record of `digest` with
// the certificate's key.
Status checkSignerInfo(der::ByteView raw, const cert::CertInfo& certificate, der::ByteView digest,
                       der::ByteView content, layer::SignerInfo* out) {
    // The record is rebuilt from the caller's digest instead of being read from the container, so
    // a signature over some other digest cannot pass by agreeing with its own content.
    ASSIGN_OR_RETURN(layer::SignerInfo si, layer::UnmarshalSignerInfo(raw));
    ASSIGN_OR_RETURN(der::Bytes esd, layer::MarshalElfSignDescription(digest));
    layer::ContentInfo inner;
    const der::Bytes innerDer = layer::SetContentInfo(esd, &inner);
    auto messageDigest = sha256(esd);
    if (innerDer.empty() || !messageDigest) return Error("failed to encode content info");
    // The main signer information is compared with the content stored in the envelope, byte for
    // byte. The chunk call passes empty content, because its record is not stored, and so skips
    // this comparison.
    if (!content.empty() && !std::ranges::equal(content, innerDer))
        return Error("the new signature does not hold the content it was made for");
    // By now the content has been compared where it was given, so a failure here is reported as a
    // key that does not belong to the certificate.
    if (!inner.CheckOwnSignerInfo(*messageDigest, certificate, si)) return Error(kKeyMismatch);
    // Handed out only after it verified, so the caller reads attributes from a signer information
    // that passed.
    if (out != nullptr) *out = std::move(si);
    return {};
}

// The envelope of the new signature within `container`.
Result<layer::RawSignedData> newEnvelope(der::ByteView container, const cert::CertInfo& certificate, bool nested) {
    ASSIGN_OR_RETURN(std::vector<layer::RawSignedData> envelopes, layer::ParseEnvelopes(container));
    // A container that was not merged is itself the new signature, so its first envelope is the
    // one to check.
    if (!nested) return std::move(envelopes.front());
    const layer::RawSignedData& outer = envelopes.front();
    if (outer.SignerInfos.empty()) return Error("the signature has no signer information");
    ASSIGN_OR_RETURN(layer::SignerInfo first, layer::UnmarshalSignerInfo(outer.SignerInfos[0]));
    const std::optional<der::Oid> policy = cert::GetCertPolicyOid(certificate.GetCertificate());
    if (!policy) return Error("certificate should have a policy obj!");
    // NestContainer files the new container under the policy identifier of its first certificate
    // and replaces the first attribute of that type. Taking the first match here therefore finds
    // the signature just nested, not one from another signer.
    for (const layer::attribute& attribute : first.UnauthenticatedAttributes) {
        if (!(attribute.Type == *policy)) continue;
        // The attribute's value is an element wrapped around the container, so its contents are
        // parsed, not the value itself.
        ASSIGN_OR_RETURN(der::Element value, der::ParseElement(attribute.Value));
        ASSIGN_OR_RETURN(std::vector<layer::RawSignedData> attached, layer::ParseEnvelopes(value.contents));
        return std::move(attached.front());
    }
    return Error("the new signature is not nested in the signature");
}

}  // namespace

Status CheckNewSignature(const std::string& pem, const cert::CertInfo& certificate, der::ByteView digest,
                         std::optional<der::ByteView> chunkDigest, bool nested,
                         std::optional<der::ByteView> imageDigest) {
    auto block = der::PemDecode(std::string_view(pem));
    if (!block || block->bytes.empty()) return Error("the new signature cannot be read");
    return CheckNewContainer(block->bytes, certificate, digest, chunkDigest, nested, imageDigest);
}

// BuildSignature calls this with `nested` false on the fresh container, before any timestamp is
// requested, and again on the final one when it was timestamped or merged, with `nested` true
// after a merge.
Status CheckNewContainer(der::ByteView container, const cert::CertInfo& certificate, der::ByteView digest,
                         std::optional<der::ByteView> chunkDigest, bool nested,
                         std::optional<der::ByteView> imageDigest) {
    ASSIGN_OR_RETURN(layer::RawSignedData envelope, newEnvelope(container, certificate, nested));
    // The two emptiness tests come first because the comparison, and the check after it, read the
    // front elements. The signer's certificate must be the first one, as other code here takes the
    // first certificate for the signer.
    if (envelope.Certificates.empty() || envelope.SignerInfos.empty() ||
        !std::ranges::equal(envelope.Certificates.front(), certificate.Der()))
        return Error("the new signature is not made for the certificate");
    // Kept because the chunk and image signer informations are looked up in its unauthenticated
    // attributes.
    layer::SignerInfo main;
    RETURN_IF_ERROR(checkSignerInfo(envelope.SignerInfos.front(), certificate, digest, envelope.ContentInfo, &main));
    if (hasChunk(chunkDigest)) {
        const layer::attribute* chunk = nullptr;
        for (const layer::attribute& attribute : main.UnauthenticatedAttributes) {
            if (attribute.Type == layer::kOidChunkSignerInfo) {
                chunk = &attribute;
                break;
            }
        }
        // Once a chunk digest of at least 2 bytes was asked for, its absence is an error, so a
        // later step that loses the attribute is noticed.
        if (chunk == nullptr) return Error("the new signature has no chunk signer information");
        // The attribute's value is the chunk signer information itself.
        RETURN_IF_ERROR(checkSignerInfo(chunk->Value, certificate, *chunkDigest, {}, nullptr));
    }
    if (!imageDigest) return {};
    ASSIGN_OR_RETURN(der::Bytes imageMd,
                     layer::ImageMessageDigest(*imageDigest, hasChunk(chunkDigest) ? *chunkDigest : digest));
    // The first image attribute decides: it either verifies or fails the whole check, and later
    // ones are not tried. Running out of attributes means the image signature is missing, which is
    // also an error.
    for (const layer::attribute& attribute : main.UnauthenticatedAttributes) {
        if (!(attribute.Type == layer::kOidImageSignerInfo)) continue;
        ASSIGN_OR_RETURN(layer::SignerInfo image, layer::UnmarshalSignerInfo(attribute.Value));
        if (!layer::ImageContentInfo().CheckOwnSignerInfo(imageMd, certificate, image)) return Error(kKeyMismatch);
        return {};
    }
    return Error("the new signature has no image signer information");
}

Result<PemFile> decodePkcs7(der::ByteView containerDer, PemOutput output) {
    std::string pem = der::PemEncode("PKCS7", containerDer);
    // Text-only output touches no disk: the path is empty and there is no directory to own.
    if (output == PemOutput::kTextOnly) return PemFile{std::move(pem), std::string(), std::nullopt};
    auto dir = base::TempDir::Create("signP7_");
    if (!dir) return Error("create tmp sign file error");
    std::string path = dir->path() + "/sign";
    // On failure the directory goes with `dir`.
    RETURN_IF_ERROR(base::WriteFile(path, pem));
    // Ownership of the temporary directory moves into the result, so the file at `path` lasts only
    // as long as that directory is held.
    return PemFile{std::move(pem), std::move(path), std::move(*dir)};
}

// Keeps the order given, which callers rely on when they take the first certificate as the
// signer's. One certificate that cannot be parsed fails the whole list, while an empty input gives
// an empty list and no error, so callers test for that themselves.
Result<std::vector<cert::CertInfo>> GetSignDataCerts(std::span<const der::ByteView> rawCertificates) {
    std::vector<cert::CertInfo> out;
    for (der::ByteView raw : rawCertificates) {
        ASSIGN_OR_RETURN(OsslPtr<X509> x, cert::ParseCertificateDer(raw));
        out.emplace_back(std::move(x));
    }
    return out;
}

Result<std::vector<cert::CertInfo>> GetSignDataCerts(std::span<const der::Bytes> rawCertificates) {
    // The views only borrow the caller's bytes, which is enough because parsing is finished before
    // this returns.
    std::vector<der::ByteView> views(rawCertificates.begin(), rawCertificates.end());
    return GetSignDataCerts(std::span<const der::ByteView>(views));
}

}  // namespace pkcs7
