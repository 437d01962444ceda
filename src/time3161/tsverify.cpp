// Taking a token apart and checking it: signer identifier, token content,
// carried certificates, the signature over the signed attributes, and the
// authority's certificate.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "time3161/errors.h"
#include "time3161/timestamp.h"

namespace time3161 {

using base::Error;
using base::Result;
using base::Status;
using der::ByteView;
using der::Bytes;
using der::Reader;

namespace {

// The contents of an id-ct-TSTInfo OBJECT IDENTIFIER element, whole.
const uint8_t kTSTInfoOidElement[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};

// Key types the certificate parser of the token knows: RSA, DSA, ECDSA on the
// NIST curves, Ed25519.
Status checkPublicKey(X509* cert) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr) return Error("x509: unsupported public key algorithm");
    if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "DSA") || EVP_PKEY_is_a(key, "ED25519")) return {};
    // An SM2 key has its own type name and does not answer to "EC", so it needs this line to be
    // reported as a curve problem rather than an unknown algorithm.
    if (EVP_PKEY_is_a(key, "SM2")) return Error("x509: unsupported elliptic curve");
    if (EVP_PKEY_is_a(key, "EC")) {
        char group[80] = {0};
        size_t len = 0;
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
            // The group name may be an OpenSSL short name or a NIST name. "prime256v1" resolves
            // through the first lookup; "P-256" is not a short name and resolves through the
            // second, to the same identifier.
            const int nid = OBJ_sn2nid(group) != NID_undef ? OBJ_sn2nid(group) : EC_curve_nist2nid(group);
            if (nid == NID_secp224r1 || nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 || nid == NID_secp521r1)
                return {};
        }
        return Error("x509: unsupported elliptic curve");
    }
    return Error("x509: unsupported public key algorithm");
}

Result<OsslPtr<X509>> parseCertificate(ByteView encoding) {
    // d2i_X509 advances this pointer past what it parsed, so a copy is passed and the start of the
    // encoding stays available for the length check below.
    const unsigned char* p = encoding.data();
    OsslPtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(encoding.size())));
    if (!cert) {
        ERR_clear_error();
        return Error("x509: malformed certificate");
    }
    // Bytes left after the certificate are refused, so the accepted element is exactly one
    // certificate.
    if (p != encoding.data() + encoding.size()) return Error("x509: trailing data");
    RETURN_IF_ERROR(checkPublicKey(cert.get()));
    return cert;
}

// The extended key usages Go-style certificate parsers recognise.
bool recognisedExtKeyUsage(const der::Oid& oid) {
    // An identifier absent from this table is not an error in itself: VerifyCertificate leaves it
    // out of its count of recognised usages and deals with it in a second test.
    static const der::Oid known[] = {
        {2, 5, 29, 37, 0},                        // any
        {1, 3, 6, 1, 5, 5, 7, 3, 1},              // serverAuth
        {1, 3, 6, 1, 5, 5, 7, 3, 2},              // clientAuth
        {1, 3, 6, 1, 5, 5, 7, 3, 3},              // codeSigning
        {1, 3, 6, 1, 5, 5, 7, 3, 4},              // emailProtection
        {1, 3, 6, 1, 5, 5, 7, 3, 5},              // ipsecEndSystem
        {1, 3, 6, 1, 5, 5, 7, 3, 6},              // ipsecTunnel
        {1, 3, 6, 1, 5, 5, 7, 3, 7},              // ipsecUser
        {1, 3, 6, 1, 5, 5, 7, 3, 8},              // timeStamping
        {1, 3, 6, 1, 5, 5, 7, 3, 9},              // OCSPSigning
        {1, 3, 6, 1, 4, 1, 311, 10, 3, 3},        // Microsoft server gated crypto
        {2, 16, 840, 1, 113730, 4, 1},            // Netscape server gated crypto
        {1, 3, 6, 1, 4, 1, 311, 2, 1, 22},        // Microsoft commercial code signing
        {1, 3, 6, 1, 4, 1, 311, 61, 1, 1},        // Microsoft kernel code signing
    };
    return std::find(std::begin(known), std::end(known), oid) != std::end(known);
}

struct ExtKeyUsageExtension {
    bool critical;
    std::vector<der::Oid> usages;
};

// Every extended key usage extension of the certificate, decoded.
Result<std::vector<ExtKeyUsageExtension>> extKeyUsageExtensions(X509* cert) {
    std::vector<ExtKeyUsageExtension> out;
    // Walks the extensions by index so that a repeated extension yields one entry per occurrence.
    // A certificate without the extension gives an empty list, and one undecodable occurrence
    // fails the whole call.
    for (int i = 0; i < X509_get_ext_count(cert); i++) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_ext_key_usage) continue;
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
        Reader r(ByteView(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value))));
        ASSIGN_OR_RETURN(Reader seq, r.ReadSequence());
        ExtKeyUsageExtension decoded{X509_EXTENSION_get_critical(ext) != 0, {}};
        while (!seq.empty()) {
            ASSIGN_OR_RETURN(der::Oid usage, seq.ReadOid());
            decoded.usages.push_back(std::move(usage));
        }
        out.push_back(std::move(decoded));
    }
    return out;
}

// Every certificate of a path must be valid at `when`, both ends of its
// validity period included.
Status checkChainTimes(STACK_OF(X509) * chain, time_t when) {
    for (int i = 0; i < sk_X509_num(chain); i++) {
        X509* cert = sk_X509_value(chain, i);
        const int sinceStart = ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), when);
        const int untilEnd = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), when);
        // The comparison returns -2 for a time it cannot read. This test must come first, since -2
        // is also below zero and would otherwise pass for an expired certificate.
        if (sinceStart == -2 || untilEnd == -2) return Error("x509: invalid validity period");
        // A positive result means the certificate's time lies after `when`. Equality gives 0 in
        // both comparisons, which is how the two end seconds are accepted.
        if (sinceStart > 0) return Error("x509: certificate is not yet valid");
        if (untilEnd < 0) return Error("x509: certificate has expired");
    }
    return {};
}

// Along a path, a certificate that names extended key usages must allow
// time stamping.
Status checkChainUsage(STACK_OF(X509) * chain) {
    for (int i = 0; i < sk_X509_num(chain); i++) {
        ASSIGN_OR_RETURN(auto extensions, extKeyUsageExtensions(sk_X509_value(chain, i)));
        // No extension means no restriction, so such a certificate passes, as many authorities'
        // own certificates do.
        if (extensions.empty()) continue;
        bool allowed = false;
        for (const auto& ext : extensions) {
            for (const auto& usage : ext.usages) {
                // One suitable usage in any of the certificate's extensions is enough here, and
                // "any" counts too. The signer's own certificate has already met the stricter test
                // in VerifyCertificate.
                if (usage == kOidTimeStamping || usage == der::Oid{2, 5, 29, 37, 0}) allowed = true;
            }
        }
        if (!allowed) return Error("x509: certificate specifies an incompatible key usage");
    }
    return {};
}

}  // namespace

// The version decides how the identifier is read: 1 means issuer and serial number, 3 means a
// subject key identifier. The caller tells them apart by the alternative held in the returned
// variant.
Result<SignerIdentifier> SignerInfo::GetSID() const {
    switch (Version) {
        case 1: {
            IssuerAndSerialNumber value;
            ASSIGN_OR_RETURN(ByteView rest, Unmarshal(SID.FullBytes, value));
            (void)rest;
            return SignerIdentifier(std::move(value));
        }
        case 3: {
            if (!(SID.Tag == der::ContextTag(0, false)))
                return Error("asn1: structure error: tags don't match (subjectKeyIdentifier [0] expected, found " +
                             der::TagText(SID.Tag) + ")");
            // The [0] tag replaces the OCTET STRING tag, so the contents are the key identifier
            // itself with no inner header to strip. They are copied, so the result does not depend
            // on the token's buffer.
            ByteView contents = SID.Contents();
            return SignerIdentifier(Bytes(contents.begin(), contents.end()));
        }
        default: return Error("invalid signerInfo Issuer and serial number");
    }
}

// Empty content has its own error, distinct from a decoding failure, and the content must hold one
// TSTInfo with nothing after it.
Result<TSTInfo> EncapsulatedContentInfo::GetTSTInfo() const {
    if (EContent.empty()) return ErrNoTSTInfo;
    TSTInfo info;
    ASSIGN_OR_RETURN(ByteView rest, Unmarshal(EContent, info));
    if (!rest.empty()) return ErrTrailingData;
    return info;
}

// An absent certificate field and an empty one give the same ErrNoCertificates, which callers can
// tell from a parse failure. The order of the token is kept, and a single malformed certificate or
// unsupported key fails the whole call.
Result<std::vector<OsslPtr<X509>>> SignedData::GetCertificates() const {
    if (!Certificates || Certificates->Contents().empty()) return ErrNoCertificates;
    ASSIGN_OR_RETURN(std::vector<der::Element> elements, der::ParseElements(Certificates->Contents()));
    std::vector<OsslPtr<X509>> out;
    for (const der::Element& element : elements) {
        ASSIGN_OR_RETURN(OsslPtr<X509> cert, parseCertificate(element.encoding));
        out.push_back(std::move(cert));
    }
    return out;
}

// Works in two stages. The RSA signature covers the signed attributes only; the attributes in turn
// carry the digest of the content. Both stages must hold before the content counts as signed. The
// certificate itself is not judged here: that is the work of VerifyCertificate.
Status SignedData::VerifySignature(X509* cert) const {
    if (SignerInfos.size() != 1) return ErrSingleSignerInfo;
    const SignerInfo& signer = SignerInfos[0];
    ASSIGN_OR_RETURN(const HashAlgorithm* digest, HashAlgorithmByOID(signer.DigestAlgorithm.Algorithm.ToString()));
    // An algorithm can be known by identifier and name yet have no hash to compute it with.
    if (!digest->Hash) return Error("timesign: response: digest algorithm " + digest->Name + " cannot be computed");

    // The signed bytes: the attributes as received, under a SET tag.
    der::Writer w;
    // In the token the attributes stand under a [0] tag, but CMS defines the signature over their
    // encoding with the SET tag, so hashing them with the tag as received would make a genuine
    // signature fail.
    WriteAttributes(w, der::kSet, signer.SignedAttrs);
    ASSIGN_OR_RETURN(Bytes signedBytes, std::move(w).Finish());
    ASSIGN_OR_RETURN(Bytes hashed, ComputeHash(*digest->Hash, signedBytes));

    if (cert == nullptr) return Error("timesign: response: no certificate to verify the signature with");
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA"))
        return Error("timesign: response: only RSA signatures can be verified");
    // The identifier is turned into the name the fetch expects: 2.16.840.1.101.3.4.2.1 becomes
    // SHA256. An identifier OpenSSL does not know ends as a null digest, caught by the test below.
    OsslPtr<EVP_MD> md(EVP_MD_fetch(nullptr, OBJ_nid2sn(OBJ_txt2nid(digest->OID.c_str())), nullptr));
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!md || !ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md.get()) != 1) {
        ERR_clear_error();
        return Error("timesign: response: cannot set up the signature check");
    }
    // This call takes the finished digest, not the message, which is why the attributes were
    // hashed above. It returns 1 for a match, 0 for a mismatch and a negative value for other
    // failures; anything but 1 is refused.
    const int verified = EVP_PKEY_verify(ctx.get(), signer.Signature.data(), signer.Signature.size(), hashed.data(),
                                         hashed.size());
    ERR_clear_error();
    if (verified != 1) return ErrVerification;

    // The signed attributes must name a TSTInfo and carry the content's digest,
    // one attribute of each kind.
    ASSIGN_OR_RETURN(Bytes contentDigest, ComputeHash(*digest->Hash, EncapsulatedContentInfo.EContent));
    // Attributes of these two types are counted whether or not their value matches, so a second
    // one with a different value cannot go unnoticed.
    int counted = 0;
    bool contentTypeMatches = false;
    bool digestMatches = false;
    for (const Attribute& attribute : signer.SignedAttrs) {
        if (attribute.Type == kOidContentType) {
            counted++;
            ByteView value = attribute.Value.Contents();
            // The comparison covers tag, length and identifier, 13 bytes in all. A SET holding a
            // second value is longer and so does not match.
            if (value.size() == sizeof kTSTInfoOidElement &&
                std::memcmp(value.data(), kTSTInfoOidElement, sizeof kTSTInfoOidElement) == 0)
                contentTypeMatches = true;
        } else if (attribute.Type == kOidMessageDigest) {
            counted++;
            ByteView value = attribute.Value.Contents();
            // The value is compared past a two-byte element header: a 32-byte SHA-256 digest needs
            // a value of 34 bytes, with the comparison starting at offset 2.
            if (value.size() == contentDigest.size() + 2 &&
                std::equal(contentDigest.begin(), contentDigest.end(), value.begin() + 2))
                digestMatches = true;
        }
    }
    // Both matches imply at least one attribute of each type, so a count of 2 means exactly one of
    // each. A repeated message digest would make it 3.
    if (!contentTypeMatches || !digestMatches || counted != 2) return ErrVerification;
    return {};
}

// Judges the signer's certificate first by its own usages, then by a path to one of the roots at
// the token's time. Nothing of the response object is read; the token comes in as an argument.
Status TsResponse::VerifyCertificate(const time3161::SignedData& signedData, X509* cert,
                                     const std::vector<X509*>& roots,
                                     const std::vector<X509*>& intermediates) const {
    if (cert == nullptr) return ErrNoCertificates;

    // Without a key usage extension OpenSSL returns a value with all bits set, which equals
    // neither accepted combination, so such a certificate is refused.
    const uint32_t usage = X509_get_key_usage(cert);
    if (usage != KU_DIGITAL_SIGNATURE && usage != (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) return ErrKeyUsage;

    ASSIGN_OR_RETURN(auto extensions, extKeyUsageExtensions(cert));
    // Counting spans all the extensions: none at all gives 0, and time stamping listed in two of
    // them gives 2; both are refused.
    int recognised = 0;
    bool timeStamping = false;
    for (const auto& ext : extensions) {
        for (const auto& oid : ext.usages) {
            if (!recognisedExtKeyUsage(oid)) continue;
            recognised++;
            if (oid == kOidTimeStamping) timeStamping = true;
        }
    }
    if (recognised != 1 || !timeStamping) return ErrExtKeyUsage;
    for (const auto& ext : extensions) {
        // The count above ignores unknown identifiers. Time stamping next to an unknown usage
        // counts as 1 there and is stopped here, because the extension then lists 2 usages. The
        // extension must also be critical.
        if (!ext.critical || ext.usages.size() != 1 || !(ext.usages[0] == kOidTimeStamping)) return ErrExtKeyUsage;
    }

    ASSIGN_OR_RETURN(TSTInfo info, signedData.EncapsulatedContentInfo.GetTSTInfo());

    // The path, at the time the token was made.
    OsslPtr<X509_STORE> store(X509_STORE_new());
    OsslPtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    // The stack borrows its certificates: sk_X509_free releases only the stack, and the
    // certificates stay with the caller.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                          [](STACK_OF(X509)* s) { sk_X509_free(s); });
    if (!store || !ctx || !untrusted) return Error("x509: out of memory");
    // The store takes its own reference to each root. A root it refuses is left out, and the path
    // check goes on with the others.
    for (X509* root : roots) {
        if (root != nullptr && X509_STORE_add_cert(store.get(), root) != 1) ERR_clear_error();
    }
    for (X509* intermediate : intermediates) {
        // These certificates only help to build the path; none of them becomes an anchor by being
        // here.
        if (intermediate != nullptr) sk_X509_push(untrusted.get(), intermediate);
    }
    if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted.get()) != 1) {
        ERR_clear_error();
        return Error("x509: cannot set up the path check");
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Every given root is an anchor, self-signed or not. The validity periods
    // are checked below: OpenSSL counts the not-after second itself as
    // expired, while a certificate is valid through that second.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    const int verified = X509_verify_cert(ctx.get());
    // The reason for a failure is kept in the context, not in the error queue, so clearing the
    // queue loses nothing.
    ERR_clear_error();
    if (verified != 1) {
        return Error(std::string("x509: ") + X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
    }
    // The chain belongs to ctx and includes the signer's certificate and the anchor, so the time
    // and usage checks below apply to both ends as well.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    RETURN_IF_ERROR(checkChainTimes(chain, static_cast<time_t>(info.GenTime)));
    return checkChainUsage(chain);
}

}  // namespace time3161
