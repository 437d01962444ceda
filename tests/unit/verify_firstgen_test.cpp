// First-generation signatures: a bare RSA signature and a PEM certificate.
#include <gtest/gtest.h>

#include <filesystem>

#include <openssl/evp.h>

#include "fixtures/logcapture/logcapture.h"
#include "fixtures/pki/pki.h"
#include "sha256/sha256.h"
#include "support/testsupport.h"
#include "verify/verify.h"

namespace {

using der::Bytes;
using pki::Algorithm;

// RSASSA-PKCS1-v1_5 with SHA-256 over `message`.
Bytes rsaSign(EVP_PKEY* key, der::ByteView message) {
    OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    // No padding is chosen, and for an RSA key OpenSSL then uses PKCS #1 v1.5.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), 1);
    // With a null buffer this call signs nothing and only gives the largest length the signature
    // can have.
    EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()), 1);
    Bytes sig(len);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()), 1);
    // The second call has set len to the length really written, which may be smaller than the size
    // first given.
    sig.resize(len);
    return sig;
}

// The 64 lowercase hexadecimal characters of the data's SHA-256, with or
// without the zero byte after them.
Bytes hexText(der::ByteView data, bool withZero) {
    static const char kDigits[] = "0123456789abcdef";
    Bytes text;
    const Bytes digest = sha256::Sha256(data).value();
    for (uint8_t b : digest) {
        // High half first: 0x5a gives '5' and then 'a', so the 32 bytes of the digest become 64
        // characters.
        text.push_back(static_cast<uint8_t>(kDigits[b >> 4]));
        text.push_back(static_cast<uint8_t>(kDigits[b & 15]));
    }
    if (withZero) text.push_back(0);
    return text;
}

// Trusts the RSA and SM2 chains of the test PKI, root and intermediate each, for the length of one
// test.
class FirstGeneration : public ::testing::Test {
protected:
    void SetUp() override {
        auto& p = pki::Pki::Get();
        std::filesystem::create_directories(dir / "certs");
        p.Root(Algorithm::kRsa).WriteCert(dir / "certs/root.crt");
        p.Intermediate(Algorithm::kRsa).WriteCert(dir / "certs/intermediate.crt");
        p.Root(Algorithm::kSm2).WriteCert(dir / "certs/sm2root.crt");
        p.Intermediate(Algorithm::kSm2).WriteCert(dir / "certs/sm2intermediate.crt");
        // The folder is read at this call, so the certificates have to be written before it.
        cert::LoadTrustList(dir / "certs");
    }
    // The trust list belongs to the whole process. The folder "none" is never created, so loading
    // from it leaves nothing of this test's list behind.
    void TearDown() override { cert::LoadTrustList(dir / "none"); }
    testsupport::TestDir dir;
};

TEST_F(FirstGeneration, SignedValueIsTheDigestOfTheHexTextWithItsZeroByte) {
    const auto& cred = pki::Pki::Get().Signer(Algorithm::kRsa, 2);
    const Bytes data(5000, 0x61);
    // The hash is taken twice: hexText turns the SHA-256 of the data into 65 bytes, 64 characters
    // and the zero, and rsaSign hashes those again as its message.
    const Bytes signature = rsaSign(cred.pkey(), hexText(data, true));
    EXPECT_TRUE(verify::VerifyFinalUsedSign(data, signature, der::AsBytes(cred.certPem)));

    Bytes changed = data;
    // One changed byte gives another digest and so another hex text, which the signature no longer
    // matches.
    changed[100] = 0x62;
    auto bad = verify::VerifyFinalUsedSign(changed, signature, der::AsBytes(cred.certPem));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "签名验证失败");

    // Over the 64 characters alone it is another value.
    auto withoutZero = verify::VerifyFinalUsedSign(data, rsaSign(cred.pkey(), hexText(data, false)),
                                                   der::AsBytes(cred.certPem));
    ASSERT_FALSE(withoutZero);
    EXPECT_EQ(withoutZero.error().message(), "签名验证失败");
}

// The certificate type asked for (SetVerifyPolicy) holds for a valid
// first-generation signature as for a second-generation one: checked
// before the trust decision, which by itself would let an app-store
// certificate through whatever was asked.
TEST_F(FirstGeneration, RequestedCertificateType) {
    const auto& cred = pki::Pki::Get().Signer(Algorithm::kRsa, 2);
    const Bytes data(300, 0x33);
    const Bytes signature = rsaSign(cred.pkey(), hexText(data, true));
    // The signer's certificate is of type 2. Requesting 0 accepts it as well as requesting 2, so 0
    // asks for no particular type.
    struct Case {
        int requested;
        const char* error;  // nullptr: verified
    } cases[] = {
        {0, nullptr},
        {1, "certificate type 1 required, signer is type 2"},
        {2, nullptr},
        {3, "certificate type 3 required, signer is type 2"},
        {4, "certificate type 4 required, signer is type 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        logcapture::ToolLog log(logging::LevelWarning);
        cert::SetVerifyPolicy(c.requested);
        auto result = verify::VerifyFinalUsedSign(data, signature, der::AsBytes(cred.certPem));
        // The policy is process-wide, so it goes back to 0 before the assertions: a failing ASSERT
        // leaves the test at once and would otherwise hand the policy on to later tests.
        cert::SetVerifyPolicy(0);
        if (c.error == nullptr) {
            EXPECT_TRUE(result);
            EXPECT_TRUE(log.Messages(logging::LevelWarning).empty());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.error);
            // The refusal shows twice: the returned error names the two types, while the log has
            // one general warning.
            EXPECT_EQ(log.Messages(logging::LevelWarning), std::vector<std::string>{"check current certificate failed"});
        }
    }
}

TEST_F(FirstGeneration, Refusals) {
    auto& p = pki::Pki::Get();
    const Bytes data(100, 0x01);
    // The cases follow the order of the checks. Text that is no certificate fails at reading. The
    // ECDSA certificate comes with an RSA signature that could not match, yet the expected error
    // is about the certificate, so trust is decided first. The SM2 chain is in the trust list, so
    // there it is the algorithm that is refused. The last certificate is trusted, and an empty
    // signature gives the same error as a wrong one.
    struct Case {
        const char* name;
        std::string certPem;
        Bytes signature;
        const char* error;
    } cases[] = {
        {"not a certificate", "hello", {}, "failed to read certificate from pem"},
        {"untrusted", p.Signer(Algorithm::kEcdsa, 2).certPem,
         rsaSign(p.Signer(Algorithm::kRsa, 2).pkey(), hexText(data, true)), "Certificate verification failed!"},
        {"developer of another machine", p.Developer(Algorithm::kRsa, "elsewhere").certPem,
         rsaSign(p.Signer(Algorithm::kRsa, 2).pkey(), hexText(data, true)), "Certificate verification failed!"},
        {"SM2", p.Signer(Algorithm::kSm2, 2).certPem, Bytes(64, 1), "SM2 first-version signatures are not supported"},
        {"empty signature", p.Signer(Algorithm::kRsa, 2).certPem, {}, "签名验证失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = verify::VerifyFinalUsedSign(data, c.signature, der::AsBytes(c.certPem));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
    }
}

}  // namespace
