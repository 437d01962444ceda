// brimor-batch doctor on set-ups that work and on set-ups broken the ways a
// new machine is: one line per check, in words, exit 1 when signing or
// verifying would fail. And a verify run with nothing to trust says so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "fixtures/dbus/dbus.h"
#include "fixtures/pki/pki.h"
#include "fixtures/tsa/tsa.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using pki::Algorithm;
using testsupport::Lines;
using testsupport::ProgramEnv;
using testsupport::RunResult;

// A set-up that passes every check but the machine-identity helper's (no
// system bus here): the test PKI trusted, the local authority anchored by
// it, a private hardware-key configuration, a listening system log and a
// TLS store without the PKI's roots.
class Doctor : public ::testing::Test {
protected:
    // Runs before each test, so every test begins with its own working set-up and breaks only what
    // it wants to see reported.
    void SetUp() override {
        auto& pki = pki::Pki::Get();
        // The directory must end in a slash, because file names are appended to it as plain text,
        // as in certs + "root.crt".
        certs = env.env["BRIMOR_CERT_DIR"];
        pki.Root(Algorithm::kRsa).WriteCert(certs + "root.crt");
        pki.Intermediate(Algorithm::kRsa).WriteCert(certs + "intermediate.crt");
        env.env["BRIMOR_TSA_URL"] = tsa.Url();
        // The anchors file holds just the test authority's root, which is why doctor is expected
        // to count 1 certificate in it.
        env.env["BRIMOR_TSA_ROOTS"] = env.dir.Write("tsa-roots.pem", fixtures::tsa::CertPem(tsa.RootCert()));
        // The mode set on the next line matters as much as the content: doctor reports an error
        // when the group or others can read this file.
        const std::string conf = env.dir.Write("wosign.conf", "pin:1234\n");
        ::chmod(conf.c_str(), 0600);
        env.env["BRIMOR_WOSIGN_CONF"] = conf;
        env.env["BRIMOR_SYSLOG_SOCKET"] = syslog.path();
        // Left empty on purpose: an empty store cannot hold a root of the trust directory, so the
        // TLS check passes until a case puts one there.
        tls = env.dir / "tls";
        fs::create_directories(tls);
        env.env["BRIMOR_TLS_CERTS_DIR"] = tls;
    }

    // Each call starts the program anew with the environment as it stands then, so a test can
    // change env.env or a file and call again. The timeout keeps a silent authority from holding
    // up the test.
    RunResult doctor() { return env.Run({BRIMOR_BATCH, "doctor", "--timeout", "5"}); }

    // The line of the check that begins with `subject` after its level.
    static std::string lineAbout(const RunResult& r, const std::string& subject) {
        // In "ok: trust directory /x" the first ": " is at 2, so the subject is compared from 4.
        // It has to stand right there: "configuration" does not match the line "hardware key
        // configuration ...". The first match wins, and since ": " was found, colon + 2 is never
        // past the end of the line.
        for (const std::string& line : Lines(r.out)) {
            const size_t colon = line.find(": ");
            if (colon != std::string::npos && line.compare(colon + 2, subject.size(), subject) == 0) return line;
        }
        // An empty string means that no line is about the subject; compared with an expected line
        // it fails the test, as it should.
        return "";
    }

    // Must stay ahead of syslog: members are built in the order of declaration, and syslog takes
    // its path from env.dir. They are destroyed in reverse, so the listener goes before the
    // directory's owner.
    ProgramEnv env;
    fixtures::tsa::TestTsa tsa;
    testsupport::SyslogListener syslog{env.dir / "syslog"};
    // Copy of BRIMOR_CERT_DIR taken in SetUp. It keeps naming the original directory when a test
    // points the variable elsewhere.
    std::string certs;
    std::string tls;
};

TEST_F(Doctor, AWorkingSetUp) {
    // No helper is running here, so this run carries one warning; exit status 0 shows that a
    // warning alone does not count as failure.
    RunResult r = doctor();
    EXPECT_EQ(r.status, 0) << r.out;
    // Both files written by SetUp are counted as certificates, but only root.crt is a root, hence
    // 2 and 1.
    EXPECT_EQ(lineAbout(r, "trust directory"), "ok: trust directory " + certs + ": 2 certificates, 1 root");
    EXPECT_EQ(lineAbout(r, "TLS store"), "ok: TLS store " + tls + ": holds no root of the trust directory");
    EXPECT_EQ(lineAbout(r, "timestamp anchors"), "ok: timestamp anchors " + env.env["BRIMOR_TSA_ROOTS"] + ": 1 certificate");
    // Only the beginning is compared, because what follows the parenthesis is not fixed by this
    // test.
    EXPECT_TRUE(lineAbout(r, "timestamp authority").starts_with("ok: timestamp authority " + tsa.Url() +
                                                                " answers with a token that verifies ("))
        << r.out;
    EXPECT_EQ(lineAbout(r, "hardware key configuration"),
              "ok: hardware key configuration " + env.env["BRIMOR_WOSIGN_CONF"] + ": readable by its owner only");
    EXPECT_EQ(lineAbout(r, "system log"), "ok: system log " + syslog.path() + " is reachable");
    EXPECT_EQ(lineAbout(r, "configuration"),
              "ok: configuration " + env.env["BRIMOR_CONF"] + ": none (the settings' defaults and the environment)");
    EXPECT_EQ(lineAbout(r, "installation policy"),
              "ok: installation policy " + env.env["BRIMOR_INSTALL_POLICY"] +
                  ": none (packages are installed unchecked)");
    // Nine lines: the eight looked up above and the one about the machine-identity helper.
    EXPECT_EQ(Lines(r.out).size(), 9u) << r.out;
    // The summary goes to standard error, apart from the check lines on standard output, so it is
    // not among the nine.
    EXPECT_EQ(r.err, "doctor: 0 errors, 1 warning\n");
    // Nothing of the checks goes to the system log.
    EXPECT_FALSE(syslog.Receive(std::chrono::milliseconds(0)));
}

// With the machine-identity helper on the system bus, every check passes.
TEST_F(Doctor, TheHelperAnswers) {
    dbusfixture::PrivateBus bus;
    bus.StartHelper();
    // D-Bus clients take the system bus from this variable, which leads doctor to the private bus
    // instead of the machine's own.
    env.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
    RunResult r = doctor();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(lineAbout(r, "machine-identity helper"), "ok: machine-identity helper com.brimor.sync.Helper answers");
    EXPECT_EQ(r.err, "doctor: 0 errors, 0 warnings\n");
    // Only the helper stops; the bus object lives on to the end of the test. The second run
    // therefore turns the same check from ok into a warning, still with status 0.
    bus.StopHelper();
    r = doctor();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(lineAbout(r, "machine-identity helper"),
              "warning: machine-identity helper com.brimor.sync.Helper does not answer on the system bus: developer "
              "certificates can neither sign nor verify here");
}

// Table-driven: the loop at the end restores the working set-up, applies one case's damage, runs
// doctor and compares one line and the exit status. A new case that touches a file or directory
// not restored there must have its restoring added to the loop.
TEST_F(Doctor, BrokenSetUps) {
    struct Case {
        std::string name;
        // Called after the set-up is restored and before doctor runs. The lambdas capture by
        // reference, so they act on the fixture as it is at that moment.
        std::function<void()> breakIt;
        // What lineAbout looks for. It follows the wording of the line expected, which can change
        // with the outcome: a policy that cannot be read is reported under "install policy", a
        // valid one under "installation policy".
        std::string subject;
        std::string line;  // "" for the line's beginning only
        // The fixed beginning of the line, for messages whose rest depends on a library's wording
        // or on the certificate; "" when the whole line is given instead.
        std::string begins;
        // Expected exit status: 1 for the cases that end in an error line, 0 for those that end in
        // ok or a warning.
        int status;
    };
    // These paths are taken while the environment is intact, since the expected texts are put
    // together before any case runs.
    const std::string conf = env.env["BRIMOR_WOSIGN_CONF"];
    const std::string settings = env.env["BRIMOR_CONF"];
    const std::string policy = env.env["BRIMOR_INSTALL_POLICY"];
    const std::string rootFile = certs + "root.crt";
    // A second authority with a signer of its own, whose root is not in tsa-roots.pem. It does
    // answer, so the case using it fails at verification and not at the connection.
    fixtures::tsa::TestTsa stranger(fixtures::tsa::NewThrowawaySigner());
    auto pemOf = [](X509* x) { return fixtures::tsa::CertPem(x); };
    // The expected strings are computed here, once, while the breakIt lambdas are only stored. A
    // text must not depend on something its lambda changes later.
    const std::vector<Case> cases = {
        {"empty trust directory", [&] {
             // With both files gone the directory exists but is empty, which is reported
             // differently from a directory that cannot be read.
             fs::remove(rootFile);
             fs::remove(certs + "intermediate.crt");
         },
         "trust directory",
         "error: trust directory " + certs + " holds no certificate (*.crt): every signature would be refused", "", 1},
        {"unreadable trust directory", [&] { env.env["BRIMOR_CERT_DIR"] = env.dir / "missing/"; }, "trust directory",
         "error: trust directory " + env.dir / "missing/" +
             " cannot be read (No such file or directory): every signature would be refused",
         "", 1},
        {"not a certificate", [&] { env.dir.Write("certs/junk.crt", "not a certificate\n"); }, "trust directory",
         "", "error: trust directory " + certs + ": junk.crt is not a readable certificate (", 1},
        {"intermediate without its root", [&] { fs::remove(rootFile); }, "trust directory", "",
         "error: trust directory " + certs + ": intermediate.crt (", 1},
        {"anchors unreadable", [&] { env.env["BRIMOR_TSA_ROOTS"] = env.dir / "no-anchors.pem"; }, "timestamp anchors",
         "", "error: timestamp anchors " + env.dir / "no-anchors.pem" + " cannot be read (", 1},
        {"anchors without a certificate",
         [&] { env.env["BRIMOR_TSA_ROOTS"] = env.dir.Write("empty.pem", "nothing\n"); }, "timestamp anchors",
         "error: timestamp anchors " + env.dir / "empty.pem" + " hold no certificate: no timestamp would verify", "", 1},
        {"authority down", [&] { env.env["BRIMOR_TSA_URL"] = "http://127.0.0.1:9"; }, "timestamp authority", "",
         "error: timestamp authority http://127.0.0.1:9 does not answer with a timestamp: Post \"http://127.0.0.1:9\": ",
         1},
        {"authority outside the anchors", [&] { env.env["BRIMOR_TSA_URL"] = stranger.Url(); }, "timestamp authority",
         "", "error: timestamp authority " + stranger.Url() +
             " answers, but its token does not verify against the timestamp anchors: ", 1},
        {"no authority", [&] { env.env["BRIMOR_TSA_URL"] = " "; }, "timestamp authority",
         "error: timestamp authority: none (BRIMOR_TSA_URL is blank): signing needs --no-timestamp", "", 1},
        {"key configuration readable by all", [&] { ::chmod(conf.c_str(), 0644); }, "hardware key configuration",
         "error: hardware key configuration " + conf + " is readable by every user, and it holds the PIN (chmod 600)",
         "", 1},
        {"key configuration readable by its group", [&] { ::chmod(conf.c_str(), 0640); },
         "hardware key configuration",
         "error: hardware key configuration " + conf + " is readable by its group, and it holds the PIN (chmod 600)",
         "", 1},
        {"no key configuration", [&] { fs::remove(conf); }, "hardware key configuration",
         "ok: hardware key configuration " + conf + ": none (signing with key files only)", "", 0},
        {"installation policy enforcing", [&] { env.dir.Write("install-policy.conf", "mode = enforce\n"); },
         "installation policy",
         "ok: installation policy " + policy + ": enforce (packages that are not signed or do not verify are refused)",
         "", 0},
        {"installation policy that cannot be read", [&] { env.dir.Write("install-policy.conf", "mode = on\n"); },
         "install policy",
         "error: install policy " + policy +
             ": line 1: mode must be enforce, warn or off, not \"on\": APT installs nothing until it is mended",
         "", 1},
        {"no system log", [&] { env.env["BRIMOR_SYSLOG_SOCKET"] = env.dir / "no-log"; }, "system log",
         "warning: system log " + env.dir / "no-log" +
             " cannot be reached (No such file or directory): verdicts go to the console only",
         "", 0},
        {"configuration with an unknown key", [&] { env.dir.Write("brimor.conf", "# set up\ntsa_urls = x\n"); },
         "configuration", "error: configuration " + settings + ", line 2: unknown key \"tsa_urls\"", "", 1},
        {"configuration naming the authority",
         [&] {
             // The variable has to go, because it holds the same address as the file: left in
             // place, the line would read the same even if doctor ignored the file.
             env.env.erase("BRIMOR_TSA_URL");
             env.dir.Write("brimor.conf", "tsa_url = " + tsa.Url() + "\n");
         },
         "timestamp authority", "", "ok: timestamp authority " + tsa.Url() + " answers with a token that verifies", 0},
        {"configuration writable by its group",
         [&] {
             // The content is valid and names the working authority, so the group's write
             // permission in mode 0664 is all that is left to complain about.
             env.dir.Write("brimor.conf", "tsa_url = " + tsa.Url() + "\n");
             ::chmod(settings.c_str(), 0664);
         },
         "configuration",
         "error: configuration " + settings +
             " is writable by others than its owner: they could name the timestamp authority and the key's module",
         "", 1},
        {"root in the TLS bundle", [&] { env.dir.Write("tls/ca-certificates.crt", pemOf(pki::Pki::Get().Root(Algorithm::kRsa).x509())); },
         "root", "", "error: root root.crt (", 1},
        {"root under its hashed name",
         [&] {
             // "tls/", eight hex digits, ".0" and the closing null take 15 bytes, so 32 are
             // enough.
             char name[32];
             // OpenSSL looks up certificates in a directory by subject hash, written as eight hex
             // digits and a number. The zero padding matters: a hash of 0x1a2b3c must give
             // 001a2b3c.0.
             std::snprintf(name, sizeof name, "tls/%08lx.0",
                           X509_subject_name_hash(pki::Pki::Get().Root(Algorithm::kRsa).x509()));
             env.dir.Write(name, pemOf(pki::Pki::Get().Root(Algorithm::kRsa).x509()));
         },
         "root", "", "error: root root.crt (", 1},
    };
    // A copy, not a reference, since the cases overwrite variables and one erases BRIMOR_TSA_URL;
    // assigning it back undoes both.
    const testsupport::Environment healthy = env.env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The restoring must come before breakIt, or the damage of one case would show up in the
        // next.
        env.env = healthy;
        // Every case starts from the working set-up.
        fs::remove_all(tls);
        fs::create_directories(tls);
        // Clears the whole directory and not just the two known files, because one case leaves a
        // junk.crt behind.
        for (const auto& e : fs::directory_iterator(certs)) fs::remove(e.path());
        pki::Pki::Get().Root(Algorithm::kRsa).WriteCert(rootFile);
        pki::Pki::Get().Intermediate(Algorithm::kRsa).WriteCert(certs + "intermediate.crt");
        // Written anew since one case removes the file, and its mode is set again since two others
        // loosen it.
        env.dir.Write("wosign.conf", "pin:1234\n");
        ::chmod(conf.c_str(), 0600);
        // Most cases have no settings or policy file; fs::remove just returns false for a file
        // that is not there.
        fs::remove(settings);
        fs::remove(policy);
        c.breakIt();
        RunResult r = doctor();
        EXPECT_EQ(r.status, c.status) << r.out;
        const std::string line = lineAbout(r, c.subject);
        // An empty field is skipped, so a case is judged by its full line or by its beginning,
        // whichever it gives.
        if (!c.line.empty()) {
            EXPECT_EQ(line, c.line) << r.out;
        }
        if (!c.begins.empty()) {
            EXPECT_TRUE(line.starts_with(c.begins)) << r.out;
        }
        // Every check still has its line.
        EXPECT_EQ(Lines(r.out).size(), 9u + (c.name == "intermediate without its root" ? 1u : 0u)) << r.out;
    }
}

// Signs and verifies a program first, then empties the trust directory and verifies the same file
// again, so that the missing certificates are the only difference between the two runs.
TEST_F(Doctor, VerifyWithNothingToTrust) {
    // A program signed while the authority was trusted...
    const auto& signer = pki::Pki::Get().Signer(Algorithm::kRsa, 2);
    const std::string cert = env.dir.Write("signer.crt", signer.certPem);
    const std::string key = env.dir.Write("signer.key", signer.keyPem);
    fs::create_directories(env.dir / "tree");
    // A real executable is signed as a copy in the test's own directory, which leaves the system's
    // file untouched.
    fs::copy_file("/usr/bin/true", env.dir / "tree/true");
    RunResult signedRun = env.Run({BRIMOR_BATCH, "sign", "--no-timestamp", "--cert", cert, "--key", key, "--quiet",
                                   env.dir / "tree"});
    ASSERT_EQ(signedRun.status, 0) << signedRun.err;
    // This has to pass before the certificates are removed; otherwise the failure below could have
    // another cause.
    ASSERT_EQ(env.Run({BRIMOR_BATCH, "verify", "--quiet", env.dir / "tree"}).status, 0);
    // ... fails, once nothing is trusted, for that reason.
    for (const auto& e : fs::directory_iterator(certs)) fs::remove(e.path());
    // The report is sent to standard output, where the reason can be searched for in r.out.
    RunResult r = env.Run({BRIMOR_BATCH, "verify", "--quiet", "--report", "-", env.dir / "tree"});
    EXPECT_EQ(r.status, 1);
    const std::string reason = "\"reason\":\"the trust directory " + certs + " holds no certificate: no signature can verify (";
    EXPECT_NE(r.out.find(reason), std::string::npos) << r.out;
}

// The recipe for a test authority makes certificates the tools accept: a
// file signed with its signer verifies against its certificates alone, as
// the app store type, and doctor finds the directory sound.
TEST_F(Doctor, TestAuthorityRecipe) {
    const std::string made = env.dir / "authority";
    RunResult recipe = env.Run({std::string(BRIMOR_SOURCE_DIR) + "/scripts/make-test-authority", made});
    ASSERT_EQ(recipe.status, 0) << recipe.err;
    // The whole output is compared, so the recipe's messages and file names cannot change without
    // this test.
    EXPECT_EQ(recipe.out, "trust:     " + made + "/certs/ (root.crt, intermediate.crt)\nsign with: -c " + made +
                              "/signer.crt -k " + made + "/signer.key\n");
    struct stat st {};
    ASSERT_EQ(::stat((made + "/signer.key").c_str(), &st), 0);
    // The mask drops the file type bits: a regular file with mode 0100600 leaves 0600, readable
    // and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Run again on the same directory, it changes nothing.
    EXPECT_EQ(env.Run({std::string(BRIMOR_SOURCE_DIR) + "/scripts/make-test-authority", made}).status, 1);

    // Replaces the fixture's trust directory, so the test PKI's certificates cannot help the
    // signature to verify. The closing slash is needed here too.
    env.env["BRIMOR_CERT_DIR"] = made + "/certs/";
    fs::create_directories(env.dir / "tree");
    fs::copy_file("/usr/bin/true", env.dir / "tree/true");
    RunResult signedRun = env.Run({BRIMOR_BATCH, "sign", "--no-timestamp", "--cert", made + "/signer.crt", "--key",
                                   made + "/signer.key", "--quiet", env.dir / "tree"});
    ASSERT_EQ(signedRun.status, 0) << signedRun.err;
    EXPECT_EQ(env.Run({BRIMOR_BATCH, "verify", "--type", "2", "--quiet", env.dir / "tree"}).status, 0);
    // The same signed file that passes as type 2 is refused as type 3, which shows that the type
    // asked for is really checked.
    EXPECT_EQ(env.Run({BRIMOR_BATCH, "verify", "--type", "3", "--quiet", env.dir / "tree"}).status, 1);
    // The other settings are still those of SetUp; only the line about the new trust directory
    // matters here.
    EXPECT_EQ(lineAbout(doctor(), "trust directory"), "ok: trust directory " + made + "/certs/: 2 certificates, 1 root");
}

TEST_F(Doctor, UsageErrors) {
    // The ending shared by the expected messages, starting with the line break that closes the
    // error itself.
    const std::string kTry = "\nTry 'brimor-batch --help' for more information.\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"doctor", "somewhere"}, "brimor-batch: doctor takes no PATH" + kTry},
        {{"doctor", "--jobs", "2"}, "brimor-batch: option '--jobs' is not an option of doctor" + kTry},
        {{"doctor", "--timeout", "x"}, "brimor-batch: invalid timeout 'x'" + kTry},
    };
    for (const Case& c : cases) {
        // The program comes first and the case's arguments are appended after it, as in any
        // command line.
        std::vector<std::string> argv{BRIMOR_BATCH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = env.Run(argv);
        // Wrong usage gives 2, which keeps it apart from the 1 of a failed check.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        // Nothing on standard output means that no check line was printed before the arguments
        // were refused.
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
