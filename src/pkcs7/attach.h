// Growing a signature container after it is made: a timestamp token over
// the signer's signature value, or the complete container of another signer,
// stored as unauthenticated attributes of the first signer information; and
// the test whether a certificate has already signed a container.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/x509.h>

#include "base/result.h"
#include "cert/cert.h"
#include "der/der.h"
#include "layer/envelope.h"
#include "pkcs7/pkcs7.h"
#include "time3161/timestamp.h"

namespace pkcs7 {

// The unauthenticated attribute holding an RFC 3161 timestamp token.
inline const der::Oid kOidTimestampTokenAttribute{1, 2, 156, 115230, 10, 1, 2, 9};

// Requests per timestamp before giving up.
inline constexpr int kTimestampAttempts = 4;
// The code of the error of a timestamp exchange that every authority listed
// failed.
inline constexpr int kTimestampUnavailable = 50;

// The time limit of a timestamp exchange when none (0 or less) is given,
// and the largest one taken (larger ones are cut to it), in seconds.
inline constexpr int64_t kDefaultTimestampSeconds = 15;
inline constexpr int64_t kMaxTimestampSeconds = 365LL * 24 * 3600;

// The time limit used for `seconds` as given on a command line.
int64_t TimestampSeconds(int64_t seconds);

// Obtains a token over the signature value of the container's first signer
// information from the authorities of the BRIMOR_TSA_URL setting (see
// getAuthorizedTsaResp) and appends it as an unauthenticated attribute. Only
// a token the verifier will accept for the signature and its first
// certificate is taken. On success `out` holds the new container's DER.
base::Result<PemFile> AttachTimestampToken(der::Bytes* out, const std::string& pem, int64_t seconds);

// What TimestampContainer makes: the new container's DER and the time of
// its token, in seconds since 1970.
struct StampedContainer {
    der::Bytes container;
    int64_t time = 0;
};

// AttachTimestampToken for a container's DER; nothing is written.
base::Result<StampedContainer> TimestampContainer(der::ByteView container, int64_t seconds);

// A granted response over the SHA-256 of `data` whose token is signed data
// around a TSTInfo answering the request, in at most four attempts. Each
// attempt asks the authorities of BRIMOR_TSA_URL in their order until one
// gives such a token; each exchange is limited to TimestampSeconds(`seconds`)
// on its own copy of the HTTP settings, so that several threads can
// timestamp at once.
//
// Every failed attempt is logged with its number; with several authorities
// every failure is logged as well, naming the authority and its error. When
// the last authority answers without a token but with a status that is not
// an error, no further attempt is made. The error returned is the last
// authority's.
//
// With `signer`, `data` is the signature value made with that certificate,
// and a token counts only when the verifier will accept it for that value
// (trusted by the timestamp authorities' anchors, over the value); one that
// is not is a failed attempt, as a token that does not answer the request.
// A token made outside the certificate's validity is returned: the caller
// refuses it.
base::Result<time3161::TsResponse> getAuthorizedTsaResp(der::ByteView data, int64_t seconds,
                                                        const cert::CertInfo* signer = nullptr);

// Appends the attribute (oid, SET { token }) to the first signer information
// of the first envelope and writes the container anew. On success `out` holds
// the new DER.
base::Result<PemFile> AddTokenUnattributes(der::Bytes* out, const std::string& pem, const der::Oid& oid,
                                           der::ByteView token);

// Nests the container `newDer` of another signer in the first signer
// information of `pem`, under the policy identifier of its first certificate;
// a container nested earlier under the same identifier is replaced.
base::Result<PemFile> AttachSignData(const std::string& pem, der::ByteView newDer);
// The same for a container's DER; nothing is written.
base::Result<der::Bytes> NestContainer(der::ByteView container, der::ByteView newDer);

// True when `certificate` is the first certificate of the container or of a
// container nested (at any depth) in first signer informations. Timestamp
// tokens are not looked into.
bool CheckCertPresentInPkcs7(const std::string& pem, const cert::CertInfo& certificate);
bool CheckCertPresentInSignedData(X509* certificate, const layer::RawSignedData& signedData);

}  // namespace pkcs7
