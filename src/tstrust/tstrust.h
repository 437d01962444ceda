// Whether a timestamp token can be trusted for a signature: the one check
// that the verifier applies to a token it finds and that the signer applies
// to a token before it takes it, so that a signer never stores a token the
// verifier will refuse.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <vector>

#include "base/result.h"
#include "cert/cert.h"
#include "der/der.h"
#include "time3161/timestamp.h"

namespace tstrust {

// The anchors trusted for timestamp authorities: the trust list, and the
// certificates of the PEM file of the BRIMOR_TSA_ROOTS setting when it is
// set. Built on first use, under a lock; ReloadTrustedTsaRoots builds it
// anew (after the trust list changed).
std::vector<X509*> TrustedTsaRoots();
void ReloadTrustedTsaRoots();

// Checks a token: one signer information, its certificate among the
// token's certificates and chaining to TrustedTsaRoots, its signature.
base::Status VerifyTokenSignature(const time3161::SignedData& token);

// The authority certificate's check of the timestamp package (key usage,
// extended key usage, path to one of `roots` at the token's time).
base::Status VerifyTokenCertificate(const time3161::SignedData& token, X509* signerCert,
                                    const std::vector<X509*>& roots, const std::vector<X509*>& certificates);

enum class TokenVerdict {
    kValid,
    // Its signature or its authority's certificate does not verify against
    // the anchors.
    kUntrusted,
    // Its TSTInfo cannot be read.
    kUnreadable,
    // Its message imprint is not over the signature value.
    kNotOverSignature,
    // Made outside the signer certificate's validity.
    kOutsideValidity,
};

struct TokenCheck {
    TokenVerdict verdict = TokenVerdict::kValid;
    // Why, for every verdict but kValid.
    base::Error error;
    bool valid() const { return verdict == TokenVerdict::kValid; }
};

// The whole check of a token for the signature value `signatureValue` made
// with `certificate`: trusted (VerifyTokenSignature), over that value, and
// made while the certificate was valid (both ends included).
TokenCheck CheckToken(const time3161::SignedData& token, der::ByteView signatureValue,
                      const cert::CertInfo& certificate);

}  // namespace tstrust
