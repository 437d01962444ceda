// Building timestamp requests: the bytes the authority receives.
#include <gtest/gtest.h>
#include <openssl/ts.h>

#include <vector>

#include "time3161/errors.h"
#include "time3161/timestamp.h"

namespace {

using time3161::CryptoHash;

// Builds timestamp requests and compares their DER encoding byte for byte, both with hand-written
// layouts and through OpenSSL's own parser. A request is made from a hash function and a digest,
// then optional fields are set, and Marshal encodes whatever the fields hold at that moment.
// Digests come from a counting pattern, so a shifted or replaced imprint shows up. Unusable digest
// lengths come back as errors, while hash functions without a size or a registry row end the
// process.
std::vector<uint8_t> digestOf(size_t n, uint8_t first = 0xd0) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; i++) d[i] = static_cast<uint8_t>(first + i);
    return d;
}

// The first vector is taken by value, so the caller's bytes stay as they were and calls can be
// nested.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The outer length 0x2F is 47: 13 bytes for the algorithm SEQUENCE, which holds just the
// identifier without NULL parameters, and 34 for the OCTET STRING with its two header bytes and 32
// digest bytes.
const std::vector<uint8_t> kSha256ImprintPrefix = {0x30, 0x2F, 0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48,
                                                    0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x04, 0x20};

TEST(Request, Sha256LayoutWithoutNonce) {
    const auto digest = digestOf(32);
    auto request = time3161::NewTsRequest(CryptoHash::SHA256, digest);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->Version, 1);
    EXPECT_FALSE(request->Random);
    EXPECT_FALSE(request->CertReq);

    auto der = request->Marshal();
    ASSERT_TRUE(der);
    const auto imprint = cat(kSha256ImprintPrefix, digest);
    ASSERT_EQ(imprint.size(), 49u);
    // The length 52 is 3 bytes of version and 49 of imprint. A false CertReq is the default value
    // and therefore leaves no bytes in DER.
    EXPECT_EQ(*der, cat(cat({0x30, 52, 0x02, 0x01, 0x01}, imprint), {}));

    // The same object is encoded again after the change. The BOOLEAN adds three bytes, so the
    // length goes from 52 to 55.
    request->CertReq = true;
    der = request->Marshal();
    ASSERT_TRUE(der);
    EXPECT_EQ(*der, cat(cat({0x30, 55, 0x02, 0x01, 0x01}, imprint), {0x01, 0x01, 0xFF}));
}

TEST(Request, NonceIsAMinimalPositiveInteger) {
    const auto digest = digestOf(32);
    auto request = time3161::NewTsRequest(CryptoHash::SHA256, digest);
    ASSERT_TRUE(request);
    request->CertReq = true;
    bool sawShort = false, sawPadded = false, sawSixteen = false;
    std::vector<uint8_t> previous;
    // Many draws are needed because short nonces are rare: with sixteen random bytes the first
    // nine bits must be zero, about one draw in 512, so 5000 draws give about ten.
    for (int i = 0; i < 5000; i++) {
        ASSERT_TRUE(request->TsRandom());
        auto der = request->Marshal();
        ASSERT_TRUE(der);
        // 30 L | 02 01 01 | imprint (49) | 02 n nonce | 01 01 FF
        ASSERT_EQ((*der)[0], 0x30);
        // One length byte is enough: with a nonce of 17 bytes the request has 72 bytes of content,
        // below the 128 where DER switches to the long form.
        ASSERT_EQ((*der)[1], der->size() - 2);
        // The imprint starts after two header bytes and three of version, and its 49 bytes end at
        // offset 54, where the nonce's tag follows.
        ASSERT_EQ(std::vector<uint8_t>(der->begin() + 5, der->begin() + 54), cat(kSha256ImprintPrefix, digest));
        ASSERT_EQ((*der)[54], 0x02);
        const size_t n = (*der)[55];
        ASSERT_EQ(der->size(), 56 + n + 3);
        std::vector<uint8_t> nonce(der->begin() + 56, der->begin() + 56 + static_cast<long>(n));
        ASSERT_GE(n, 1u);
        // Seventeen is sixteen value bytes plus one leading 00 that keeps the number positive.
        ASSERT_LE(n, 17u);
        // Minimal two's complement of a positive number: a leading 00 only in
        // front of a byte of 80 or more.
        if (n > 1 && nonce[0] == 0x00) {
            ASSERT_GE(nonce[1], 0x80);
        } else {
            ASSERT_LT(nonce[0], 0x80);
        }
        if (n == 17) sawPadded = true;
        if (n == 16) sawSixteen = true;
        if (n < 16) sawShort = true;
        ASSERT_EQ(std::vector<uint8_t>(der->end() - 3, der->end()), (std::vector<uint8_t>{0x01, 0x01, 0xFF}));
        // Calling TsRandom again on the same request must replace the earlier nonce.
        ASSERT_NE(nonce, previous);
        previous = nonce;
    }
    EXPECT_TRUE(sawShort);
    EXPECT_TRUE(sawPadded);
    EXPECT_TRUE(sawSixteen);
}

// CertReq stays false here, so the nonce is the last element and can be compared at the end of the
// encoding. Leading zeros are dropped, 80 01 gets a 00 in front so that it does not read as
// negative, and an all-zero draw keeps one 00 because an INTEGER needs at least one content byte.
TEST(Request, NonceEncodingRules) {
    auto request = time3161::NewTsRequest(CryptoHash::SHA256, digestOf(32));
    ASSERT_TRUE(request);
    struct Case {
        std::vector<uint8_t> drawn;
        std::vector<uint8_t> encoded;
    } cases[] = {
        {{0x00, 0x00, 0x12, 0x34}, {0x02, 0x02, 0x12, 0x34}},
        {{0x80, 0x01}, {0x02, 0x03, 0x00, 0x80, 0x01}},
        {{0x7f, 0xff}, {0x02, 0x02, 0x7f, 0xff}},
        {{0x00, 0x00}, {0x02, 0x01, 0x00}},
    };
    for (const auto& c : cases) {
        request->Random = c.drawn;
        auto der = request->Marshal();
        ASSERT_TRUE(der);
        EXPECT_EQ(std::vector<uint8_t>(der->end() - static_cast<long>(c.encoded.size()), der->end()), c.encoded);
    }
}

TEST(Request, WrongDigestLengthKeepsTheImprint) {
    const auto digest = digestOf(32);
    auto request = time3161::NewTsRequest(CryptoHash::SHA256, digest);
    ASSERT_TRUE(request);
    // The lengths are empty, one below, one above, and 20, which would fit SHA1 but not the hash
    // function named in the call.
    for (size_t n : {0u, 31u, 33u, 20u}) {
        SCOPED_TRACE(n);
        // The refused digest starts at 1 and the stored one at 0xd0, so a partial overwrite would
        // be visible in the checks below.
        auto status = request->TsSetOidDigest(CryptoHash::SHA256, digestOf(n, 1));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), "timesign: Invalid Message Digest.");
        EXPECT_EQ(request->MsHash.HashedMessage, digest);
        EXPECT_EQ(request->MsHash.HashAlgorithm.Algorithm.ToString(), "2.16.840.1.101.3.4.2.1");
    }
    // The constructor function passes the same refusal on, so no request with a bad digest comes
    // out of it.
    auto none = time3161::NewTsRequest(CryptoHash::SHA256, digestOf(31));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), time3161::ErrInvalidDigest);
}

TEST(Request, OtherDigestRows) {
    struct Case {
        CryptoHash hash;
        size_t size;
        const char* oid;
    } cases[] = {
        {CryptoHash::SHA1, 20, "1.3.14.3.2.26"},          {CryptoHash::MD5, 16, "1.2.840.113549.2.5"},
        {CryptoHash::SHA384, 48, "2.16.840.1.101.3.4.2.2"}, {CryptoHash::SHA512, 64, "2.16.840.1.101.3.4.2.3"},
        {CryptoHash::SHA3_256, 32, "2.16.840.1.101.3.4.2.8"}, {CryptoHash::MD4, 16, "1.2.840.113549.2.4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oid);
        auto request = time3161::NewTsRequest(c.hash, digestOf(c.size));
        ASSERT_TRUE(request);
        EXPECT_EQ(request->MsHash.HashAlgorithm.Algorithm.ToString(), c.oid);
        // Absent parameters differ from an encoded NULL, which would add two bytes to the
        // algorithm SEQUENCE.
        EXPECT_FALSE(request->MsHash.HashAlgorithm.Parameters);
        auto der = request->Marshal();
        ASSERT_TRUE(der);
        time3161::TsRequest back;
        auto rest = time3161::Unmarshal(*der, back);
        ASSERT_TRUE(rest);
        // Unmarshal returns the bytes it did not use. An empty rest shows that the encoded lengths
        // cover the whole request.
        EXPECT_TRUE(rest->empty());
        EXPECT_EQ(back.MsHash.HashedMessage, digestOf(c.size));
    }
}

TEST(RequestDeathTest, HashFunctionsWithoutSizeOrRowStopTheProgram) {
    // This style runs each statement in a freshly started process, so the abort does not end the
    // test run itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    time3161::TsRequest request;
    EXPECT_DEATH((void)request.TsSetOidDigest(static_cast<CryptoHash>(999), digestOf(32)), "unavailable");
    // Twenty bytes is the right length for RIPEMD160, so the stop is due to the missing registry
    // row and not to the digest.
    EXPECT_DEATH((void)request.TsSetOidDigest(CryptoHash::RIPEMD160, digestOf(20)), "object identifier");
    EXPECT_DEATH((void)request.TsSetOidDigest(CryptoHash::SHA512_256, digestOf(32)), "object identifier");
}

TEST(Request, OpensslReadsTheRequest) {
    const auto digest = digestOf(32);
    auto request = time3161::NewTsRequest(CryptoHash::SHA256, digest);
    ASSERT_TRUE(request);
    request->CertReq = true;
    ASSERT_TRUE(request->TsRandom());
    auto der = request->Marshal();
    ASSERT_TRUE(der);
    const unsigned char* p = der->data();
    TS_REQ* parsed = d2i_TS_REQ(nullptr, &p, static_cast<long>(der->size()));
    ASSERT_NE(parsed, nullptr);
    // The parser moves the pointer past what it read. Reaching the end means that OpenSSL left no
    // byte over.
    EXPECT_EQ(p, der->data() + der->size());
    EXPECT_EQ(TS_REQ_get_version(parsed), 1);
    EXPECT_EQ(TS_REQ_get_cert_req(parsed), 1);
    EXPECT_EQ(TS_REQ_get_policy_id(parsed), nullptr);
    EXPECT_NE(TS_REQ_get_nonce(parsed), nullptr);
    ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(parsed));
    // The imprint still belongs to the parsed request, so its bytes are copied and compared before
    // the request is freed below.
    EXPECT_EQ(std::vector<uint8_t>(msg->data, msg->data + msg->length), digest);
    TS_REQ_free(parsed);
}

}  // namespace
