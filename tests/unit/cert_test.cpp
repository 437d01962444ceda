/*
 * Issues certificates with chosen policies, extensions, dates and keys, loads them through the
 * cert API and checks what it reads back: type, policy OID, embedded form, expiry and machine
 * binding. Most tests pass a certificate from `issue` or the shared PKI to `load` and question the
 * result. Three answers are kept apart throughout: the type comes from the first policy, the
 * policy object also needs one of the authority's URLs, and the policy OID needs both that URL and
 * an entry in the policy map. The machine tests depend on a D-Bus helper, without which no
 * identifier matches. Environment variables are shared by the whole process, so a test that sets
 * one unsets it before it ends.
 */
#include "cert/cert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "der/pem.h"
#include "fixtures/dbus/dbus.h"
#include "fixtures/logcapture/logcapture.h"
#include "fixtures/pki/pki.h"
#include "support/testsupport.h"

namespace {

using pki::Algorithm;

// Throws where an ASSERT cannot be used, since the function returns a value; GoogleTest reports
// the exception as a failure of the running test.
cert::CertInfo load(const pki::Credential& c) {
    auto info = cert::NewCertInfoWithData(der::AsBytes(c.certPem));
    if (!info) throw std::runtime_error(info.error().message());
    return std::move(*info);
}

// A signer of the RSA intermediate with the given policies and extensions.
pki::Credential issue(std::vector<pki::Policy> policies, std::vector<pki::RawExtension> extensions = {},
                      std::optional<std::string> machineId = std::nullopt) {
    auto& p = pki::Pki::Get();
    pki::CertSpec spec;
    spec.commonName = "custom signer";
    spec.key = p.LeafKey(Algorithm::kRsa);
    spec.issuer = &p.Intermediate(Algorithm::kRsa);
    spec.policies = std::move(policies);
    spec.extensions = std::move(extensions);
    spec.machineId = std::move(machineId);
    return pki::Issue(spec);
}

// The tag can be changed so that the same text is encoded as another string type.
pki::Qualifier cps(const std::string& value, der::Tag tag = der::kIa5String) {
    return pki::Qualifier{pki::kCpsQualifierOid, value, tag};
}

// These are the URLs that hold while no setting overrides them. The qualifier cases compare them
// with shortened, lengthened and recapitalised forms.
const std::string kPolicyUrl = "http://ca.brimor.cn/policy/";
const std::string kCpsUrl = "http://ca.brimor.cn/ca/cps";

TEST(CertType, FirstPolicyDecides) {
    // The type is not simply the first number: 4.1 gives type 3 and 3.2 gives type 4. Type and OID
    // are also independent: 11.1 has type 5 but no mapped OID, while 5.1 has type 0 and does have
    // one.
    struct Case {
        int x, y;
        cert::Weapon type;
        const char* policyOid;  // nullptr: none
    } cases[] = {
        {1, 1, 1, "1.2.156.115230.10.1.2.1.1"}, {1, 2, 1, "1.2.156.115230.10.1.2.1.2"},
        {2, 1, 2, "1.2.156.115230.10.1.2.2.1"}, {4, 1, 3, "1.2.156.115230.10.1.2.4.1"},
        {3, 2, 4, "1.2.156.115230.10.1.2.3.2"}, {11, 1, 5, nullptr},
        {5, 1, 0, "1.2.156.115230.10.1.2.5.1"}, {5, 2, 0, "1.2.156.115230.10.1.2.5.2"},
        {6, 1, 0, nullptr},
    };
    for (Algorithm a : {Algorithm::kRsa, Algorithm::kSm2}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.x) + "." + std::to_string(c.y) + (a == Algorithm::kSm2 ? " sm2" : " rsa"));
            const auto& signer = pki::Pki::Get().Signer(a, c.x, c.y);
            auto info = load(signer);
            EXPECT_EQ(info.GetType(), c.type);
            // True for 6.1 and 11.1 as well: the policy object does not depend on the policy being
            // in the map.
            EXPECT_TRUE(info.GetX509PolicyObj());
            auto oid = cert::GetCertPolicyOid(info.GetCertificate());
            if (c.policyOid == nullptr) {
                EXPECT_FALSE(oid.has_value());
            } else {
                ASSERT_TRUE(oid.has_value());
                EXPECT_EQ(oid->ToString(), c.policyOid);
            }
        }
    }
}

TEST(CertType, OnlyTheFirstPolicyCounts) {
    auto c = issue({{"1.2.3.4", {cps(kPolicyUrl)}}, {pki::PolicyOid(2, 1), {cps(kPolicyUrl)}}});
    auto info = load(c);
    EXPECT_EQ(info.GetType(), cert::kWeaponNone);
    EXPECT_FALSE(info.GetX509PolicyObj());
    EXPECT_FALSE(cert::GetCertPolicyOid(info.GetCertificate()));
}

TEST(CertType, NoPolicies) {
    auto info = load(pki::Pki::Get().NoPolicy());
    EXPECT_EQ(info.GetType(), cert::kWeaponNone);
    EXPECT_FALSE(info.GetX509PolicyObj());
    EXPECT_FALSE(cert::GetCertPolicyOid(info.GetCertificate()));
}

TEST(CertPolicy, Qualifiers) {
    // Only the text of the first qualifier matters, and it must equal a URL exactly. Its string
    // type and its qualifier id are not looked at, which is why a URL under another id still
    // passes and a right URL in second place does not.
    struct Case {
        const char* name;
        std::vector<pki::Qualifier> qualifiers;
        bool policyObj;
    } cases[] = {
        {"policy URL", {cps(kPolicyUrl)}, true},
        {"practice statement URL", {cps(kCpsUrl)}, true},
        {"as UTF8String", {cps(kPolicyUrl, der::kUtf8String)}, true},
        {"under another qualifier id", {{"1.3.6.1.5.5.7.2.2", kCpsUrl, der::kIa5String}}, true},
        {"no qualifier", {}, false},
        {"URL with text appended", {cps(kPolicyUrl + "x")}, false},
        {"URL in capitals", {cps("HTTP://CA.BRIMOR.CN/POLICY/")}, false},
        {"URL cut short", {cps("http://ca.brimor.cn/policy")}, false},
        {"right URL second", {cps("http://elsewhere/"), cps(kPolicyUrl)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = load(issue({{pki::PolicyOid(2, 2), c.qualifiers}}));
        // The type stays the same in every case, so it cannot be taken as a sign that the
        // qualifier was accepted.
        EXPECT_EQ(info.GetType(), cert::kWeaponAppStore);
        EXPECT_EQ(info.GetX509PolicyObj(), c.policyObj);
        auto oid = cert::GetCertPolicyOid(info.GetCertificate());
        // The OID follows the URL check: without an accepted qualifier even a mapped policy gives
        // none.
        EXPECT_EQ(oid.has_value(), c.policyObj);
        if (oid) {
            EXPECT_EQ(oid->ToString(), "1.2.156.115230.10.1.2.2.2");
        }
    }
}

TEST(CertPolicy, UrlsAreSettings) {
    auto info = load(pki::Pki::Get().Signer(Algorithm::kRsa, 2, 1, pki::QualifierUrl::kPolicy));
    ASSERT_TRUE(info.GetX509PolicyObj());
    // The certificate is already loaded, so the changed answers show that the URL is looked up at
    // each call and not remembered from loading. The checks up to unsetenv are EXPECTs, which let
    // the test go on to restore the environment when one fails.
    setenv("BRIMOR_POLICY_URL", "http://other.example/policy/", 1);
    EXPECT_FALSE(info.GetX509PolicyObj());
    EXPECT_FALSE(cert::GetCertPolicyOid(info.GetCertificate()));
    unsetenv("BRIMOR_POLICY_URL");
    EXPECT_TRUE(info.GetX509PolicyObj());
}

TEST(CertPolicy, LaterExtensionsAreSearchedForThePolicyObject) {
    der::Writer w;
    w.AddSequence([](der::Writer& l) {
        l.AddSequence([](der::Writer& i) {
            i.AddOid({1, 2, 3, 4});
        });
    });
    auto unrelated = std::move(w).Finish();
    ASSERT_TRUE(unrelated);
    auto c = issue({{pki::PolicyOid(2, 1), {cps(kCpsUrl)}}}, {});
    // The authority's policies in a second extension of the same type.
    auto& p = pki::Pki::Get();
    pki::CertSpec spec;
    spec.key = p.LeafKey(Algorithm::kRsa);
    spec.issuer = &p.Intermediate(Algorithm::kRsa);
    der::Writer second;
    second.AddSequence([](der::Writer& l) {
        l.AddSequence([](der::Writer& i) {
            i.AddOid(*der::Oid::FromString(pki::PolicyOid(2, 1)));
            i.AddSequence([](der::Writer& qs) {
                qs.AddSequence([](der::Writer& q) {
                    q.AddOid(*der::Oid::FromString(pki::kCpsQualifierOid));
                    q.AddString(der::kIa5String, kCpsUrl);
                });
            });
        });
    });
    // The order is the point of the test: the unrelated list comes first. `policies` stays unset,
    // so these two raw extensions are the ones the test put there.
    spec.extensions = {{pki::kCertificatePoliciesOid, false, *unrelated},
                       {pki::kCertificatePoliciesOid, false, *std::move(second).Finish()}};
    auto info = load(pki::Issue(spec));
    // The search for the policy object goes on past the first extension, while the type and the
    // OID stop there. A certificate can therefore have a policy object and neither of the other
    // two.
    EXPECT_TRUE(info.GetX509PolicyObj());
    EXPECT_EQ(info.GetType(), cert::kWeaponNone);  // the first extension decides
    EXPECT_FALSE(cert::GetCertPolicyOid(info.GetCertificate()));
}

TEST(CertPolicy, MalformedExtensionsGiveNoAnswer) {
    struct Case {
        const char* name;
        der::Bytes value;
    } cases[] = {
        {"empty", {}},
        {"garbage", {0xde, 0xad, 0xbe, 0xef}},
        {"empty list", {0x30, 0x00}},
        {"policy not an OID", {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x01}},
        {"truncated", {0x30, 0x09, 0x30, 0x07, 0x06, 0x05, 0x2a}},
        {"trailing bytes", {0x30, 0x05, 0x30, 0x03, 0x06, 0x01, 0x2a, 0x00}},
        {"indefinite length", {0x30, 0x80, 0x30, 0x03, 0x06, 0x01, 0x2a, 0x00, 0x00}},
        {"qualifier without value", {0x30, 0x0b, 0x30, 0x09, 0x06, 0x01, 0x2a, 0x30, 0x04, 0x30, 0x02, 0x06, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad value sits inside an extension, so the certificate still has to load; `load`
        // would throw otherwise. Unreadable policies then count as no policies and raise no error
        // of their own.
        auto info = load(issue({}, {{pki::kCertificatePoliciesOid, false, c.value}}));
        EXPECT_EQ(info.GetType(), cert::kWeaponNone);
        EXPECT_FALSE(info.GetX509PolicyObj());
        EXPECT_FALSE(cert::GetCertPolicyOid(info.GetCertificate()));
    }
}

TEST(CertPolicy, MapHasTenEntries) {
    // In both pairs checked the last two numbers carry over from key to value, 5.2 to 5.2 for
    // example. The two absent keys lie just outside the range: 6 as the first number, 3 as the
    // second.
    const auto& m = cert::PolicyMap();
    ASSERT_EQ(m.size(), 10u);
    EXPECT_EQ(m.at("1.2.156.115230.9.8.1.1").ToString(), "1.2.156.115230.10.1.2.1.1");
    EXPECT_EQ(m.at("1.2.156.115230.9.8.5.2").ToString(), "1.2.156.115230.10.1.2.5.2");
    EXPECT_EQ(m.count("1.2.156.115230.9.8.6.1"), 0u);
    EXPECT_EQ(m.count("1.2.156.115230.9.8.1.3"), 0u);
}

TEST(CertLoad, Files) {
    testsupport::TestDir dir;
    auto& p = pki::Pki::Get();
    const auto& a = p.Signer(Algorithm::kRsa, 2);
    const auto& b = p.Signer(Algorithm::kSm2, 1);
    std::string derText(a.certDer.begin(), a.certDer.end());
    // The PEM around it is well formed, so only the check for bytes left over after the
    // certificate can refuse this one.
    std::string trailing = der::PemEncode("CERTIFICATE", [&] {
        der::Bytes d = a.certDer;
        d.push_back(0);
        return d;
    }());
    // The first PEM block decides: it must decode to a certificate, whatever its label says. A key
    // in front is therefore an error and not skipped, while a second certificate after the first
    // is ignored, as is text around the block.
    struct Case {
        const char* name;
        std::string contents;
        const char* error;  // nullptr: loads `a`
    } cases[] = {
        {"empty", "", "failed to read certificate from pem"},
        {"garbage", "not a certificate at all\n", "failed to read certificate from pem"},
        {"DER without PEM", derText, "failed to read certificate from pem"},
        {"key first", a.keyPem + a.certPem, "failed to read certificate from pem"},
        {"trailing byte", trailing, "failed to read certificate from pem"},
        {"PEM of garbage", der::PemEncode("CERTIFICATE", der::AsBytes("garbage")), "failed to read certificate from pem"},
        {"two certificates", a.certPem + b.certPem, nullptr},
        {"text around, other label", "Subject: x\n" + der::PemEncode("SOMETHING", a.certDer) + "tail\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = cert::NewCertInfo(dir.Write("c.pem", c.contents));
        if (c.error != nullptr) {
            ASSERT_FALSE(info);
            EXPECT_EQ(info.error().message(), c.error);
        } else {
            ASSERT_TRUE(info) << info.error().message();
            // Compared with the first certificate only, which in the case with two proves that `b`
            // was not taken.
            EXPECT_EQ(info->Der(), a.certDer);
            EXPECT_TRUE(info->rootCerts.empty());
        }
    }
    auto missing = cert::NewCertInfo(dir / "absent.pem");
    ASSERT_FALSE(missing);
    // A file that is absent gives the bare message, without path or cause, unlike the directory
    // below.
    EXPECT_EQ(missing.error().message(), "failed to read cert data");
    // What is no regular file is refused unread, and said so.
    auto directory = cert::NewCertInfo(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "failed to read cert data: " + dir.path() + " is not a regular file");
}

TEST(CertLoad, KeysOfEveryKind) {
    for (Algorithm a : {Algorithm::kRsa, Algorithm::kSm2, Algorithm::kEcdsa}) {
        SCOPED_TRACE(static_cast<int>(a));
        pki::CertSpec spec;
        spec.algorithm = a;
        auto c = pki::Issue(spec);
        auto info = load(c);
        EXPECT_EQ(info.Der(), c.certDer);
        // A copy must give back the same certificate as the original, and NewCert the very one it
        // was handed.
        cert::CertInfo copy = info;
        EXPECT_EQ(copy.GetCertificate(), info.GetCertificate());
        auto wrapped = cert::NewCert(c.x509());
        EXPECT_EQ(wrapped.GetCertificate(), c.x509());
    }
}

TEST(CertEmbedding, AddCert) {
    const auto& c = pki::Pki::Get().Signer(Algorithm::kRsa, 2);
    der::Bytes raw = cert::AddCert(load(c));
    // The embedded form is a header with universal tag 0, constructed, followed by the DER bytes
    // unchanged.
    der::Bytes expected = der::EncodeHeader(der::UniversalTag(0, true), c.certDer.size());
    // Sizes from 256 to 65535 take two length octets, announced by 0x82. Outside that range the
    // check of the second header byte would not hold.
    ASSERT_GE(c.certDer.size(), 256u);
    ASSERT_LT(c.certDer.size(), 65536u);
    EXPECT_EQ(expected[0], 0x20);
    EXPECT_EQ(expected[1], 0x82);
    expected.insert(expected.end(), c.certDer.begin(), c.certDer.end());
    EXPECT_EQ(raw, expected);
}

TEST(CertEmbedding, ThousandByteCertificate) {
    // Pad an extension until the certificate is exactly 1000 bytes long.
    auto& p = pki::Pki::Get();
    pki::CertSpec spec;
    spec.key = p.LeafKey(Algorithm::kRsa);
    spec.issuer = &p.Intermediate(Algorithm::kRsa);
    spec.serial = 77;
    spec.extensions = {{"1.3.6.1.4.1.99999.1", false, der::Bytes(10, 'x')}};
    auto c = pki::Issue(spec);
    ASSERT_LT(c.certDer.size(), 1000u);
    // Length octets grow with the padding, so try sizes around the estimate.
    size_t estimate = 10 + 1000 - c.certDer.size();
    for (size_t pad = estimate - 8; pad <= estimate + 8 && c.certDer.size() != 1000u; ++pad) {
        // When a length field grows by an octet the total jumps by more than one byte, and padding
        // alone can step over 1000. Names of one to three letters shift the total slightly and
        // fill such gaps.
        for (const char* name : {"x", "xy", "xyz"}) {
            spec.commonName = name;
            spec.extensions[0].value.assign(pad, 'x');
            c = pki::Issue(spec);
            if (c.certDer.size() == 1000u) break;
        }
    }
    ASSERT_EQ(c.certDer.size(), 1000u);
    der::Bytes raw = cert::AddCert(load(c));
    // Four header bytes and 1000 of certificate; 1000 is 0x03E8, the last two bytes of the header.
    ASSERT_EQ(raw.size(), 1004u);
    EXPECT_EQ(der::Bytes(raw.begin(), raw.begin() + 4), (der::Bytes{0x20, 0x82, 0x03, 0xE8}));
}

TEST(CertTime, ValidityAndClock) {
    auto& p = pki::Pki::Get();
    pki::CertSpec spec;
    spec.key = p.LeafKey(Algorithm::kRsa);
    // Both dates are offsets in seconds from the time of issue, so the checks allow 3 seconds for
    // the clock moving on since `now` was taken.
    spec.notBefore = -1000;
    spec.notAfter = 5000;
    int64_t now = time(nullptr);
    auto info = load(pki::Issue(spec));
    EXPECT_LE(std::abs(info.GetX509NotBefore() - (now - 1000)), 3);
    EXPECT_LE(std::abs(info.GetX509NotAfter() - (now + 5000)), 3);
    // The result is 1 for a time still to come, -1 for one gone by and 0 for the current second.
    EXPECT_EQ(cert::CmpX509CurrentTime(info.GetX509NotAfter()), 1);
    EXPECT_EQ(cert::CmpX509CurrentTime(info.GetX509NotBefore()), -1);
    EXPECT_EQ(cert::CmpX509CurrentTime(load(p.Expired()).GetX509NotAfter()), -1);
    EXPECT_EQ(cert::CmpX509CurrentTime(load(p.NotYetValid()).GetX509NotBefore()), 1);
    // The second can change between reading the clock and comparing, which gives -1 instead of 0.
    // Up to five tries make such a miss harmless; 2 is a start value that no comparison returns.
    int equal = 2;
    for (int i = 0; i < 5 && equal != 0; ++i) equal = cert::CmpX509CurrentTime(time(nullptr));
    EXPECT_EQ(equal, 0);
}

TEST(CertTime, ExpiryNotice) {
    auto& p = pki::Pki::Get();
    // Days are whole and cut towards zero: 29 days 23 hours count as 29, 12 hours as 0, and a day
    // and ten minutes past expiry as -1, not -2. Only counts above 0 and below the offset warn, so
    // 29 and 1 do, while 30, 0 and -1 stay at debug level. The extra 600 seconds keep the count
    // from dropping by a day while the test runs.
    struct Case {
        const char* name;
        int64_t notAfter;
        int64_t offset;
        logging::Priority level;
        const char* days;
    } cases[] = {
        {"29 days 23 hours", 29LL * 86400 + 23 * 3600, 30, logging::LevelWarning, "29"},
        {"12 hours", 12 * 3600, 30, logging::LevelDebug, "0"},
        {"one day and a bit", 86400 + 600, 30, logging::LevelWarning, "1"},
        {"30 days and a bit", 30LL * 86400 + 600, 30, logging::LevelDebug, "30"},
        {"a year", 365LL * 86400, 30, logging::LevelDebug, "365"},
        {"expired a day and a bit ago", -86400 - 600, 30, logging::LevelDebug, "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pki::CertSpec spec;
        spec.key = p.LeafKey(Algorithm::kRsa);
        // Early enough that the certificate that has already expired still begins before it ends.
        spec.notBefore = -100LL * 86400;
        spec.notAfter = c.notAfter;
        auto info = load(pki::Issue(spec));
        // Created after loading, so the single record expected is the one written by the validity
        // check.
        logcapture::ToolLog log;
        info.CheckCertValidityWithDayOffset(c.offset);
        auto records = log.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].message(), std::string("Current certificate would expire in days :  ") + c.days);
        // rfind with position 0 can match only at the start, so this tests for a prefix and leaves
        // the line number after it open.
        EXPECT_EQ(records[0].text.rfind("expiry.cpp:", 0), 0u) << records[0].text;
    }
}

// GoogleTest builds a new fixture object for each test, so each one starts on a bus of its own
// with no helper running.
class MachineBinding : public ::testing::Test {
protected:
    dbusfixture::PrivateBus bus;
};

TEST_F(MachineBinding, LocalIdentifierFromTheService) {
    // Nothing answers on the bus yet: a missing service gives an empty string, not an error.
    EXPECT_EQ(cert::getLocalMachieId(), "");
    // Only the struct and array replies yield the identifier. Any other shape, and an error reply,
    // end in the same empty string as a missing service, so callers cannot tell these apart.
    struct Case {
        const char* shape;
        const char* id;
    } cases[] = {{"struct", "machine-0042"}, {"array", "machine-0042"}, {"string", ""},
                 {"two", ""},                {"intfirst", ""},             {"empty", ""},
                 {"error", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        bus.StartHelper({.id = "machine-0042", .shape = c.shape});
        EXPECT_EQ(cert::getLocalMachieId(), c.id);
    }
}

// The service answers after a minute: the call gives up at its own time
// limit (3 s), well before the answer.
TEST_F(MachineBinding, SlowServiceTimesOut) {
    bus.StartHelper({.id = "machine-0042", .shape = "struct", .delayMs = 60000});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cert::getLocalMachieId(), "");
    auto took = std::chrono::steady_clock::now() - start;
    // Thirty seconds is ten times the limit, which leaves room for a busy machine, and still half
    // the helper's delay, so waiting for the answer would fail.
    EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(MachineBinding, CheckMachineID) {
    bus.StartHelper({.id = "machine-0042"});
    auto& p = pki::Pki::Get();
    // Quotes are dropped only as a pair; one at either end stays part of the value and spoils the
    // match. Otherwise the comparison is exact, with no prefixes and no folding of case.
    // `embedded` tells only whether a non-empty value is present, so it is true for another
    // machine's identifier too.
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool matches;
        bool embedded;
    } cases[] = {
        {"plain", "machine-0042", true, true},
        {"quoted", "\"machine-0042\"", true, true},
        {"quote at the start only", "\"machine-0042", false, true},
        {"quote at the end only", "machine-0042\"", false, true},
        {"other machine", "machine-0043", false, true},
        {"prefix", "machine-004", false, true},
        {"different case", "MACHINE-0042", false, true},
        {"empty value", "", false, false},
        {"no extension", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // std::nullopt leaves the extension out, while an empty string asks for one without
        // content; both must read as not bound.
        auto info = load(issue({{pki::PolicyOid(1, 1), {cps(kPolicyUrl)}}}, {}, c.value));
        EXPECT_EQ(info.CheckMachineID(), c.matches);
        EXPECT_EQ(info.GetMachineIsEmbedFormCert(), c.embedded);
    }
    EXPECT_TRUE(load(p.Developer(Algorithm::kSm2, "machine-0042")).CheckMachineID());
    EXPECT_TRUE(load(p.Developer(Algorithm::kRsa, "machine-0042", true)).CheckMachineID());

    // Only the exact identifier counts, and the first such extension.
    auto longer = load(issue({}, {{"1.2.156.115230.10.8.1.1", false, der::Bytes{'m'}}}));
    EXPECT_FALSE(longer.GetMachineIsEmbedFormCert());
    auto two = load(issue({}, {{pki::kMachineBindingOid, false, {}},
                               {pki::kMachineBindingOid, false, der::Bytes(der::AsBytes("machine-0042").begin(),
                                                                           der::AsBytes("machine-0042").end())}}));
    // The empty first extension decides, although the second one is not empty: the search does not
    // go on to a later value.
    EXPECT_FALSE(two.GetMachineIsEmbedFormCert());
    EXPECT_FALSE(two.CheckMachineID());
}

TEST_F(MachineBinding, NoServiceNoMatch) {
    auto info = load(pki::Pki::Get().Developer(Algorithm::kRsa, "machine-0042"));
    // Reading the embedded value needs no service; only the comparison with the local identifier
    // does.
    EXPECT_TRUE(info.GetMachineIsEmbedFormCert());
    EXPECT_FALSE(info.CheckMachineID());
    // Now a service does answer, but with an empty identifier, which is treated like no answer at
    // all.
    bus.StartHelper({.id = ""});
    EXPECT_FALSE(info.CheckMachineID());
    // Here both sides are empty. A plain comparison would call them equal, so an empty local
    // identifier has to be refused first.
    auto empty = load(issue({}, {}, ""));
    EXPECT_FALSE(empty.CheckMachineID()) << "an empty local identifier matches nothing";
}

// Stands outside the fixture, which would supply a bus. The address names a socket that does not
// exist, so the connection itself fails, a step earlier than a missing service, and the outcome
// must be the same: an empty identifier and no match.
TEST(MachineBindingWithoutBus, NoBusAtAll) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EQ(cert::getLocalMachieId(), "");
    EXPECT_FALSE(load(pki::Pki::Get().Developer(Algorithm::kRsa, "machine-0042")).CheckMachineID());
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
