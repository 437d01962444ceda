// Signing one whole file in place: an ELF file (its ".sig" section, or the
// appended signature for the files that take one) or a Debian package (its
// "sign" member). Every signer of whole files goes through here, so that a
// file signed by any of them is the same, byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/fileat.h"
#include "base/result.h"
#include "cert/cert.h"
#include "pkcs7/build.h"

namespace signfile {

struct Options {
    // The signer's certificate, already checked.
    const cert::CertInfo* certificate = nullptr;
    pkcs7::KeySource key;
    // Sign again a file that already carries a signature with this
    // certificate (the new one is nested in it).
    bool force = false;
    // The time limit of the timestamp exchange; no timestamp when absent.
    std::optional<int64_t> timestampSeconds;
    // Held while the signing waits for the timestamp authority.
    pkcs7::TimestampGate* timestampGate = nullptr;
    // Held while it waits for the disk to take what it wrote into the file.
    pkcs7::TimestampGate* diskGate = nullptr;
    // Refuse an ELF file whose code data is empty (no executable loadable
    // segment: relocatable objects, kernel modules, debug-info files), with
    // kNoCodeReason and the code kNoCode: a signature over it would cover
    // nothing, and rewriting it would move bytes other signatures cover.
    bool refuseEmptyCode = false;
    // ELF files: the signature also covers the rest of the program (an
    // image signer information over its image digest).
    bool coverImage = false;
};

inline constexpr int kNoCode = 40;
inline constexpr char kNoCodeReason[] = "nothing to sign: the file has no executable loadable segment";

// The options as the single-file signers' command lines give them: the key
// file `keyPath`, or the hardware key configured in `wosignConfPath` when it
// is empty; a timestamp within `timeout` seconds unless `noTimestamp`; the
// whole program covered when the setting BRIMOR_COVER_IMAGE is 1.
Options CommandLineOptions(const cert::CertInfo& certificate, const std::string& keyPath,
                           const std::string& wosignConfPath, bool force, bool noTimestamp, int64_t timeout);

// What a signing made.
struct Signed {
    // The signature stored in the file (PEM).
    std::string pem;
    // Nested in the signature the file already had.
    bool merged = false;
    // Appended to the file rather than stored as a section (ELF only).
    bool appended = false;
    // The time of the timestamp token the new signature got.
    std::optional<int64_t> tokenTime;
};

// Signs the ELF file at the absolute path `path`. The file is locked for
// the whole signing; a failure leaves it as it was.
base::Result<Signed> SignElf(const std::string& path, const Options& options);

// Signs the package at the absolute path `path` and stores the signature as
// its "sign" member, merged with the signature already there.
base::Result<Signed> SignDeb(const std::string& path, const Options& options);

// The same for the file `at` names, open on `fd`, which the caller has
// locked (flock, exclusive) for the whole signing. The file is read
// through `fd` and replaced through the directory's descriptor; a file
// that the name no longer names fails with base::kChangedDuringRun.
base::Result<Signed> SignElfAt(const base::FileAt& at, int fd, const Options& options);
base::Result<Signed> SignDebAt(const base::FileAt& at, int fd, const Options& options);

}  // namespace signfile
