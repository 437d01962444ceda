// Verifying second-generation signatures made by the signing functions:
// plain, chunked, timestamped and nested ones, tampered data, wrong anchors,
// and malformed signatures.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "der/pem.h"
#include "fixtures/dbus/dbus.h"
#include "fixtures/logcapture/logcapture.h"
#include "fixtures/pki/pki.h"
#include "fixtures/tsa/tsa.h"
#include "pkcs7/attach.h"
#include "pkcs7/pkcs7.h"
#include "sha256/sha256.h"
#include "support/testsupport.h"
#include "verify/verdict.h"
#include "verify/verify.h"

namespace {

using der::Bytes;
using pki::Algorithm;

// Produces repeatable data: each byte is bits 16 to 23 of a linear congruential state, whose
// 32-bit arithmetic wraps by definition for unsigned types. With the default seed 7 the first
// state is 3429651764 and the first byte 0x6C. Equal arguments give equal bytes, so a test can
// name "other data" of the same length just by passing another seed.
Bytes pattern(size_t n, uint32_t seed = 7) {
    Bytes v(n);
    for (auto& b : v) {
        seed = seed * 1103515245 + 12345;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

// Compares whole lines. Where a message ends in variable text, the tests look for a prefix with
// rfind(prefix, 0) instead.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A container: its DER and PEM text.
struct Signed {
    Bytes der;
    std::string pem;
};

// Unwraps a creation result for the tests and removes the directory that holds the file it names.
// A failed result is recorded as a test failure and yields an empty Signed, so the caller carries
// on with empty DER. The error text is read only on failure, because gtest evaluates the streamed
// part only when the check fails.
Signed take(const base::Result<pkcs7::PemFile>& made) {
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return {};
    (void)base::RemoveAll(made->path.substr(0, made->path.rfind('/')));
    auto block = der::PemDecode(std::string_view(made->pem));
    EXPECT_TRUE(block);
    return Signed{block ? block->bytes : Bytes{}, made->pem};
}

// Goes into the policy qualifier of the certificates that signer() and untrusted() issue.
const std::string kPolicyUrl = "http://ca.brimor.cn/policy/";

// A test builds its input in steps: signer() or untrusted() gives a credential, sign() makes a
// container with it, stamp(), nest() and addAttribute() each return an extended copy, and
// outcome() verifies the result and gives its message. The authority and the bus are shared by the
// whole suite, while the trust directory and the settings are made anew for each test.
class Verify : public ::testing::Test {
protected:
    // Runs once before the first test. The id given to the helper is the one a developer
    // certificate must carry to count as made for this machine; the tests use "machine-0043" for
    // the opposite case.
    static void SetUpTestSuite() {
        tsa_ = new fixtures::tsa::TestTsa();
        bus_ = new dbusfixture::PrivateBus();
        bus_->StartHelper({.id = "machine-0042"});
    }
    static void TearDownTestSuite() {
        delete tsa_;
        delete bus_;
    }
    // Puts the shared state into a known condition before each test. The authority outlives single
    // tests, so a generation time set earlier is cleared here. The "internal" directory is only
    // named, not created; the test that needs it creates it.
    void SetUp() override {
        tsa_->SetGenTime(std::nullopt);
        setenv("BRIMOR_TSA_URL", tsa_->Url().c_str(), 1);
        setenv("BRIMOR_INTERNAL_APPSTORE_DIR", (dir / "internal").c_str(), 1);
        auto& p = pki::Pki::Get();
        // The root behind untrusted() is not in this list, which is what makes its signatures
        // refused throughout the suite.
        install({&p.Root(Algorithm::kRsa), &p.Intermediate(Algorithm::kRsa), &p.Root(Algorithm::kSm2),
                 &p.Intermediate(Algorithm::kSm2)});
        cert::SetVerifyPolicy(0);
    }
    // Undoes settings that live outside the fixture object. The environment, the requested type
    // and the trust list would otherwise carry over into whatever test runs next in the same
    // process. The "none" directory is never created by these tests.
    void TearDown() override {
        unsetenv("BRIMOR_TSA_URL");
        unsetenv("BRIMOR_INTERNAL_APPSTORE_DIR");
        cert::SetVerifyPolicy(0);
        cert::LoadTrustList(dir / "none");
        verify::ReloadTrustedTsaRoots();
    }

    // The trust directory holds exactly these authorities.
    void install(const std::vector<const pki::Credential*>& authorities) {
        // Clearing the directory first lets a test call install() again halfway through and really
        // lose the earlier authorities, as TrustAnchors does.
        std::filesystem::remove_all(dir / "certs");
        std::filesystem::create_directories(dir / "certs");
        int i = 0;
        // Numbering from 10 keeps the names at two digits, 10.crt, 11.crt and so on, so their
        // alphabetical order is the order of the list.
        for (const auto* a : authorities) a->WriteCert(dir / ("certs/" + std::to_string(10 + i++) + ".crt"));
        // Both loads must follow the writing of the files. The signer anchors and the timestamp
        // roots are loaded separately, so leaving out one call would keep that set as it was
        // before.
        cert::LoadTrustList(dir / "certs");
        verify::ReloadTrustedTsaRoots();
    }

    // A container by `cred` over `data`, with a chunk signer information
    // when asked for.
    Signed sign(const pki::Credential& cred, der::ByteView data, bool chunk = false) {
        // Every call overwrites the same key file. That works because the container is complete
        // before the function returns, so even nested sign() calls in one expression do not need
        // two keys at once.
        cred.WriteKey(dir / "key.pem");
        cert::CertInfo info = cert::NewCert(cred.x509());
        auto whole = sha256::Sha256(data);
        std::optional<Bytes> chunked;
        // The chunked digest is kept in a local because the call below receives only a view of it.
        // Without `chunk` the optional stays empty and no chunk signer information is requested.
        if (chunk) chunked = *sha256::ChunkSha256(data);
        Bytes out;
        return take(pkcs7::CreateChunkSign(&out, &info, *whole,
                                           chunked ? std::optional<der::ByteView>(*chunked) : std::nullopt,
                                           dir / "key.pem", ""));
    }
    Signed stamp(const Signed& s) { return take(pkcs7::AttachTimestampToken(nullptr, s.pem, 15)); }
    // The outer container goes in as PEM and the inner one as DER; neither argument is changed.
    Signed nest(const Signed& outer, const Signed& inner) { return take(pkcs7::AttachSignData(outer.pem, inner.der)); }
    // Attaches `element`, given as encoded DER, as an unsigned attribute. The signature value does
    // not cover such attributes, so tokens, junk and broken elements can be added without signing
    // again.
    Signed addAttribute(const Signed& s, const der::Oid& oid, const Bytes& element) {
        return take(pkcs7::AddTokenUnattributes(nullptr, s.pem, oid, element));
    }
    // A token from the test authority over `value` (a signature value).
    Bytes token(der::ByteView value, std::optional<time_t> genTime = std::nullopt) {
        // The time applies to this one request and is cleared straight afterwards, since a fixed
        // time left on the shared authority would also date the tokens of later stamp() calls.
        tsa_->SetGenTime(genTime);
        auto response = pkcs7::getAuthorizedTsaResp(value, 15);
        tsa_->SetGenTime(std::nullopt);
        EXPECT_TRUE(response) << response.error().message();
        // Only the token inside the response is encoded again; that is the element the tests
        // attach as an attribute.
        auto encoded = time3161::Marshal(*response->Token);
        return *encoded;
    }

    // Returns the message for success and failure alike. A successful run also carries a text,
    // "verify success", so tests compare strings and can tell an unreadable signature from a
    // refused one.
    static std::string outcome(const Bytes& signature, der::ByteView data) {
        return verify::Pkcs7VerifyWithP7(signature, data).message();
    }
    static std::string outcome(const Signed& s, der::ByteView data) { return outcome(s.der, data); }
    // Gives a parsed copy of the first signer of the first envelope. The container must be well
    // formed and have a signer, because nothing is checked before the dereferences. Changing the
    // copy has no effect until it is marshalled into a record's SignerInfos and that record is
    // marshalled in turn.
    static layer::SignerInfo firstSigner(const Bytes& der) {
        auto envelopes = layer::ParseEnvelopes(der);
        return *layer::UnmarshalSignerInfo(envelopes->front().SignerInfos.front());
    }

    // A signer certificate of the given policy type, issued by the installed
    // intermediate of its algorithm.
    static pki::Credential signer(Algorithm a, int policyX, int64_t notBefore = -3600, int64_t notAfter = 86400,
                                  std::optional<std::string> machine = std::nullopt) {
        // The two times are offsets in seconds. The defaults give a certificate valid since an
        // hour ago and for a day to come, while -7200 and -1800 give one that expired half an hour
        // ago.
        auto& p = pki::Pki::Get();
        pki::CertSpec spec;
        spec.commonName = "verify signer";
        spec.algorithm = a;
        spec.key = p.LeafKey(a);
        spec.issuer = &p.Intermediate(a);
        spec.notBefore = notBefore;
        spec.notAfter = notAfter;
        // A policyX of 0 leaves the certificate without any policy, which is how the tests get a
        // signer of no known type.
        if (policyX > 0) spec.policies = {{pki::PolicyOid(policyX, 1), {{pki::kCpsQualifierOid, kPolicyUrl}}}};
        spec.machineId = std::move(machine);
        return pki::Issue(spec);
    }
    // An app-store signer under an authority that is not installed.
    static const pki::Credential& untrusted() {
        // Built once, on the first call, and never deleted, so the returned reference stays valid
        // for the whole run. The root is static as well because the specification refers to it by
        // pointer. The leaf key is the one signer() uses for RSA, and the policy is the app-store
        // one, so what sets this signer apart is its issuer.
        static const pki::Credential* made = [] {
            pki::CertSpec root;
            root.commonName = "untrusted root";
            root.ca = true;
            static pki::Credential rootCred = pki::Issue(root);
            pki::CertSpec spec;
            spec.commonName = "untrusted signer";
            spec.key = pki::Pki::Get().LeafKey(Algorithm::kRsa);
            spec.issuer = &rootCred;
            spec.policies = {{pki::PolicyOid(2, 1), {{pki::kCpsQualifierOid, kPolicyUrl}}}};
            return new pki::Credential(pki::Issue(spec));
        }();
        return *made;
    }

    // gtest creates a new fixture object for each test, so keys, certificates and the internal
    // store never pass from one test to another.
    testsupport::TestDir dir;
    static fixtures::tsa::TestTsa* tsa_;
    static dbusfixture::PrivateBus* bus_;
};
fixtures::tsa::TestTsa* Verify::tsa_ = nullptr;
dbusfixture::PrivateBus* Verify::bus_ = nullptr;

TEST_F(Verify, SignaturesOfTheCreationFunctions) {
    const Bytes data = pattern(3000);
    // One full chunk and a partial one of 4321 bytes, so the chunked digest has to join more than
    // one piece.
    const Bytes big = pattern(sha256::kChunkSize + 4321, 9);
    for (Algorithm a : {Algorithm::kRsa, Algorithm::kSm2}) {
        for (bool chunk : {false, true}) {
            SCOPED_TRACE(std::string(a == Algorithm::kRsa ? "rsa" : "sm2") + (chunk ? " chunked" : ""));
            const Bytes& d = chunk ? big : data;
            const Signed s = sign(pki::Pki::Get().Signer(a, 2), d, chunk);
            // Opened after signing, so the checks below see the messages of verification and not
            // those of container creation.
            logcapture::ToolLog log;
            EXPECT_EQ(outcome(s.der, d), "verify success");
            EXPECT_TRUE(contains(log.Messages(logging::LevelDebug), "signature verify success!"));
            // Works in both directions: the line must appear with a chunk signer information and
            // must be absent without one.
            EXPECT_EQ(contains(log.Messages(logging::LevelDebug), "[chunkHash] isChunkDigest"), chunk);
            EXPECT_TRUE(contains(log.Messages(logging::LevelDebug), "verify time ret : 2"));
            EXPECT_TRUE(log.Messages(logging::LevelWarning).empty());

            // One byte changed.
            Bytes changed = d;
            // Flips a single bit in the middle, byte 1500 of the 3000. The length stays the same,
            // so only the digest can reveal the change.
            changed[changed.size() / 2] ^= 0x01;
            // Without this the messages of the successful run would still be in the log.
            log.Clear();
            EXPECT_EQ(outcome(s.der, changed), "verify failed");
            // The two paths report a mismatch at different levels: a warning for the chunked
            // digest, a debug line for the whole one.
            if (chunk) {
                EXPECT_TRUE(contains(log.Messages(logging::LevelWarning), "failed to verify digest"));
            } else {
                EXPECT_TRUE(contains(log.Messages(logging::LevelDebug), "compare CodeDigest different"));
            }
        }
    }
}

TEST_F(Verify, TheDigestsOfTheDataAreComputedOnce) {
    // Exactly two chunks, so one pass over the data makes exactly two reads.
    const Bytes data = pattern(2 * sha256::kChunkSize);
    int reads = 0;
    // Supplies the data through a callback instead of a buffer, which makes the reads countable.
    // The callback has to fill the whole span from the given position.
    verify::CodeData streamed(data.size(), [&](uint64_t pos, std::span<uint8_t> out) -> base::Status {
        ++reads;
        std::memcpy(out.data(), data.data() + pos, out.size());
        return {};
    });
    // A nested signature over the same data: the outer one is not trusted.
    const Signed inner = sign(pki::Pki::Get().Signer(Algorithm::kRsa, 2), data);
    const Signed outer = nest(sign(untrusted(), data), inner);
    EXPECT_EQ(verify::Pkcs7VerifyWithP7(outer.der, streamed).message(), "verify success");
    EXPECT_EQ(reads, 2) << "the whole digest reads each chunk once";
    // The digest is kept in the CodeData object, so a second verification adds no reads. Computing
    // it again would bring the count to 4.
    EXPECT_EQ(verify::Pkcs7VerifyWithP7(outer.der, streamed).message(), "verify success");
    EXPECT_EQ(reads, 2);
}

TEST_F(Verify, MalformedSignatures) {
    const Bytes data = pattern(100);
    const Signed s = sign(pki::Pki::Get().Signer(Algorithm::kRsa, 2), data);
    // Appends bytes to a copy, so each case starts from the same good container.
    auto with = [&](std::initializer_list<uint8_t> tail) {
        Bytes b = s.der;
        b.insert(b.end(), tail);
        return b;
    };
    Bytes absurd = s.der;
    // In DER the second byte of a long element gives the number of length octets. With 0x84 two
    // bytes of the content are read as part of the length.
    absurd[1] = 0x84;  // a length of four octets where two were
    // Each entry spoils the outer framing. The huge length announces 0x7FFFFFFF, or 2147483647,
    // bytes of content and supplies one, so a reader has to compare the length with what is left
    // before using it.
    struct Case {
        const char* name;
        Bytes signature;
    } cases[] = {
        {"empty", {}},
        {"truncated", Bytes(s.der.begin(), s.der.begin() + static_cast<long>(s.der.size() / 2))},
        {"one byte short", Bytes(s.der.begin(), s.der.end() - 1)},
        {"trailing garbage", with({0x00})},
        {"trailing element", with({0x04, 0x01, 0x00})},
        {"absurd length", absurd},
        {"huge length", {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x06}},
        {"not DER", Bytes(der::AsBytes("-----BEGIN PKCS7-----").begin(), der::AsBytes("-----BEGIN PKCS7-----").end())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This message means the input could not be read as a signature at all. A signature that
        // was read and then refused gives "verify failed" instead.
        EXPECT_EQ(outcome(c.signature, data), "failed to verify pkcs7");
    }
    // A second envelope after the first is ignored.
    Bytes two = s.der;
    // The second envelope is from an untrusted signer, so the success can only come from the
    // first. Note the contrast with the trailing octet string above, which does make the input
    // unreadable.
    const Signed other = sign(untrusted(), data);
    two.insert(two.end(), other.der.begin(), other.der.end());
    EXPECT_EQ(outcome(two, data), "verify success");
}

TEST_F(Verify, RecordsWithPartsMissingOrBroken) {
    const Bytes data = pattern(100);
    const Signed s = sign(pki::Pki::Get().Signer(Algorithm::kRsa, 2), data);
    // The parsed form of a good container. Each case below starts from a fresh copy, so the
    // defects do not add up.
    const layer::RawSignedData good = layer::ParseEnvelopes(s.der)->front();
    auto run = [&](const layer::RawSignedData& record) {
        return outcome(*layer::MarshalEnvelope(record), data);
    };
    // The baseline: parsing and marshalling alone keep the signature valid, so each later refusal
    // comes from the part that was changed.
    EXPECT_EQ(run(good), "verify success");

    layer::RawSignedData r = good;
    r.Certificates.clear();
    EXPECT_EQ(run(r), "verify failed") << "no certificates";
    r = good;
    r.SignerInfos.clear();
    EXPECT_EQ(run(r), "verify failed") << "no signer information";
    r = good;
    // A sequence holding one integer: well-formed DER, but no certificate. The good certificate is
    // still in first place, so one unparsable entry is enough to refuse the whole record.
    r.Certificates.push_back({0x30, 0x03, 0x02, 0x01, 0x01});
    EXPECT_EQ(run(r), "verify failed") << "a certificate that does not parse";
    r = good;
    // The same element after a good signer. The valid first signer does not rescue the record.
    r.SignerInfos.push_back({0x30, 0x03, 0x02, 0x01, 0x01});
    EXPECT_EQ(run(r), "verify failed") << "a signer information that does not parse";
    r = good;
    // A sequence of 11 bytes holding just an object identifier, 2 bytes of header and 9 of value,
    // with no content after it.
    r.ContentInfo = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x81, 0x1C, 0x87, 0x84, 0x1E, 0x0A, 0x09, 0x01};
    logcapture::ToolLog log;
    EXPECT_EQ(run(r), "verify failed") << "no description";
    // The logged line goes on after this prefix, so contains(), which wants the whole line, would
    // not find it.
    bool logged = false;
    for (const auto& line : log.Messages(logging::LevelDebug))
        logged = logged || line.rfind("failed to elfSignDescription is parse ", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(Verify, TrustAnchors) {
    const Bytes data = pattern(100);
    auto& p = pki::Pki::Get();
    const Signed rsa = sign(p.Signer(Algorithm::kRsa, 2), data);
    const Signed sm2 = sign(p.Signer(Algorithm::kSm2, 2), data);

    // Leaves only the SM2 authorities, so one and the same trust list must refuse the RSA
    // signature and accept the SM2 one.
    install({&p.Root(Algorithm::kSm2), &p.Intermediate(Algorithm::kSm2)});
    logcapture::ToolLog log;
    EXPECT_EQ(outcome(rsa, data), "verify failed");
    // Compares the complete list, so this must be the one and only warning of the run.
    EXPECT_EQ(log.Messages(logging::LevelWarning), std::vector<std::string>{"verify root chain failed"});
    EXPECT_EQ(outcome(sm2, data), "verify success");

    // An empty directory means that nobody is trusted; there is no fallback to the authorities
    // loaded before.
    install({});
    EXPECT_EQ(outcome(sm2, data), "verify failed");
    install({&p.Root(Algorithm::kRsa)});
    EXPECT_EQ(outcome(rsa, data), "verify failed") << "the intermediate must be installed";
    EXPECT_EQ(outcome(sign(untrusted(), data).der, data), "verify failed");
}

TEST_F(Verify, CertificateTypesAndTheRequestedType) {
    const Bytes data = pattern(100);
    // With 0, no type requested, an app-store signer is accepted even after expiry, and a
    // developer only on its own machine and while valid. A matching request lifts the machine
    // check. The policy number given to signer() is not the requested type: policy 4 goes with
    // type 3, and policy 3 with type 4.
    struct Case {
        const char* name;
        pki::Credential cred;
        int requested;
        bool accepted;
    } cases[] = {
        {"app store", signer(Algorithm::kRsa, 2), 0, true},
        {"app store, type 2 requested", signer(Algorithm::kRsa, 2), 2, true},
        {"app store, type 1 requested", signer(Algorithm::kRsa, 2), 1, false},
        {"developer of this machine", signer(Algorithm::kSm2, 1, -3600, 86400, "machine-0042"), 0, true},
        {"developer of another machine", signer(Algorithm::kRsa, 1, -3600, 86400, "machine-0043"), 0, false},
        {"developer of another machine, type 1 requested", signer(Algorithm::kRsa, 1, -3600, 86400, "machine-0043"),
         1, true},
        {"expired app store", signer(Algorithm::kRsa, 2, -7200, -3600), 0, true},
        {"expired developer of this machine", signer(Algorithm::kRsa, 1, -7200, -3600, "machine-0042"), 0, false},
        {"internal app store", signer(Algorithm::kRsa, 4), 0, false},
        {"internal app store, type 3 requested", signer(Algorithm::kRsa, 4), 3, true},
        {"type 4", signer(Algorithm::kRsa, 3), 0, false},
        {"type 4 requested", signer(Algorithm::kRsa, 3), 4, true},
        {"type 5", signer(Algorithm::kRsa, 11), 0, false},
        {"type 0", signer(Algorithm::kRsa, 0), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before verification for each row, because the value is process-wide and would
        // otherwise be that of the previous row. TearDown() sets it back to 0.
        cert::SetVerifyPolicy(c.requested);
        logcapture::ToolLog log;
        EXPECT_EQ(outcome(sign(c.cred, data).der, data), c.accepted ? "verify success" : "verify failed");
        // The warning is expected only when a type was requested and refused; refusals under 0
        // have other causes.
        if (c.requested != 0 && !c.accepted) {
            EXPECT_TRUE(contains(log.Messages(logging::LevelWarning), "check current certificate failed"));
        }
    }
}

TEST_F(Verify, InternalAppStoreInstalled) {
    const Bytes data = pattern(100);
    const pki::Credential internal = signer(Algorithm::kSm2, 4);
    const Signed s = sign(internal, data);
    // Refused at first, although issued by an installed authority, because the internal store does
    // not exist yet.
    EXPECT_EQ(outcome(s, data), "verify failed");
    // The path lies under the directory SetUp() named in the environment. Using a subdirectory
    // shows that the search goes below the top level.
    std::filesystem::create_directories(dir / "internal/sub");
    internal.WriteCert(dir / "internal/sub/signer.pem");
    // Nothing was reloaded in between, so a certificate added to the store takes effect at the
    // next verification.
    EXPECT_EQ(outcome(s, data), "verify success");
}

TEST_F(Verify, NestedSignatures) {
    const Bytes data = pattern(500);
    auto& p = pki::Pki::Get();
    const Signed trusted = sign(p.Signer(Algorithm::kSm2, 2), data);
    const Signed outer = sign(untrusted(), data);
    // Shows that the outer signature fails alone, so the successes below must come from the nested
    // one.
    EXPECT_EQ(outcome(outer, data), "verify failed");

    logcapture::ToolLog log;
    const Signed both = nest(outer, trusted);
    EXPECT_EQ(outcome(both, data), "verify success");
    const auto debug = log.Messages(logging::LevelDebug);
    EXPECT_TRUE(contains(debug, "1"));
    // The nested search logs the type of the attribute it looks at in dotted form; this is the
    // type that carries a nested signature.
    EXPECT_TRUE(contains(debug, "1.2.156.115230.10.1.2.2.1"));

    // Two levels down, behind a developer signature of another machine.
    const Signed developer = sign(signer(Algorithm::kRsa, 1, -3600, 86400, "machine-0043"), data);
    // Built from the inside out: the developer signature takes in the trusted one, and the
    // untrusted outer takes in both. The first two levels are refused for different reasons, the
    // issuer and the machine, and the search must get past each.
    const Signed deep = nest(outer, nest(developer, trusted));
    EXPECT_EQ(outcome(deep, data), "verify success");

    // A nested signature over other data does not help.
    const Signed otherData = nest(outer, sign(p.Signer(Algorithm::kSm2, 2), pattern(500, 99)));
    EXPECT_EQ(outcome(otherData, data), "verify failed");

    // The outer signature is checked first: a valid outer signature needs
    // no nested one.
    EXPECT_EQ(outcome(nest(trusted, outer), data), "verify success");
}

// The verdict as a value: which signature was accepted and who made it, or
// the outermost signature's refusal as a code and in words; and every
// signer, from the one parse.
TEST_F(Verify, VerdictsAreValues) {
    const Bytes data = pattern(500);
    auto& p = pki::Pki::Get();
    const pki::Credential& trustedCred = p.Signer(Algorithm::kSm2, 2);
    const Signed trusted = sign(trustedCred, data);
    const Signed outer = sign(untrusted(), data);
    const Signed developer = sign(signer(Algorithm::kRsa, 1, -3600, 86400, "machine-0043"), data);
    // Taken from the certificate itself, so the check does not depend on how the subject text is
    // laid out.
    const std::string trustedSubject = cert::SubjectText(cert::NewCert(trustedCred.x509()));
    const Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x01};
    // `over` is the data to verify against, which may differ from what was signed. `depth` is 0
    // for the outermost signature, 1 for one nested in it and so on, and -1 when none was
    // accepted. `signers` counts the signers found by parsing, refused ones included: an untrusted
    // signature around one over other data still has 2, and is reported as kUntrusted because the
    // outermost refusal wins.
    struct Case {
        const char* name;
        Bytes signature;
        Bytes over;
        bool accepted;
        int depth;
        verify::Refusal refusal;
        std::string reason;
        size_t signers;
    };
    const std::vector<Case> cases = {
        {"trusted", trusted.der, data, true, 0, verify::Refusal::kNone, "", 1},
        {"nested once", nest(outer, trusted).der, data, true, 1, verify::Refusal::kNone, "", 2},
        {"nested twice", nest(outer, nest(developer, trusted)).der, data, true, 2, verify::Refusal::kNone, "", 3},
        {"untrusted", outer.der, data, false, -1, verify::Refusal::kUntrusted,
         "signer not trusted: CN=untrusted signer,O=brimor test PKI", 1},
        {"outermost refusal first", nest(outer, sign(trustedCred, pattern(500, 99))).der, data, false, -1,
         verify::Refusal::kUntrusted, "signer not trusted: CN=untrusted signer,O=brimor test PKI", 2},
        {"other data", trusted.der, pattern(500, 99), false, -1, verify::Refusal::kCodeChanged,
         "code changed since it was signed", 1},
        {"unreadable", garbage, data, false, -1, verify::Refusal::kUnreadable, "signature cannot be read", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per case, because the digests of the data are kept in it.
        verify::CodeData code(c.over);
        const verify::SignatureVerdict verdict = verify::VerifySignature(c.signature, code);
        EXPECT_EQ(verdict.accepted, c.accepted);
        EXPECT_EQ(verdict.depth, c.depth);
        EXPECT_EQ(verdict.refusal, c.refusal);
        EXPECT_EQ(verdict.reason, c.reason);
        EXPECT_EQ(verdict.signers.size(), c.signers);
        // A signer is named exactly when a signature was accepted; a refused verdict has only the
        // list of signers.
        EXPECT_EQ(verdict.signer.has_value(), c.accepted);
        if (verdict.signer) {
            EXPECT_EQ(verdict.signer->subject, trustedSubject);
            EXPECT_EQ(verdict.signer->depth, c.depth);
        }
        // The programs' adapter gives the same answer in its words.
        EXPECT_EQ(outcome(c.signature, c.over),
                  c.accepted ? "verify success" : c.signers == 0 ? "failed to verify pkcs7" : "verify failed");
    }
}

TEST_F(Verify, TrustedCertificateInSecondPlaceDoesNotCount) {
    const Bytes data = pattern(100);
    const Signed s = sign(untrusted(), data);
    layer::RawSignedData r = layer::ParseEnvelopes(s.der)->front();
    // Adds a certificate that is trusted on its own. It must not lend its trust to a signature
    // whose first certificate is the untrusted one.
    r.Certificates.push_back(pki::Pki::Get().Signer(Algorithm::kRsa, 2).certDer);
    EXPECT_EQ(outcome(*layer::MarshalEnvelope(r), data), "verify failed");

    // And the other way round: an untrusted certificate first over a
    // trusted signer's signature value.
    const Signed t = sign(pki::Pki::Get().Signer(Algorithm::kRsa, 2), data);
    r = layer::ParseEnvelopes(t.der)->front();
    // Pushes the matching certificate to second place. The verifier goes by position and does not
    // search the list for one that fits.
    r.Certificates.insert(r.Certificates.begin(), untrusted().certDer);
    EXPECT_EQ(outcome(*layer::MarshalEnvelope(r), data), "verify failed");
}

TEST_F(Verify, UnknownAndBrokenAttributes) {
    const Bytes data = pattern(100);
    const Signed s = sign(pki::Pki::Get().Signer(Algorithm::kRsa, 2), data);
    const der::Oid other{1, 2, 3, 4};

    // An unknown attribute holding something else than a signature is
    // passed over in the nested search.
    const Signed outer = sign(untrusted(), data);
    logcapture::ToolLog log;
    // The nested signature is attached first and the junk after it, which gives two attributes
    // with the junk last.
    const Signed junk = addAttribute(nest(outer, s), other, {0x04, 0x02, 0xAB, 0xCD});
    EXPECT_EQ(firstSigner(junk.der).UnauthenticatedAttributes.size(), 2u);
    // Move the junk in front of the nested signature.
    layer::RawSignedData r = layer::ParseEnvelopes(junk.der)->front();
    layer::SignerInfo si = firstSigner(junk.der);
    // With the junk in second place the search would find the trusted signature first and stop,
    // and the junk would never be looked at.
    std::swap(si.UnauthenticatedAttributes[0], si.UnauthenticatedAttributes[1]);
    r.SignerInfos[0] = *layer::Marshal(si);
    EXPECT_EQ(outcome(*layer::MarshalEnvelope(r), data), "verify success");
    // Proves that the junk was really met and tried, so the success is not due to some other order
    // of the search.
    EXPECT_TRUE(contains(log.Messages(logging::LevelDebug), "failed to used elfSignDescription is parse"));
    EXPECT_TRUE(contains(log.Messages(logging::LevelDebug), "1.2.3.4"));

    // A chunk attribute that is no signer information: a warning, and the
    // whole digest decides.
    log.Clear();
    const Signed brokenChunk = addAttribute(s, layer::kOidChunkSignerInfo, {0x04, 0x01, 0x00});
    EXPECT_EQ(outcome(brokenChunk, data), "verify success");
    const auto warnings = log.Messages(logging::LevelWarning);
    // Has to stop the test on failure, since the next line reads the first element.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("failed to asn1.Unmarshal chunkSignerInfo:  ", 0), 0u) << warnings[0];
}

TEST_F(Verify, ChunkSignerInformationDecides) {
    // Two full chunks and one of 17 bytes.
    const Bytes data = pattern(sha256::kChunkSize * 2 + 17);
    const Signed s = sign(pki::Pki::Get().Signer(Algorithm::kRsa, 2), data, true);
    // The main signer's description says nothing once there is a chunk
    // signer information: only the chunked digest counts.
    EXPECT_EQ(outcome(s, data), "verify success");
    // A chunk signer information of another container does not verify.
    const Signed other = sign(pki::Pki::Get().Signer(Algorithm::kRsa, 2), pattern(sha256::kChunkSize * 2 + 17, 5), true);
    layer::SignerInfo si = firstSigner(s.der);
    // Replaces the unsigned attributes only, so the main signer stays correct for `data`. The
    // refusal shows that a readable chunk signer information is binding, whereas an unreadable one
    // is passed over in favour of the whole digest.
    si.UnauthenticatedAttributes = firstSigner(other.der).UnauthenticatedAttributes;
    layer::RawSignedData r = layer::ParseEnvelopes(s.der)->front();
    r.SignerInfos[0] = *layer::Marshal(si);
    EXPECT_EQ(outcome(*layer::MarshalEnvelope(r), data), "verify failed");
}

TEST_F(Verify, Timestamped) {
    const Bytes data = pattern(100);
    const Signed s = stamp(sign(pki::Pki::Get().Signer(Algorithm::kRsa, 2), data));
    logcapture::ToolLog log;
    EXPECT_EQ(outcome(s, data), "verify success");
    EXPECT_TRUE(contains(log.Messages(logging::LevelDebug), "timeToken verify ok!"));
    // The same message ends in 2 for the signatures without a token in
    // SignaturesOfTheCreationFunctions.
    EXPECT_TRUE(contains(log.Messages(logging::LevelDebug), "verify time ret : 1"));

    // Expired developer certificate of this machine: refused without a
    // token, trusted with a token made while it was valid.
    // Expired half an hour ago: the authority's certificate, valid from an
    // hour before the test started, covers tokens made shortly before that.
    const pki::Credential expired = signer(Algorithm::kRsa, 1, -7200, -1800, "machine-0042");
    const Signed plain = sign(expired, data);
    // The baseline without a token: right machine, right data, and the expiry alone refuses it.
    EXPECT_EQ(outcome(plain, data), "verify failed");
    // Read from the certificate instead of computed from the offset, so the cases around the limit
    // are exact to the second.
    const time_t notAfter = static_cast<time_t>(cert::NewCert(expired.x509()).GetX509NotAfter());
    // The last second of validity still counts: a token made at not-after is accepted, and one
    // made a second later is refused below.
    for (time_t at : {notAfter - 1, notAfter}) {
        const Signed stamped =
            addAttribute(plain, verify::kOidTimestampToken, token(firstSigner(plain.der).EncryptedDigest, at));
        EXPECT_EQ(outcome(stamped, data), "verify success") << at - notAfter;
    }
    // A token after not-after.
    log.Clear();
    const Signed late =
        addAttribute(plain, verify::kOidTimestampToken, token(firstSigner(plain.der).EncryptedDigest, notAfter + 1));
    EXPECT_EQ(outcome(late, data), "verify failed");
    EXPECT_TRUE(contains(log.Messages(logging::LevelWarning), "certificate expired!"));
}

// The token covers the main signer's value only. Once the certificate has
// expired, the main signer must also be over the code: the main signer and
// token of an old file, with a chunk signer information for new code made
// with the expired key, are refused; an honest timestamped file with a chunk
// signer information still verifies.
TEST_F(Verify, ExpiredSignerWithAChunkSignerIsBoundByTheToken) {
    // Equal lengths with different seeds; each is a full chunk and 100 bytes, so both have a
    // chunked digest over two pieces.
    const Bytes oldCode = pattern(sha256::kChunkSize + 100, 3), newCode = pattern(sha256::kChunkSize + 100, 4);
    const pki::Credential expired = signer(Algorithm::kRsa, 1, -7200, -1800, "machine-0042");
    const time_t notAfter = static_cast<time_t>(cert::NewCert(expired.x509()).GetX509NotAfter());
    const Signed old = sign(expired, oldCode, true);
    // The token is dated a minute before the certificate ended, about 31 minutes before the test,
    // which is also within the validity of the authority's own certificate.
    const Signed honest =
        addAttribute(old, verify::kOidTimestampToken, token(firstSigner(old.der).EncryptedDigest, notAfter - 60));
    EXPECT_EQ(outcome(honest, oldCode), "verify success");

    // The old main signer and token, the chunk signer information of new code.
    const Signed fresh = sign(expired, newCode, true);
    // Starts from the honest signer and swaps in just the chunk signer information of the new
    // code. The token stays, and it still matches the main signer's value, so neither of these two
    // is broken by itself.
    layer::SignerInfo si = firstSigner(honest.der);
    for (auto& attribute : si.UnauthenticatedAttributes)
        if (attribute.Type == layer::kOidChunkSignerInfo)
            for (const auto& other : firstSigner(fresh.der).UnauthenticatedAttributes)
                if (other.Type == layer::kOidChunkSignerInfo) attribute = other;
    layer::RawSignedData r = layer::ParseEnvelopes(honest.der)->front();
    r.SignerInfos[0] = *layer::Marshal(si);
    const Bytes grafted = *layer::MarshalEnvelope(r);
    logcapture::ToolLog log;
    // Every part was made with the same key and the chunk signer does match the new code. What is
    // missing is the link between the timestamped main signer and this code.
    EXPECT_EQ(outcome(grafted, newCode), "verify failed");
    EXPECT_TRUE(contains(log.Messages(logging::LevelWarning), "the timestamped signer information is not over this code"));
    EXPECT_EQ(outcome(grafted, oldCode), "verify failed") << "its chunk signer is over the new code";

    // With a certificate valid now, the chunk signer alone decides, as before.
    const pki::Credential valid = signer(Algorithm::kRsa, 2);
    const Signed current = sign(valid, oldCode, true);
    const Signed stamped = stamp(current);
    EXPECT_EQ(outcome(stamped, oldCode), "verify success");
}

TEST_F(Verify, AnInvalidTokenIsNotAcceptedAlone) {
    const Bytes data = pattern(100);
    const Signed valid = sign(pki::Pki::Get().Signer(Algorithm::kRsa, 2), data);
    const Signed other = sign(pki::Pki::Get().Signer(Algorithm::kSm2, 2), data);
    // A token of another signature, the certificate being valid now.
    const Signed foreign =
        addAttribute(valid, verify::kOidTimestampToken, token(firstSigner(other.der).EncryptedDigest));
    // The same container without the token would verify. A token that does not belong to the
    // signature is therefore a reason to refuse and is not simply ignored.
    EXPECT_EQ(outcome(foreign, data), "verify failed");
    // A nested valid signature still makes it.
    EXPECT_EQ(outcome(nest(foreign, other), data), "verify success");
}

TEST_F(Verify, PolicyCheck) {
    const Bytes data = pattern(100);
    const Signed s = sign(pki::Pki::Get().Signer(Algorithm::kRsa, 2), data);
    verify::CodeData source(data);
    const layer::RawSignedData record = layer::ParseEnvelopes(s.der)->front();
    // Takes the parsed record, not its encoding. The second argument switches the policy check, so
    // the first two runs differ in nothing else.
    verify::Verdict off = verify::Pkcs7SignatureVerifyWithSignData(source, false, record);
    EXPECT_TRUE(off.accepted);
    // No application type is reported here even though the signature is accepted.
    EXPECT_EQ(off.appType, -1);
    // The policy state of the test bus allows no application type; without
    // nested signatures no application type is reported.
    verify::Verdict on = verify::Pkcs7SignatureVerifyWithSignData(source, true, record);
    EXPECT_FALSE(on.accepted);
    EXPECT_EQ(on.appType, -1);
    // Behind a nested signature the last nested run's type is reported,
    // which, refused itself, has none either.
    const Signed outer = nest(sign(untrusted(), data), s);
    verify::Verdict nested =
        verify::Pkcs7SignatureVerifyWithSignData(source, true, layer::ParseEnvelopes(outer.der)->front());
    EXPECT_FALSE(nested.accepted);
    EXPECT_EQ(nested.appType, -1);
}

TEST_F(Verify, DeeplyNestedSignaturesAreBounded) {
    const Bytes data = pattern(100);
    const Signed trusted = sign(pki::Pki::Get().Signer(Algorithm::kRsa, 2), data);
    const Signed outer = sign(untrusted(), data);
    // Parsed once and reused for all levels. The nested signature sits in an unsigned attribute,
    // so a new level can be built without signing again.
    const layer::SignerInfo template_ = firstSigner(outer.der);
    const layer::RawSignedData shell = layer::ParseEnvelopes(outer.der)->front();
    // Wraps a container in `levels` untrusted outer signatures.
    auto wrap = [&](Bytes inner, int levels) {
        // Works outwards: each turn puts the container made so far into a fresh copy of the shell.
        // With 0 levels the input comes back unchanged.
        for (int i = 0; i < levels; ++i) {
            layer::SignerInfo si = template_;
            // Assigning the list replaces whatever the template had, so each level has exactly one
            // attribute, the container inside it.
            si.UnauthenticatedAttributes = {
                layer::attribute{der::Oid{1, 2, 156, 115230, 10, 1, 2, 2, 1}, der::EncodeElement(der::kSet, inner)}};
            layer::RawSignedData r = shell;
            r.SignerInfos = {*layer::Marshal(si)};
            inner = *layer::MarshalEnvelope(r);
        }
        return inner;
    };
    // The limit itself is still allowed: a trusted signature at depth kMaxNesting is found, and
    // one more level puts it out of reach.
    EXPECT_EQ(outcome(wrap(trusted.der, verify::kMaxNesting), data), "verify success");
    logcapture::ToolLog log;
    EXPECT_EQ(outcome(wrap(trusted.der, verify::kMaxNesting + 1), data), "verify failed");
    // The limit is reported in the debug log, while the caller sees the ordinary "verify failed".
    EXPECT_TRUE(contains(log.Messages(logging::LevelDebug), "signature nested too deeply, not verified"));
    // Hundreds of levels end the same way, without exhausting the stack.
    EXPECT_EQ(outcome(wrap(outer.der, 300), data), "verify failed");
}

TEST_F(Verify, DigestSignatureChecks) {
    const Bytes data = pattern(100);
    const auto& cred = pki::Pki::Get().Signer(Algorithm::kRsa, 2);
    const Signed s = sign(cred, data);
    const cert::CertInfo info = cert::NewCert(cred.x509());
    const Bytes digest = *sha256::Sha256(data);
    layer::SignerInfo si = firstSigner(s.der);
    // The untouched digest, certificate and signer pass, so each failure below is due to its
    // single change.
    EXPECT_TRUE(verify::pkcs7SignatureVerifyCustom(digest, info, si));

    Bytes otherDigest = digest;
    // The signer is intact and the digest is not, so the comparison with the signed message digest
    // has to fail.
    otherDigest[3] ^= 1;
    auto different = verify::pkcs7SignatureVerifyCustom(otherDigest, info, si);
    ASSERT_FALSE(different);
    EXPECT_EQ(different.error().message(), "compare Signature different");

    layer::SignerInfo twoValues = si;
    for (auto& a : twoValues.AuthenticatedAttributes) {
        // A set of 6 bytes with two octet strings of one byte each. The attribute must hold a
        // single value, and with two it counts as unparsable instead of one being picked.
        if (a.Type == layer::kOidAttributeMessageDigest) a.Value = {0x31, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x00};
    }
    auto unparsable = verify::pkcs7SignatureVerifyCustom(digest, info, twoValues);
    ASSERT_FALSE(unparsable);
    EXPECT_EQ(unparsable.error().message(), "failed to attr.Value.Bytes is parse");

    layer::SignerInfo flipped = si;
    // Leaves the digests equal, so the comparison passes and the check of the signature value
    // itself has to find the change.
    flipped.EncryptedDigest[5] ^= 0x40;
    auto bad = verify::pkcs7SignatureVerifyCustom(digest, info, flipped);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "RSA 签名验证失败");
}

}  // namespace

namespace {

// A container by `cred` over `data` whose signature also covers the image
// digest `image`, with a chunk signer information when asked for.
Signed signImage(const testsupport::TestDir& dir, const pki::Credential& cred, der::ByteView data,
                 der::ByteView image, bool chunk) {
    cred.WriteKey(dir / "key.pem");
    cert::CertInfo info = cert::NewCert(cred.x509());
    auto whole = sha256::Sha256(data);
    std::optional<Bytes> chunked;
    if (chunk) chunked = *sha256::ChunkSha256(data);
    // The signing callback below captures this by reference, so it has to live until
    // CreateContainer() has returned.
    const std::string key = dir / "key.pem";
    auto made = pkcs7::CreateContainer(
        &info, *whole, chunked ? std::optional<der::ByteView>(*chunked) : std::nullopt, false,
        [&key](der::ByteView signed_) { return pkcs7::signature(signed_, key, ""); }, image);
    EXPECT_TRUE(made) << made.error().message();
    // CreateContainer() gives DER and no file, so nothing has to be removed here as in take(). The
    // PEM text is derived from it because nest() needs the outer container in that form.
    return made ? Signed{*made, der::PemEncode("PKCS7", *made)} : Signed{};
}

}  // namespace

// The image signer information: checked whenever present (a program whose
// image digest differs is refused, and the nested search goes on), passed by
// with the check off as verifiers that do not know it do, and asked for by
// requireImage. The signed attributes stay the two a verifier rebuilds.
TEST_F(Verify, ImageSignerInformation) {
    auto& p = pki::Pki::Get();
    // 32 bytes, the length of a SHA-256 digest. The values are made up; the verifier just compares
    // them with what the program's callback returns.
    const Bytes image = pattern(32, 3), otherImage = pattern(32, 4);
    for (bool chunk : {false, true}) {
        SCOPED_TRACE(chunk ? "chunked" : "whole digest");
        const Bytes data = pattern(chunk ? sha256::kChunkSize * 2 + 17 : 500);
        const Signed covering = signImage(dir, p.Signer(Algorithm::kRsa, 2), data, image, chunk);
        // Uses another signer than `covering`, so that an attribute moved between the two
        // containers meets a certificate it was not made with.
        const Signed codeOnly = sign(p.Signer(Algorithm::kSm2, 2), data, chunk);
        const layer::SignerInfo main = firstSigner(covering.der);
        EXPECT_EQ(main.AuthenticatedAttributes.size(), 2u);
        // The image signer information is the last attribute and the chunk one, if present, comes
        // before it. The test must stop on a mismatch because back() on an empty list is
        // undefined.
        ASSERT_EQ(main.UnauthenticatedAttributes.size(), chunk ? 2u : 1u);
        EXPECT_EQ(main.UnauthenticatedAttributes.back().Type, layer::kOidImageSignerInfo);

        // `checkImage` decides whether an existing image signer information is compared,
        // `requireImage` whether its absence is a reason to refuse. `coversImage` is looked at
        // only for accepted signatures, and is false when the check was off, even though the
        // attribute is present.
        struct Case {
            const char* what;
            const Signed* signature;
            std::optional<Bytes> programImage;  // none: the data is not a program
            bool checkImage, requireImage, accepted;
            verify::Refusal refusal;
            bool coversImage;
        } cases[] = {
            {"same image", &covering, image, true, false, true, verify::Refusal::kNone, true},
            {"same image, required", &covering, image, true, true, true, verify::Refusal::kNone, true},
            {"changed image", &covering, otherImage, true, false, false, verify::Refusal::kImageChanged, false},
            {"not a program", &covering, std::nullopt, true, false, false, verify::Refusal::kImageChanged, false},
            {"changed image, check off", &covering, otherImage, false, false, true, verify::Refusal::kNone, false},
            {"code only", &codeOnly, image, true, false, true, verify::Refusal::kNone, false},
            {"code only, required", &codeOnly, image, true, true, false, verify::Refusal::kImageMissing, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            verify::CodeData code(data);
            int computed = 0;
            // Without a callback the data counts as no program, and a signature that covers an
            // image is then refused as kImageChanged.
            if (c.programImage) code.SetImage([&] {
                // Counts how often the verifier asks for the image digest.
                ++computed;
                return base::Result<Bytes>(*c.programImage);
            });
            verify::VerifyOptions options;
            options.checkImage = c.checkImage;
            options.requireImage = c.requireImage;
            const verify::SignatureVerdict verdict = verify::VerifySignature(c.signature->der, code, options);
            EXPECT_EQ(verdict.accepted, c.accepted);
            EXPECT_EQ(verdict.refusal, c.refusal);
            if (c.refusal == verify::Refusal::kImageChanged) {
                EXPECT_EQ(verdict.reason, "program headers or data changed since it was signed");
            }
            if (c.refusal == verify::Refusal::kImageMissing) {
                EXPECT_EQ(verdict.reason, "signature does not cover the whole program");
            }
            // The signer is set only on acceptance, so reading it after a refusal would
            // dereference an empty optional.
            if (verdict.accepted) {
                EXPECT_EQ(verdict.signer->coversImage, c.coversImage);
            }
            // At most once and not exactly once, because a case with the check off or with no
            // image signer information may never need the digest.
            EXPECT_LE(computed, 1);
        }

        // The verifier of the three programs passes the attribute by only
        // when it is not there to check: over plain data it refuses.
        EXPECT_EQ(outcome(covering, data), "verify failed");

        // A refused outer signature lets the nested search go on: a nested
        // code-only signature is accepted unless the whole program is
        // required; an image signer information of another program does not
        // carry over.
        const Signed nested = nest(covering, codeOnly);
        for (bool required : {false, true}) {
            verify::CodeData code(data);
            // Returns the other digest, so the outer `covering` is refused in both rounds and the
            // nested code-only signature decides.
            code.SetImage([&] { return base::Result<Bytes>(otherImage); });
            verify::VerifyOptions options;
            options.requireImage = required;
            const verify::SignatureVerdict verdict = verify::VerifySignature(nested.der, code, options);
            EXPECT_EQ(verdict.accepted, !required);
            // When the whole program is required the nested signature fails for lack of an image,
            // but the verdict names the refusal of the outermost one, a changed image.
            EXPECT_EQ(verdict.refusal, required ? verify::Refusal::kImageChanged : verify::Refusal::kNone);
            EXPECT_EQ(verdict.depth, required ? -1 : 1);
        }
        layer::SignerInfo swapped = firstSigner(codeOnly.der);
        // Moves the image signer information made with the RSA signer's key into the container of
        // the SM2 signer.
        swapped.UnauthenticatedAttributes.push_back(main.UnauthenticatedAttributes.back());
        layer::RawSignedData r = layer::ParseEnvelopes(codeOnly.der)->front();
        r.SignerInfos[0] = *layer::Marshal(swapped);
        verify::CodeData code(data);
        // The digest is the very one the moved attribute was made for, so the refusal does not
        // come from a changed image but from an attribute that does not belong to this signer.
        code.SetImage([&] { return base::Result<Bytes>(image); });
        EXPECT_FALSE(verify::VerifySignature(*layer::MarshalEnvelope(r), code, verify::VerifyOptions{}).accepted);
    }
}
