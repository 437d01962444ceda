/*
 * Holds the fixed tables of digest, public-key and signature algorithms and computes digests
 * through OpenSSL. The tables live in one registry, built on first use; the lookups scan it and
 * hand out pointers to its rows, which callers borrow and must not free. Signature rows themselves
 * point to rows of the other two tables, which fixes the order of construction. Computing a digest
 * does not use the registry: it goes from the enumeration value to an OpenSSL name and an expected
 * size, so a function without a row can still be computed.
 */
#include "time3161/cryptohashoid.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "ossl/ossl.h"
#include "time3161/errors.h"

namespace time3161 {

namespace {

// The name under which OpenSSL is asked for the function, or null when there is none to ask for;
// ComputeHash turns null into an error. The switch has no default, so a compiler that warns about
// unhandled enumerators points out a new one that was not added here.
const char* opensslName(CryptoHash hash) {
    switch (hash) {
        case CryptoHash::MD4: return "MD4";
        case CryptoHash::MD5: return "MD5";
        case CryptoHash::SHA1: return "SHA1";
        case CryptoHash::SHA224: return "SHA224";
        case CryptoHash::SHA256: return "SHA256";
        case CryptoHash::SHA384: return "SHA384";
        case CryptoHash::SHA512: return "SHA512";
        case CryptoHash::MD5SHA1: return "MD5-SHA1";
        case CryptoHash::RIPEMD160: return "RIPEMD160";
        case CryptoHash::SHA3_224: return "SHA3-224";
        case CryptoHash::SHA3_256: return "SHA3-256";
        case CryptoHash::SHA3_384: return "SHA3-384";
        case CryptoHash::SHA3_512: return "SHA3-512";
        case CryptoHash::SHA512_224: return "SHA512-224";
        case CryptoHash::SHA512_256: return "SHA512-256";
        case CryptoHash::BLAKE2s_256: return "BLAKE2S-256";
        case CryptoHash::BLAKE2b_256: return nullptr;  // OpenSSL offers only the 512-bit BLAKE2b
        case CryptoHash::BLAKE2b_384: return nullptr;
        case CryptoHash::BLAKE2b_512: return "BLAKE2B-512";
    }
    return nullptr;
}

// The signature rows point into the other two lists, so the registry is built
// in place and never copied.
struct Registry {
    // Filled before the signatures and not resized afterwards: a reallocation would leave the Hash
    // pointers of the signature rows dangling. The same holds for publicKeys.
    std::vector<HashAlgorithm> hashes;
    std::vector<PublicKeyAlgorithm> publicKeys;
    std::vector<SignatureAlgorithm> signatures;

    Registry();
    // A copy would get its own rows, while its signature rows would still point into the vectors
    // of the registry it was copied from.
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
};

Registry::Registry() {
    Registry* r = this;
    // The columns are name, dotted identifier, descriptive identifier and hash function. Rows with
    // nullopt (MD2, SHAKE128, SHAKE256) are still found by identifier, but HashAlgorithmByCrypto
    // never returns them. The names also serve as keys for the signature rows below, so renaming
    // one means changing it there too.
    r->hashes = {
        {"MD2", "1.2.840.113549.2.2", "iso(1) member-body(2) us(840) rsadsi(113549) digestAlgorithm(2) md2(2)",
         std::nullopt},
        {"MD4", "1.2.840.113549.2.4", "iso(1) member-body(2) us(840) rsadsi(113549) digestAlgorithm(2) md4(4)",
         CryptoHash::MD4},
        {"MD5", "1.2.840.113549.2.5", "iso(1) member-body(2) us(840) rsadsi(113549) digestAlgorithm(2) md5(5)",
         CryptoHash::MD5},
        {"SHA1", "1.3.14.3.2.26", "iso(1) identified-organization(3) oiw(14) secsig(3) algorithms(2) hashAlgorithmIdentifier(26)",
         CryptoHash::SHA1},
        {"SHA224", "2.16.840.1.101.3.4.2.4", "joint-iso-itu-t(2) country(16) us(840) organization(1) gov(101) csor(3) nistAlgorithm(4) hashAlgs(2) sha224(4)",
         CryptoHash::SHA224},
        {"SHA256", "2.16.840.1.101.3.4.2.1", "joint-iso-itu-t(2) country(16) us(840) organization(1) gov(101) csor(3) nistAlgorithm(4) hashAlgs(2) sha256(1)",
         CryptoHash::SHA256},
        {"SHA384", "2.16.840.1.101.3.4.2.2", "joint-iso-itu-t(2) country(16) us(840) organization(1) gov(101) csor(3) nistAlgorithm(4) hashAlgs(2) sha384(2)",
         CryptoHash::SHA384},
        {"SHA512", "2.16.840.1.101.3.4.2.3", "joint-iso-itu-t(2) country(16) us(840) organization(1) gov(101) csor(3) nistAlgorithm(4) hashAlgs(2) sha512(3)",
         CryptoHash::SHA512},
        {"SHA3-224", "2.16.840.1.101.3.4.2.7", "joint-iso-itu-t(2) country(16) us(840) organization(1) gov(101) csor(3) nistAlgorithm(4) hashAlgs(2) sha3-224(7)",
         CryptoHash::SHA3_224},
        {"SHA3-256", "2.16.840.1.101.3.4.2.8", "joint-iso-itu-t(2) country(16) us(840) organization(1) gov(101) csor(3) nistAlgorithm(4) hashAlgs(2) sha3-256(8)",
         CryptoHash::SHA3_256},
        {"SHA3-384", "2.16.840.1.101.3.4.2.9", "joint-iso-itu-t(2) country(16) us(840) organization(1) gov(101) csor(3) nistAlgorithm(4) hashAlgs(2) sha3-384(9)",
         CryptoHash::SHA3_384},
        {"SHA3-512", "2.16.840.1.101.3.4.2.10", "joint-iso-itu-t(2) country(16) us(840) organization(1) gov(101) csor(3) nistAlgorithm(4) hashAlgs(2) sha3-512(10)",
         CryptoHash::SHA3_512},
        {"SHAKE128", "2.16.840.1.101.3.4.2.11", "joint-iso-itu-t(2) country(16) us(840) organization(1) gov(101) csor(3) nistAlgorithm(4) hashAlgs(2) shake128(11)",
         std::nullopt},
        {"SHAKE256", "2.16.840.1.101.3.4.2.12", "joint-iso-itu-t(2) country(16) us(840) organization(1) gov(101) csor(3) nistAlgorithm(4) hashAlgs(2) shake256(12)",
         std::nullopt},
    };
    r->publicKeys = {
        {"DSA", "1.2.840.10040.4.1", "iso(1) member-body(2) us(840) x9-57(10040) x9algorithm(4) dsa(1)"},
        {"ECDSA", "1.2.840.10045.2.1", "iso(1) member-body(2) us(840) ansi-x962(10045) keyType(2) ecPublicKey(1)"},
        {"RSA", "1.2.840.113549.1.1.1", "iso(1) member-body(2) us(840) rsadsi(113549) pkcs(1) pkcs-1(1) rsaEncryption(1)"},
    };
    // Finds a digest row by name during construction. The loop variable is a reference, so the
    // address returned is that of the element in the vector; with a copy it would dangle. A name
    // without a row gives null, which would be stored in the signature row without complaint, so
    // new rows must spell the name exactly as in the table.
    auto hash = [r](const char* name) -> const HashAlgorithm* {
        for (const auto& h : r->hashes)
            if (h.Name == name) return &h;
        return nullptr;
    };
    auto key = [r](const char* name) -> const PublicKeyAlgorithm* {
        for (const auto& k : r->publicKeys)
            if (k.Name == name) return &k;
        return nullptr;
    };
    // Each row ends with OpenSSL's NID and the two pointers looked up by name. For ECDSA-SHA384
    // these are the second public-key row and the seventh digest row. Both tables must be complete
    // by now, since the lookups run while this list is being built.
    r->signatures = {
        {"DSA-SHA1", "1.2.840.10040.4.3", "iso(1) member-body(2) us(840) x9-57(10040) x9algorithm(4) dsa-with-sha1(3)",
         NID_dsaWithSHA1, key("DSA"), hash("SHA1")},
        {"DSA-SHA256", "2.16.840.1.101.3.4.3.2", "joint-iso-itu-t(2) country(16) us(840) organization(1) gov(101) csor(3) nistAlgorithm(4) id-dsa-with-sha2(3) dsa-with-sha256(2)",
         NID_dsa_with_SHA256, key("DSA"), hash("SHA256")},
        {"ECDSA-SHA1", "1.2.840.10045.4.1", "iso(1) member-body(2) us(840) ansi-x962(10045) signatures(4) ecdsa-with-SHA1(1)",
         NID_ecdsa_with_SHA1, key("ECDSA"), hash("SHA1")},
        {"ECDSA-SHA256", "1.2.840.10045.4.3.2", "iso(1) member-body(2) us(840) ansi-x962(10045) signatures(4) ecdsa-with-SHA2(3) ecdsa-with-SHA256(2)",
         NID_ecdsa_with_SHA256, key("ECDSA"), hash("SHA256")},
        {"ECDSA-SHA384", "1.2.840.10045.4.3.3", "iso(1) member-body(2) us(840) ansi-x962(10045) signatures(4) ecdsa-with-SHA2(3) ecdsa-with-SHA384(3)",
         NID_ecdsa_with_SHA384, key("ECDSA"), hash("SHA384")},
        {"ECDSA-SHA512", "1.2.840.10045.4.3.4", "iso(1) member-body(2) us(840) ansi-x962(10045) signatures(4) ecdsa-with-SHA2(3) ecdsa-with-SHA512(4)",
         NID_ecdsa_with_SHA512, key("ECDSA"), hash("SHA512")},
        {"MD2-RSA", "1.2.840.113549.1.1.2", "iso(1) member-body(2) us(840) rsadsi(113549) pkcs(1) pkcs-1(1) md2WithRSAEncryption(2)",
         NID_md2WithRSAEncryption, key("RSA"), hash("MD2")},
        {"MD4-RSA", "1.2.840.113549.1.1.3", "iso(1) member-body(2) us(840) rsadsi(113549) pkcs(1) pkcs-1(1) md4WithRSAEncryption(3)",
         NID_md4WithRSAEncryption, key("RSA"), hash("MD4")},
        {"MD5-RSA", "1.2.840.113549.1.1.4", "iso(1) member-body(2) us(840) rsadsi(113549) pkcs(1) pkcs-1(1) md5WithRSAEncryption(4)",
         NID_md5WithRSAEncryption, key("RSA"), hash("MD5")},
        {"SHA1-RSA", "1.2.840.113549.1.1.5", "iso(1) member-body(2) us(840) rsadsi(113549) pkcs(1) pkcs-1(1) sha1WithRSAEncryption(5)",
         NID_sha1WithRSAEncryption, key("RSA"), hash("SHA1")},
        {"SHA256-RSA", "1.2.840.113549.1.1.11", "iso(1) member-body(2) us(840) rsadsi(113549) pkcs(1) pkcs-1(1) sha256WithRSAEncryption(11)",
         NID_sha256WithRSAEncryption, key("RSA"), hash("SHA256")},
        {"SHA384-RSA", "1.2.840.113549.1.1.12", "iso(1) member-body(2) us(840) rsadsi(113549) pkcs(1) pkcs-1(1) sha384WithRSAEncryption(12)",
         NID_sha384WithRSAEncryption, key("RSA"), hash("SHA384")},
        {"SHA512-RSA", "1.2.840.113549.1.1.13", "iso(1) member-body(2) us(840) rsadsi(113549) pkcs(1) pkcs-1(1) sha512WithRSAEncryption(13)",
         NID_sha512WithRSAEncryption, key("RSA"), hash("SHA512")},
    };
}

const Registry& registry() {
    // A local static is initialized on the first call, and the language makes other threads wait
    // until that is done. After that the registry is const, so lookups need no lock.
    static const Registry built;
    return built;
}

}  // namespace

// Sizes are known for every enumerator, including the two BLAKE2b sizes that opensslName has no
// name for, so a size does not promise that ComputeHash will succeed.
std::optional<size_t> HashSize(CryptoHash hash) {
    switch (hash) {
        case CryptoHash::MD4: return 16;
        case CryptoHash::MD5: return 16;
        case CryptoHash::SHA1: return 20;
        case CryptoHash::SHA224: return 28;
        case CryptoHash::SHA256: return 32;
        case CryptoHash::SHA384: return 48;
        case CryptoHash::SHA512: return 64;
        // An MD5 digest followed by a SHA-1 digest: 16 + 20 = 36 bytes.
        case CryptoHash::MD5SHA1: return 36;
        case CryptoHash::RIPEMD160: return 20;
        case CryptoHash::SHA3_224: return 28;
        case CryptoHash::SHA3_256: return 32;
        case CryptoHash::SHA3_384: return 48;
        case CryptoHash::SHA3_512: return 64;
        // The truncated forms are sized by their output, not by SHA-512's 64 bytes: 224 / 8 = 28,
        // and 256 / 8 = 32 for the next.
        case CryptoHash::SHA512_224: return 28;
        case CryptoHash::SHA512_256: return 32;
        case CryptoHash::BLAKE2s_256: return 32;
        case CryptoHash::BLAKE2b_256: return 32;
        case CryptoHash::BLAKE2b_384: return 48;
        case CryptoHash::BLAKE2b_512: return 64;
    }
    return std::nullopt;
}

// Fetches the implementation, runs it over the data in one pass and checks the length of the
// result against HashSize. Empty data is valid and gives the digest of the empty message.
base::Result<std::vector<uint8_t>> ComputeHash(CryptoHash hash, std::span<const uint8_t> data) {
    const char* name = opensslName(hash);
    std::optional<size_t> size = HashSize(hash);
    // BLAKE2b_256 ends here: it has a size of 32 but no name. A value outside the enumeration has
    // neither.
    if (name == nullptr || !size) return base::Error("timesign: hash function not available");
    // Fetching asks the loaded providers, so a function with a name can still be unavailable at
    // run time. The failure is caught here, with the name in the message, rather than at
    // initialization.
    OsslPtr<EVP_MD> md(EVP_MD_fetch(nullptr, name, nullptr));
    if (!md) return base::Error(std::string("timesign: hash function ") + name + " not available");
    OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    // The buffer gets the size OpenSSL reports for this digest, so the final call has the room it
    // needs even if that differed from HashSize; the difference would then show in the comparison
    // of len.
    std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_get_size(md.get())));
    unsigned int len = 0;
    // The order matters: the context is tested before its first use, and each step runs only if
    // the one before it succeeded.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != *size) {
        return base::Error(std::string("timesign: computing ") + name + " failed");
    }
    return out;
}

// The text is compared as a whole, so another spelling of the same identifier, such as one with a
// leading zero, is not found. The variant returned tells the kind of row, and its pointer stays
// valid as long as the registry does.
std::optional<CryptoSystem> FindByOID(const std::string& oid) {
    const Registry& r = registry();
    for (const auto& row : r.hashes)
        if (row.OID == oid) return CryptoSystem(&row);
    for (const auto& row : r.publicKeys)
        if (row.OID == oid) return CryptoSystem(&row);
    for (const auto& row : r.signatures)
        if (row.OID == oid) return CryptoSystem(&row);
    return std::nullopt;
}

base::Result<const HashAlgorithm*> HashAlgorithmByOID(const std::string& oid) {
    std::optional<CryptoSystem> found = FindByOID(oid);
    // A known identifier of the wrong kind fails as well: 1.2.840.113549.1.1.11 is found as
    // SHA256-RSA, a signature row, and gives the same error as an unknown one. The test also keeps
    // std::get below from throwing.
    if (!found || !std::holds_alternative<const HashAlgorithm*>(*found)) return ErrUnknownCryptosystem;
    return std::get<const HashAlgorithm*>(*found);
}

// Rows without a hash function are skipped before the optional is read. MD5SHA1, RIPEMD160, the
// truncated SHA-512 forms and the BLAKE2 functions have no row and give null.
const HashAlgorithm* HashAlgorithmByCrypto(CryptoHash hash) {
    for (const auto& row : registry().hashes)
        if (row.Hash && *row.Hash == hash) return &row;
    return nullptr;
}

const std::vector<HashAlgorithm>& HashAlgorithms() { return registry().hashes; }
const std::vector<PublicKeyAlgorithm>& PublicKeyAlgorithms() { return registry().publicKeys; }
const std::vector<SignatureAlgorithm>& SignatureAlgorithms() { return registry().signatures; }

}  // namespace time3161
