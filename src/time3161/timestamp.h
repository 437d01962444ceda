// The RFC 3161 records as the system encodes and decodes them, building a
// request, and taking a token apart and checking it.
//
// Reading follows one set of rules throughout: optional fields are absent
// when the next element's tag does not fit them; elements left over at the
// end of a SEQUENCE are ignored; bytes left over after the outermost element
// are the caller's to judge (every Unmarshal returns them). Fields held raw
// keep their full encoding so that a decoded record encodes back to the bytes
// it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <openssl/x509.h>

#include "base/result.h"
#include "der/der.h"
#include "ossl/ossl.h"
#include "time3161/cryptohashoid.h"
#include "time3161/status.h"

namespace time3161 {

// One element kept as it was received.
struct RawValue {
    der::Tag Tag;
    der::Bytes FullBytes;  // identifier, length and contents
    size_t HeaderLength = 0;

    static RawValue From(const der::Element& element);
    bool empty() const { return FullBytes.empty(); }
    der::ByteView Contents() const { return der::ByteView(FullBytes).subspan(HeaderLength); }
};

struct AlgorithmIdentifier {
    der::Oid Algorithm;
    std::optional<RawValue> Parameters;  // absent: not written (no NULL)
};

// MessageImprint.
struct MsHash {
    AlgorithmIdentifier HashAlgorithm;
    der::Bytes HashedMessage;
};

struct Extension {
    der::Oid Id;
    bool Critical = false;
    der::Bytes Value;
};

// TimeStampReq.
struct TsRequest {
    int64_t Version = 1;
    time3161::MsHash MsHash;
    std::optional<der::Oid> ReqPolicy;
    // The nonce as an unsigned big-endian number without leading zero bytes;
    // absent until TsRandom.
    std::optional<der::Bytes> Random;
    bool CertReq = false;
    std::vector<Extension> Extensions;

    // Replaces the message imprint; "timesign: Invalid Message Digest." when
    // the digest length is not the hash function's size (the request stays as
    // it was). A hash function without a size or without a registry row is a
    // programming error and ends the program.
    base::Status TsSetOidDigest(CryptoHash hash, std::span<const uint8_t> digest);
    // A fresh nonce of 16 bytes from the system's secure random source.
    base::Status TsRandom();
    // The DER the authority receives.
    base::Result<der::Bytes> Marshal() const;
};

// A request with version 1 and the given imprint.
base::Result<TsRequest> NewTsRequest(CryptoHash hash, std::span<const uint8_t> digest);

struct Attribute {
    der::Oid Type;
    RawValue Value;  // the SET of values
};

struct IssuerAndSerialNumber {
    RawValue IssuerName;     // the Name, a SEQUENCE of relative distinguished names
    der::Bytes SerialNumber; // INTEGER content octets
};

// A signer identifier: issuer and serial number, or a subject key identifier.
using SignerIdentifier = std::variant<IssuerAndSerialNumber, der::Bytes>;

struct SignerInfo {
    int64_t Version = 0;
    RawValue SID;
    AlgorithmIdentifier DigestAlgorithm;
    std::vector<Attribute> SignedAttrs;
    AlgorithmIdentifier SignatureAlgorithm;
    der::Bytes Signature;
    std::vector<Attribute> UnsignedAtrributes;

    // Version 1: the IssuerAndSerialNumber; version 3: the key identifier of
    // a [0] element; other versions: "invalid signerInfo Issuer and serial
    // number".
    base::Result<SignerIdentifier> GetSID() const;
};

struct Accuracy {
    int64_t Seconds = 0;
    int64_t Millis = 0;
    int64_t Micros = 0;
};

// TSTInfo, the content of a token.
struct TSTInfo {
    int64_t Version = 0;
    der::Oid Policy;
    time3161::MsHash MsHash;
    der::Bytes SerialNumber;  // INTEGER content octets
    int64_t GenTime = 0;      // seconds since 1970-01-01 UTC
    uint32_t GenTimeNanos = 0;
    time3161::Accuracy Accuracy;
    bool Ordering = false;
    std::optional<der::Bytes> Nonce;  // INTEGER content octets
    std::optional<RawValue> TSA;
    std::vector<Extension> Extensions;
};

struct EncapsulatedContentInfo {
    der::Oid EContentType;
    // The contents of the OCTET STRING (the DER of the TSTInfo); empty when
    // absent.
    der::Bytes EContent;
    bool EContentPresent = false;

    // The decoded TSTInfo: "timesign: response: Response does not contain
    // TSTInfo" when there is none, "timesign: Got unrecognized data and end
    // of DER" when bytes follow it.
    base::Result<TSTInfo> GetTSTInfo() const;
};

struct SignedData {
    int64_t Version = 0;
    std::vector<AlgorithmIdentifier> DigestAlgorithms;
    time3161::EncapsulatedContentInfo EncapsulatedContentInfo;
    std::optional<RawValue> Certificates;  // [0]: the concatenated certificates
    std::optional<RawValue> CRLs;          // [1]
    std::vector<SignerInfo> SignerInfos;

    // The certificates carried, in order; "timesign: response: No
    // certificates provided" when there are none.
    base::Result<std::vector<OsslPtr<X509>>> GetCertificates() const;
    // Checks the one signer's RSA signature over its signed attributes and
    // that those name a TSTInfo and carry the digest of the content.
    base::Status VerifySignature(X509* cert) const;
};

// TimeStampToken, a ContentInfo.
struct TimeStampToken {
    der::Oid ContentType;
    time3161::SignedData SignedData;
    bool SignedDataPresent = false;
};

// TimeStampResp.
struct TsResponse {
    PKIStatusInfo Status;
    std::optional<TimeStampToken> Token;

    // The token's fields, empty when there is no token.
    const time3161::SignedData& SignedData() const;
    const der::Oid& ContentType() const;

    // Checks the authority's certificate: key usage, a critical extended key
    // usage of timeStamping alone, and its path to one of `roots` at the
    // token's generation time. Uses nothing of the response it is called on.
    base::Status VerifyCertificate(const time3161::SignedData& signedData, X509* cert,
                                   const std::vector<X509*>& roots,
                                   const std::vector<X509*>& intermediates) const;
};

// Decoders: each reads one element from the start of `data` and returns the
// bytes after it.
base::Result<der::ByteView> Unmarshal(der::ByteView data, TsResponse& out);
base::Result<der::ByteView> Unmarshal(der::ByteView data, TimeStampToken& out);
base::Result<der::ByteView> Unmarshal(der::ByteView data, time3161::SignedData& out);
base::Result<der::ByteView> Unmarshal(der::ByteView data, SignerInfo& out);
base::Result<der::ByteView> Unmarshal(der::ByteView data, TSTInfo& out);
base::Result<der::ByteView> Unmarshal(der::ByteView data, IssuerAndSerialNumber& out);
base::Result<der::ByteView> Unmarshal(der::ByteView data, TsRequest& out);

// Encoders. Sets are written in the order held, so a decoded record encodes
// back to the bytes it was read from.
base::Result<der::Bytes> Marshal(const TimeStampToken& token);
base::Result<der::Bytes> Marshal(const time3161::SignedData& signedData);
base::Result<der::Bytes> Marshal(const SignerInfo& signerInfo);
base::Result<der::Bytes> Marshal(const TsResponse& response);

// Writers of the parts, for callers that build records of their own.
void WriteAlgorithmIdentifier(der::Writer& w, const AlgorithmIdentifier& id);
void WriteAttributes(der::Writer& w, der::Tag tag, const std::vector<Attribute>& attributes);

// Identifiers used by the checks.
inline const der::Oid kOidSignedData{1, 2, 840, 113549, 1, 7, 2};
inline const der::Oid kOidContentType{1, 2, 840, 113549, 1, 9, 3};
inline const der::Oid kOidMessageDigest{1, 2, 840, 113549, 1, 9, 4};
inline const der::Oid kOidTSTInfo{1, 2, 840, 113549, 1, 9, 16, 1, 4};
inline const der::Oid kOidExtKeyUsage{2, 5, 29, 37};
inline const der::Oid kOidTimeStamping{1, 3, 6, 1, 5, 5, 7, 3, 8};

}  // namespace time3161
