// The digest algorithm registry: lookups by identifier and by hash function.
#include <gtest/gtest.h>

#include <string>

#include "time3161/cryptohashoid.h"
#include "time3161/errors.h"

namespace {

using time3161::CryptoHash;

// Checks the static tables that tie digest, signature and key algorithms to their identifiers. An
// identifier goes in as dotted text, and a pointer to a table row or an error value comes back.
// The reverse lookup starts from a hash function and answers with a null pointer when no row has
// it. The digest rows then drive the hashing test, so the registry and the hash functions are
// checked against each other.
TEST(Registry, HashAlgorithmByOidFindsDigestRows) {
    struct Case {
        const char* oid;
        const char* name;
        std::optional<CryptoHash> hash;
    } cases[] = {
        {"1.2.840.113549.2.2", "MD2", std::nullopt},
        {"1.2.840.113549.2.4", "MD4", CryptoHash::MD4},
        {"1.2.840.113549.2.5", "MD5", CryptoHash::MD5},
        {"1.3.14.3.2.26", "SHA1", CryptoHash::SHA1},
        {"2.16.840.1.101.3.4.2.4", "SHA224", CryptoHash::SHA224},
        {"2.16.840.1.101.3.4.2.1", "SHA256", CryptoHash::SHA256},
        {"2.16.840.1.101.3.4.2.2", "SHA384", CryptoHash::SHA384},
        {"2.16.840.1.101.3.4.2.3", "SHA512", CryptoHash::SHA512},
        {"2.16.840.1.101.3.4.2.7", "SHA3-224", CryptoHash::SHA3_224},
        {"2.16.840.1.101.3.4.2.8", "SHA3-256", CryptoHash::SHA3_256},
        {"2.16.840.1.101.3.4.2.9", "SHA3-384", CryptoHash::SHA3_384},
        {"2.16.840.1.101.3.4.2.10", "SHA3-512", CryptoHash::SHA3_512},
        {"2.16.840.1.101.3.4.2.11", "SHAKE128", std::nullopt},
        {"2.16.840.1.101.3.4.2.12", "SHAKE256", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oid);
        auto row = time3161::HashAlgorithmByOID(c.oid);
        // The row may only be dereferenced after this check, so it has to end the test on failure.
        ASSERT_TRUE(row);
        EXPECT_EQ((*row)->Name, c.name);
        EXPECT_EQ((*row)->OID, c.oid);
        EXPECT_EQ((*row)->Hash, c.hash);
    }
    // Each identifier above found its row, so an equal count means the registry has no digest row
    // that this table leaves out. A new row needs a new case here.
    EXPECT_EQ(time3161::HashAlgorithms().size(), std::size(cases));
}

// Signature and key identifiers exist in the registry but are no digests, so this lookup must
// refuse them. The two variants of the SHA256 identifier, one with a trailing space and one with
// "01" as last arc, show that the text is compared exactly.
TEST(Registry, OtherKindsAndUnknownIdentifiersAreRefused) {
    for (const char* oid : {"1.2.840.113549.1.1.11", "1.2.840.113549.1.1.1", "1.2.840.10045.4.3.2",
                            "1.2.840.10040.4.1", "1.2.156.10197.1.401", "2.16.840.1.101.3.4.2.1 ",
                            "2.16.840.1.101.3.4.2.01", "", "1.2"}) {
        SCOPED_TRACE(oid);
        auto row = time3161::HashAlgorithmByOID(oid);
        ASSERT_FALSE(row);
        EXPECT_EQ(row.error().message(), "timesign cryptoid: Unable to find cryptosystem with that identifier");
        EXPECT_EQ(row.error(), time3161::ErrUnknownCryptosystem);
    }
}

TEST(Registry, FindByOidReturnsRowsOfEveryKind) {
    auto sig = time3161::FindByOID("1.2.840.113549.1.1.11");
    ASSERT_TRUE(sig);
    // The result is a variant of row pointers, and std::get would throw on the wrong kind.
    ASSERT_TRUE(std::holds_alternative<const time3161::SignatureAlgorithm*>(*sig));
    const auto* s = std::get<const time3161::SignatureAlgorithm*>(*sig);
    EXPECT_EQ(s->Name, "SHA256-RSA");
    EXPECT_EQ(s->PublicKey->Name, "RSA");
    EXPECT_EQ(s->Hash->Name, "SHA256");

    auto key = time3161::FindByOID("1.2.840.10045.2.1");
    ASSERT_TRUE(key);
    ASSERT_TRUE(std::holds_alternative<const time3161::PublicKeyAlgorithm*>(*key));
    EXPECT_EQ(std::get<const time3161::PublicKeyAlgorithm*>(*key)->Name, "ECDSA");

    EXPECT_FALSE(time3161::FindByOID("1.2.3.4"));
    EXPECT_EQ(time3161::SignatureAlgorithms().size(), 13u);
    EXPECT_EQ(time3161::PublicKeyAlgorithms().size(), 3u);
    // Callers follow both pointers without a check, as the SHA256-RSA assertions above do, so no
    // row may leave one null.
    for (const auto& row : time3161::SignatureAlgorithms()) {
        SCOPED_TRACE(row.Name);
        EXPECT_NE(row.PublicKey, nullptr);
        EXPECT_NE(row.Hash, nullptr);
    }
}

TEST(Registry, HashAlgorithmByCrypto) {
    for (const auto& row : time3161::HashAlgorithms()) {
        if (!row.Hash) continue;
        SCOPED_TRACE(row.Name);
        // Comparing addresses shows that the lookup returns the table's own row. It would also
        // fail if two rows shared one hash function.
        EXPECT_EQ(time3161::HashAlgorithmByCrypto(*row.Hash), &row);
    }
    // These hash functions have no registry row. The answer is a null pointer, not an error value,
    // so callers have to test it before use.
    for (CryptoHash h : {CryptoHash::MD5SHA1, CryptoHash::RIPEMD160, CryptoHash::SHA512_224, CryptoHash::SHA512_256,
                         CryptoHash::BLAKE2s_256, CryptoHash::BLAKE2b_256, CryptoHash::BLAKE2b_384,
                         CryptoHash::BLAKE2b_512}) {
        EXPECT_EQ(time3161::HashAlgorithmByCrypto(h), nullptr);
    }
}

TEST(Registry, DigestsHaveTheirSizes) {
    const std::vector<uint8_t> data = {'a', 'b', 'c'};
    for (const auto& row : time3161::HashAlgorithms()) {
        if (!row.Hash || *row.Hash == CryptoHash::MD4) continue;  // MD4 needs the legacy provider
        SCOPED_TRACE(row.Name);
        auto digest = time3161::ComputeHash(*row.Hash, data);
        ASSERT_TRUE(digest) << digest.error().message();
        EXPECT_EQ(digest->size(), *time3161::HashSize(*row.Hash));
    }
    auto sha256 = time3161::ComputeHash(CryptoHash::SHA256, data);
    ASSERT_TRUE(sha256);
    // A size check alone would pass for wrong bytes, so the first and last byte of the known
    // SHA-256 of "abc" are compared too.
    EXPECT_EQ((*sha256)[0], 0xba);
    EXPECT_EQ((*sha256)[31], 0xad);
    // A value outside the enumeration gives an empty size.
    EXPECT_FALSE(time3161::HashSize(static_cast<CryptoHash>(999)));
}

}  // namespace
