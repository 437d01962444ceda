/*
 * Encodes and decodes signed-data structures as DER and builds signer informations. To sign, the
 * issuer, serial and algorithm are taken from the certificate, the content type and digest become
 * attributes, and the signing function gets the encoding of those attributes. The write helpers
 * insert raw bytes unchecked, so checks on such bytes have to come before them. The installed
 * signing function is shared by all threads under a mutex, and must be set through Callback before
 * the key-path form of AddSignerInfo can succeed.
 */
#include "layer/layer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>

#include "ossl/ossl.h"

namespace layer {

using base::Error;
using base::Result;
using base::Status;

namespace {

// The installed signing function; signers on several threads read it while
// one of them may install it again.
std::mutex signFunctionLock;
// Hands out a reference to the shared function, so callers must hold signFunctionLock for as long
// as they use it.
SignFunction& signFunction() {
    static SignFunction f;
    return f;
}

// Returns a copy, so the lock is not held while a signature is made, and a later Callback does not
// change a signing already under way.
SignFunction installedSignFunction() {
    std::lock_guard<std::mutex> hold(signFunctionLock);
    return signFunction();
}

// Absent parameters leave the OID alone in the SEQUENCE; no NULL is written in their place.
void writeAlgorithm(der::Writer& w, const AlgorithmIdentifier& a) {
    w.AddSequence([&](der::Writer& s) {
        s.AddOid(a.Algorithm);
        if (a.Parameters) s.AddRaw(*a.Parameters);
    });
}

// The value goes in as it stands. No SET is put around it here, so it must already carry one where
// the format needs it.
void writeAttribute(der::Writer& w, const attribute& a) {
    w.AddSequence([&](der::Writer& s) {
        s.AddOid(a.Type);
        s.AddRaw(a.Value);
    });
}

// Raw bytes written into an encoding must be exactly one element.
Status checkOneElement(der::ByteView raw, const char* what) {
    auto e = der::ParseElement(raw);
    if (!e) return Error(std::string("der: ") + what + " is not one element: " + e.error().message());
    return {};
}

// Checks whatever writeSignerInfo will insert raw. The serial number is held as INTEGER contents
// without a header, so it is checked as an integer body and not as an element.
Status checkSignerInfo(const SignerInfo& si) {
    RETURN_IF_ERROR(checkOneElement(si.IssuerAndSerialNumber.IssuerName, "issuer name"));
    RETURN_IF_ERROR(der::CheckInteger(si.IssuerAndSerialNumber.SerialNumber));
    for (const auto* list : {&si.AuthenticatedAttributes, &si.UnauthenticatedAttributes})
        for (const attribute& a : *list) RETURN_IF_ERROR(checkOneElement(a.Value, "attribute value"));
    for (const auto* alg : {&si.DigestAlgorithm, &si.DigestEncryptionAlgorithm})
        if (alg->Parameters) RETURN_IF_ERROR(checkOneElement(*alg->Parameters, "algorithm parameters"));
    return {};
}

// Expects checkSignerInfo to have passed. Attributes are written in the order of their lists, so
// the authenticated ones must already be in the sorted order that was signed.
void writeSignerInfo(der::Writer& w, const SignerInfo& si) {
    w.AddSequence([&](der::Writer& s) {
        s.AddInteger(si.Version);
        s.AddSequence([&](der::Writer& ias) {
            ias.AddRaw(si.IssuerAndSerialNumber.IssuerName);
            // The issuer name brings its own header, while the serial number gets its INTEGER
            // header here.
            ias.AddElement(der::kInteger, si.IssuerAndSerialNumber.SerialNumber);
        });
        writeAlgorithm(s, si.DigestAlgorithm);
        // An empty list leaves the field out altogether instead of writing an empty [0].
        if (!si.AuthenticatedAttributes.empty()) {
            s.AddConstructed(der::ContextTag(0, true), [&](der::Writer& attrs) {
                for (const attribute& a : si.AuthenticatedAttributes) writeAttribute(attrs, a);
            });
        }
        writeAlgorithm(s, si.DigestEncryptionAlgorithm);
        s.AddOctetString(si.EncryptedDigest);
        if (!si.UnauthenticatedAttributes.empty()) {
            s.AddConstructed(der::ContextTag(1, true), [&](der::Writer& attrs) {
                for (const attribute& a : si.UnauthenticatedAttributes) writeAttribute(attrs, a);
            });
        }
    });
}

// The parts of a certificate a signer information names.
struct CertificateFacts {
    // A complete element, header included.
    der::Bytes issuerName;
    // The INTEGER contents only, without identifier and length.
    der::Bytes serial;
    der::Oid signatureAlgorithm;
};

// Encodes the certificate and walks the DER itself, so that the issuer name and serial number are
// the certificate's exact bytes and not a re-encoding of parsed values.
Result<CertificateFacts> certificateFacts(X509* certificate) {
    if (certificate == nullptr) return Error("cert error");
    const der::Bytes certDer = ossl::EncodeDer(i2d_X509, certificate);
    if (certDer.empty()) return Error("failed to encode certificate");

    der::Reader top(certDer);
    ASSIGN_OR_RETURN(der::Reader c, top.ReadSequence());
    ASSIGN_OR_RETURN(der::Reader tbs, c.ReadSequence());
    // Version 1 certificates have no version field, so it is optional. It is read only to move
    // past it, as is the inner algorithm below; the order of these reads follows the certificate's
    // layout.
    ASSIGN_OR_RETURN(auto version, tbs.ReadOptionalElement(der::ContextTag(0, true)));
    (void)version;
    ASSIGN_OR_RETURN(der::Element serial, tbs.ReadElement(der::kInteger));
    ASSIGN_OR_RETURN(der::Element tbsAlg, tbs.ReadElement(der::kSequence));
    (void)tbsAlg;
    ASSIGN_OR_RETURN(der::Element issuer, tbs.ReadElement(der::kSequence));
    // The reader c now stands just after the signed part of the certificate, so this is the outer
    // signature algorithm.
    ASSIGN_OR_RETURN(der::Reader alg, c.ReadSequence());
    ASSIGN_OR_RETURN(der::Oid sigAlg, alg.ReadOid());

    CertificateFacts f;
    // The bytes are copied because certDer ends with this function.
    f.issuerName.assign(issuer.encoding.begin(), issuer.encoding.end());
    f.serial.assign(serial.contents.begin(), serial.contents.end());
    f.signatureAlgorithm = std::move(sigAlg);
    return f;
}

}  // namespace

// ---- encoding ----

Result<der::Bytes> Marshal(const AlgorithmIdentifier& a) {
    der::Writer w;
    writeAlgorithm(w, a);
    return std::move(w).Finish();
}

Result<der::Bytes> Marshal(const attribute& a) {
    RETURN_IF_ERROR(checkOneElement(a.Value, "attribute value"));
    der::Writer w;
    writeAttribute(w, a);
    return std::move(w).Finish();
}

Result<der::Bytes> Marshal(const SignerInfo& si) {
    RETURN_IF_ERROR(checkSignerInfo(si));
    der::Writer w;
    writeSignerInfo(w, si);
    return std::move(w).Finish();
}

// Checks the raw parts first, since the writing callbacks below have no way to return an error.
Result<der::Bytes> Marshal(const SignedData& sd) {
    RETURN_IF_ERROR(checkOneElement(sd.ContentInfo, "content info"));
    der::ByteView certificates;
    if (!sd.Certificates.Raw.empty()) {
        auto raw = der::ParseElement(sd.Certificates.Raw);
        if (!raw) return Error("der: certificates are not one element: " + raw.error().message());
        // Only the contents are kept and the outer tag is replaced by [0] when written: Raw of 31
        // 03 02 01 05 comes out as A0 03 02 01 05.
        certificates = raw->contents;
    }
    for (const der::Bytes& crl : sd.CRLs) RETURN_IF_ERROR(checkOneElement(crl, "revocation list"));
    for (const SignerInfo& si : sd.SignerInfos) RETURN_IF_ERROR(checkSignerInfo(si));

    der::Writer w;
    w.AddSequence([&](der::Writer& s) {
        s.AddInteger(sd.Version);
        s.AddSetOf([&](der::Writer& set) {
            for (const AlgorithmIdentifier& a : sd.DigestAlgorithmIdentifiers) writeAlgorithm(set, a);
        });
        s.AddRaw(sd.ContentInfo);
        // The test is on Raw, not on its contents, so an element with nothing inside still gives
        // an empty [0] field.
        if (!sd.Certificates.Raw.empty()) s.AddElement(der::ContextTag(0, true), certificates);
        if (!sd.CRLs.empty()) {
            s.AddConstructed(der::ContextTag(1, true), [&](der::Writer& crls) {
                for (const der::Bytes& crl : sd.CRLs) crls.AddRaw(crl);
            });
        }
        s.AddSetOf([&](der::Writer& set) {
            for (const SignerInfo& si : sd.SignerInfos) writeSignerInfo(set, si);
        });
    });
    return std::move(w).Finish();
}

// Empty content means no content field. Otherwise the [0] tag wraps the whole element, whose own
// header stays.
Result<der::Bytes> Marshal(const ContentInfo& ci) {
    if (!ci.Content.empty()) RETURN_IF_ERROR(checkOneElement(ci.Content, "content"));
    der::Writer w;
    w.AddSequence([&](der::Writer& s) {
        s.AddOid(ci.ContentType);
        if (!ci.Content.empty())
            s.AddConstructed(der::ContextTag(0, true), [&](der::Writer& c) { c.AddRaw(ci.Content); });
    });
    return std::move(w).Finish();
}

Result<der::Bytes> Marshal(const ElfSignDescription& esd) {
    der::Writer w;
    w.AddSequence([&](der::Writer& s) {
        s.AddInteger(esd.Version);
        s.AddOctetString(esd.CodeDigest);
    });
    return std::move(w).Finish();
}

ElfSignDescription setElfSignDescription(der::ByteView digest) {
    ElfSignDescription esd;
    esd.Version = 1;
    esd.CodeDigest.assign(digest.begin(), digest.end());
    return esd;
}

Result<der::Bytes> MarshalElfSignDescription(der::ByteView digest) { return Marshal(setElfSignDescription(digest)); }

// Hashes the image bytes followed by the code digest, so the order of the two matters. An image of
// 100 bytes and a digest of 32 are hashed as 132 bytes and give 32.
Result<der::Bytes> ImageMessageDigest(der::ByteView image, der::ByteView codeDigest) {
    der::Bytes input(image.begin(), image.end());
    input.insert(input.end(), codeDigest.begin(), codeDigest.end());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), out, &length, EVP_sha256(), nullptr) != 1)
        return Error("failed to sha256 the image digest: " + ossl::LastError());
    return der::Bytes(out, out + length);
}

// The content stays empty, so this encodes as a SEQUENCE holding the OID alone.
ContentInfo ImageContentInfo() {
    ContentInfo c;
    c.ContentType = kOidImageSignerInfo;
    return c;
}

// Returns the encoding of the same ContentInfo it stores in `out`, which may be null. Failure
// shows only as an empty result with `out` reset, for instance when the description is not one DER
// element. An empty description is no failure: it is encoded without a content field.
der::Bytes SetContentInfo(der::ByteView elfSignDescription, ContentInfo* out) {
    ContentInfo ci;
    ci.ContentType = kOidElfSignDescription;
    ci.Content.assign(elfSignDescription.begin(), elfSignDescription.end());
    auto encoded = Marshal(ci);
    if (!encoded) {
        if (out != nullptr) *out = ContentInfo{};
        return {};
    }
    if (out != nullptr) *out = std::move(ci);
    return std::move(encoded).value();
}

// Both digest algorithms are listed, without parameters, whichever one a signer uses.
std::vector<AlgorithmIdentifier> SetDigestAlgorithms() {
    return {AlgorithmIdentifier{kOidDigestSha256, std::nullopt}, AlgorithmIdentifier{kOidDigestSm3, std::nullopt}};
}

// ---- decoding ----

Result<AlgorithmIdentifier> UnmarshalAlgorithmIdentifier(der::Reader& r) {
    // Reading goes through a copy that is assigned back only at the end, so on failure the
    // caller's reader has not moved.
    der::Reader copy = r;
    ASSIGN_OR_RETURN(der::Reader s, copy.ReadSequence());
    AlgorithmIdentifier a;
    ASSIGN_OR_RETURN(a.Algorithm, s.ReadOid());
    // At most one parameter element is accepted and it is kept whole, so a NULL is held as the two
    // bytes 05 00 and differs from absent parameters.
    if (!s.empty()) {
        ASSIGN_OR_RETURN(der::Element p, s.ReadElement());
        a.Parameters = der::Bytes(p.encoding.begin(), p.encoding.end());
    }
    RETURN_IF_ERROR(s.ExpectEnd());
    r = copy;
    return a;
}

// Moves the caller's reader only on success, as UnmarshalAlgorithmIdentifier does. The value may
// be any single element; its tag is not checked to be a SET.
Result<attribute> UnmarshalAttribute(der::Reader& r) {
    der::Reader copy = r;
    ASSIGN_OR_RETURN(der::Reader s, copy.ReadSequence());
    attribute a;
    ASSIGN_OR_RETURN(a.Type, s.ReadOid());
    ASSIGN_OR_RETURN(der::Element v, s.ReadElement());
    RETURN_IF_ERROR(s.ExpectEnd());
    a.Value.assign(v.encoding.begin(), v.encoding.end());
    r = copy;
    return a;
}

namespace {

// The attributes keep their order of appearance, and one that cannot be read fails the whole list.
Result<std::vector<attribute>> unmarshalAttributeList(der::ByteView contents) {
    std::vector<attribute> out;
    der::Reader r(contents);
    while (!r.empty()) {
        ASSIGN_OR_RETURN(attribute a, UnmarshalAttribute(r));
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace

// Reads the fields in the order writeSignerInfo writes them; each read moves the shared reader, so
// the calls cannot be reordered. The version is taken as found.
Result<SignerInfo> UnmarshalSignerInfo(der::ByteView data) {
    der::Reader top(data);
    ASSIGN_OR_RETURN(der::Reader s, top.ReadSequence());
    RETURN_IF_ERROR(top.ExpectEnd());
    SignerInfo si;
    ASSIGN_OR_RETURN(si.Version, s.ReadInt64());
    ASSIGN_OR_RETURN(der::Reader ias, s.ReadSequence());
    ASSIGN_OR_RETURN(der::Element issuer, ias.ReadElement(der::kSequence));
    ASSIGN_OR_RETURN(der::ByteView serial, ias.ReadIntegerBytes());
    RETURN_IF_ERROR(ias.ExpectEnd());
    si.IssuerAndSerialNumber.IssuerName.assign(issuer.encoding.begin(), issuer.encoding.end());
    si.IssuerAndSerialNumber.SerialNumber.assign(serial.begin(), serial.end());
    ASSIGN_OR_RETURN(si.DigestAlgorithm, UnmarshalAlgorithmIdentifier(s));
    // An absent field and an empty one both give an empty list, which encoding then leaves out.
    ASSIGN_OR_RETURN(auto authenticated, s.ReadOptionalElement(der::ContextTag(0, true)));
    if (authenticated) {
        ASSIGN_OR_RETURN(si.AuthenticatedAttributes, unmarshalAttributeList(authenticated->contents));
    }
    ASSIGN_OR_RETURN(si.DigestEncryptionAlgorithm, UnmarshalAlgorithmIdentifier(s));
    ASSIGN_OR_RETURN(der::ByteView encrypted, s.ReadOctetString());
    si.EncryptedDigest.assign(encrypted.begin(), encrypted.end());
    ASSIGN_OR_RETURN(auto unauthenticated, s.ReadOptionalElement(der::ContextTag(1, true)));
    if (unauthenticated) {
        ASSIGN_OR_RETURN(si.UnauthenticatedAttributes, unmarshalAttributeList(unauthenticated->contents));
    }
    RETURN_IF_ERROR(s.ExpectEnd());
    return si;
}

// An absent [0] field leaves Content empty, which Marshal turns back into an absent field.
Result<ContentInfo> UnmarshalContentInfo(der::ByteView data) {
    der::Reader top(data);
    ASSIGN_OR_RETURN(der::Reader s, top.ReadSequence());
    RETURN_IF_ERROR(top.ExpectEnd());
    ContentInfo ci;
    ASSIGN_OR_RETURN(ci.ContentType, s.ReadOid());
    ASSIGN_OR_RETURN(auto content, s.ReadOptionalElement(der::ContextTag(0, true)));
    if (content) {
        // The explicit tag must hold one element, and that element is stored without the [0]
        // wrapper.
        ASSIGN_OR_RETURN(der::Element inner, der::ParseElement(content->contents));
        ci.Content.assign(inner.encoding.begin(), inner.encoding.end());
    }
    RETURN_IF_ERROR(s.ExpectEnd());
    return ci;
}

// The version is returned unchecked, so a caller that accepts only version 1 has to test it.
Result<ElfSignDescription> UnmarshalElfSignDescription(der::ByteView data) {
    der::Reader top(data);
    ASSIGN_OR_RETURN(der::Reader s, top.ReadSequence());
    RETURN_IF_ERROR(top.ExpectEnd());
    ElfSignDescription esd;
    ASSIGN_OR_RETURN(esd.Version, s.ReadInt64());
    ASSIGN_OR_RETURN(der::ByteView digest, s.ReadOctetString());
    esd.CodeDigest.assign(digest.begin(), digest.end());
    RETURN_IF_ERROR(s.ExpectEnd());
    return esd;
}

// ---- attributes ----

attributes NewAttributes() { return attributes(); }

// The two lists run in parallel: entry i of one belongs to entry i of the other, so they must grow
// together. A type added twice is kept twice.
void attributes::Add(const der::Oid& type, AttributeValue value) {
    types_.push_back(type);
    values_.push_back(std::move(value));
}

// Encodes each value by its kind (an OID, an OCTET STRING for bytes, or raw bytes unchanged),
// wraps it in a SET and returns the attributes sorted by their full encoding.
Result<std::vector<attribute>> attributes::Marshal() const {
    std::vector<sortableAttribute> set;
    for (size_t i = 0; i < types_.size(); ++i) {
        der::Writer v;
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, der::Oid>) {
                    v.AddOid(value);
                } else if constexpr (std::is_same_v<T, der::Bytes>) {
                    v.AddOctetString(value);
                } else {
                    v.AddRaw(value.FullBytes);
                }
            },
            values_[i]);
        ASSIGN_OR_RETURN(der::Bytes encoded, std::move(v).Finish());
        // Only a raw value can be malformed or hold several elements; the other kinds were given
        // their header just above.
        if (std::holds_alternative<RawValue>(values_[i])) RETURN_IF_ERROR(checkOneElement(encoded, "attribute value"));
        attribute a;
        a.Type = types_[i];
        a.Value = der::EncodeElement(der::kSet, encoded);
        // The namespace is spelled out because the member function of the same name hides the free
        // ones.
        ASSIGN_OR_RETURN(der::Bytes key, layer::Marshal(a));
        set.push_back(sortableAttribute{std::move(key), std::move(a)});
    }
    // DER orders a SET OF by encoded bytes, not by type: an attribute starting 30 18 goes before
    // one starting 30 2F, so here the length already decides.
    std::stable_sort(set.begin(), set.end(), [](const sortableAttribute& x, const sortableAttribute& y) {
        return der::EncodingLess(x.SortKey, y.SortKey);
    });
    std::vector<attribute> out;
    out.reserve(set.size());
    for (sortableAttribute& s : set) out.push_back(std::move(s.Attribute));
    return out;
}

// Takes the raw bytes as the complete value; unlike attributes::Marshal it puts no SET around
// them.
attribute NewAttribute(const der::Oid& type, const RawValue& value) { return attribute{type, value.FullBytes}; }

// Gives the bytes that are signed. They carry the SET tag, not the [0] under which the same
// attributes stand in a signer information, because PKCS#7 defines the signature over the SET
// form.
Result<der::Bytes> marshalAttributes(const std::vector<attribute>& list) {
    for (const attribute& a : list) RETURN_IF_ERROR(checkOneElement(a.Value, "attribute value"));
    der::Writer w;
    w.AddSetOf([&](der::Writer& set) {
        for (const attribute& a : list) writeAttribute(set, a);
    });
    ASSIGN_OR_RETURN(der::Bytes encoded, std::move(w).Finish());
    // Parsing the result back confirms that it is a single element tagged as a SET.
    auto back = der::ParseElement(encoded);
    if (!back || !(back->tag == der::kSet)) return Error("failed to unmarshal attributes");
    return der::Bytes(back->encoding.begin(), back->encoding.end());
}

// ---- signer information ----

Result<std::pair<std::vector<attribute>, der::Bytes>> ContentInfo::addAttribute(der::ByteView digest) const {
    // Returns the sorted attributes together with their encoding for signing. Both come from one
    // list, so what is stored in the signer information matches what was signed.
    attributes builder = NewAttributes();
    builder.Add(kOidAttributeContentType, ContentType);
    builder.Add(kOidAttributeMessageDigest, der::Bytes(digest.begin(), digest.end()));
    ASSIGN_OR_RETURN(std::vector<attribute> sorted, builder.Marshal());
    ASSIGN_OR_RETURN(der::Bytes signedBytes, marshalAttributes(sorted));
    return std::make_pair(std::move(sorted), std::move(signedBytes));
}

Status ContentInfo::AddSignerInfo(X509* certificate, der::ByteView digest, const std::string& keyPath,
                                  const std::string& configPath, SignerInfo* out) const {
    const SignFunction sign = installedSignFunction();
    return AddSignerInfo(
        certificate, digest,
        [&](der::ByteView data) -> Result<der::Bytes> {
            // A missing function is reported only when signing is reached, so an error in the
            // certificate comes out first.
            if (!sign) return Error("no signing function installed");
            return sign(data, keyPath, configPath);
        },
        out);
}

// The signing function gets the encoded attributes, not the digest, which is covered through the
// message digest attribute. It must return the finished signature value, which is stored as it
// comes.
Status ContentInfo::AddSignerInfo(X509* certificate, der::ByteView digest, const ValueFunction& sign,
                                  SignerInfo* out) const {
    // Cleared first, so that a failure leaves an empty record and not an earlier one. With a null
    // `out` the signing still runs and only its status is returned.
    if (out != nullptr) *out = SignerInfo{};
    ASSIGN_OR_RETURN(CertificateFacts facts, certificateFacts(certificate));
    ASSIGN_OR_RETURN(auto attrs, addAttribute(digest));
    ASSIGN_OR_RETURN(der::Bytes value, sign(attrs.second));

    // The certificate's signature algorithm picks both identifiers: SM2 with SM3 gives the SM3
    // digest, and anything else gives SHA-256 with RSA. The signing function has to work to the
    // same choice.
    const bool sm2 = facts.signatureAlgorithm == kOidSm2WithSm3;
    SignerInfo si;
    si.Version = 1;
    si.IssuerAndSerialNumber.IssuerName = std::move(facts.issuerName);
    si.IssuerAndSerialNumber.SerialNumber = std::move(facts.serial);
    si.DigestAlgorithm.Algorithm = sm2 ? kOidDigestSm3 : kOidDigestSha256;
    si.AuthenticatedAttributes = std::move(attrs.first);
    si.DigestEncryptionAlgorithm.Algorithm = sm2 ? kOidSm2WithSm3 : kOidSha256WithRsa;
    si.EncryptedDigest = std::move(value);
    if (out != nullptr) *out = std::move(si);
    return {};
}

// Replaces the function for signings that start later. Installing an empty one makes the key-path
// form of AddSignerInfo fail again.
void Callback(SignFunction sign) {
    std::lock_guard<std::mutex> hold(signFunctionLock);
    signFunction() = std::move(sign);
}

}  // namespace layer
