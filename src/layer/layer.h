// The records of the signature container: a PKCS#7 SignedData inside a
// ContentInfo whose signed content is an ElfSignDescription (a SHA-256 digest
// of the artefact), and the operations that build and encode them.
//
// Encoding rules: SET OF elements are sorted by their encodings; the INTEGER
// version fields are always written; empty optional fields are left out;
// AlgorithmIdentifiers carry no parameters. Authenticated and
// unauthenticated attributes are written in the order they are stored (the
// builder stores authenticated ones sorted; unauthenticated ones keep the
// order in which they were added).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <openssl/x509.h>

#include "base/result.h"
#include "cert/cert.h"
#include "der/der.h"

namespace layer {

// Object identifiers of the container.
inline const der::Oid kOidSignedData{1, 2, 840, 113549, 1, 7, 2};
inline const der::Oid kOidElfSignDescription{1, 2, 156, 115230, 10, 9, 1};
inline const der::Oid kOidAttributeContentType{1, 2, 840, 113549, 1, 9, 3};
inline const der::Oid kOidAttributeMessageDigest{1, 2, 840, 113549, 1, 9, 4};
inline const der::Oid kOidDigestSha256{2, 16, 840, 1, 101, 3, 4, 2, 1};
inline const der::Oid kOidDigestSm3{1, 2, 156, 10197, 1, 401};
inline const der::Oid kOidSha256WithRsa{1, 2, 840, 113549, 1, 1, 11};
inline const der::Oid kOidSm2WithSm3{1, 2, 156, 10197, 1, 501};
inline const der::Oid kOidChunkSignerInfo{1, 2, 156, 115230, 10, 1, 3, 1};
inline const der::Oid kOidTimestampToken{1, 2, 156, 115230, 10, 1, 2, 9};
// The unauthenticated attribute holding the image signer information: a
// signer information by the same certificate and key, stored like the chunk
// signer information (its value is the SignerInfo itself), whose contentType
// attribute names this same identifier and whose messageDigest is
// ImageMessageDigest. Verifiers that do not know it pass it by.
inline const der::Oid kOidImageSignerInfo{1, 2, 156, 115230, 10, 1, 3, 2};

// A complete DER element kept as it is.
struct RawValue {
    der::Bytes FullBytes;
};

struct AlgorithmIdentifier {
    der::Oid Algorithm;
    // The parameters element as read; never written by this package's
    // creators (absent, not NULL).
    std::optional<der::Bytes> Parameters;
};

struct ElfSignDescription {
    int64_t Version = 1;
    der::Bytes CodeDigest;
};

struct issuerAndSerial {
    der::Bytes IssuerName;    // the issuer Name element, byte for byte
    der::Bytes SerialNumber;  // INTEGER content octets
};

struct attribute {
    der::Oid Type;
    der::Bytes Value;  // one complete element, written as stored
};

struct SignerInfo {
    int64_t Version = 1;
    issuerAndSerial IssuerAndSerialNumber;
    AlgorithmIdentifier DigestAlgorithm;
    std::vector<attribute> AuthenticatedAttributes;
    AlgorithmIdentifier DigestEncryptionAlgorithm;
    der::Bytes EncryptedDigest;
    std::vector<attribute> UnauthenticatedAttributes;
};


// Signed bytes -> signature value, made with the key of one request.
using ValueFunction = std::function<base::Result<der::Bytes>(der::ByteView data)>;

struct ContentInfo {
    der::Oid ContentType;
    // The complete encoding of the [0] EXPLICIT content (left out when
    // empty).
    der::Bytes Content;

    // The sorted authenticated attributes (contentType = ContentType,
    // messageDigest = digest) and the signed bytes (their SET OF).
    base::Result<std::pair<std::vector<attribute>, der::Bytes>> addAttribute(der::ByteView digest) const;

    // Builds a complete signer information for `certificate` over `digest`
    // with the installed signing function. On failure `out` is left zero.
    base::Status AddSignerInfo(X509* certificate, der::ByteView digest, const std::string& keyPath,
                               const std::string& configPath, SignerInfo* out) const;
    // The same with the signing function `sign` of the caller's request,
    // which makes the value over the signed bytes.
    base::Status AddSignerInfo(X509* certificate, der::ByteView digest, const ValueFunction& sign,
                               SignerInfo* out) const;

    // Checks the EncryptedDigest of `si` with the key of `certificate`
    // (GetPublicKey) over the signed bytes rebuilt from this content info's
    // type and `md` (the attributes stored in `si` are not consulted):
    //   RSA: RSASSA-PKCS1-v1_5 with SHA-256 over the signed bytes;
    //   SM2: r || s (32 bytes of r, s the rest) over e = SM3(signed bytes),
    //        without the signer-identity value Z.
    // Errors: GetPublicKey's, "failed to add msgHashSum", "failed to sha256
    // attrBytes", "RSA 签名验证失败", "SM2 签名验证失败" (the last two
    // also logged as warnings).
    base::Status VerifyFinal(der::ByteView md, const cert::CertInfo& certificate, const SignerInfo& si) const;
    // VerifyFinal for a signer information this process has just made,
    // without its warning line: a failure is the signer's to report.
    base::Status CheckOwnSignerInfo(der::ByteView md, const cert::CertInfo& certificate,
                                    const SignerInfo& si) const;
};

struct SignedData {
    int64_t Version = 1;
    std::vector<AlgorithmIdentifier> DigestAlgorithmIdentifiers;
    der::Bytes ContentInfo;  // the inner ContentInfo, encoded whole
    cert::RawCertificates Certificates;
    std::vector<der::Bytes> CRLs;  // complete elements; never written by the creators
    std::vector<SignerInfo> SignerInfos;
};

// ---- encoding ----

base::Result<der::Bytes> Marshal(const AlgorithmIdentifier& a);
base::Result<der::Bytes> Marshal(const attribute& a);
base::Result<der::Bytes> Marshal(const SignerInfo& si);
base::Result<der::Bytes> Marshal(const SignedData& sd);
base::Result<der::Bytes> Marshal(const ContentInfo& ci);
base::Result<der::Bytes> Marshal(const ElfSignDescription& esd);

// DER of ElfSignDescription { 1, digest }.
base::Result<der::Bytes> MarshalElfSignDescription(der::ByteView digest);

// What the image signer information signs: the SHA-256 of the image digest
// (elf::ImageDigest) followed by the code digest that the signature's
// checked signer information describes (the chunked digest when the
// signature has a chunk signer information, else the whole one).
base::Result<der::Bytes> ImageMessageDigest(der::ByteView image, der::ByteView codeDigest);
// The content info whose type the image signer information's contentType
// attribute carries.
ContentInfo ImageContentInfo();
ElfSignDescription setElfSignDescription(der::ByteView digest);

// The inner ContentInfo around an ElfSignDescription encoding: its DER, with
// `out` filled; empty (and `out` zero) on an encoding failure.
der::Bytes SetContentInfo(der::ByteView elfSignDescription, ContentInfo* out);

// [SHA-256, SM3].
std::vector<AlgorithmIdentifier> SetDigestAlgorithms();

// ---- decoding ----

base::Result<AlgorithmIdentifier> UnmarshalAlgorithmIdentifier(der::Reader& r);
base::Result<attribute> UnmarshalAttribute(der::Reader& r);
// One SignerInfo element with nothing after it.
base::Result<SignerInfo> UnmarshalSignerInfo(der::ByteView data);
base::Result<ContentInfo> UnmarshalContentInfo(der::ByteView data);
base::Result<ElfSignDescription> UnmarshalElfSignDescription(der::ByteView data);

// ---- attributes ----

// What the builder stores: an OBJECT IDENTIFIER, an OCTET STRING, or an
// element written unchanged.
using AttributeValue = std::variant<der::Oid, der::Bytes, RawValue>;

struct sortableAttribute {
    der::Bytes SortKey;  // the DER of the whole attribute
    attribute Attribute;
};

// The builder: types and values in insertion order.
class attributes {
public:
    void Add(const der::Oid& type, AttributeValue value);
    // The attributes { type, SET { value } }, sorted by their encodings.
    base::Result<std::vector<attribute>> Marshal() const;

private:
    std::vector<der::Oid> types_;
    std::vector<AttributeValue> values_;
};

attributes NewAttributes();

// An attribute whose value is `value` itself (no SET around it).
attribute NewAttribute(const der::Oid& type, const RawValue& value);

// The signed bytes: the attributes as a DER SET OF (tag 31), or "failed to
// unmarshal attributes".
base::Result<der::Bytes> marshalAttributes(const std::vector<attribute>& list);

// ---- signing function ----

// Signed bytes, key file path, hardware-key configuration path -> value.
using SignFunction =
    std::function<base::Result<der::Bytes>(der::ByteView data, const std::string& keyPath, const std::string& configPath)>;

// Installs the process-wide signing function used by AddSignerInfo.
void Callback(SignFunction sign);

}  // namespace layer
