// The policy layer: list files, application types and the policy check.
#include "acl/acl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/dbus/dbus.h"
#include "fixtures/pki/pki.h"
#include "gi/gi.h"
#include "support/testsupport.h"

namespace {

using Entries = std::vector<std::string>;

// An entry is the first word of a line that ends in a line feed, and the first line without a word
// ends the whole list. A carriage return counts as blank, so "\r\n" ends it as "\n" does, and
// entries after that point are not reported.
TEST(ParseList, Rules) {
    struct Case {
        const char* name;
        std::string content;
        Entries entries;
    };
    const Case cases[] = {
        {"empty file", "", {}},
        {"one line", "/usr/bin/a\n", {"/usr/bin/a"}},
        {"first word of each line", "/usr/bin/a extra words\n\t/usr/bin/b\tmore\n", {"/usr/bin/a", "/usr/bin/b"}},
        {"last line without line feed dropped", "/usr/bin/a\n/usr/bin/b", {"/usr/bin/a"}},
        {"only line without line feed dropped", "/usr/bin/a", {}},
        {"second line empty stops", "/usr/bin/a\n\n/usr/bin/b\n/usr/bin/c\n", {"/usr/bin/a"}},
        {"blank line stops", "/usr/bin/a\n \t \n/usr/bin/b\n", {"/usr/bin/a"}},
        {"carriage-return line stops", "/usr/bin/a\r\n\r\n/usr/bin/b\n", {"/usr/bin/a"}},
        {"empty first line", "\n/usr/bin/a\n", {}},
        {"duplicates kept in order", "b\na\nb\n", {"b", "a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acl::parseList(c.content), c.entries);
    }
}

// Gives each test an empty pair of list directories. The settings belong to the whole process, so
// they are removed again for the tests that follow.
class Lists : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir((dir / "etc").c_str(), 0700);
        mkdir((dir / "share").c_str(), 0700);
        setenv("BRIMOR_VERIFY_ETC_DIR", (dir / "etc").c_str(), 1);
        setenv("BRIMOR_VERIFY_SHARE_DIR", (dir / "share").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("BRIMOR_VERIFY_ETC_DIR");
        unsetenv("BRIMOR_VERIFY_SHARE_DIR");
    }
    testsupport::TestDir dir;
};

TEST_F(Lists, PreferredPathWhenItExists) {
    // An empty file is enough: the choice depends on existence, not on contents. The second path
    // is never created, yet it is returned when the first is missing.
    std::string etc = dir.Write("etc/blacklist", "");
    std::string share = dir / "share/blacklist";
    EXPECT_EQ(acl::getBlackWhiteListPath(etc, share), etc);
    EXPECT_EQ(acl::getBlackWhiteListPath(dir / "etc/none", share), share);
}

TEST_F(Lists, LoadedFromEtcThenShare) {
    dir.Write("etc/blacklist", "/etc/black\n");
    dir.Write("share/blacklist", "/share/black\n");
    // The lists are chosen one by one: the etc blacklist hides the shared one instead of being
    // merged with it, while the whitelist, absent from etc, comes from share. Its first line
    // yields "/share/white", and the blank line keeps the third from being read.
    dir.Write("share/whitelist", "/share/white one\n\n/share/white two\n");
    acl::LoadLists();
    EXPECT_EQ(acl::GetBlackWhite().blackList, Entries{"/etc/black"});
    EXPECT_EQ(acl::GetBlackWhite().whiteList, Entries{"/share/white"});
}

TEST_F(Lists, MissingOrUnreadableFilesGiveEmptyLists) {
    // Readable on purpose: if loading fell back to share after failing on etc, this entry would
    // show up in the blacklist.
    dir.Write("share/blacklist", "/share/black\n");
    // An /etc entry that exists is chosen even when it cannot be read as a file.
    mkdir((dir / "etc/blacklist").c_str(), 0700);
    acl::LoadLists();
    EXPECT_TRUE(acl::GetBlackWhite().blackList.empty());
    EXPECT_TRUE(acl::GetBlackWhite().whiteList.empty());
}

TEST(AppType, FromCertificateType) {
    // Types 1 and 4 share the application type 8, and 5 maps to 0, which is a valid type. Anything
    // outside 1 to 5 gives -1.
    const std::pair<int, int> cases[] = {{0, -1}, {1, 8}, {2, 2}, {3, 4}, {4, 8}, {5, 0}, {6, -1}, {-1, -1}};
    for (auto [certType, appType] : cases) {
        SCOPED_TRACE(certType);
        EXPECT_EQ(acl::GetAppTypeFromCert(certType), appType);
    }
}

// A certificate with the given serial number.
pki::Credential withSerial(uint64_t serial) {
    pki::CertSpec spec;
    spec.commonName = "policy test";
    spec.key = pki::Pki::Get().LeafKey(pki::Algorithm::kRsa);
    // The tests' certificates differ in this number, which is what the imported serial file is
    // compared with.
    spec.serial = serial;
    return pki::Issue(spec);
}

// Joins message and type so that one comparison checks both. The type is shown on failure too: a
// refused type 8 reads "user policy unsatisfied 8".
std::string describe(const acl::AppTypeCheck& r) {
    return (r.status ? std::string("ok") : r.status.error().message()) + " " + std::to_string(r.appType);
}

// Without a reachable bus the types that need the policy state fail; the
// others are decided without it. (Runs before any test that creates the
// process-wide service.)
TEST(CheckAppType, WithoutReachableBus) {
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied before setenv(), which may invalidate the string `old` points to; afterwards `old`
    // only tells whether the variable was set.
    std::string saved = old != nullptr ? old : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/brimor-test-bus", 1);
    auto cert = withSerial(0xa1b2);
    // Type 0 is rejected as -1 and type 5 passes as 0, both without the bus. Type 2 needs the
    // policy state, so it reports the service error but still carries its application type.
    EXPECT_EQ(describe(acl::CheckAppType(0, cert.x509())), "invalid app type -1");
    EXPECT_EQ(describe(acl::CheckAppType(5, cert.x509())), "ok 0");
    EXPECT_EQ(describe(acl::CheckAppType(2, cert.x509())), "new system service is error 2");
    // The failure must not be remembered: the Policy tests obtain the service later in the same
    // process.
    auto service = acl::GetService();
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().message(), "new system service is error");
    if (old != nullptr) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Runs the checks against a service on a private bus shared by the suite. The service outlives
// each test, so a test changes its state through `state` and TearDown() puts Status back to 0.
class Policy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bus = new dbusfixture::PrivateBus(); }
    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
    }
    void SetUp() override {
        setenv("BRIMOR_VERIFY_SHARE_DIR", dir.path().c_str(), 1);
        // Each test has a new directory, so a serial remembered from an earlier one must not
        // answer for it.
        gi::ForgetImportedSerial();
        auto service = acl::GetService();
        ASSERT_TRUE(service) << service.error().message();
        // Points into the process-wide service, not at a copy: what a test writes here is what
        // CheckAppType() sees.
        state = &(*service)->GI;
    }
    void TearDown() override {
        state->Status = 0;
        gi::ForgetImportedSerial();
        unsetenv("BRIMOR_VERIFY_SHARE_DIR");
    }
    static dbusfixture::PrivateBus* bus;
    testsupport::TestDir dir;
    acl::GuardIntegrity* state = nullptr;
};
dbusfixture::PrivateBus* Policy::bus = nullptr;

TEST_F(Policy, ServiceIsProcessWideAndStartsClear) {
    auto a = acl::GetService();
    auto b = acl::GetService();
    ASSERT_TRUE(a && b);
    // Compares the pointers held by the results: both calls must give the same object.
    EXPECT_EQ(*a, *b);
    EXPECT_NE((*a)->conn, nullptr);
    EXPECT_FALSE(state->Available);
    EXPECT_EQ(state->Mode, 0);
    EXPECT_EQ(state->Status, 0);
}

TEST_F(Policy, StatusZeroRefusesEveryTypeButTheExempt) {
    auto cert = withSerial(0xa1b2);
    // The number in each message is the application type, not the certificate type: certificate
    // type 3 is refused as 4.
    const std::pair<int, std::string> cases[] = {
        {1, "user policy unsatisfied 8"}, {2, "user policy unsatisfied 2"}, {3, "user policy unsatisfied 4"},
        {4, "user policy unsatisfied 8"}, {5, "ok 0"},                      {0, "invalid app type -1"},
    };
    for (const auto& [certType, expected] : cases) {
        SCOPED_TRACE(certType);
        EXPECT_EQ(describe(acl::CheckAppType(certType, cert.x509())), expected);
    }
}

TEST_F(Policy, AllowedTypesByStatusBits) {
    auto cert = withSerial(0x1234);
    struct Case {
        int status;
        int certType;
        std::string expected;
    };
    // A type is allowed when its bit is set in Status. Status 6 is 4 + 2, so certificate type 3
    // (application type 4) passes and type 1 (8) does not. Every status here is even, which leaves
    // bit 0 clear and keeps the serial out of the decision.
    const Case cases[] = {
        {2, 2, "ok 2"},  {2, 3, "user policy unsatisfied 4"}, {6, 3, "ok 4"}, {6, 1, "user policy unsatisfied 8"},
        {8, 1, "ok 8"},  {8, 4, "ok 8"},  {14, 2, "ok 2"},  {8, 2, "user policy unsatisfied 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.certType));
        state->Status = c.status;
        EXPECT_EQ(describe(acl::CheckAppType(c.certType, cert.x509())), c.expected);
    }
}

TEST_F(Policy, ImportedSerialMustMatch) {
    auto appStore = withSerial(0xa1b2);
    // 3 is 2 + 1: bit 1 allows application type 2, and bit 0 demands in addition that the
    // certificate's serial equal the imported one.
    state->Status = 3;
    struct Case {
        std::string line;
        int certType;
        std::string expected;
    };
    // The comparison is of text, not of numbers: colons and the final line feed do not matter, but
    // a leading "00" or capital letters do. The second case has the right serial and still fails,
    // because 3 has no bit for type 8.
    const Case cases[] = {
        {"a1:b2\n", 2, "ok 2"},
        {"a1:b2\n", 1, "user policy unsatisfied 8"},
        {"a1b2", 2, "ok 2"},
        {"00:a1:b2\n", 2, "user policy unsatisfied 2"},
        {"A1:B2\n", 2, "user policy unsatisfied 2"},
        {"a1:b3\n", 2, "user policy unsatisfied 2"},
        {"\n", 2, "user policy unsatisfied 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Must come before each check, so that the case is judged by its own line and not by a
        // serial kept from the previous one.
        gi::ForgetImportedSerial();
        dir.Write("custom-cert-serial", c.line);
        EXPECT_EQ(describe(acl::CheckAppType(c.certType, appStore.x509())), c.expected);
    }
    // A serial whose top bit is set has no sign byte in its text.
    gi::ForgetImportedSerial();
    dir.Write("custom-cert-serial", "ff:00\n");
    // In DER this number is stored as 00 ff 00, since a leading ff would make it negative; the
    // text to match is still "ff:00".
    EXPECT_EQ(describe(acl::CheckAppType(2, withSerial(0xff00).x509())), "ok 2");
}

TEST_F(Policy, MissingSerialFileIsTheFileError) {
    // Bit 0 makes the check read the serial, and this test's new directory holds no such file. The
    // open error is then reported in place of a policy refusal, together with application type 2.
    state->Status = 3;
    auto cert = withSerial(0xa1b2);
    EXPECT_EQ(describe(acl::CheckAppType(2, cert.x509())),
              "open " + (dir / "custom-cert-serial") + ": no such file or directory 2");
    // Without bit 0 the serial is not read.
    state->Status = 2;
    EXPECT_EQ(describe(acl::CheckAppType(2, cert.x509())), "ok 2");
}

}  // namespace
