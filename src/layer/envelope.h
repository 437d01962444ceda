// The PKCS#7 envelope parser: one or more concatenated ContentInfo elements of
// type signedData, each giving a SignedData whose parts are kept as raw DER
// elements, and the re-encoding of one such record as a new container.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "der/der.h"

namespace layer {

// A signed-data record as the parser yields it. Every field but the version
// holds complete DER elements (identifier, length, contents).
struct RawSignedData {
    int64_t Version = 0;
    std::vector<der::Bytes> DigestAlgorithms;  // the elements of the SET
    der::Bytes ContentInfo;                    // the encapsulated content information
    std::vector<der::Bytes> Certificates;      // one element per certificate
    std::vector<der::Bytes> CRLs;              // one element per revocation list
    std::vector<der::Bytes> SignerInfos;       // one element per signer information
};

// Every envelope of `data`, in order: each a ContentInfo of content type
// 1.2.840.113549.1.7.2 around a SignedData of version 1. Anything else,
// including no envelope at all or bytes after the last one, fails.
base::Result<std::vector<RawSignedData>> ParseEnvelopes(der::ByteView data);

// One ContentInfo holding a signed-data record in its [0] field, as a nested
// signature carries it. Neither the content type nor the version is
// checked; nothing may follow.
base::Result<RawSignedData> ParseNestedSignedData(der::ByteView data);

// The DER of a new outer ContentInfo around the SignedData re-encoded from the
// raw elements: version, the digest algorithms as a SET OF, the content info
// unchanged, the certificates as [0] IMPLICIT SET OF and the revocation lists
// as [1] IMPLICIT SET OF (each left out when empty), the signer informations
// as a SET OF; every SET OF sorted by encoding.
base::Result<der::Bytes> MarshalEnvelope(const RawSignedData& signedData);

}  // namespace layer
