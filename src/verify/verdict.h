// A verification's answer as a value: whether a signature is accepted,
// which of the signatures nested in it was, who signed, and, when none was,
// why the outermost one was refused, as a code and in words a packager
// understands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cert/cert.h"
#include "der/der.h"
#include "layer/envelope.h"
#include "layer/layer.h"

namespace verify {

class CodeData;

// One signer of a signature.
struct SignerFacts {
    std::string subject;
    int type = 0;                      // the certificate type
    std::optional<int64_t> timestamp;  // the token's time, seconds since 1970
    int depth = 0;                     // 0 for the outermost, 1 nested in it, ...
    der::Bytes certificate;            // the signer's certificate (DER)
    // The signature carries an image signer information: it covers the
    // whole program (for the accepted signature: checked).
    bool coversImage = false;
};

// Why a signature was refused.
enum class Refusal {
    kNone,
    kUnreadable,        // the signature, or a part of it, cannot be read
    kCodeUnreadable,    // the data it covers cannot be read
    kCodeChanged,       // the data is not what was signed
    kTimestampInvalid,  // its timestamp is not valid for it and its certificate
    kValueInvalid,      // its signature value does not verify
    kPolicy,            // the application-type policy does not allow it
    kCertificateType,   // the certificate is not of the type asked for
    kUntrusted,         // the certificate does not chain to a trusted root
    kExpired,           // the certificate expired, and no valid timestamp
    kNotYetValid,       // the certificate is not yet valid, and no valid timestamp
    kOtherMachine,      // a developer certificate of another machine
    kTypeNotAccepted,   // a certificate type not accepted here
    kImageChanged,      // program headers or data are not what was signed
    kImageMissing,      // the whole program is asked for, the signature covers its code only
};

// How a verification is asked for.
struct VerifyOptions {
    // The application-type policy.
    bool policyCheck = false;
    // List every signer of the signature.
    bool listSigners = true;
    // Accept only a signature that covers the whole program (an image
    // signer information); the others are refused like any invalid one.
    bool requireImage = false;
    // Check the image signer information of a signature that has one. Off,
    // it is passed by, as verifiers that do not know it do.
    bool checkImage = true;
};

struct SignatureVerdict {
    bool accepted = false;
    // False when the signature cannot be parsed at all.
    bool readable = true;
    // The accepted signature: its depth and signer.
    int depth = -1;
    std::optional<SignerFacts> signer;
    // The application type when the policy check ran.
    int appType = -1;
    // When none was accepted: the first refusal, the outermost signature's
    // (nested signatures are only tried after it failed).
    Refusal refusal = Refusal::kNone;
    std::string reason;
    // Every signer of the signature, outermost first, each followed by the
    // ones nested in it; parts that cannot be read are left out.
    std::vector<SignerFacts> signers;
};

// Verifies the DER signature (one or more concatenated signed-data
// envelopes; only the first counts) over `data`, parsing it once.
// `policyCheck` switches on the application-type policy; the signers are
// listed when `listSigners` is set.
SignatureVerdict VerifySignature(der::ByteView signature, CodeData& data, bool policyCheck = false,
                                 bool listSigners = true);
SignatureVerdict VerifySignature(der::ByteView signature, CodeData& data, const VerifyOptions& options);

// The reasons of the image refusals, as brimor-batch reports them.
inline constexpr char kImageChangedReason[] = "program headers or data changed since it was signed";
inline constexpr char kImageMissingReason[] = "signature does not cover the whole program";

// The facts of the signer of a record at `depth`: its certificate and its
// main signer information.
SignerFacts FactsOf(const cert::CertInfo& certificate, const layer::SignerInfo& main, int depth);

// The signers of a second-generation signature (DER), as
// SignatureVerdict::signers lists them.
std::vector<SignerFacts> ListSigners(der::ByteView signature);
std::vector<SignerFacts> ListSigners(const layer::RawSignedData& record);

}  // namespace verify
