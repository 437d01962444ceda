// The command lines of brimor-deb-sign and brimor-deb-verify as far as they
// share the option set: usage listings, help, parse errors, nothing to do.
#include <gtest/gtest.h>

#include <regex>

#include "support/testsupport.h"

namespace {

using testsupport::ProgramEnv;
using testsupport::RunResult;

// Goes to standard output as a log line, while the option listing that belongs to it goes to
// standard error. The two are therefore kept as separate strings and compared on separate streams.
const char* const kSignUsage =
    "<warning> @ Usage: \n\tsign   DEB： brimor-deb-sign -f DEB_FILENAME -c CERT_PATH [-k KEY_PATH] "
    "[--wosign-conf=WOSIGN_CONFPATH]  [--timeout TIME] [--force] [--no-timestamp]\noption:\n";

// Options stand in alphabetical order, and tabs and blanks are compared exactly. The same text
// follows a parse error, so a changed option shows up in both checks.
const char* const kSignListing =
    "  -c string\n"
    "    \t-c CERT_FILEPATH\n"
    "    \tthe certificate file for signature, this argument must be present\n"
    "  -f string\n"
    "    \t-f DEB_FILENAME\n"
    "    \tthe deb file to be signed\n"
    "  -force\n"
    "    \t-force, --force\n"
    "    \tforced to replace signature, this argument can be absent if you need to force-sign\n"
    "  -h\tthis help\n"
    "  -k string\n"
    "    \t-k KEY_FILEPATH\n"
    "    \tthe key file for signature, this argument can be absent if you use u-key\n"
    "  -logLevel int\n"
    "    \t-logLevel LOG_LEVEL\n"
    "    \tLevel Disable Fatal:1, Panic:2, Error:3, Warning:4, Info:5, Debug:6 (default 4)\n"
    "  -no-timestamp\n"
    "    \t-no-timestamp, --no-timestamp\n"
    "    \tdenote that signature without timestamp, this argument can be absent if you don`t signature without "
    "timestamp\n"
    "  -timeout int\n"
    "    \ttimestamp request timed-out (default 15)\n"
    "  -wosign-conf string\n"
    "    \t-wosign-conf=WOSIGN_CONFPATH, --wosign-conf=WOSIGN_CONFPATH, -wosign-conf WOSIGN_CONFPATH, --wosign-conf "
    "WOSIGN_CONFPATH\n"
    "    \tthe conf file for signature, this argument can be configured if you use u-key\n";

// Also the second half of the output when the -t value is out of range, after the line that
// reports it.
const char* const kVerifyUsage =
    "<warning> @ Usage: \n\tverify DEB： brimor-deb-verify -f DEB_FILENAME [-t cert-type] [-d]\noption:\n";

const char* const kVerifyListing =
    "  -d\tdump the signed x509 certificate\n"
    "  -f string\n"
    "    \t-f DEB_FILENAME\n"
    "    \tthe deb file to be signed\n"
    "  -h\tthis help\n"
    "  -logLevel int\n"
    "    \t-logLevel LOG_LEVEL\n"
    "    \tLevel Disable Fatal:1, Panic:2, Error:3, Warning:4, Info:5, Debug:6 (default 4)\n"
    "  -t int\n"
    "    \t-t CERT_TYPE\n"
    "    \tthe specified the certificate type to verify\n"
    "    \toptional argument\n"
    "    \t1 for developer certificate\n"
    "    \t2 for appstore  certificate\n"
    "    \t3 for internal appstore certificate\n";

// The member order matters: syslog is built from env.dir, so env has to be declared first. The
// constructor then points the programs at this listener, which has to happen before any env.Run().
class DebToolsCli : public ::testing::Test {
protected:
    DebToolsCli() : syslog(env.dir / "syslog") { env.env["BRIMOR_SYSLOG_SOCKET"] = syslog.path(); }
    ProgramEnv env;
    testsupport::SyslogListener syslog;
};

TEST_F(DebToolsCli, HelpPrintsUsageAndListing) {
    struct Case {
        const char* program;
        const char* usage;
        const char* listing;
    } cases[] = {{BRIMOR_DEB_SIGN, kSignUsage, kSignListing}, {BRIMOR_DEB_VERIFY, kVerifyUsage, kVerifyListing}};
    for (const auto& c : cases) {
        // Both spellings must give the same result with status 0.
        for (const char* help : {"-h", "--help"}) {
            SCOPED_TRACE(std::string(c.program) + " " + help);
            RunResult r = env.Run({c.program, help});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(testsupport::WithoutSites(r.out), c.usage);
            EXPECT_EQ(r.err, c.listing);
        }
        // An unknown option ends with status 2 and the listing on standard error, preceded by one
        // line that names the option.
        RunResult bad = env.Run({c.program, "-x"});
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.err, std::string("flag provided but not defined: -x\n") + c.listing);
    }
}

TEST_F(DebToolsCli, SignerWithNothingToDo) {
    // Without arguments the signer reports that there is nothing to do and adds its usage, still
    // with status 0.
    RunResult none = env.Run({BRIMOR_DEB_SIGN});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(testsupport::WithoutSites(none.out), std::string("<warning> @ deb-corbanex：Warning: nothing to do\n") + kSignUsage);

    // A package without a certificate is not treated as an error either, and this time nothing is
    // printed. The file x.deb does not have to exist, as the run does not complain about it.
    RunResult noCert = env.Run({BRIMOR_DEB_SIGN, "-f", "x.deb"});
    EXPECT_EQ(noCert.status, 0);
    EXPECT_EQ(noCert.out, "");
}

TEST_F(DebToolsCli, VerifierWithoutArgumentsPrintsUsage) {
    RunResult r = env.Run({BRIMOR_DEB_VERIFY});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(testsupport::WithoutSites(r.out), kVerifyUsage);
    // Same streams and status as for -h, without the "nothing to do" line that the signer prints.
    EXPECT_EQ(r.err, kVerifyListing);
}

}  // namespace

namespace {

// Printed when the package path comes first and the words after it do not have an accepted shape.
// It differs from kVerifyUsage, which belongs to the option form.
const char* const kPositionalError =
    "<warning> @ usage: brimor-deb-verify DEB_PATH -t 1/2/3 -d\n1 for developer certificate\n2 for appstore  "
    "certificate\n3 for internal appstore certificate\n";

TEST_F(DebToolsCli, VerifierPositionalFormShapes) {
    // The rows with nullptr have an accepted shape. The test creates no x.deb, so for them a
    // failed verification is the proof that the arguments were let through.
    struct Case {
        std::vector<std::string> args;
        const char* out;  // nullptr: the package is verified
    } cases[] = {
        {{"x.deb", "-t"}, kPositionalError},
        {{"x.deb", "-x", "1"}, kPositionalError},
        {{"x.deb", "-t", "1", "-x"}, kPositionalError},
        {{"x.deb", "-t", "5"}, nullptr},
        {{"x.deb", "-t", "2", "-d"}, nullptr},
        {{"x.deb", "-d"}, nullptr},
        {{"x.deb"}, nullptr},
    };
    for (const auto& c : cases) {
        // The trace shows the number of arguments, not their text, so rows of equal length look
        // alike in a failure report.
        SCOPED_TRACE(c.args.size());
        std::vector<std::string> argv{BRIMOR_DEB_VERIFY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = env.Run(argv);
        if (c.out) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(testsupport::WithoutSites(r.out), c.out);
        } else if (c.args.size() == 3 && c.args[2] == "5") {
            // "-t 5" has the right shape and passes the positional check; the value is refused
            // afterwards with the message of the option form. Status 0 is expected here too.
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(testsupport::WithoutSites(r.out), std::string("<warning> @ deb verify -t type (1/2/3) failed\n") + kVerifyUsage);
        } else {
            // Status 1 sets a failed verification apart from the usage errors above, which end
            // with 0.
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("[ERROR] verify deb file failed!\n"), std::string::npos);
        }
    }
}

TEST_F(DebToolsCli, VerifierTypeOutOfRange) {
    // One value above the range of 1 to 3 and one below it. "-1" also shows that a value with a
    // leading dash is taken as the number for -t and not as another option.
    for (const char* type : {"5", "-1"}) {
        RunResult r = env.Run({BRIMOR_DEB_VERIFY, "-f", "x.deb", "-t", type});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(testsupport::WithoutSites(r.out), std::string("<warning> @ deb verify -t type (1/2/3) failed\n") + kVerifyUsage);
    }
}

}  // namespace

namespace {

// The verifier stands below the signing code: neither the signature maker,
// the hardware-key module nor the timestamp client (and with it libcurl) is
// linked into it, so that none of it can run while a package is verified.
TEST(DebTools, TheVerifierLinksNoSigningCode) {
    // A fixed locale and path keep the tools' output independent of the machine's settings.
    const testsupport::Environment env{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    const RunResult libraries = testsupport::Run({"/usr/bin/ldd", BRIMOR_DEB_VERIFY}, env);
    // A failed ldd could leave empty output, in which no search finds anything, and the check
    // below would pass without having looked at the program.
    ASSERT_EQ(libraries.status, 0) << libraries.err;
    EXPECT_EQ(libraries.out.find("libcurl"), std::string::npos) << libraries.out;
    const RunResult symbols = testsupport::Run({"/usr/bin/nm", "-C", BRIMOR_DEB_VERIFY}, env);
    ASSERT_EQ(symbols.status, 0) << symbols.err;
    // The leading blank in the first two entries ties the match to the start of a name: "T
    // pkcs7::f" is found, "other::pkcs7::f" is not. The names are readable only because nm was
    // given -C.
    for (const char* part : {" pkcs7::", " wosign::", "time3161::Client", "curl_"})
        EXPECT_EQ(symbols.out.find(part), std::string::npos) << part;
    // The same look finds them in the signer.
    const RunResult signer = testsupport::Run({"/usr/bin/nm", "-C", BRIMOR_DEB_SIGN}, env);
    // This guards the searches above: if symbols were missing or printed in another form, they
    // would find nothing in either program, and this check would fail.
    EXPECT_NE(signer.out.find(" pkcs7::"), std::string::npos);
    EXPECT_NE(signer.out.find("curl_"), std::string::npos);
    EXPECT_NE(testsupport::Run({"/usr/bin/ldd", BRIMOR_DEB_SIGN}, env).out.find("libcurl"), std::string::npos);
}

}  // namespace
