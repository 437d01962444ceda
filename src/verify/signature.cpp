// The second-generation verifier: PKCS#7 containers, their chunk signer
// information and their nested signatures.
#include <optional>

#include "acl/acl.h"
#include "log/log.h"
#include "verify/nested.h"
#include "verify/verify.h"

namespace verify {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr der::Tag kContext0 = der::ContextTag(0, true);
constexpr der::Tag kContext1 = der::ContextTag(1, true);

der::Bytes toBytes(der::ByteView v) { return der::Bytes(v.begin(), v.end()); }

Result<std::vector<der::Bytes>> elementsOf(der::Reader contents) {
    std::vector<der::Bytes> out;
    while (!contents.empty()) {
        ASSIGN_OR_RETURN(der::Element e, contents.ReadElement());
        out.push_back(toBytes(e.encoding));
    }
    return out;
}

}  // namespace

// A ContentInfo holding a signed-data record in its [0] field, as a nested
// signature carries it. Neither the content type nor the version is
// checked; nothing may follow.
Result<pkcs7::RawSignedData> parseNestedSignedData(der::ByteView data) {
    der::Reader top(data);
    ASSIGN_OR_RETURN(der::Reader contentInfo, top.ReadSequence());
    RETURN_IF_ERROR(top.ExpectEnd());
    ASSIGN_OR_RETURN(der::Oid type, contentInfo.ReadOid());
    (void)type;
    ASSIGN_OR_RETURN(der::Reader explicitContent, contentInfo.ReadConstructed(kContext0));
    RETURN_IF_ERROR(contentInfo.ExpectEnd());
    ASSIGN_OR_RETURN(der::Reader sd, explicitContent.ReadSequence());
    RETURN_IF_ERROR(explicitContent.ExpectEnd());

    pkcs7::RawSignedData out;
    ASSIGN_OR_RETURN(out.Version, sd.ReadInt64());
    ASSIGN_OR_RETURN(der::Reader digestAlgorithms, sd.ReadSet());
    ASSIGN_OR_RETURN(out.DigestAlgorithms, elementsOf(digestAlgorithms));
    ASSIGN_OR_RETURN(der::Element content, sd.ReadElement(der::kSequence));
    out.ContentInfo = toBytes(content.encoding);
    if (sd.Peek(kContext0)) {
        ASSIGN_OR_RETURN(der::Reader certificates, sd.ReadConstructed(kContext0));
        ASSIGN_OR_RETURN(out.Certificates, elementsOf(certificates));
    }
    if (sd.Peek(kContext1)) {
        ASSIGN_OR_RETURN(der::Reader crls, sd.ReadConstructed(kContext1));
        ASSIGN_OR_RETURN(out.CRLs, elementsOf(crls));
    }
    ASSIGN_OR_RETURN(der::Reader signerInfos, sd.ReadSet());
    ASSIGN_OR_RETURN(out.SignerInfos, elementsOf(signerInfos));
    RETURN_IF_ERROR(sd.ExpectEnd());
    return out;
}

namespace {

Verdict verifyRecord(CodeData& data, bool policyCheck, const pkcs7::RawSignedData& record, int depth);

// The code digest the record's content describes; the reason, at debug
// level, when it cannot be read.
std::optional<der::Bytes> describedCodeDigest(const pkcs7::RawSignedData& record) {
    auto& log = logging::ToolLogger();
    auto contentInfo = layer::UnmarshalContentInfo(record.ContentInfo);
    if (!contentInfo) return std::nullopt;
    der::Reader r(contentInfo->Content);
    auto element = r.ReadElement();
    if (!element) {
        log.Debug("failed to elfSignDescription is parse", element.error());
        return std::nullopt;
    }
    if (!r.empty()) {
        log.Debug("failed to elfSignDescription is parse");
        return std::nullopt;
    }
    auto description = layer::UnmarshalElfSignDescription(element->encoding);
    if (!description) {
        log.Debug("failed to elfSignDescription is parse", description.error());
        return std::nullopt;
    }
    return std::move(description->CodeDigest);
}

// Whether the certificate is within its validity period now.
bool validNow(const cert::CertInfo& certificate) {
    return cert::CmpX509CurrentTime(certificate.GetX509NotAfter()) != -1 &&
           cert::CmpX509CurrentTime(certificate.GetX509NotBefore()) != 1;
}

// The signatures nested in the main signer's unauthenticated attributes.
Verdict nestedSearch(CodeData& data, bool policyCheck, const layer::SignerInfo& main, int depth) {
    auto& log = logging::ToolLogger();
    log.Debug(main.UnauthenticatedAttributes.size());
    Verdict last;
    for (const layer::attribute& a : main.UnauthenticatedAttributes) {
        log.Debug(a.Type.ToString());
        if (a.Type == kOidTimestampToken) continue;
        auto value = der::ParseElement(a.Value);
        auto nested = value ? parseNestedSignedData(value->contents) : Result<pkcs7::RawSignedData>(value.error());
        if (!nested) {
            log.Debug("failed to used elfSignDescription is parse");
            continue;
        }
        if (depth >= kMaxNesting) {
            log.Debug("signature nested too deeply, not verified");
            continue;
        }
        last = verifyRecord(data, policyCheck, *nested, depth + 1);
        if (last.accepted) return last;
    }
    last.accepted = false;
    return last;
}

Verdict verifyRecord(CodeData& data, bool policyCheck, const pkcs7::RawSignedData& record, int depth) {
    auto& log = logging::ToolLogger();
    const Verdict reject;
    if (record.SignerInfos.empty() || record.Certificates.empty()) return reject;

    std::vector<cert::CertInfo> certificates;
    for (const der::Bytes& raw : record.Certificates) {
        auto x = cert::ParseCertificateDer(raw);
        if (!x) return reject;
        certificates.emplace_back(std::move(*x));
    }
    std::vector<layer::SignerInfo> signers;
    for (const der::Bytes& raw : record.SignerInfos) {
        auto si = layer::UnmarshalSignerInfo(raw);
        if (!si) return reject;
        signers.push_back(std::move(*si));
    }
    const layer::SignerInfo& main = signers.front();
    const cert::CertInfo& signerCert = certificates.front();

    // A chunk signer information, the last decodable one before any that
    // does not decode.
    std::optional<layer::SignerInfo> chunk;
    for (const layer::attribute& a : main.UnauthenticatedAttributes) {
        if (!(a.Type == layer::kOidChunkSignerInfo)) continue;
        log.Debug("[chunkHash] isChunkDigest");
        auto decoded = layer::UnmarshalSignerInfo(a.Value);
        if (!decoded) {
            log.Warning("failed to asn1.Unmarshal chunkSignerInfo: ", decoded.error());
            break;
        }
        chunk = std::move(*decoded);
    }

    der::Bytes digest;
    const layer::SignerInfo* toCheck = &main;
    if (chunk) {
        auto chunked = data.ChunkSha256();
        if (!chunked) {
            log.Warning("failed to sha256 data");
            return reject;
        }
        digest = std::move(*chunked);
        toCheck = &*chunk;
    } else {
        auto described = describedCodeDigest(record);
        if (!described) return reject;
        auto whole = data.Sha256();
        if (!whole) {
            log.Debug("failed to sha256 data");
            return reject;
        }
        digest = std::move(*whole);
        if (*described != digest) {
            log.Debug("compare CodeDigest different");
            return nestedSearch(data, policyCheck, main, depth);
        }
    }

    const int timeResult = verifySignTime(signerCert, main);
    log.Debug("verify time ret :", timeResult);
    int strict = 1;
    if (timeResult == kSignTimeValid) {
        strict = 0;
    } else if (timeResult != kSignTimeNoToken) {
        return nestedSearch(data, policyCheck, main, depth);
    }

    if (Status checked = pkcs7SignatureVerifyCustom(digest, signerCert, *toCheck); !checked) {
        log.Warning("failed to verify digest");
        return nestedSearch(data, policyCheck, main, depth);
    }

    // A certificate accepted only through the token (expired, or not yet
    // valid, now): the token covers the main signer's value, not the chunk
    // signer's, so the main signer must be over this code too. Otherwise the
    // main signer and token of an old file could vouch for new code under a
    // chunk signer information made with the expired key.
    if (chunk && strict == 0 && !validNow(signerCert)) {
        auto described = describedCodeDigest(record);
        auto whole = data.Sha256();
        if (!described || !whole || *described != *whole ||
            !pkcs7SignatureVerifyCustom(*whole, signerCert, main)) {
            log.Warning("the timestamped signer information is not over this code");
            return nestedSearch(data, policyCheck, main, depth);
        }
    }

    Verdict verdict;
    if (policyCheck) {
        acl::AppTypeCheck app = acl::CheckAppType(signerCert.GetType(), signerCert.GetCertificate());
        verdict.appType = app.appType;
        if (!app.status) return nestedSearch(data, policyCheck, main, depth);
    }
    if (!signerCert.CheckCertType()) {
        log.Warning("check current certificate failed");
        return nestedSearch(data, policyCheck, main, depth);
    }
    if (signerCert.CertVerify(strict)) {
        log.Debug("signature verify success!");
        verdict.accepted = true;
        return verdict;
    }
    return nestedSearch(data, policyCheck, main, depth);
}

}  // namespace

Verdict Pkcs7SignatureVerifyWithSignData(CodeData& data, bool policyCheck, const pkcs7::RawSignedData& record) {
    return verifyRecord(data, policyCheck, record, 0);
}

Status pkcs7SignatureVerifyCustom(der::ByteView digest, const cert::CertInfo& certificate,
                                  const layer::SignerInfo& signer) {
    ASSIGN_OR_RETURN(der::Bytes description, layer::MarshalElfSignDescription(digest));
    auto md = sha256::Sha256(description);
    if (!md) return Error("failed to sha256 messageDigest");
    layer::ContentInfo contentInfo;
    layer::SetContentInfo(description, &contentInfo);
    for (const layer::attribute& a : signer.AuthenticatedAttributes) {
        if (!(a.Type == layer::kOidAttributeMessageDigest)) continue;
        auto set = der::ParseElement(a.Value);
        if (!set) return Error("failed to attr.Value.Bytes is parse");
        auto value = der::ParseElement(set->contents);
        if (!value) return Error("failed to attr.Value.Bytes is parse");
        if (der::Bytes(value->contents.begin(), value->contents.end()) == *md)
            return contentInfo.VerifyFinal(*md, certificate, signer);
    }
    return Error("compare Signature different");
}

base::Error Pkcs7VerifyWithP7(der::ByteView signature, CodeData& data) {
    auto envelopes = pkcs7::ParseEnvelopes(signature);
    if (!envelopes || envelopes->empty()) return Error(kVerifyUnparsable);
    Verdict verdict = Pkcs7SignatureVerifyWithSignData(data, false, envelopes->front());
    return Error(verdict.accepted ? kVerifySuccess : kVerifyFailed);
}

base::Error Pkcs7VerifyWithP7(der::ByteView signature, der::ByteView data) {
    CodeData source(data);
    return Pkcs7VerifyWithP7(signature, source);
}

}  // namespace verify
