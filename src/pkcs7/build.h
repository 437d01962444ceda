// The signing pipeline every signer shares: a container over the digests,
// made with a key file or the hardware key, timestamped when asked, and
// merged with the signature the file already carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cert/cert.h"
#include "der/der.h"
#include "pkcs7/pkcs7.h"

namespace pkcs7 {

class ValueSigner;

// Where the signature value comes from: the key file at `keyPath`, or the
// hardware key (configuration `configPath`) when `keyPath` is empty; or,
// when given, a signer opened once for a whole run (the paths then only
// name it). The request carries it to the signing: nothing process-wide.
struct KeySource {
    std::string keyPath;
    std::string configPath;
    ValueSigner* signer = nullptr;
};

// Told when a signing starts and ends waiting for the timestamp authority,
// so that a caller running many signings can give the processor to others
// meanwhile and bound the number of exchanges in flight.
class TimestampGate {
public:
    virtual ~TimestampGate() = default;
    virtual void Enter() = 0;
    virtual void Leave() = 0;

    // Holds `gate` (when given) from its construction to its end.
    class Hold {
    public:
        explicit Hold(TimestampGate* gate) : gate_(gate) {
            if (gate_ != nullptr) gate_->Enter();
        }
        ~Hold() {
            if (gate_ != nullptr) gate_->Leave();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        TimestampGate* gate_;
    };
};

struct SignatureRequest {
    const cert::CertInfo* certificate = nullptr;
    // The digest the signer information covers.
    der::ByteView digest;
    // ELF code data only: the chunk digests, which get their own signer
    // information when at least 2 bytes are given.
    std::optional<der::ByteView> chunkDigest;
    // ELF code data only: the image digest (elf::ImageDigest), which gets
    // the image signer information when given.
    std::optional<der::ByteView> imageDigest;
    // A package's signature (no chunk signer information).
    bool package = false;
    KeySource key;
    // The time limit of the timestamp exchange, in seconds; no timestamp
    // when nothing is given.
    std::optional<int64_t> timestampSeconds;
    TimestampGate* timestampGate = nullptr;
    // The signature already there (PEM), which the new one is nested in.
    std::optional<std::string_view> existing;
    // When given, and the existing signature already holds the certificate,
    // the build stops with this text just before merging.
    std::optional<std::string> sameSignerRefusal;
};

struct BuiltSignature {
    // The final PEM text. No step writes a file.
    std::string pem;
    // Whether the new signature was nested in an existing one.
    bool merged = false;
    // The time of the timestamp token attached, in seconds since 1970.
    std::optional<int64_t> tokenTime;
};

// Whether `signer` makes signatures that verify with `certificate`'s public
// key: one signature over a probe, checked as every new signature is.
// kKeyMismatch when the key is not the certificate's.
base::Status CheckSignerMatches(ValueSigner& signer, const cert::CertInfo& certificate);

// Runs the pipeline: create, timestamp, merge; the new signature is checked
// with the certificate's public key over the digests after it is made and
// again before it is returned. Each step's error is returned
// as that step gives it.
base::Result<BuiltSignature> BuildSignature(const SignatureRequest& request);

}  // namespace pkcs7
