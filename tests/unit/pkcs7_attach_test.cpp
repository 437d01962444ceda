// Timestamping containers against the test authority, nesting containers of
// other signers, and finding a signer's certificate in a container.
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/settings.h"
#include "cert/cert.h"
#include "der/pem.h"
#include "fixtures/logcapture/logcapture.h"
#include "fixtures/pki/pki.h"
#include "fixtures/tsa/tsa.h"
#include "layer/layer.h"
#include "pkcs7/attach.h"
#include "layer/envelope.h"
#include "pkcs7/pkcs7.h"
#include "support/testsupport.h"
#include "time3161/errors.h"
#include "time3161/timestamp.h"
#include "time3161/tsclient.h"
#include "tstrust/tstrust.h"

namespace {

using der::Bytes;
using fixtures::tsa::Behaviour;
using fixtures::tsa::RefusingAddress;
using fixtures::tsa::TestTsa;
using pki::Algorithm;

// Attribute type under which AttachTimestampToken files a token among the unauthenticated
// attributes. CheckCertPresentInPkcs7 passes over this type without looking inside.
const der::Oid kTokenOid{1, 2, 156, 115230, 10, 1, 2, 9};
// Type of the attribute that a container gets when create() is called with `chunk` set. Its value
// is no container, so searches for nested signers have to step over it.
const der::Oid kChunkOid{1, 2, 156, 115230, 10, 1, 3, 1};
// A nested container is filed under the policy of its signer's certificate; this is the type that
// results for the signers made with 2, 1, and the next one for those made with 1, 1.
const der::Oid kAppStorePolicy{1, 2, 156, 115230, 10, 1, 2, 2, 1};
const der::Oid kDeveloperPolicy{1, 2, 156, 115230, 10, 1, 2, 1, 1};

// A signer takes only tokens a verifier here would accept: the test
// authority's root is an anchor for timestamp authorities throughout.
class TrustTheTestAuthority : public ::testing::Environment {
public:
    // Runs once before the first test, with the PKI's root as the sole anchor. AttachTest calls
    // Trust again later, when its second authority has a root to add.
    void SetUp() override { Trust({}); }

    // Trusts the test PKI's root and `more` (a PEM text of roots) from now on.
    static void Trust(const std::string& more) {
        // Static, because BRIMOR_TSA_ROOTS goes on naming a file in this directory after the
        // function has returned.
        static testsupport::TestDir dir;
        // The file is written anew on each call: `more` takes the place of what an earlier call
        // added, while the PKI's root is put in every time.
        const std::string roots =
            dir.Write("tsa-roots.pem", fixtures::tsa::CertPem(pki::Pki::Get().Root(Algorithm::kRsa).x509()) + more);
        // The variable has to name the finished file before the reload, which makes the new roots
        // take effect in a process that may already have loaded others.
        setenv("BRIMOR_TSA_ROOTS", roots.c_str(), 1);
        tstrust::ReloadTrustedTsaRoots();
    }
};
// Registered during static initialisation, so it is in place before the tests are run. GoogleTest
// owns the environment and deletes it; the pointer exists only to have an initialiser that makes
// the call.
[[maybe_unused]] ::testing::Environment* const kTrustTheTestAuthority =
    ::testing::AddGlobalTestEnvironment(new TrustTheTestAuthority);

// A container: its DER and PEM text.
struct Container {
    // Empty when the PEM text could not be decoded, or when the operation that should have made
    // the container failed.
    Bytes der;
    std::string pem;
};

// Checks what a container operation returned (the file holds exactly the
// PEM text, in a private "signP7_" directory), removes the directory and
// keeps the container.
Container take(const base::Result<pkcs7::PemFile>& made) {
    // The checks are EXPECT_ and not ASSERT_, because a fatal assertion returns without a value
    // and cannot stand in a function that returns one.
    EXPECT_TRUE(made) << made.error().message();
    // A failed operation has no path to look at. The caller gets an empty container, and the
    // failure is already recorded.
    if (!made) return {};
    auto text = base::ReadFileText(made->path, base::kMaxSignatureFileBytes);
    EXPECT_TRUE(text);
    EXPECT_EQ(*text, made->pem);
    // For a path such as /x/signP7_ab/sign this keeps /x/signP7_ab, whose base name starts with
    // the seven characters compared next.
    const std::string dir = made->path.substr(0, made->path.rfind('/'));
    EXPECT_EQ(base::BaseName(dir).substr(0, 7), "signP7_");
    EXPECT_EQ(base::BaseName(made->path), "sign");
    (void)base::RemoveAll(dir);
    // The DER is taken from the PEM text and not from an output argument, so tests can compare the
    // two independently.
    auto block = der::PemDecode(std::string_view(made->pem));
    EXPECT_TRUE(block);
    return Container{block ? block->bytes : Bytes{}, made->pem};
}

// A fresh container by `cred` over a digest made from `seed`.
Container create(const pki::Credential& cred, uint8_t seed = 1, bool chunk = false) {
    // Signing takes the key as a file, so it is written to a directory of its own. That directory
    // lives until the return expression has been evaluated, which is as long as the key is needed.
    testsupport::TestDir dir;
    cred.WriteKey(dir / "key.pem");
    auto info = cert::NewCertInfoWithData(der::AsBytes(cred.certPem));
    EXPECT_TRUE(info);
    Bytes out;
    // Seed 3 gives a digest of 32 bytes 0x03 and a chunk digest of 32 bytes 0x04. Different seeds
    // therefore give containers with different contents, even from the same signer.
    const Bytes digest(32, seed), chunkDigest(32, static_cast<uint8_t>(seed + 1));
    // With no chunk digest the container starts without unauthenticated attributes; with one it
    // starts with a single attribute of type kChunkOid.
    return take(pkcs7::CreateChunkSign(&out, &*info, digest, chunk ? std::optional<der::ByteView>(chunkDigest)
                                                                   : std::nullopt,
                                       dir / "key.pem", ""));
}

// The first signer information of the first envelope.
layer::SignerInfo firstSigner(const Bytes& der) {
    // Looks at nothing but the first envelope and its first signer information, so the DER must
    // hold at least one of each.
    auto envelopes = layer::ParseEnvelopes(der);
    EXPECT_TRUE(envelopes) << envelopes.error().message();
    auto si = layer::UnmarshalSignerInfo(envelopes->front().SignerInfos.front());
    EXPECT_TRUE(si) << si.error().message();
    return *si;
}

// The attribute types in stored order, duplicates included. Tests compare whole lists, so a moved,
// lost or doubled attribute shows up.
std::vector<der::Oid> attributeTypes(const Bytes& der) {
    std::vector<der::Oid> out;
    for (const auto& a : firstSigner(der).UnauthenticatedAttributes) out.push_back(a.Type);
    return out;
}

// The element inside an attribute's SET.
Bytes inner(const layer::attribute& attribute) {
    // The value is parsed twice: once for the SET, then over the SET's contents for its first
    // element. From 31 04 04 02 aa bb this returns 04 02 aa bb, the element with its own tag and
    // length.
    auto set = der::ParseElement(attribute.Value);
    EXPECT_TRUE(set);
    EXPECT_EQ(set->tag, der::kSet);
    auto element = der::ParseElement(set->contents);
    EXPECT_TRUE(element);
    // Returned as a copy, since callers pass attributes of temporaries that are gone by the end of
    // the statement.
    return Bytes(element->encoding.begin(), element->encoding.end());
}

cert::CertInfo certOf(const pki::Credential& cred) { return cert::NewCert(cred.x509()); }

// With a null pointer to start from, i2d_X509 allocates the buffer itself, and the caller has to
// free it. A negative return, meaning failure, is raised to 0 and gives an empty result;
// OPENSSL_free accepts null.
Bytes derOf(X509* certificate) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(certificate, &der);
    Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    return out;
}

// The certificate (DER) that signed the last timestamp token of a
// container's first signer information.
Bytes tokenSigner(const Container& stamped) {
    // Timestamping appends, so the last attribute is the newest token. Whatever cannot be read
    // gives an empty result, which fails the caller's comparison with a real certificate instead
    // of stopping the run.
    const auto attributes = firstSigner(stamped.der).UnauthenticatedAttributes;
    if (attributes.empty()) return {};
    time3161::TimeStampToken token;
    if (!time3161::Unmarshal(inner(attributes.back()), token)) return {};
    auto certs = token.SignedData.GetCertificates();
    if (!certs || certs->empty()) return {};
    return derOf((*certs)[0].get());
}

// One line per attempt, counted from 0: a call that keeps failing makes four attempts. The two
// spaces before the number are part of the message.
std::vector<std::string> attemptWarnings() {
    return {"failed to get token request cnt :  0", "failed to get token request cnt :  1",
            "failed to get token request cnt :  2", "failed to get token request cnt :  3"};
}

// The two authorities are started once and shared by all the tests of the suite, so their request
// counts run on from test to test, and tests compare differences, not totals. Each test begins
// with both granting and BRIMOR_TSA_URL naming the first alone.
class AttachTest : public ::testing::Test {
protected:
    // The fixture PKI's authority, and another one with a certificate of its
    // own for the tests with several authorities.
    static void SetUpTestSuite() {
        tsa_ = new TestTsa();
        // This authority's certificate does not come from the fixture PKI, so its root has to join
        // the anchors before its tokens are accepted. That can only happen here, once the
        // authority exists.
        other_ = new TestTsa(fixtures::tsa::NewThrowawaySigner());
        TrustTheTestAuthority::Trust(fixtures::tsa::CertPem(other_->RootCert()));
    }
    static void TearDownTestSuite() {
        delete tsa_;
        delete other_;
        tsa_ = other_ = nullptr;
    }
    // Undoes what an earlier test set on the shared authorities. The rejection text is not among
    // the things reset, so a test that changes it has to put it back itself.
    void SetUp() override {
        for (TestTsa* authority : {tsa_, other_}) {
            authority->SetBehaviour(Behaviour::Grant);
            authority->SetGenTime(std::nullopt);
        }
        ::setenv("BRIMOR_TSA_URL", tsa_->Url().c_str(), 1);
    }
    // Later tests must not inherit an address whose authority may be gone.
    void TearDown() override { ::unsetenv("BRIMOR_TSA_URL"); }

    // The policy numbers matter when containers are nested: one signed by this credential is filed
    // under kAppStorePolicy, one signed by developer() under kDeveloperPolicy.
    static const pki::Credential& appStore() { return pki::Pki::Get().Signer(Algorithm::kRsa, 2, 1); }
    static const pki::Credential& developer() { return pki::Pki::Get().Signer(Algorithm::kRsa, 1, 1); }

    // Static, because SetUpTestSuite and TearDownTestSuite run without a fixture object; each test
    // gets a new object but the same authorities.
    static TestTsa* tsa_;
    static TestTsa* other_;
};
TestTsa* AttachTest::tsa_ = nullptr;
TestTsa* AttachTest::other_ = nullptr;

// Follows a token from the attached attribute back to the signature it covers, for an RSA and an
// SM2 signer. The authority's side is the same in both rounds.
TEST_F(AttachTest, TimestampTokenOverTheSignatureValue) {
    for (Algorithm algorithm : {Algorithm::kRsa, Algorithm::kSm2}) {
        SCOPED_TRACE(algorithm == Algorithm::kRsa ? "rsa" : "sm2");
        const Container plain = create(pki::Pki::Get().Signer(algorithm, 2, 1));
        logcapture::ToolLog log(logging::LevelWarning);
        // Starts with a stray byte, so the comparison below also shows that the output is replaced
        // and not appended to.
        Bytes out = {0xee};
        const Container stamped = take(pkcs7::AttachTimestampToken(&out, plain.pem, 15));
        EXPECT_EQ(out, stamped.der);
        EXPECT_EQ(log.Messages(logging::LevelWarning), std::vector<std::string>{"sign timestamp success"});
        // A count of 0 is the untouched default. The 15 seconds given above belong to this call
        // and must not end up in the client others share.
        EXPECT_EQ(time3161::DefaultHTTPClient().Timeout.count(), 0);  // the shared defaults stay as they are

        const layer::SignerInfo si = firstSigner(stamped.der);
        ASSERT_EQ(si.UnauthenticatedAttributes.size(), 1u);
        EXPECT_EQ(si.UnauthenticatedAttributes[0].Type, kTokenOid);
        // The signer information is otherwise unchanged.
        const layer::SignerInfo before = firstSigner(plain.der);
        // The token covers this very value, so a change to it would cut the tie between the token
        // and the signature.
        EXPECT_EQ(si.EncryptedDigest, before.EncryptedDigest);
        // Rebuilds the stamped signer information with an empty attribute list and compares
        // encodings, so a change in any of the other fields is caught as well.
        EXPECT_EQ(*layer::Marshal(layer::SignerInfo{si.Version, si.IssuerAndSerialNumber, si.DigestAlgorithm,
                                                    si.AuthenticatedAttributes, si.DigestEncryptionAlgorithm,
                                                    si.EncryptedDigest, {}}),
                  *layer::Marshal(before));

        // The token: over SHA-256 of the signature value, from the test
        // authority, verifying against the fixture anchors.
        time3161::TimeStampToken token;
        // The token sits inside the attribute's SET, which has to come off before it can be
        // parsed.
        const Bytes tokenDer = inner(si.UnauthenticatedAttributes[0]);
        auto rest = time3161::Unmarshal(tokenDer, token);
        ASSERT_TRUE(rest);
        // Bytes left over would mean that the attribute holds more than the one token.
        EXPECT_TRUE(rest->empty());
        EXPECT_EQ(token.ContentType, time3161::kOidSignedData);
        auto info = token.SignedData.EncapsulatedContentInfo.GetTSTInfo();
        ASSERT_TRUE(info);
        // The imprint is SHA-256 in both rounds, also when the signer itself is SM2.
        EXPECT_EQ(info->MsHash.HashedMessage,
                  *time3161::ComputeHash(time3161::CryptoHash::SHA256, si.EncryptedDigest));
        auto certs = token.SignedData.GetCertificates();
        ASSERT_TRUE(certs);
        EXPECT_TRUE(token.SignedData.VerifySignature((*certs)[0].get()));
        // The response object is empty because the check works on its arguments: the token's
        // signed data, its certificate, and the PKI's root as the one anchor.
        auto path = time3161::TsResponse{}.VerifyCertificate(token.SignedData, (*certs)[0].get(),
                                                             {pki::Pki::Get().Root(Algorithm::kRsa).x509()}, {});
        EXPECT_TRUE(path) << path.error().message();
    }
}

// Starts from a container with a chunk attribute, so the order is tested too: chunk, then chunk
// and token, then chunk and two tokens. Earlier values must stay byte for byte the same.
TEST_F(AttachTest, TimestampingTwiceAppendsASecondToken) {
    const Container plain = create(appStore(), 3, true);
    EXPECT_EQ(attributeTypes(plain.der), std::vector<der::Oid>{kChunkOid});
    const Container once = take(pkcs7::AttachTimestampToken(nullptr, plain.pem, 15));
    const Container twice = take(pkcs7::AttachTimestampToken(nullptr, once.pem, 15));
    EXPECT_EQ(attributeTypes(twice.der), (std::vector<der::Oid>{kChunkOid, kTokenOid, kTokenOid}));
    const auto first = firstSigner(once.der).UnauthenticatedAttributes;
    const auto second = firstSigner(twice.der).UnauthenticatedAttributes;
    EXPECT_EQ(second[0].Value, first[0].Value);
    EXPECT_EQ(second[1].Value, first[1].Value);
    // Index 1 holds the first token in both lists. The new one at index 2 must differ from it,
    // which shows that a fresh token was fetched and not the old one copied.
    EXPECT_NE(second[2].Value, first[1].Value);
}

// Nothing listens at the address, so each of the four attempts fails at the connection. The caller
// gets the error, and its output buffer keeps the old bytes.
TEST_F(AttachTest, UnreachableAuthority) {
    const RefusingAddress refusing;
    ::setenv("BRIMOR_TSA_URL", refusing.Url().c_str(), 1);
    const Container plain = create(appStore());
    logcapture::ToolLog log(logging::LevelWarning);
    Bytes out = {0x01, 0x02};
    auto result = pkcs7::AttachTimestampToken(&out, plain.pem, 5);
    ASSERT_FALSE(result);
    // rfind with position 0 tests for a prefix; the port after it changes from run to run.
    EXPECT_EQ(result.error().message().rfind("Post \"http://127.0.0.1:", 0), 0u) << result.error().message();
    EXPECT_EQ(log.Messages(logging::LevelWarning), attemptWarnings());
    EXPECT_EQ(out, (Bytes{0x01, 0x02}));
}

// Each failure alone, and with another failing authority before the same
// one: the error is the last authority's either way, and so is whether the
// attempts go on.
TEST_F(AttachTest, AuthorityFailures) {
    const Container plain = create(appStore());
    struct Case {
        Behaviour behaviour;
        std::string error;
        // False for answers that end the call after the first attempt; the others are asked for
        // again until four attempts are used up.
        bool retried;
    } cases[] = {
        {Behaviour::Reject,
         "Invalid or rejected request: Transaction not permitted or supported: request refused by the test authority",
         true},
        {Behaviour::Html, "der: expected universal 16 constructed, found universal 28 constructed", true},
        {Behaviour::TrailingByte, "timesign: Got unrecognized data and end of DER", true},
        {Behaviour::Waiting, "timesign: response: Invalid OID", false},
        {Behaviour::WrongContentType, "timesign: response: Invalid OID", false},
        {Behaviour::WrongEContentType, "timesign: response: Invalid OID", false},
    };
    // The authority in front gives the same rejection throughout, so any change in the result
    // comes from the one behind it.
    other_->SetBehaviour(Behaviour::Reject);
    const std::string otherError =
        "Invalid or rejected request: Transaction not permitted or supported: request refused by the test authority";
    for (bool behindAnother : {false, true}) {
        // The order counts: the authority under test stands last, because the error returned is
        // that of the last one asked.
        const std::string setting = behindAnother ? other_->Url() + " " + tsa_->Url() : tsa_->Url();
        ::setenv("BRIMOR_TSA_URL", setting.c_str(), 1);
        for (const auto& c : cases) {
            SCOPED_TRACE(setting + ": " + c.error);
            tsa_->SetBehaviour(c.behaviour);
            // The counts are taken before each case, since both authorities have been answering
            // since the suite began.
            const int before = tsa_->Requests(), otherBefore = other_->Requests();
            logcapture::ToolLog log(logging::LevelWarning);
            auto result = pkcs7::AttachTimestampToken(nullptr, plain.pem, 5);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.error);
            const size_t attempts = c.retried ? 4 : 1;
            std::vector<std::string> expected;
            for (size_t attempt = 0; attempt < attempts; attempt++) {
                // Single failures are logged with their address only when there are several
                // authorities. With one, the attempt's own line has to do.
                if (behindAnother) {
                    expected.push_back("failed to get token from " + other_->Url() + " : " + otherError);
                    expected.push_back("failed to get token from " + tsa_->Url() + " : " + c.error);
                }
                // An answer that is not retried leaves no attempt line. So behind another
                // authority a retried case logs 4 x 3 = 12 lines and an unretried one 2, and an
                // unretried case alone logs nothing.
                if (c.retried) expected.push_back(attemptWarnings()[attempt]);
            }
            EXPECT_EQ(log.Messages(logging::LevelWarning), expected);
            EXPECT_EQ(static_cast<size_t>(tsa_->Requests() - before), attempts);
            EXPECT_EQ(static_cast<size_t>(other_->Requests() - otherBefore), behindAnother ? attempts : 0);
        }
    }
}

// The first authority fails in each way there is; the second one's token is
// taken in the same attempt, and the failure is logged naming the first.
TEST_F(AttachTest, FailingAuthorityIsPassedOverForTheNext) {
    const Container plain = create(appStore());
    const RefusingAddress refusing;
    struct Case {
        const char* name;
        std::string first;
        Behaviour behaviour;  // of the fixture's authority
        std::string error;    // with libcurl's connection time as N
    } cases[] = {
        {"refuses connections", refusing.Url(), Behaviour::Grant,
         "Post \"" + refusing.Url() + "\": Failed to connect to 127.0.0.1 port " + std::to_string(refusing.Port()) +
             " after N ms: Couldn't connect to server"},
        {"answers garbage", tsa_->Url(), Behaviour::Html,
         "der: expected universal 16 constructed, found universal 28 constructed"},
        {"rejects", tsa_->Url(), Behaviour::Reject,
         "Invalid or rejected request: Transaction not permitted or supported: request refused by the test "
         "authority"},
        {"is waiting", tsa_->Url(), Behaviour::Waiting, "timesign: response: Invalid OID"},
        {"answers another request", tsa_->Url(), Behaviour::WrongNonce,
         "timesign: response: the token does not answer the request: it does not answer this request (nonce)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("BRIMOR_TSA_URL", (c.first + " " + other_->Url()).c_str(), 1);
        // Without effect in the first case, where the setting names the refusing address and this
        // authority is not asked at all.
        tsa_->SetBehaviour(c.behaviour);
        const int before = tsa_->Requests(), otherBefore = other_->Requests();
        logcapture::ToolLog log(logging::LevelWarning);
        const Container stamped = take(pkcs7::AttachTimestampToken(nullptr, plain.pem, 5));
        // The signer's certificate tells which of the two authorities issued the token; the
        // container as such would look alike from either.
        EXPECT_EQ(tokenSigner(stamped), derOf(other_->TsaCert()));
        std::vector<std::string> warnings = log.Messages(logging::LevelWarning);
        // libcurl puts the measured time into its message, so the digits are replaced before the
        // exact comparison.
        for (std::string& w : warnings) w = std::regex_replace(w, std::regex(" after [0-9]+ ms: "), " after N ms: ");
        // There is no attempt line between the two: an attempt in which a later authority delivers
        // has succeeded.
        EXPECT_EQ(warnings, (std::vector<std::string>{"failed to get token from " + c.first + " : " + c.error,
                                                      "sign timestamp success"}));
        // Exactly one request each shows that the failed authority was not asked again before
        // going on to the next.
        EXPECT_EQ(tsa_->Requests() - before, c.first == tsa_->Url() ? 1 : 0);
        EXPECT_EQ(other_->Requests() - otherBefore, 1);
    }
}

// The addresses are separated by any blanks; empty entries are no
// addresses, and a setting of blanks alone names no authority.
TEST_F(AttachTest, AuthorityAddressesInTheSetting) {
    struct Case {
        const char* name;
        // No value means that the variable is unset, which yields the built-in address. An empty
        // value is a setting and yields no address.
        std::optional<std::string> value;
        std::vector<std::string> urls;
    } cases[] = {
        {"unset", std::nullopt, {"http://tsa.brimor.cn"}},
        {"one", "http://a:1", {"http://a:1"}},
        {"blanks around and between", "\n\t http://a:1 \t\n\nhttp://b:2\thttp://c:3  \n", {"http://a:1", "http://b:2", "http://c:3"}},
        {"empty", "", {}},
        {"blanks alone", " \t\n ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) ::setenv("BRIMOR_TSA_URL", c.value->c_str(), 1);
        else ::unsetenv("BRIMOR_TSA_URL");
        // Compares whole lists, so the order in which the authorities will be tried is checked
        // too.
        EXPECT_EQ(base::settings::TsaUrls(), c.urls);
    }

    // The same blanks once more, now through a real exchange: the first address refuses, so a
    // token from the fixture's authority shows that the second was split off correctly.
    const Container plain = create(appStore());
    const RefusingAddress refusing;
    ::setenv("BRIMOR_TSA_URL", ("\n\t" + refusing.Url() + " \n\n " + tsa_->Url() + "\t").c_str(), 1);
    const Container stamped = take(pkcs7::AttachTimestampToken(nullptr, plain.pem, 5));
    EXPECT_EQ(tokenSigner(stamped), derOf(tsa_->TsaCert()));

    ::setenv("BRIMOR_TSA_URL", " \t\n", 1);
    // A setting without addresses must fail before any attempt: neither a warning nor a request
    // may follow.
    const int before = tsa_->Requests();
    logcapture::ToolLog log(logging::LevelWarning);
    auto none = pkcs7::AttachTimestampToken(nullptr, plain.pem, 5);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no timestamp authority in BRIMOR_TSA_URL");
    EXPECT_TRUE(log.Messages(logging::LevelWarning).empty());
    EXPECT_EQ(tsa_->Requests(), before);
}

// Threads timestamp at once, each with its own time limit: every exchange is
// in flight at the authority before any is answered, and each gets the token
// for its own request.
TEST_F(AttachTest, SeveralThreadsTimestampAtOnce) {
    constexpr size_t kThreads = 4;
    std::vector<Bytes> data;
    // Thread 0 sends sixteen bytes 0x10, thread 3 sixteen bytes 0x13. With data of their own the
    // threads need different imprints, so a mixed-up answer would be noticed.
    for (size_t i = 0; i < kThreads; i++) data.push_back(Bytes(16, static_cast<uint8_t>(0x10 + i)));
    // Sized before the threads start and not resized afterwards. Each thread writes just its own
    // slot, so no lock is needed; an empty slot means that no result was stored.
    std::vector<std::optional<base::Result<time3161::TsResponse>>> results(kThreads);
    const int before = tsa_->Requests();
    // Has to come before the first thread starts, or an early request could be answered before the
    // others have arrived.
    tsa_->Hold(true);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] { results[i] = pkcs7::getAuthorizedTsaResp(data[i], 100 + static_cast<int64_t>(i)); });
    // The wait ends after 60 seconds, below the shortest limit of 100 given to the threads, so
    // held exchanges do not time out first. The outcome is kept and checked after the joins:
    // returning here would destroy joinable threads and end the process.
    const bool allInFlight = tsa_->WaitForRequests(before + static_cast<int>(kThreads), std::chrono::seconds(60));
    tsa_->Hold(false);
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(allInFlight);
    EXPECT_EQ(tsa_->Requests() - before, static_cast<int>(kThreads));
    for (size_t i = 0; i < kThreads; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(results[i].has_value());
        ASSERT_TRUE(*results[i]) << results[i]->error().message();
        auto info = (*results[i])->SignedData().EncapsulatedContentInfo.GetTSTInfo();
        ASSERT_TRUE(info);
        // Compares each token with the hash of that thread's own data.
        EXPECT_EQ(info->MsHash.HashedMessage, *time3161::ComputeHash(time3161::CryptoHash::SHA256, data[i]));
    }
    // The limits 100 to 103 were in use side by side, and none of them may be left in the shared
    // client.
    EXPECT_EQ(time3161::DefaultHTTPClient().Timeout.count(), 0);
}

// A token is taken only when it answers this request: over this signature
// value (a replayed token over another one is refused) and with the nonce
// sent. Each other answer is a failed attempt.
TEST_F(AttachTest, TokensForAnotherRequestAreFailedAttempts) {
    // The seeds differ, so the two signature values differ, and a token over one cannot pass for
    // the other.
    const Container first = create(appStore(), 1), second = create(appStore(), 2);
    tsa_->SetBehaviour(Behaviour::ReplayFirst);
    // The authority answers this first request properly and then repeats that answer, so the
    // request has to succeed for the cases below to mean anything.
    ASSERT_TRUE(pkcs7::AttachTimestampToken(nullptr, first.pem, 5));  // the reply that is replayed
    struct Case {
        Behaviour behaviour;
        // Decides which check fails. For `second` the replayed token has the wrong imprint and an
        // old nonce, and the imprint is what gets reported; for `first` the imprint fits and the
        // nonce alone gives it away.
        const Container* container;
        std::string why;
    } cases[] = {
        {Behaviour::ReplayFirst, &second, "it is not over this signature (message imprint)"},
        {Behaviour::ReplayFirst, &first, "it does not answer this request (nonce)"},
        {Behaviour::WrongNonce, &second, "it does not answer this request (nonce)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        tsa_->SetBehaviour(c.behaviour);
        const int before = tsa_->Requests();
        logcapture::ToolLog log(logging::LevelWarning);
        auto result = pkcs7::AttachTimestampToken(nullptr, c.container->pem, 5);
        ASSERT_FALSE(result);
        const std::string error = "timesign: response: the token does not answer the request: " + c.why;
        EXPECT_EQ(result.error().message(), error);
        std::vector<std::string> expected;
        // Each attempt logs the reason and then its number, eight lines in all, even though only
        // one authority is set.
        for (const std::string& attempt : attemptWarnings()) {
            expected.push_back(error);
            expected.push_back(attempt);
        }
        EXPECT_EQ(log.Messages(logging::LevelWarning), expected);
        EXPECT_EQ(tsa_->Requests() - before, 4);
    }
}

// A limit of 0 or less is the default, never none at all; a huge one is cut
// before it is turned into milliseconds.
TEST_F(AttachTest, TimeLimitEdgeValues) {
    const RefusingAddress refusing;
    ::setenv("BRIMOR_TSA_URL", refusing.Url().c_str(), 1);
    const Container plain = create(appStore());
    // The smallest value cannot be negated in 64 bits. 9300000000000000 seconds would be 9.3e18
    // milliseconds, just above the 64-bit maximum of about 9.22e18, so cutting it after the
    // conversion would be too late.
    struct Case {
        int64_t given;
        std::chrono::seconds used;
    } cases[] = {
        {0, std::chrono::seconds(15)},
        {-1, std::chrono::seconds(15)},
        {std::numeric_limits<int64_t>::min(), std::chrono::seconds(15)},
        {1, std::chrono::seconds(1)},
        {9300000000000000, std::chrono::seconds(pkcs7::kMaxTimestampSeconds)},
        {std::numeric_limits<int64_t>::max(), std::chrono::seconds(pkcs7::kMaxTimestampSeconds)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(std::chrono::seconds(pkcs7::TimestampSeconds(c.given)), c.used);
        // The limit is taken by the HTTP client: the exchange fails at the
        // connection, not in setting up the request.
        logcapture::ToolLog log(logging::LevelWarning);
        // A refused connection fails without waiting, so even the longest limits cost the test no
        // time.
        auto result = pkcs7::AttachTimestampToken(nullptr, plain.pem, c.given);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message().rfind("Post \"" + refusing.Url() + "\": Failed to connect", 0), 0u)
            << result.error().message();
        EXPECT_EQ(time3161::DefaultHTTPClient().Timeout.count(), 0);
    }
}

// The authority's status string reaches the console and the system log with
// its control characters shown as \xNN: whoever is on its plain-HTTP path
// cannot forge lines.
TEST_F(AttachTest, StatusStringsAreShownEscaped) {
    const Container plain = create(appStore());
    tsa_->SetBehaviour(Behaviour::Reject);
    // Holds ESC, BEL, CR and LF, and the control character U+009B in its two UTF-8 bytes; the
    // \xc3\xa9 pairs are a printable letter. The literal is split before 2J because a hex escape
    // would otherwise take in the digit 2.
    tsa_->SetRejection(2, "\x1b[31mRED\aBEL\rCR FAKE Signed successfully\n\xc2\x9b" "2J \xc3\xa9t\xc3\xa9");
    logcapture::ToolLog log(logging::LevelWarning);
    auto result = pkcs7::AttachTimestampToken(nullptr, plain.pem, 5);
    // Put back before the first fatal check, since SetUp does not reset the text and
    // AuthorityFailures expects this one.
    tsa_->SetRejection(2, "request refused by the test authority");
    ASSERT_FALSE(result);
    // Control characters come out byte by byte, so U+009B becomes \xc2\x9b as visible text, while
    // the printable letter passes unchanged.
    EXPECT_EQ(result.error().message(),
              "Invalid or rejected request: Transaction not permitted or supported: "
              "\\x1b[31mRED\\x07BEL\\x0dCR FAKE Signed successfully\\x0a\\xc2\\x9b2J \xc3\xa9t\xc3\xa9");
}

// The answer would come after 60 seconds and the limit is 1, so the time taken shows whether the
// limit holds for each attempt on its own.
TEST_F(AttachTest, EachAttemptEndsAtTheTimeLimit) {
    const Container plain = create(appStore());
    tsa_->SetBehaviour(Behaviour::Delay);
    tsa_->SetDelay(std::chrono::seconds(60));
    logcapture::ToolLog log(logging::LevelWarning);
    const auto start = std::chrono::steady_clock::now();
    auto result = pkcs7::AttachTimestampToken(nullptr, plain.pem, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("timed out"), std::string::npos) << result.error().message();
    EXPECT_EQ(log.Messages(logging::LevelWarning), attemptWarnings());
    // Four attempts make 4000 milliseconds; the bound leaves 100 for timers that fire slightly
    // early.
    EXPECT_GE(took, std::chrono::milliseconds(3900));  // four attempts of a second each
    EXPECT_LT(took, std::chrono::seconds(30));         // none waited for the answer
}

TEST_F(AttachTest, TokenTimeAgainstTheSignersValidity) {
    // A signer whose validity ends in an hour, and began half an hour ago:
    // after the authority's certificate (an hour ago), so that every token
    // time tried is one the authority could sign.
    pki::CertSpec spec;
    // notBefore and notAfter below are offsets in seconds from now: 1800 back and 3600 ahead.
    spec.commonName = "app store signer ending soon";
    spec.key = pki::Pki::Get().LeafKey(Algorithm::kRsa);
    spec.issuer = &pki::Pki::Get().Intermediate(Algorithm::kRsa);
    spec.notBefore = -1800;
    spec.notAfter = 3600;
    spec.policies = {pki::Policy{pki::PolicyOid(2, 1), {}}};
    const pki::Credential signer = pki::Issue(spec);
    const Container plain = create(signer);
    const cert::CertInfo info = certOf(signer);
    // Both ends of the validity are inclusive; one second outside either is refused. The clock
    // stays inside the period throughout, so it is the token's time that is judged and not the
    // time of the call.
    struct Case {
        int64_t genTime;
        bool accepted;
    } cases[] = {
        {info.GetX509NotAfter(), true},
        {info.GetX509NotAfter() + 1, false},
        {info.GetX509NotBefore(), true},
        {info.GetX509NotBefore() - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.genTime);
        // The authority puts this time into its tokens until the next test's SetUp clears it.
        tsa_->SetGenTime(static_cast<time_t>(c.genTime));
        auto result = pkcs7::AttachTimestampToken(nullptr, plain.pem, 15);
        if (c.accepted) {
            const Container stamped = take(result);
            EXPECT_EQ(attributeTypes(stamped.der), std::vector<der::Oid>{kTokenOid});
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), "signature is invalid, certificate may be not valid or has expired!");
        }
    }
}

TEST_F(AttachTest, TimestampRefusesWhatIsNotAContainer) {
    const std::string certificatePem = pki::Pki::Get().Tsa().certPem;
    const Container plain = create(appStore());
    // Without its last byte, the outer element announces more content than there is.
    Bytes truncated(plain.der.begin(), plain.der.end() - 1);
    // Signed data without certificates.
    auto envelopes = layer::ParseEnvelopes(plain.der);
    ASSERT_TRUE(envelopes);
    // Each variant is a copy of the good envelope with one part changed, so each error can be
    // traced to that part.
    layer::RawSignedData noCerts = envelopes->front();
    noCerts.Certificates.clear();
    layer::RawSignedData noSigners = envelopes->front();
    noSigners.SignerInfos.clear();
    layer::RawSignedData badSigner = envelopes->front();
    // A SEQUENCE holding only INTEGER 1. It is well-formed DER, so the envelope around it still
    // parses, but decoding the signer information runs out of elements after the first.
    badSigner.SignerInfos = {{0x30, 0x03, 0x02, 0x01, 0x01}};
    struct Case {
        const char* name;
        std::string pem;
        std::string error;
    } cases[] = {
        {"no PEM block", "not a signature\n", "extract sign data failed!"},
        {"empty block", "-----BEGIN PKCS7-----\n-----END PKCS7-----\n", "extract sign data failed!"},
        {"a certificate", certificatePem, "failed to verify pkcs7"},
        {"truncated", der::PemEncode("PKCS7", truncated), "failed to verify pkcs7"},
        {"trailing garbage", der::PemEncode("PKCS7", [&] {
             Bytes b = plain.der;
             // One byte after a complete container is enough for a refusal: the block must hold
             // the container and nothing else.
             b.push_back(0);
             return b;
         }()),
         "failed to verify pkcs7"},
        {"no certificates", der::PemEncode("PKCS7", *layer::MarshalEnvelope(noCerts)),
         "no certificate in the signature to timestamp"},
        {"no signer information", der::PemEncode("PKCS7", *layer::MarshalEnvelope(noSigners)),
         "no signer information to timestamp"},
        {"undecodable signer information", der::PemEncode("PKCS7", *layer::MarshalEnvelope(badSigner)),
         "der: no element"},
    };
    const int before = tsa_->Requests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker byte, to show that a refused call leaves the output as it was.
        Bytes out = {0x42};
        auto result = pkcs7::AttachTimestampToken(&out, c.pem, 15);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_EQ(out, Bytes{0x42});
    }
    // All of these are refused before the authority is asked, so bad input costs no request and no
    // retries.
    EXPECT_EQ(tsa_->Requests(), before);
}

// Shows the general form of attaching: any type, any single DER element, no authority involved.
TEST_F(AttachTest, AddTokenUnattributes) {
    const Container plain = create(appStore());
    const Bytes value = {0x04, 0x02, 0xaa, 0xbb};
    Bytes out;
    const Container added = take(pkcs7::AddTokenUnattributes(&out, plain.pem, der::Oid{1, 2, 3, 4}, value));
    EXPECT_EQ(out, added.der);
    const auto attributes = firstSigner(added.der).UnauthenticatedAttributes;
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes[0].Type, (der::Oid{1, 2, 3, 4}));
    // The value given is wrapped in a SET: 31 04 goes in front of the four bytes 04 02 aa bb.
    EXPECT_EQ(attributes[0].Value, (Bytes{0x31, 0x04, 0x04, 0x02, 0xaa, 0xbb}));

    // Envelopes after the first are dropped.
    const std::string two = der::PemEncode("PKCS7", [&] {
        // Both containers go one after the other into a single PEM block.
        Bytes b = plain.der;
        const Container other = create(developer());
        b.insert(b.end(), other.der.begin(), other.der.end());
        return b;
    }());
    const Container fromTwo = take(pkcs7::AddTokenUnattributes(nullptr, two, der::Oid{1, 2, 3, 4}, value));
    // Equal to the result from the first container alone. Bytes can be compared because attaching
    // does not sign again.
    EXPECT_EQ(fromTwo.der, added.der);

    auto envelopes = layer::ParseEnvelopes(plain.der);
    layer::RawSignedData badSigner = envelopes->front();
    badSigner.SignerInfos = {{0x30, 0x03, 0x02, 0x01, 0x01}};
    struct Case {
        const char* name;
        std::string pem;
        // Has to be exactly one complete element. 04 02 aa announces two bytes and has one, 04 01
        // aa 00 leaves a byte over, 04 00 04 00 is two empty elements, and no bytes at all are no
        // element.
        Bytes token;
        std::string error;
    } cases[] = {
        {"no block", "", value, "add unattributes failed"},
        {"empty block", "-----BEGIN PKCS7-----\n-----END PKCS7-----\n", value, "add unattributes failed"},
        {"not a container", pki::Pki::Get().Tsa().certPem, value,
         "der: expected universal 6, found universal 16 constructed"},
        {"signer information unparseable", der::PemEncode("PKCS7", *layer::MarshalEnvelope(badSigner)), value,
         "failed to unmarshal SignerInfos"},
        {"token truncated", plain.pem, {0x04, 0x02, 0xaa}, "failed to unmarshal p7_attach"},
        {"token with a byte after it", plain.pem, {0x04, 0x01, 0xaa, 0x00}, "failed to unmarshal p7_attach"},
        {"two elements", plain.pem, {0x04, 0x00, 0x04, 0x00}, "failed to unmarshal p7_attach"},
        {"empty token", plain.pem, {}, "failed to unmarshal p7_attach"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker again: neither a bad container nor a bad token may touch the output.
        Bytes untouched = {0x07};
        auto result = pkcs7::AddTokenUnattributes(&untouched, c.pem, der::Oid{1, 2, 3, 4}, c.token);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_EQ(untouched, Bytes{0x07});
    }
}

// Builds one container step by step, so each result is the input of the next step and the
// attribute positions can be followed: 0 app store, 1 timestamp, 2 developer.
TEST_F(AttachTest, AttachSignDataAddsAndReplacesByPolicy) {
    const Container outer = create(developer(), 1);
    const Container storeA = create(appStore(), 2);
    const Container storeB = create(pki::Pki::Get().Signer(Algorithm::kSm2, 2, 1), 3);
    const Container developerTwo = create(pki::Pki::Get().Signer(Algorithm::kSm2, 1, 1), 4);

    const Container withA = take(pkcs7::AttachSignData(outer.pem, storeA.der));
    EXPECT_EQ(attributeTypes(withA.der), std::vector<der::Oid>{kAppStorePolicy});
    // The nested container is stored whole and unchanged, so it can be taken out and checked by
    // itself.
    EXPECT_EQ(inner(firstSigner(withA.der).UnauthenticatedAttributes[0]), storeA.der);

    // A timestamp in between stays where it is.
    const Container stamped = take(pkcs7::AttachTimestampToken(nullptr, withA.pem, 15));
    const Container withDev = take(pkcs7::AttachSignData(stamped.pem, developerTwo.der));
    // A policy not present yet goes to the end. That the outer signer has the developer policy as
    // well makes no difference; only the attributes are compared.
    EXPECT_EQ(attributeTypes(withDev.der), (std::vector<der::Oid>{kAppStorePolicy, kTokenOid, kDeveloperPolicy}));

    // The same policy again replaces the earlier one in place.
    const Container withB = take(pkcs7::AttachSignData(withDev.pem, storeB.der));
    // storeB is signed by an SM2 certificate and storeA by an RSA one, yet it takes over index 0:
    // the policy decides what is replaced, not the certificate or the algorithm.
    EXPECT_EQ(attributeTypes(withB.der), (std::vector<der::Oid>{kAppStorePolicy, kTokenOid, kDeveloperPolicy}));
    const auto attributes = firstSigner(withB.der).UnauthenticatedAttributes;
    EXPECT_EQ(inner(attributes[0]), storeB.der);
    EXPECT_EQ(inner(attributes[2]), developerTwo.der);
    // The timestamp covers the outer signature value, which attaching does not alter, so its bytes
    // are carried over as they are.
    EXPECT_EQ(attributes[1].Value, firstSigner(withDev.der).UnauthenticatedAttributes[1].Value);
    // The outer signature stays the outer one.
    EXPECT_EQ(layer::ParseEnvelopes(withB.der)->front().Certificates.front(), developer().certDer);
}

TEST_F(AttachTest, AttachSignDataRefusals) {
    const Container outer = create(developer(), 1);
    const Container store = create(appStore(), 2);
    // The attribute's type comes from the attached signer's certificate. One without a policy, and
    // one whose policy has no qualifier, are both refused with the same message.
    const Container noPolicy = create(pki::Pki::Get().NoPolicy(Algorithm::kRsa), 3);
    const Container noQualifier = create(pki::Pki::Get().Signer(Algorithm::kRsa, 2, 1, pki::QualifierUrl::kNone), 4);
    auto envelopes = layer::ParseEnvelopes(store.der);
    layer::RawSignedData noCerts = envelopes->front();
    // Without a certificate there is no policy to read, hence a message of its own.
    noCerts.Certificates.clear();
    struct Case {
        const char* name;
        std::string pem;
        Bytes attached;
        std::string error;
    } cases[] = {
        {"no block", "no PEM here", store.der, "add SignData failed"},
        {"empty block", "-----BEGIN PKCS7-----\n-----END PKCS7-----\n", store.der, "add SignData failed"},
        {"existing not a container", pki::Pki::Get().Tsa().certPem, store.der,
         "der: expected universal 6, found universal 16 constructed"},
        {"attached not a container", outer.pem, pki::Pki::Get().Tsa().certDer,
         "der: expected universal 6, found universal 16 constructed"},
        {"attached without policy", outer.pem, noPolicy.der, "certificate should have a policy obj!"},
        {"attached without qualifier", outer.pem, noQualifier.der, "certificate should have a policy obj!"},
        {"attached without certificate", outer.pem, *layer::MarshalEnvelope(noCerts),
         "the signature to attach has no certificate"},
        {"attached twice over", outer.pem,
         [&] {
             Bytes b = store.der;
             // Two containers back to back: each would do alone, but an attribute takes one
             // element.
             b.insert(b.end(), store.der.begin(), store.der.end());
             return b;
         }(),
         "failed to unmarshal p7_attach"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = pkcs7::AttachSignData(c.pem, c.attached);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
    }
}

// The search goes through the outer signer and then into the attributes, level by level, so
// signers at depths 0, 1 and 2 are all found.
TEST_F(AttachTest, CheckCertPresentFindsNestedSigners) {
    const pki::Credential& a = developer();
    const pki::Credential& b = appStore();
    const pki::Credential& c = pki::Pki::Get().Signer(Algorithm::kSm2, 3, 1);
    const pki::Credential& stranger = pki::Pki::Get().Signer(Algorithm::kSm2, 5, 1);
    // c nested in b, nested in a: two levels deep.
    const Container inner = take(pkcs7::AttachSignData(create(b, 2).pem, create(c, 3).der));
    // The outer container has a chunk attribute in front of the nested one, so finding b and c
    // requires going on after a value that is no container.
    const Container outer = take(pkcs7::AttachSignData(create(a, 1, true).pem, inner.der));
    logcapture::ToolLog log(logging::LevelDebug);
    EXPECT_TRUE(pkcs7::CheckCertPresentInPkcs7(outer.pem, certOf(a)));
    EXPECT_TRUE(pkcs7::CheckCertPresentInPkcs7(outer.pem, certOf(b)));
    EXPECT_TRUE(pkcs7::CheckCertPresentInPkcs7(outer.pem, certOf(c)));
    // Keeps just the lines of the next search. As it finds no match, it has to go through all the
    // attributes, the chunk one included.
    log.Clear();
    EXPECT_FALSE(pkcs7::CheckCertPresentInPkcs7(outer.pem, certOf(stranger)));
    // The chunk signer information is not a container: passed over with the
    // debug line.
    const auto debug = log.Messages(logging::LevelDebug);
    // The search logs the type of an attribute in dotted form before trying to read its value as a
    // container.
    EXPECT_NE(std::find(debug.begin(), debug.end(), "1.2.156.115230.10.1.3.1"), debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "failed to used SignedDataEnvelope is parse"), debug.end());
    // Attributes of other kinds are normal in a container, so they are not worth a warning.
    EXPECT_TRUE(log.Messages(logging::LevelWarning).empty());
}

// A token is itself signed data with certificates inside. Looking into it would count the
// authority as one of the container's signers.
TEST_F(AttachTest, CheckCertPresentDoesNotLookIntoTokens) {
    const pki::Credential& hidden = pki::Pki::Get().Signer(Algorithm::kRsa, 3, 1);
    const Container plain = create(appStore());
    const Container stamped = take(pkcs7::AttachTimestampToken(nullptr, plain.pem, 15));
    EXPECT_FALSE(pkcs7::CheckCertPresentInPkcs7(stamped.pem, certOf(pki::Pki::Get().Tsa())));
    // A container of `hidden` stored under the token's type is not looked
    // into; under another type it is.
    const Container other = create(hidden, 5);
    const Container asToken = take(pkcs7::AddTokenUnattributes(nullptr, plain.pem, kTokenOid, other.der));
    const Container asOther = take(pkcs7::AddTokenUnattributes(nullptr, plain.pem, der::Oid{1, 2, 3}, other.der));
    logcapture::ToolLog log(logging::LevelDebug);
    EXPECT_FALSE(pkcs7::CheckCertPresentInPkcs7(asToken.pem, certOf(hidden)));
    // The type is the only line: the value was skipped by its type, without an attempt to parse
    // it.
    EXPECT_EQ(log.Messages(logging::LevelDebug), std::vector<std::string>{"1.2.156.115230.10.1.2.9"});
    // The counterpart with the same value under another type shows that the type alone made the
    // difference above.
    EXPECT_TRUE(pkcs7::CheckCertPresentInPkcs7(asOther.pem, certOf(hidden)));
}

// Two kinds of wrong input, both answered with false: a PEM block that holds something else leaves
// a warning, while text without any block leaves none.
TEST_F(AttachTest, CheckCertPresentOnWhatIsNotASignature) {
    logcapture::ToolLog log(logging::LevelWarning);
    EXPECT_FALSE(pkcs7::CheckCertPresentInPkcs7(pki::Pki::Get().Tsa().certPem, certOf(appStore())));
    EXPECT_EQ(log.Messages(logging::LevelWarning),
              std::vector<std::string>{"der: expected universal 6, found universal 16 constructed"});
    log.Clear();
    EXPECT_FALSE(pkcs7::CheckCertPresentInPkcs7("", certOf(appStore())));
    EXPECT_FALSE(pkcs7::CheckCertPresentInPkcs7("plain text", certOf(appStore())));
    EXPECT_TRUE(log.Messages(logging::LevelWarning).empty());
}

TEST_F(AttachTest, NestingDepthIsBounded) {
    // 35 levels, each container holding the previous one.
    const pki::Credential& deepest = pki::Pki::Get().Signer(Algorithm::kRsa, 3, 1);
    const pki::Credential& level = appStore();
    // The innermost container. Its signer is used at no other level, so finding it means that the
    // search went all the way down.
    Container current = create(deepest, 1);
    // 34 rounds around the first container make 35 levels, with seeds 2 to 35 so that each level
    // has a digest of its own.
    for (int i = 0; i < 34; i++) current = take(pkcs7::AttachSignData(create(level, static_cast<uint8_t>(i + 2)).pem, current.der));
    // Already true for the outermost signer, so it shows that too deep a container can still be
    // searched in its upper levels.
    EXPECT_TRUE(pkcs7::CheckCertPresentInPkcs7(current.pem, certOf(level)));
    // The innermost signer lies 34 levels down, beyond the bound. The search ends there and
    // answers false, as for a certificate that is absent.
    EXPECT_FALSE(pkcs7::CheckCertPresentInPkcs7(current.pem, certOf(deepest)));

    // The same structure with five levels around the innermost container: the signer is found, so
    // the false above is due to the depth and not to the way the containers were built.
    Container shallow = create(deepest, 1);
    for (int i = 0; i < 5; i++) shallow = take(pkcs7::AttachSignData(create(level, static_cast<uint8_t>(i + 2)).pem, shallow.der));
    EXPECT_TRUE(pkcs7::CheckCertPresentInPkcs7(shallow.pem, certOf(deepest)));
}

}  // namespace
