// The signing-time check: the timestamp token of a signature.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "der/pem.h"
#include "fixtures/logcapture/logcapture.h"
#include "fixtures/pki/pki.h"
#include "fixtures/tsa/tsa.h"
#include "pkcs7/attach.h"
#include "pkcs7/pkcs7.h"
#include "support/testsupport.h"
#include "time3161/errors.h"
#include "verify/verify.h"

namespace {

using der::Bytes;
using fixtures::tsa::TestTsa;
using pki::Algorithm;

// Fetches timestamp tokens from two test authorities, puts them as unauthenticated attributes on a
// hand-made signer information and checks which outcome verifySignTime gives: no token, valid or
// invalid. The log is compared as well, since it tells the reasons for a refusal apart. The
// signature value is a made-up run of 256 bytes, because the check concerns the token over it and
// not the signature itself. Trust list, extra anchors and environment variables belong to the
// whole process, so they are set up before each test and cleared after it.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// tsa_ is covered by the anchors that SetUp loads, while stranger_ signs with a throwaway signer
// outside them. Both are shared by the tests of the class, so whatever a test changes on them has
// to be put back.
class SignTime : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tsa_ = new TestTsa();
        stranger_ = new TestTsa(fixtures::tsa::NewThrowawaySigner());
    }
    static void TearDownTestSuite() {
        delete tsa_;
        delete stranger_;
    }
    void SetUp() override {
        auto& p = pki::Pki::Get();
        std::filesystem::create_directories(dir / "certs");
        p.Root(Algorithm::kRsa).WriteCert(dir / "certs/root.crt");
        p.Intermediate(Algorithm::kRsa).WriteCert(dir / "certs/intermediate.crt");
        cert::LoadTrustList(dir / "certs");
        unsetenv("BRIMOR_TSA_ROOTS");
        // The timestamp anchors are built from the trust list and the variable at this call, so it
        // has to follow both changes.
        verify::ReloadTrustedTsaRoots();
        // Valid from half an hour ago for a day: the authority's own
        // certificate (valid from an hour ago for a year) covers every
        // generation time tried around it.
        static const pki::Credential shortLived = [&] {
            pki::CertSpec spec;
            spec.commonName = "short-lived signer";
            spec.key = p.LeafKey(Algorithm::kRsa);
            spec.issuer = &p.Intermediate(Algorithm::kRsa);
            spec.notBefore = -1800;
            spec.notAfter = 86400;
            spec.policies = {{pki::PolicyOid(2, 1), {}}};
            return pki::Issue(spec);
        }();
        // The credential is a function-local static, issued in the first SetUp and kept for the
        // rest of the program, so the pointer stays valid in all tests. Its validity counts from
        // that first SetUp.
        signerCred_ = &shortLived;
        signer_ = layer::SignerInfo{};
        // This is the value a token has to cover to belong to the signature.
        signer_.EncryptedDigest = Bytes(256, 0x42);
    }
    void TearDown() override {
        unsetenv("BRIMOR_TSA_ROOTS");
        cert::LoadTrustList(dir / "none");
        // Comes last, so that the anchors are rebuilt after the variable and the trust list have
        // been cleared.
        verify::ReloadTrustedTsaRoots();
    }

    // A token over `value` from `authority`, as DER.
    static time3161::TimeStampToken tokenOf(TestTsa& authority, der::ByteView value,
                                            std::optional<time_t> genTime = std::nullopt) {
        // The client finds its authority through this variable, so this line decides which of the
        // two answers.
        setenv("BRIMOR_TSA_URL", authority.Url().c_str(), 1);
        authority.SetGenTime(genTime);
        auto response = pkcs7::getAuthorizedTsaResp(value, 15);
        // The authority is shared, and a fixed time left on it would show up in the next token.
        authority.SetGenTime(std::nullopt);
        unsetenv("BRIMOR_TSA_URL");
        EXPECT_TRUE(response) << response.error().message();
        return *response->Token;
    }
    // A test can change fields of a decoded token and encode it again: the result is still
    // well-formed DER, so a refusal comes from the verification and not from the parsing.
    static Bytes encode(const time3161::TimeStampToken& token) { return *time3161::Marshal(token); }
    // The unauthenticated attribute of a token (value: SET { token }).
    static layer::attribute tokenAttribute(const Bytes& element) {
        // The SET goes around whatever bytes are given, a token or not: 04 02 01 02 becomes 31 04
        // 04 02 01 02.
        return layer::attribute{verify::kOidTimestampToken, der::EncodeElement(der::kSet, element)};
    }
    // The attribute list is replaced each time, so several checks in one test do not add up, and
    // signer_ keeps the last list afterwards.
    int check(std::vector<layer::attribute> attributes) {
        signer_.UnauthenticatedAttributes = std::move(attributes);
        return verify::verifySignTime(cert::NewCert(signerCred_->x509()), signer_);
    }
    // Read back from the certificate, this is the encoded whole second, which the tests at the
    // exact boundary need.
    int64_t notAfter() const { return cert::NewCert(signerCred_->x509()).GetX509NotAfter(); }
    int64_t notBefore() const { return cert::NewCert(signerCred_->x509()).GetX509NotBefore(); }

    testsupport::TestDir dir;
    const pki::Credential* signerCred_ = nullptr;
    layer::SignerInfo signer_;
    static TestTsa* tsa_;
    static TestTsa* stranger_;
};
TestTsa* SignTime::tsa_ = nullptr;
TestTsa* SignTime::stranger_ = nullptr;

TEST_F(SignTime, NoToken) {
    logcapture::ToolLog log;
    EXPECT_EQ(check({}), verify::kSignTimeNoToken);
    // An attribute with another identifier is passed over without a log line.
    EXPECT_EQ(check({layer::attribute{layer::kOidChunkSignerInfo, {0x30, 0x00}}}), verify::kSignTimeNoToken);
    EXPECT_TRUE(log.Records().empty());
    // signer_ still holds the attribute from the check just before.
    EXPECT_FALSE(verify::getAttachToken(signer_));

    // An attribute that holds no token: a debug line, and no token.
    EXPECT_EQ(check({tokenAttribute({0x04, 0x02, 0x01, 0x02})}), verify::kSignTimeNoToken);
    auto debug = log.Messages(logging::LevelDebug);
    ASSERT_EQ(debug.size(), 1u);
    // The decoding error, the bytes left over, the tag number, class and
    // constructed flag of the value element (the SET).
    EXPECT_EQ(debug[0], "der: expected universal 16 constructed, found universal 4 0 17 0 true");

    // A token followed by one byte more.
    log.Clear();
    // The token itself is good and covers the right value, so the extra byte is the only
    // difference from a valid attribute.
    Bytes trailing = encode(tokenOf(*tsa_, signer_.EncryptedDigest));
    trailing.push_back(0x00);
    EXPECT_EQ(check({tokenAttribute(trailing)}), verify::kSignTimeNoToken);
    debug = log.Messages(logging::LevelDebug);
    ASSERT_EQ(debug.size(), 1u);
    // The token was decoded without error, but 1 byte is left over. That counts as having no
    // token, not as an invalid one.
    EXPECT_EQ(debug[0], "no error 1 17 0 true");
}

TEST_F(SignTime, ValidToken) {
    logcapture::ToolLog log;
    // The token is over EncryptedDigest, its authority is trusted and its time is the present,
    // well inside the signer's validity.
    EXPECT_EQ(check({tokenAttribute(encode(tokenOf(*tsa_, signer_.EncryptedDigest)))}), verify::kSignTimeValid);
    EXPECT_EQ(log.Messages(logging::LevelDebug), std::vector<std::string>{"timeToken verify ok!"});
    EXPECT_TRUE(log.Messages(logging::LevelWarning).empty());
}

// Both ends of the validity belong to it: a token made exactly at not-before or not-after is
// valid, and one second further out on either side is not.
TEST_F(SignTime, GenerationTimeAgainstTheValidity) {
    struct Case {
        const char* name;
        int64_t genTime;
        int outcome;
    } cases[] = {
        {"one second before not-after", notAfter() - 1, verify::kSignTimeValid},
        {"exactly not-after", notAfter(), verify::kSignTimeValid},
        {"one second after not-after", notAfter() + 1, verify::kSignTimeInvalid},
        {"exactly not-before", notBefore(), verify::kSignTimeValid},
        {"one second before not-before", notBefore() - 1, verify::kSignTimeInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The token is fetched before the log is opened, so the log holds only what the check
        // writes.
        const Bytes token = encode(tokenOf(*tsa_, signer_.EncryptedDigest, static_cast<time_t>(c.genTime)));
        logcapture::ToolLog log;
        EXPECT_EQ(check({tokenAttribute(token)}), c.outcome);
        if (c.outcome == verify::kSignTimeInvalid) {
            // The wording is the same on both sides, also for a time before the certificate became
            // valid.
            EXPECT_EQ(log.Messages(logging::LevelWarning), std::vector<std::string>{"certificate expired!"});
        }
    }
}

TEST_F(SignTime, TokenOfAnotherSignature) {
    // As long as the signer's value but of 0x43 where that has 0x42, so the two differ in content
    // alone. The token is good in itself and fails only because it covers the other bytes.
    const Bytes other(256, 0x43);
    logcapture::ToolLog log;
    EXPECT_EQ(check({tokenAttribute(encode(tokenOf(*tsa_, other)))}), verify::kSignTimeInvalid);
    auto warnings = log.Messages(logging::LevelWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(startsWith(warnings[0], "verify signTime: the timestamp token is not over this signature"))
        << warnings[0];
}

TEST_F(SignTime, AuthorityOutsideTheAnchors) {
    const Bytes token = encode(tokenOf(*stranger_, signer_.EncryptedDigest));
    logcapture::ToolLog log;
    EXPECT_EQ(check({tokenAttribute(token)}), verify::kSignTimeInvalid);
    auto warnings = log.Messages(logging::LevelWarning);
    ASSERT_EQ(warnings.size(), 1u);
    // Only the start is compared, up to the two spaces that belong to the message; the reason
    // after them is left open.
    EXPECT_TRUE(startsWith(warnings[0], "verify signTime:  ")) << warnings[0];

    // Trusted through the extra anchors of the setting.
    testsupport::TestDir extra;
    // The line before the PEM block checks that the reader of this file skips text outside the
    // blocks.
    const std::string roots = extra.Write("roots.pem", "junk before\n" + fixtures::tsa::CertPem(stranger_->RootCert()));
    setenv("BRIMOR_TSA_ROOTS", roots.c_str(), 1);
    verify::ReloadTrustedTsaRoots();
    // The very token refused above is now accepted: nothing but the anchors has changed.
    EXPECT_EQ(check({tokenAttribute(token)}), verify::kSignTimeValid);

    // With no anchors at all no token is valid.
    cert::LoadTrustList(dir / "none");
    unsetenv("BRIMOR_TSA_ROOTS");
    verify::ReloadTrustedTsaRoots();
    EXPECT_TRUE(verify::TrustedTsaRoots().empty());
    // Even the usual authority, valid in the other tests, is refused once the list of anchors is
    // empty.
    EXPECT_EQ(check({tokenAttribute(encode(tokenOf(*tsa_, signer_.EncryptedDigest)))}), verify::kSignTimeInvalid);
}

TEST_F(SignTime, TokensThatDoNotVerify) {
    // Each variant below starts from a fresh copy of this token, so it differs from a valid one in
    // a single point.
    const time3161::TimeStampToken good = tokenOf(*tsa_, signer_.EncryptedDigest);

    // Two signer informations.
    time3161::TimeStampToken two = good;
    // A copy of the same signer is enough, as it is the number that is refused: 2 where 1 is
    // required.
    two.SignedData.SignerInfos.push_back(two.SignedData.SignerInfos[0]);
    logcapture::ToolLog log;
    EXPECT_EQ(check({tokenAttribute(encode(two))}), verify::kSignTimeInvalid);
    EXPECT_EQ(log.Messages(logging::LevelWarning),
              (std::vector<std::string>{"verifyTime tsaResp SignerInfos size != 1:  2",
                                        "verify signTime:  timesign: response: package only supports responses with "
                                        "a single SignerInfo"}));

    // No certificates in the token.
    time3161::TimeStampToken bare = good;
    // The token then brings no certificate to check its signature with, and that is an error of
    // its own.
    bare.SignedData.Certificates.reset();
    log.Clear();
    EXPECT_EQ(check({tokenAttribute(encode(bare))}), verify::kSignTimeInvalid);
    EXPECT_EQ(log.Messages(logging::LevelWarning),
              std::vector<std::string>{"verify signTime:  timesign: response: No certificates provided"});

    // A changed signature.
    time3161::TimeStampToken forged = good;
    // Flips the lowest bit of one byte; the length and the DER around it stay the same.
    forged.SignedData.SignerInfos[0].Signature[10] ^= 1;
    log.Clear();
    EXPECT_EQ(check({tokenAttribute(encode(forged))}), verify::kSignTimeInvalid);
    EXPECT_EQ(log.Messages(logging::LevelWarning),
              std::vector<std::string>{"verify signTime:  timesign: response: Verfication error"});

    // A signer identifier of an unknown version.
    time3161::TimeStampToken version = good;
    // In CMS, version 1 goes with an issuer and serial number. These are still in the token, but
    // with version 2 the identifier is refused, which is logged once where it is read and once by
    // the caller.
    version.SignedData.SignerInfos[0].Version = 2;
    log.Clear();
    EXPECT_EQ(check({tokenAttribute(encode(version))}), verify::kSignTimeInvalid);
    EXPECT_EQ(log.Messages(logging::LevelWarning),
              (std::vector<std::string>{"verifyTime signer.GetSID failed:  invalid signerInfo Issuer and serial number",
                                        "verify signTime:  invalid signerInfo Issuer and serial number"}));
}

TEST_F(SignTime, OnlyTheFirstTokenAttributeCounts) {
    const Bytes good = encode(tokenOf(*tsa_, signer_.EncryptedDigest));
    const Bytes foreign = encode(tokenOf(*tsa_, Bytes(256, 0x43)));
    // The first attribute with the token identifier decides. It can't be decoded here, so the
    // answer is no token, although a good one follows.
    EXPECT_EQ(check({tokenAttribute({0x04, 0x00}), tokenAttribute(good)}), verify::kSignTimeNoToken);
    // The same rule with a readable token over another value: the good one behind it does not
    // rescue the result.
    EXPECT_EQ(check({tokenAttribute(foreign), tokenAttribute(good)}), verify::kSignTimeInvalid);
    EXPECT_EQ(check({tokenAttribute(good), tokenAttribute(foreign)}), verify::kSignTimeValid);
    // The foreign token is under another identifier here, so it is not the first token attribute
    // and the good one is.
    EXPECT_EQ(check({layer::attribute{der::Oid{1, 2, 3}, der::EncodeElement(der::kSet, foreign)},
                     tokenAttribute(good)}),
              verify::kSignTimeValid);
}

}  // namespace
