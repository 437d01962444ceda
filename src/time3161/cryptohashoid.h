// The registry of algorithms a timestamp exchange can name: digest rows (with
// the hash function that computes them, when there is one), public-key rows
// and signature rows. Built once, never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace time3161 {

// A hash function, as a caller names it when it builds a request. Some have
// no registry row (they cannot be used in a request).
enum class CryptoHash {
    MD4,
    MD5,
    SHA1,
    SHA224,
    SHA256,
    SHA384,
    SHA512,
    MD5SHA1,
    RIPEMD160,
    SHA3_224,
    SHA3_256,
    SHA3_384,
    SHA3_512,
    SHA512_224,
    SHA512_256,
    BLAKE2s_256,
    BLAKE2b_256,
    BLAKE2b_384,
    BLAKE2b_512,
};

// The digest size of a hash function in bytes; nothing for a value outside
// the enumeration.
std::optional<size_t> HashSize(CryptoHash hash);

// The digest of `data`; an error when no implementation is at hand (MD4
// without OpenSSL's legacy provider, for example).
base::Result<std::vector<uint8_t>> ComputeHash(CryptoHash hash, std::span<const uint8_t> data);

struct HashAlgorithm {
    std::string Name;
    std::string OID;  // dotted decimal
    std::string OIDString;
    std::optional<CryptoHash> Hash;  // nothing: cannot be computed
};

struct PublicKeyAlgorithm {
    std::string Name;
    std::string OID;
    std::string OIDString;
};

struct SignatureAlgorithm {
    std::string Name;
    std::string OID;
    std::string OIDString;
    int X509;  // OpenSSL's NID of the signature algorithm
    const PublicKeyAlgorithm* PublicKey;
    const HashAlgorithm* Hash;
};

// One row of the registry, of any kind.
using CryptoSystem =
    std::variant<const HashAlgorithm*, const PublicKeyAlgorithm*, const SignatureAlgorithm*>;

// The row whose identifier is exactly `oid` (dotted decimal), whatever its
// kind, or nothing.
std::optional<CryptoSystem> FindByOID(const std::string& oid);

// The digest row of `oid`; "timesign cryptoid: Unable to find cryptosystem
// with that identifier" for an unknown identifier and for rows of the other
// kinds.
base::Result<const HashAlgorithm*> HashAlgorithmByOID(const std::string& oid);

// The digest row of a hash function, or null when it has none.
const HashAlgorithm* HashAlgorithmByCrypto(CryptoHash hash);

// Every row of each kind, in registry order.
const std::vector<HashAlgorithm>& HashAlgorithms();
const std::vector<PublicKeyAlgorithm>& PublicKeyAlgorithms();
const std::vector<SignatureAlgorithm>& SignatureAlgorithms();

}  // namespace time3161
