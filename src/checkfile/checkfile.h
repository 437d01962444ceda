// Verifying one whole file: an ELF file or a Debian package. Every verifier
// of whole files goes through here, so that their verdicts agree; besides
// the verdict it tells why, in words, and who signed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/fileat.h"
#include "base/result.h"
#include "verify/verdict.h"

namespace checkfile {

enum class Outcome { kVerified, kUnsigned, kFailed };

// What a front end reports of one file.
struct Details {
    Outcome outcome = Outcome::kFailed;
    std::string reason;  // empty when verified
    // The second-generation signature's refusal code, when it was refused.
    verify::Refusal refusal = verify::Refusal::kNone;
    // The signature accepted: its depth and signer (second generation).
    int depth = -1;
    std::optional<verify::SignerFacts> signer;
    std::vector<verify::SignerFacts> signers;
    // The length of an ELF file's code data, when it was read.
    std::optional<uint64_t> codeSize;
};

// Verifies the signature of the ELF file at `path`, dumping the signer
// certificates when `dump` is set. The error is the outcome as brimor-elf-sign
// reports it; `details`, when given, receives the verdict in words.
base::Status VerifyElf(const std::string& path, bool dump, Details* details = nullptr);
// The same for the regular file open on `fd` (found by a walk), without
// dumping; with `requireImage`, only a signature that covers the whole
// program is accepted.
base::Status VerifyElfAt(int fd, Details* details, bool requireImage = false);

// The outcome of verifying a package.
enum class DebOutcome {
    kVerified,
    kNoSignature,    // neither signature member exists
    kExtractFailed,  // the members cannot be extracted or digested
    kNoSignInfo,     // the "sign" member holds no PEM block
    kRefused,        // the signature or its certificate is not accepted
    kNotRegular,     // the path names something else than a regular file
};

// Verifies the package at `path` (first-version record, then second-version
// signature) with the certificate type set by cert::SetVerifyPolicy. Writes
// no verdict of its own; `details`, when given, receives it in words.
DebOutcome VerifyDeb(const std::string& path, bool dump, Details* details = nullptr);
// The same for the package `at` names, open on `fd` (found by a walk).
DebOutcome VerifyDebAt(const base::FileAt& at, int fd, Details* details);

}  // namespace checkfile
