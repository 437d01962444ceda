// Verification: whether a signature made by the signing tools is valid for
// the data it covers.
//
// Two generations of signatures exist. The first is a bare RSA signature
// with a PEM certificate (VerifyFinalUsedSign). The second is the PKCS#7
// container (Pkcs7VerifyWithP7), possibly with a chunk signer information,
// an RFC 3161 timestamp token and further complete signatures nested in the
// unauthenticated attributes of its first signer information.
//
// The verifier never prints a verdict; it logs its reasons through the tool
// logger and returns them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <openssl/x509.h>

#include "base/result.h"
#include "cert/cert.h"
#include "der/der.h"
#include "layer/layer.h"
#include "ossl/ossl.h"
#include "layer/envelope.h"
#include "layer/nested.h"
#include "sha256/sha256.h"
#include "time3161/timestamp.h"
#include "tstrust/tstrust.h"

namespace verify {

// The outcome texts of Pkcs7VerifyWithP7.
inline constexpr char kVerifySuccess[] = "verify success";
inline constexpr char kVerifyFailed[] = "verify failed";
inline constexpr char kVerifyUnparsable[] = "failed to verify pkcs7";

// Signatures nested deeper than this are not searched (layer::WalkNested).
inline constexpr int kMaxNesting = layer::kMaxNesting;

// The data a signature covers, with its two digests computed on first use
// and kept: the SHA-256 of the whole data and the chunked digest. The data
// is a buffer in memory or a stream read piece by piece (for large files);
// a stream's reader may be called from several threads at once.
class CodeData {
public:
    explicit CodeData(der::ByteView bytes);
    // `fileOffset`: where the stream begins in its file (sha256::DigestStream).
    CodeData(uint64_t size, sha256::StreamReader read, uint64_t fileOffset = 0);
    CodeData(const CodeData&) = delete;
    CodeData& operator=(const CodeData&) = delete;

    uint64_t size() const { return size_; }
    base::Result<der::Bytes> Sha256();
    base::Result<der::Bytes> ChunkSha256();

    // The data is a program's code data, and `image` gives the program's
    // image digest (elf::ImageDigest), computed on first use and kept.
    void SetImage(std::function<base::Result<der::Bytes>()> image) { image_ = std::move(image); }
    // The image digest; an error when the data is not a program's.
    base::Result<der::Bytes> ImageDigest();

private:
    std::function<base::Result<der::Bytes>()> image_;
    std::optional<base::Result<der::Bytes>> imageDigest_;
    uint64_t size_ = 0;
    der::ByteView bytes_;
    sha256::StreamReader read_;
    uint64_t fileOffset_ = 0;
    std::optional<base::Result<der::Bytes>> whole_;
    std::optional<base::Result<der::Bytes>> chunked_;
};

// ---- second generation ----

// Parses the DER signature (one or more concatenated signed-data envelopes;
// only the first counts) and verifies it over `data`. The result is always
// an error value whose text is the outcome: "verify success", "verify
// failed", or "failed to verify pkcs7" when the signature cannot be parsed.
// The text of VerifySignature's verdict (verdict.h), for the programs that
// report it as it stands.
base::Error Pkcs7VerifyWithP7(der::ByteView signature, CodeData& data);
base::Error Pkcs7VerifyWithP7(der::ByteView signature, der::ByteView data);

struct Verdict {
    bool accepted = false;
    int appType = -1;  // the application type when the policy check ran
};

// The main verifier of one signed-data record: the digest (chunked when
// the record carries a chunk signer information, else the whole digest
// compared with the signed description), the signing time, the signer's
// signature value and certificate; failing those, the nested signatures.
// `policyCheck` switches on the application-type policy.
Verdict Pkcs7SignatureVerifyWithSignData(CodeData& data, bool policyCheck, const layer::RawSignedData& record);

// Whether `signer` signed the description of `digest`: a messageDigest
// attribute must carry the SHA-256 of its DER, and the signature value must
// verify (VerifyFinal). Errors: MarshalElfSignDescription's, "failed to
// sha256 messageDigest", "failed to attr.Value.Bytes is parse", "compare
// Signature different", VerifyFinal's.
base::Status pkcs7SignatureVerifyCustom(der::ByteView digest, const cert::CertInfo& certificate,
                                        const layer::SignerInfo& signer);

// ---- first generation ----

// A signature value (RSASSA-PKCS1-v1_5 with SHA-256) over the SHA-256 of
// the 65 bytes of the data's SHA-256 as lowercase hexadecimal text and a
// zero byte, by the PEM certificate `certificatePem`, which must be of the
// type cert::SetVerifyPolicy asks for and trusted. Errors:
// NewCertInfoWithData's, "certificate type N required, signer is type M"
// (with the warning "check current certificate failed"), "Certificate
// verification failed!", GetPublicKey's, "failed to sha256 sha256Attr", "failed to
// sha256 sha256NoHex", "签名验证失败"; with an SM2 certificate "SM2
// first-version signatures are not supported".
base::Status VerifyFinalUsedSign(CodeData& data, der::ByteView signature, der::ByteView certificatePem);
base::Status VerifyFinalUsedSign(der::ByteView data, der::ByteView signature, der::ByteView certificatePem);

// ---- signing time ----

// Outcomes of verifySignTime.
inline constexpr int kSignTimeInvalid = 0;  // token present but not valid, or outside the validity
inline constexpr int kSignTimeValid = 1;    // token valid, made while the certificate was valid
inline constexpr int kSignTimeNoToken = 2;  // no (decodable) token

// The unauthenticated attribute holding the timestamp token.
inline const der::Oid kOidTimestampToken{1, 2, 156, 115230, 10, 1, 2, 9};

// Checks the first timestamp token of `signer` (the main signer
// information) against `certificate` (the signer's certificate).
int verifySignTime(const cert::CertInfo& certificate, const layer::SignerInfo& signer);

// The signed data of the first timestamp token attribute of `signer`;
// nothing when there is none or it does not decode.
std::optional<time3161::SignedData> getAttachToken(const layer::SignerInfo& signer);

// The token checks the verifier shares with the signer (tstrust), under the
// verifier's names.
inline base::Status verifyTime(const time3161::SignedData& token) { return tstrust::VerifyTokenSignature(token); }
inline base::Status verifyCertsWithToken(const time3161::SignedData& token, X509* signerCert,
                                         const std::vector<X509*>& roots, const std::vector<X509*>& certificates) {
    return tstrust::VerifyTokenCertificate(token, signerCert, roots, certificates);
}
inline std::vector<X509*> TrustedTsaRoots() { return tstrust::TrustedTsaRoots(); }
inline void ReloadTrustedTsaRoots() { tstrust::ReloadTrustedTsaRoots(); }

}  // namespace verify
