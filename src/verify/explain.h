// Why a verification refused, in words a packager understands, and who
// signed: what a front end reports for each file beside the bare verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cert/cert.h"
#include "der/der.h"

namespace verify {

// While it lives, the verifier on this thread writes into `*reason` the
// first reason it refuses a signature for: the outermost signature's, as
// nested signatures are only tried after it failed. A reason already there
// is kept.
class ExplainScope {
public:
    explicit ExplainScope(std::string* reason);
    ~ExplainScope();
    ExplainScope(const ExplainScope&) = delete;
    ExplainScope& operator=(const ExplainScope&) = delete;

private:
    std::string* previous_;
};

// Records `reason` in the active scope, if any and if it holds none yet.
void Explain(const std::string& reason);

// The subject of a certificate, RFC 2253 style, UTF-8, with control
// characters shown as \xNN.
std::string SubjectText(const cert::CertInfo& certificate);

// One signer of a signature.
struct SignerFacts {
    std::string subject;
    int type = 0;                      // the certificate type
    std::optional<int64_t> timestamp;  // the token's time, seconds since 1970
    int depth = 0;                     // 0 for the outermost, 1 nested in it, ...
};

// The signers of a second-generation signature (DER), outermost first,
// each followed by the ones nested in it. Parts that cannot be read are
// left out.
std::vector<SignerFacts> ListSigners(der::ByteView signature);

}  // namespace verify
