// Signing with a private key on any PKCS#11 token, named by an RFC 7512
// PKCS#11 URI ("pkcs11:token=release;object=signing?module-path=/usr/lib/...").
//
// The URI is parsed by p11-kit. It names the module (module-path=, or
// module-name= for a module registered with p11-kit), the token (token=,
// serial=, manufacturer=, model=, slot-id=...) and the private key (object=,
// id=, type=private). Exactly one initialised token and exactly one private
// key must match.
//
// The PIN comes from the URI's pin-source= (a regular file that group and
// others cannot read), else from the BRIMOR_PKCS11_PIN environment variable,
// else from a prompt without echo on the terminal. It is never shown, and
// every copy of it is wiped once the token has been logged in to. A PIN in
// the URI itself (pin-value=) is refused: command lines are visible to every
// user of the machine.
//
// A signer logs in once and signs from any number of threads: each signing
// takes a session of its own from a pool when the module can lock for
// itself (CKF_OS_LOCKING_OK), else all signing goes through one session in
// turn.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace pkcs11 {

// The key's algorithm as the token reports it.
enum class KeyKind { kRsa, kSm2 };

// The mechanism numbered CKM_VENDOR_DEFINED + 1, with which wosign-compatible
// tokens make an SM2 signature (r || s over SM3 of the data).
inline constexpr unsigned long kVendorSm2Mechanism = 0x80000001;

class UriSigner {
public:
    // Loads the module, finds the token, logs in once (refusing a locked PIN
    // before any try) and finds the one private key the URI names.
    static base::Result<std::unique_ptr<UriSigner>> Open(const std::string& uri);
    ~UriSigner();
    UriSigner(const UriSigner&) = delete;
    UriSigner& operator=(const UriSigner&) = delete;

    // An RSA key gives RSASSA-PKCS1-v1_5 with SHA-256 over `data`; an SM2 key
    // gives the 64-byte r || s over SM3 of `data`.
    base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> data);

    KeyKind kind() const;

    struct State;

private:
    explicit UriSigner(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The PIN source of a URI's pin-source= value: a path, or a "file:" URI.
// The file must be a regular file of at most 4 KiB that group and others
// cannot read; one trailing line end is dropped. Exposed for tests.
base::Result<std::string> ReadPinFile(const std::string& source);

}  // namespace pkcs11
