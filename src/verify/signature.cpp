// The second-generation verifier: PKCS#7 containers, their chunk signer
// information and their nested signatures.
#include <optional>

#include "acl/acl.h"
#include "log/log.h"
#include "layer/envelope.h"
#include "layer/nested.h"
#include "verify/verdict.h"
#include "verify/verify.h"

namespace verify {

using base::Error;
using base::Result;
using base::Status;

namespace {

// What a walk over a signature and the ones nested in it found: the first
// refusal, and the signature accepted.
struct Walk {
    // Turns on the application type check, which also fills the verdict's appType.
    bool policyCheck = false;
    bool requireImage = false;
    // When false, image signer informations are passed over and count as absent, so requireImage
    // would then refuse.
    bool checkImage = true;
    Refusal refusal = Refusal::kNone;
    std::string reason;
    // Nesting level of the accepted signature; stays -1 when none is accepted.
    int depth = -1;
    std::optional<SignerFacts> signer;

    // Keeps the first refusal: the outermost signature's.
    void refuse(Refusal code, std::string words) {
        if (refusal != Refusal::kNone) return;
        refusal = code;
        reason = std::move(words);
    }
};

// Declared ahead because verifyRecord and nestedSearch call each other.
Verdict verifyRecord(CodeData& data, Walk& walk, const layer::RawSignedData& record, int depth);

constexpr char kCodeChanged[] = "code changed since it was signed";

// The code digest the record's content describes; the reason, at debug
// level, when it cannot be read.
std::optional<der::Bytes> describedCodeDigest(const layer::RawSignedData& record) {
    auto& log = logging::ToolLogger();
    auto contentInfo = layer::UnmarshalContentInfo(record.ContentInfo);
    if (!contentInfo) return std::nullopt;
    der::Reader r(contentInfo->Content);
    auto element = r.ReadElement();
    if (!element) {
        log.Debug("failed to elfSignDescription is parse", element.error());
        return std::nullopt;
    }
    // The content must be exactly one element; bytes after it make the description unreadable.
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
    // CmpX509CurrentTime gives -1 for a time already past and 1 for one still ahead.
    return cert::CmpX509CurrentTime(certificate.GetX509NotAfter()) != -1 &&
           cert::CmpX509CurrentTime(certificate.GetX509NotBefore()) != 1;
}

// Why the certificate check of an otherwise good signature refused it,
// following the order of that check.
void certificateRefusal(Walk& walk, const cert::CertInfo& certificate, int strict) {
    if (!certificate.VerifyRootChain())
        return walk.refuse(Refusal::kUntrusted, "signer not trusted: " + cert::SubjectText(certificate));
    const bool expired = cert::CmpX509CurrentTime(certificate.GetX509NotAfter()) == -1;
    const bool early = cert::CmpX509CurrentTime(certificate.GetX509NotBefore()) == 1;
    // With strict 0 a valid token stands in for the dates, so an expired certificate falls through
    // to the type reasons below.
    if (strict == 1 && expired) return walk.refuse(Refusal::kExpired, "certificate expired and no valid timestamp");
    if (strict == 1 && early)
        return walk.refuse(Refusal::kNotYetValid, "certificate not yet valid and no valid timestamp");
    const cert::Weapon type = certificate.GetType();
    if (type == cert::kWeaponDeveloper)
        return walk.refuse(Refusal::kOtherMachine,
                           "developer certificate of another machine: " + cert::SubjectText(certificate));
    walk.refuse(Refusal::kTypeNotAccepted, "certificate type " + std::to_string(type) + " not accepted here");
}

// Whether the image signer information of `attribute` signed this
// program's image digest bound to `codeDigest`.
Status checkImage(CodeData& data, der::ByteView codeDigest, const cert::CertInfo& certificate,
                  const layer::attribute& attribute) {
    ASSIGN_OR_RETURN(layer::SignerInfo image, layer::UnmarshalSignerInfo(attribute.Value));
    ASSIGN_OR_RETURN(der::Bytes imageDigest, data.ImageDigest());
    // Mixing in the code digest ties the image signature to this code: one taken from a signature
    // over other code gives another digest here. Data that is not a program has already failed at
    // ImageDigest.
    ASSIGN_OR_RETURN(der::Bytes md, layer::ImageMessageDigest(imageDigest, codeDigest));
    return layer::ImageContentInfo().VerifyFinal(md, certificate, image);
}

// The signatures nested in the main signer's unauthenticated attributes.
Verdict nestedSearch(CodeData& data, Walk& walk, const layer::SignerInfo& main, int depth) {
    // Runs after walk.refuse has recorded why the enclosing record failed, so the reasons of
    // nested records do not replace that one.
    auto& log = logging::ToolLogger();
    log.Debug(main.UnauthenticatedAttributes.size());
    for (const layer::attribute& a : main.UnauthenticatedAttributes) log.Debug(a.Type.ToString());
    Verdict last;
    layer::NestedWalk nested;
    nested.visit = [&](const layer::RawSignedData& record, int nestedDepth) {
        last = verifyRecord(data, walk, record, nestedDepth);
        // Accepting a record ends the walk; later siblings are not tried.
        return last.accepted;
    };
    nested.unreadable = [&log](const layer::attribute&) { log.Debug("failed to used elfSignDescription is parse"); };
    nested.tooDeep = [&log] { log.Debug("signature nested too deeply, not verified"); };
    if (layer::WalkNested(main, depth, nested)) return last;
    last.accepted = false;
    return last;
}

// Checks one record in a fixed order: decoding, code digest, timestamp, signature value, image,
// policy, certificate type, trust. A record or code that cannot be read returns reject at once.
// The other refusals go through nestedSearch, so a signature nested in a refused one can still be
// accepted. Call walk.refuse before nestedSearch, or a nested record's reason is kept instead of
// the outer one.
Verdict verifyRecord(CodeData& data, Walk& walk, const layer::RawSignedData& record, int depth) {
    auto& log = logging::ToolLogger();
    const Verdict reject;
    if (record.SignerInfos.empty() || record.Certificates.empty()) {
        walk.refuse(Refusal::kUnreadable, "signature cannot be read");
        return reject;
    }

    std::vector<cert::CertInfo> certificates;
    // Every certificate must decode, although only the first is used as the signer's.
    for (const der::Bytes& raw : record.Certificates) {
        auto x = cert::ParseCertificateDer(raw);
        if (!x) {
            walk.refuse(Refusal::kUnreadable, "signature cannot be read: a certificate in it is malformed");
            return reject;
        }
        certificates.emplace_back(std::move(*x));
    }
    std::vector<layer::SignerInfo> signers;
    for (const der::Bytes& raw : record.SignerInfos) {
        auto si = layer::UnmarshalSignerInfo(raw);
        if (!si) {
            walk.refuse(Refusal::kUnreadable, "signature cannot be read: a signer information in it is malformed");
            return reject;
        }
        signers.push_back(std::move(*si));
    }
    // The signer and its certificate are paired by position, first with first; a wrong pair fails
    // at the signature check. Both are references into the vectors above, which must not grow from
    // here on.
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
            // An earlier decodable one stays in force: for good A, good B, a broken one and good
            // C, chunk is B. If the first is broken, chunk stays empty and the whole-data digest
            // is used.
            break;
        }
        chunk = std::move(*decoded);
    }

    der::Bytes digest;
    const layer::SignerInfo* toCheck = &main;
    if (chunk) {
        // With a chunk signer information the chunk digest is what gets verified, and the record's
        // own description is not compared in this branch.
        auto chunked = data.ChunkSha256();
        if (!chunked) {
            log.Warning("failed to sha256 data");
            walk.refuse(Refusal::kCodeUnreadable, "code data cannot be read");
            return reject;
        }
        digest = std::move(*chunked);
        toCheck = &*chunk;
    } else {
        auto described = describedCodeDigest(record);
        if (!described) {
            walk.refuse(Refusal::kUnreadable, "signature cannot be read: its signed description is malformed");
            return reject;
        }
        auto whole = data.Sha256();
        if (!whole) {
            log.Debug("failed to sha256 data");
            walk.refuse(Refusal::kCodeUnreadable, "code data cannot be read");
            return reject;
        }
        digest = std::move(*whole);
        // Equality alone proves nothing about the signer; the signature check below binds the
        // digest to the key. Comparing first gives changed code its own reason.
        if (*described != digest) {
            log.Debug("compare CodeDigest different");
            walk.refuse(Refusal::kCodeChanged, kCodeChanged);
            return nestedSearch(data, walk, main, depth);
        }
    }

    // The token is taken from the main signer even when the chunk signer is the one to check.
    const int timeResult = verifySignTime(signerCert, main);
    log.Debug("verify time ret :", timeResult);
    // Strict 1 holds the certificate to its dates as of now, and strict 0 lets a valid token
    // replace them. A token that is present but invalid refuses the record, even if the
    // certificate is within its dates today.
    int strict = 1;
    if (timeResult == kSignTimeValid) {
        strict = 0;
    } else if (timeResult != kSignTimeNoToken) {
        walk.refuse(Refusal::kTimestampInvalid, "timestamp not valid for this signature and certificate");
        return nestedSearch(data, walk, main, depth);
    }

    if (Status checked = pkcs7SignatureVerifyCustom(digest, signerCert, *toCheck); !checked) {
        log.Warning("failed to verify digest");
        // This text must match the last return of pkcs7SignatureVerifyCustom. If either changes
        // alone, changed code is reported as kValueInvalid.
        if (checked.error().message() == "compare Signature different")
            walk.refuse(Refusal::kCodeChanged, kCodeChanged);
        else
            walk.refuse(Refusal::kValueInvalid, "signature value does not verify: " + checked.error().message());
        return nestedSearch(data, walk, main, depth);
    }

    // The image signer informations: each must be over this program's image
    // digest and the code digest just checked.
    bool coversImage = false;
    for (const layer::attribute& a : main.UnauthenticatedAttributes) {
        if (!walk.checkImage || !(a.Type == layer::kOidImageSignerInfo)) continue;
        // Set before the check, but a failed check leaves the function, so past the loop true
        // means that each image signer information verified.
        coversImage = true;
        if (Status image = checkImage(data, digest, signerCert, a); !image) {
            log.Warning("failed to verify image digest: ", image.error());
            walk.refuse(Refusal::kImageChanged, kImageChangedReason);
            return nestedSearch(data, walk, main, depth);
        }
    }
    if (walk.requireImage && !coversImage) {
        log.Debug("the signature does not cover the whole program");
        walk.refuse(Refusal::kImageMissing, kImageMissingReason);
        return nestedSearch(data, walk, main, depth);
    }

    // A certificate accepted only through the token (expired, or not yet
    // valid, now): the token covers the main signer's value, not the chunk
    // signer's, so the main signer must be over this code too. Otherwise the
    // main signer and token of an old file could vouch for new code under a
    // chunk signer information made with the expired key.
    if (chunk && strict == 0 && !validNow(signerCert)) {
        // The chunk branch above did neither of these, so they are done here. For an expired
        // certificate with a valid token and a chunk signer, the main signer must describe the
        // whole-data digest and verify over it.
        auto described = describedCodeDigest(record);
        auto whole = data.Sha256();
        // The order matters: both results are tested before they are dereferenced.
        if (!described || !whole || *described != *whole ||
            !pkcs7SignatureVerifyCustom(*whole, signerCert, main)) {
            log.Warning("the timestamped signer information is not over this code");
            walk.refuse(Refusal::kCodeChanged, kCodeChanged);
            return nestedSearch(data, walk, main, depth);
        }
    }

    Verdict verdict;
    if (walk.policyCheck) {
        acl::AppTypeCheck app = acl::CheckAppType(signerCert.GetType(), signerCert.GetCertificate());
        // Kept for the accepted verdict; without policyCheck appType stays at its default.
        verdict.appType = app.appType;
        if (!app.status) {
            walk.refuse(Refusal::kPolicy, "application type not allowed by the policy");
            return nestedSearch(data, walk, main, depth);
        }
    }
    if (!signerCert.CheckCertType()) {
        log.Warning("check current certificate failed");
        walk.refuse(Refusal::kCertificateType, "certificate type " + std::to_string(cert::GetVerifyPolicy()) +
                                                   " required, signer is type " + std::to_string(signerCert.GetType()));
        return nestedSearch(data, walk, main, depth);
    }
    if (signerCert.CertVerify(strict)) {
        log.Debug("signature verify success!");
        verdict.accepted = true;
        // Written only on acceptance, which ends the search, so depth and signer describe the one
        // accepted signature.
        walk.depth = depth;
        walk.signer = FactsOf(signerCert, main, depth);
        // The accepted signature covers the whole program when its image
        // signer information was checked.
        walk.signer->coversImage = coversImage;
        return verdict;
    }
    certificateRefusal(walk, signerCert, strict);
    return nestedSearch(data, walk, main, depth);
}

}  // namespace

// The reason is dropped with the local walk. An image signer information is checked if present but
// not demanded.
Verdict Pkcs7SignatureVerifyWithSignData(CodeData& data, bool policyCheck, const layer::RawSignedData& record) {
    Walk walk;
    walk.policyCheck = policyCheck;
    return verifyRecord(data, walk, record, 0);
}

// Options other than these two keep their VerifyOptions defaults.
SignatureVerdict VerifySignature(der::ByteView signature, CodeData& data, bool policyCheck, bool listSigners) {
    VerifyOptions options;
    options.policyCheck = policyCheck;
    options.listSigners = listSigners;
    return VerifySignature(signature, data, options);
}

SignatureVerdict VerifySignature(der::ByteView signature, CodeData& data, const VerifyOptions& options) {
    const bool policyCheck = options.policyCheck;
    const bool listSigners = options.listSigners;
    SignatureVerdict verdict;
    auto envelopes = layer::ParseEnvelopes(signature);
    if (!envelopes || envelopes->empty()) {
        // Cleared only when no envelope can be parsed. A record that verifyRecord finds unreadable
        // sets the refusal but leaves this flag alone.
        verdict.readable = false;
        verdict.refusal = Refusal::kUnreadable;
        verdict.reason = "signature cannot be read";
        return verdict;
    }
    // Only the first envelope is verified; any others are ignored.
    const layer::RawSignedData& record = envelopes->front();
    Walk walk;
    walk.policyCheck = policyCheck;
    walk.requireImage = options.requireImage;
    walk.checkImage = options.checkImage;
    const Verdict outcome = verifyRecord(data, walk, record, 0);
    verdict.accepted = outcome.accepted;
    verdict.appType = outcome.appType;
    // The walk may hold a refusal even on success. If the outer signature fails with kCodeChanged
    // and one nested in it passes, depth is 1 and the outer refusal is not copied.
    if (outcome.accepted) {
        verdict.depth = walk.depth;
        verdict.signer = std::move(walk.signer);
    } else {
        verdict.refusal = walk.refusal;
        verdict.reason = std::move(walk.reason);
    }
    // Listed whatever the outcome; being listed does not mean that a signer verified.
    if (listSigners) verdict.signers = ListSigners(record);
    return verdict;
}

// Rebuilds the signed description from `digest` instead of reading it from the record, so a match
// ties the signer to the data actually hashed. One authenticated message digest must equal the
// SHA-256 of that description, and then the signature value is verified.
Status pkcs7SignatureVerifyCustom(der::ByteView digest, const cert::CertInfo& certificate,
                                  const layer::SignerInfo& signer) {
    ASSIGN_OR_RETURN(der::Bytes description, layer::MarshalElfSignDescription(digest));
    auto md = sha256::Sha256(description);
    if (!md) return Error("failed to sha256 messageDigest");
    layer::ContentInfo contentInfo;
    layer::SetContentInfo(description, &contentInfo);
    for (const layer::attribute& a : signer.AuthenticatedAttributes) {
        if (!(a.Type == layer::kOidAttributeMessageDigest)) continue;
        // The value is a set around the digest; only the first element in it is read.
        auto set = der::ParseElement(a.Value);
        if (!set) return Error("failed to attr.Value.Bytes is parse");
        auto value = der::ParseElement(set->contents);
        if (!value) return Error("failed to attr.Value.Bytes is parse");
        // A digest that differs is passed over and the next attribute tried. The first match
        // decides, even when its signature value fails.
        if (der::Bytes(value->contents.begin(), value->contents.end()) == *md)
            return contentInfo.VerifyFinal(*md, certificate, signer);
    }
    // Also reached when there is no message digest attribute at all.
    return Error("compare Signature different");
}

// Success comes back as an Error too, carrying kVerifySuccess, so callers must look at its
// message.
base::Error Pkcs7VerifyWithP7(der::ByteView signature, CodeData& data) {
    // The programs' verifiers report the outcome alone: no signer listing.
    const SignatureVerdict verdict = VerifySignature(signature, data, false, false);
    if (!verdict.readable) return Error(kVerifyUnparsable);
    return Error(verdict.accepted ? kVerifySuccess : kVerifyFailed);
}

base::Error Pkcs7VerifyWithP7(der::ByteView signature, der::ByteView data) {
    CodeData source(data);
    return Pkcs7VerifyWithP7(signature, source);
}

}  // namespace verify
