// Signing with a key on SoftHSM2, a real PKCS#11 token, named by a URI.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/softhsm/softhsm.h"
#include "fixtures/token/token.h"
#include "pkcs11/pkcs11.h"

namespace {

constexpr char kPin[] = "246810";

bool verifies(EVP_PKEY* key, const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// A token "signing" holding two RSA keys, "release" (id 01) and "staging"
// (id 02), and a PIN file only its owner can read.
class Pkcs11 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(softhsm::ModulePath(), "") << "SoftHSM2 is not installed (scripts/setup.sh --all installs it)";
        hsm.Install();
        ::unsetenv("BRIMOR_PKCS11_PIN");
        ::unsetenv("BRIMOR_TEST_P11_HIDE");
        ASSERT_TRUE(hsm.InitToken("signing", kPin));
        ASSERT_TRUE(hsm.ImportKey("signing", kPin, release.get(), "release", "01"));
        ASSERT_TRUE(hsm.ImportKey("signing", kPin, staging.get(), "staging", "02"));
        pinFile = hsm.dir().Write("pin", std::string(kPin) + "\n");
        ::chmod(pinFile.c_str(), 0600);
        hsm.ClearTrace();
    }
    void TearDown() override {
        ::unsetenv("BRIMOR_PKCS11_PIN");
        ::unsetenv("BRIMOR_TEST_P11_HIDE");
    }

    std::string uri(const std::string& path) const { return hsm.Uri(path, "pin-source=" + pinFile); }

    softhsm::SoftHsm hsm;
    std::shared_ptr<EVP_PKEY> release = softhsm::NewRsaKey();
    std::shared_ptr<EVP_PKEY> staging = softhsm::NewRsaKey();
    std::string pinFile;
};

// The key the URI names signs, by label or by identifier; one login however
// many threads sign at once, each in a session of its own.
TEST_F(Pkcs11, SignsWithTheNamedKeyFromManyThreadsAfterOneLogin) {
    const std::vector<uint8_t> data = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'a', 't', 't', 'r', 's'};
    for (const char* path : {"token=signing;object=release;type=private", "token=signing;id=%01"}) {
        SCOPED_TRACE(path);
        hsm.ClearTrace();
        auto signer = pkcs11::UriSigner::Open(uri(path));
        ASSERT_TRUE(signer) << signer.error().message();
        EXPECT_EQ((*signer)->kind(), pkcs11::KeyKind::kRsa);
        constexpr int kThreads = 4, kEach = 6;
        std::vector<std::vector<uint8_t>> values(kThreads * kEach);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    auto value = (*signer)->Sign(data);
                    if (value) values[static_cast<size_t>(t * kEach + i)] = std::move(*value);
                }
            });
        }
        for (auto& thread : threads) thread.join();
        for (const auto& value : values) {
            ASSERT_TRUE(verifies(release.get(), data, value));
            EXPECT_FALSE(verifies(staging.get(), data, value));
            EXPECT_EQ(value, values[0]);  // RSASSA-PKCS1-v1_5 is deterministic
        }
        EXPECT_EQ(hsm.Count("C_Login"), 1u);
        EXPECT_EQ(hsm.Count("C_Sign"), static_cast<size_t>(kThreads * kEach));
        // The login's session, and at most one more per thread.
        EXPECT_LE(hsm.Count("C_OpenSession"), static_cast<size_t>(1 + kThreads));
    }
}

// A module registered with p11-kit is taken by its name: the Debian package
// registers SoftHSM2 as "softhsm2".
TEST_F(Pkcs11, ModuleRegisteredWithP11KitByName) {
    auto signer = pkcs11::UriSigner::Open("pkcs11:token=signing;object=release?module-name=softhsm2&pin-source=" +
                                          pinFile);
    ASSERT_TRUE(signer) << signer.error().message();
    const std::vector<uint8_t> data = {1, 2, 3};
    auto value = (*signer)->Sign(data);
    ASSERT_TRUE(value);
    EXPECT_TRUE(verifies(release.get(), data, *value));
}

// A token without CKM_SHA256_RSA_PKCS signs a DigestInfo made here with
// CKM_RSA_PKCS: the same signature value.
TEST_F(Pkcs11, RawRsaOverADigestInfoWhenTheTokenLacksSha256Rsa) {
    const std::vector<uint8_t> data(1000, 0x5a);
    auto direct = pkcs11::UriSigner::Open(uri("token=signing;object=release"));
    ASSERT_TRUE(direct) << direct.error().message();
    auto expected = (*direct)->Sign(data);
    ASSERT_TRUE(expected);
    direct->reset();

    ::setenv("BRIMOR_TEST_P11_HIDE", "40", 1);
    hsm.ClearTrace();
    auto raw = pkcs11::UriSigner::Open(uri("token=signing;object=release"));
    ASSERT_TRUE(raw) << raw.error().message();
    auto value = (*raw)->Sign(data);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, *expected);
    EXPECT_EQ(hsm.Count("C_SignInit CKM_RSA_PKCS"), 1u);
}

// The PIN from pin-source=, else from BRIMOR_PKCS11_PIN; a PIN file that
// others can read and a PIN in the URI itself are refused before any login.
TEST_F(Pkcs11, PinSources) {
    const std::string path = "token=signing;object=release";
    ::setenv("BRIMOR_PKCS11_PIN", kPin, 1);
    EXPECT_TRUE(pkcs11::UriSigner::Open(hsm.Uri(path)));
    EXPECT_TRUE(pkcs11::UriSigner::Open(hsm.Uri(path, "pin-source=file://" + pinFile)));

    ::setenv("BRIMOR_PKCS11_PIN", "wrong", 1);
    EXPECT_TRUE(pkcs11::UriSigner::Open(uri(path)));  // the URI's source comes first

    const std::string shared = hsm.dir().Write("shared-pin", kPin);
    const std::string directory = hsm.dir() / "tokens";
    struct Case {
        std::string uri;
        mode_t mode;
        std::string error;
    } cases[] = {
        {hsm.Uri(path, "pin-source=" + shared), 0640, "PIN file " + shared + " is readable by others; chmod 600 it"},
        {hsm.Uri(path, "pin-source=" + shared), 0604, "PIN file " + shared + " is readable by others; chmod 600 it"},
        {hsm.Uri(path, "pin-source=" + directory), 0, directory + " is not a regular file"},
        {hsm.Uri(path, "pin-source=pin"), 0, "pin-source pin is not an absolute file path"},
        {hsm.Uri(path, "pin-value=246810"), 0,
         "a PIN in the PKCS#11 URI (pin-value=) is visible to every user; use pin-source= or BRIMOR_PKCS11_PIN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        if (c.mode != 0) ::chmod(shared.c_str(), c.mode);
        hsm.ClearTrace();
        auto signer = pkcs11::UriSigner::Open(c.uri);
        ASSERT_FALSE(signer);
        EXPECT_EQ(signer.error().message(), c.error);
        EXPECT_EQ(hsm.Count("C_Login"), 0u);
    }
}

// What the URI names must be there, once: the module, one token, one key.
TEST_F(Pkcs11, RefusesWhatTheUriDoesNotNameExactly) {
    ASSERT_TRUE(hsm.InitToken("second", kPin));
    const std::string query = "pin-source=" + pinFile;
    const std::string notAModule = hsm.dir().Write("not-a-module.so", "text");
    struct Case {
        std::string uri;
        std::string error;
    } cases[] = {
        {hsm.Uri("token=signing;object=absent", query), "no private key on the token matches the PKCS#11 URI"},
        {hsm.Uri("token=signing", query), "2 private keys match the PKCS#11 URI; name one with object= or id="},
        {hsm.Uri("token=signing;object=release;type=public", query),
         "the PKCS#11 URI names no private key: sign with type=private"},
        {hsm.Uri("object=release", query), "2 tokens match the PKCS#11 URI; name one with token= or serial="},
        {hsm.Uri("token=absent;object=release", query), "no token matches the PKCS#11 URI"},
        {"pkcs11:token=signing?module-path=/nonexistent/module.so",
         "cannot load PKCS#11 module /nonexistent/module.so"},
        {"pkcs11:token=signing?module-path=" + notAModule, "cannot load PKCS#11 module " + notAModule},
        {"pkcs11:token=signing?module-path=lib/module.so", "module-path lib/module.so is not an absolute path"},
        {"pkcs11:token=signing?module-name=brimor-no-such-module",
         "no PKCS#11 module named brimor-no-such-module is registered with p11-kit"},
        {"pkcs11:token=signing;object=release", "the PKCS#11 URI names no module: add module-path= or module-name="},
        {"token=signing", "not a PKCS#11 URI: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        auto signer = pkcs11::UriSigner::Open(c.uri);
        ASSERT_FALSE(signer);
        // Loading failures go on with the loader's own words.
        EXPECT_EQ(signer.error().message().substr(0, c.error.size()), c.error);
    }
}

// A wrong PIN is the token's refusal. A token whose PIN is locked is not
// tried at all; one that locks it on this try says so.
TEST_F(Pkcs11, WrongPinAndLockedToken) {
    ::setenv("BRIMOR_PKCS11_PIN", "135790", 1);
    const std::string path = hsm.Uri("token=signing;object=release");
    auto signer = pkcs11::UriSigner::Open(path);
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().message(), "token \"signing\" refused the PIN: The password or PIN is incorrect (0xa0)");

    ::setenv("BRIMOR_PKCS11_PIN", kPin, 1);
    for (const char* how : {"flag", "login"}) {
        SCOPED_TRACE(how);
        ::setenv("BRIMOR_TEST_P11_LOCKED", how, 1);
        hsm.ClearTrace();
        signer = pkcs11::UriSigner::Open(path);
        ::unsetenv("BRIMOR_TEST_P11_LOCKED");
        ASSERT_FALSE(signer);
        EXPECT_EQ(signer.error().message(), "the user PIN of token \"signing\" is locked");
        EXPECT_EQ(hsm.Count("C_Login"), std::strcmp(how, "flag") == 0 ? 0u : 1u);
    }
    EXPECT_TRUE(pkcs11::UriSigner::Open(path));
}

// SM2 where the token has it: the test token's vendor mechanism, its keys
// named by their labels. The token takes no locking arguments, so every call
// takes its turn; four threads still sign, after one login.
TEST(Pkcs11TestToken, Sm2AndRsaByTheVendorsToken) {
    testtoken::TestToken token;
    token.Install();
    ::setenv("BRIMOR_PKCS11_PIN", token.pin.c_str(), 1);
    const std::string query = "?module-path=" + testtoken::ModulePath();
    const std::vector<uint8_t> data = {'a', 't', 't', 'r', 's'};
    for (auto kind : {testtoken::KeyKind::kSm2, testtoken::KeyKind::kRsa}) {
        const bool sm2 = kind == testtoken::KeyKind::kSm2;
        SCOPED_TRACE(sm2 ? "SM2" : "RSA");
        token.Write();
        auto signer = pkcs11::UriSigner::Open("pkcs11:token=brimor%20test%20token;object=" +
                                              std::string(sm2 ? "sm2-container" : "rsa-container") + query);
        ASSERT_TRUE(signer) << signer.error().message();
        EXPECT_EQ((*signer)->kind(), sm2 ? pkcs11::KeyKind::kSm2 : pkcs11::KeyKind::kRsa);
        std::vector<std::vector<uint8_t>> values(8);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (size_t i = t; i < values.size(); i += 4) {
                    auto value = (*signer)->Sign(data);
                    if (value) values[i] = std::move(*value);
                }
            });
        }
        for (auto& thread : threads) thread.join();
        for (const auto& value : values) {
            EXPECT_TRUE(sm2 ? testtoken::VerifySm2(token.Key(kind), data, value)
                            : testtoken::VerifyRsa(token.Key(kind), data, value));
        }
        EXPECT_EQ(token.Count("C_Login"), 1u);
    }
    ::unsetenv("BRIMOR_PKCS11_PIN");
}

TEST(Pkcs11PinFile, DropsOneLineEnd) {
    testsupport::TestDir dir;
    struct Case {
        std::string text;
        std::string pin;
    } cases[] = {{"1234\n", "1234"}, {"1234\r\n", "1234"}, {"1234", "1234"}, {"12 34\n\n", "12 34\n"}, {"", ""}};
    for (const Case& c : cases) {
        const std::string path = dir.Write("pin", c.text);
        ::chmod(path.c_str(), 0600);
        auto pin = pkcs11::ReadPinFile(path);
        ASSERT_TRUE(pin);
        EXPECT_EQ(*pin, c.pin);
    }
    const std::string big = dir.Write("big", std::string(4097, '1'));
    ::chmod(big.c_str(), 0600);
    auto pin = pkcs11::ReadPinFile(big);
    ASSERT_FALSE(pin);
    EXPECT_EQ(pin.error().message(), big + " is larger than 4096 bytes");
}

}  // namespace
