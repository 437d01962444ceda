// brimor-elf-sign's command line as its users run it.
#include <gtest/gtest.h>

#include <regex>

#include "fixtures/elfbuild/elfbuild.h"
#include "fixtures/pki/pki.h"
#include "fixtures/tsa/tsa.h"
#include "support/testsupport.h"

namespace {

using testsupport::Lines;
using testsupport::ProgramEnv;
using testsupport::RunResult;

// The text has no newline at its end: usageOut() adds one for standard output, while the system
// log test searches for the bare text inside a record.
const char* const kUsageText =
    "Usage: \n\tsign   ELF: brimor-elf-sign -f ELF_PATH -c CERT_PATH [-k KEY_PATH] [--wosign-conf=WOSIGN_CONF] "
    "[--timeout TIME] [--force] [--no-timestamp]\n\tverify ELF: brimor-elf-sign -f ELF_PATH [-d]\noption:";

// The program prints this on standard error, while the usage text goes to standard output, so the
// tests check the two streams apart. Most compare it byte for byte, so an added flag or a changed
// default has to be carried over here, tabs included.
const char* const kListing =
    "  -c string\n"
    "    \t-c CERT_FILEPATH\n"
    "    \tthe certificate file for signature, this argument must be present\n"
    "  -d\tdump the signed x509 certificate\n"
    "  -f string\n"
    "    \t-f ELF_FILEPATH\n"
    "    \tthe elf file to be signed, this argument must be present\n"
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

// Expected standard output for the usage message once WithoutSites() has been applied. It carries
// the warning prefix, so it shows at the default log level of 4.
std::string usageOut() { return std::string("<warning> @ ") + kUsageText + "\n"; }

class ElfSignCli : public ::testing::Test {
protected:
    // The listener's path is built from env.dir, and members are initialised in declaration order,
    // so env has to stay declared before syslog. With the socket in place, standard error holds no
    // "syslog is not available" lines and can be compared exactly.
    ElfSignCli() : syslog(env.dir / "syslog") { env.env["BRIMOR_SYSLOG_SOCKET"] = syslog.path(); }
    RunResult run(std::vector<std::string> args) {
        // args is taken by value, so putting the program in front leaves the caller's list
        // untouched. The child runs in env.dir, which is where relative names such as missing.elf
        // are looked up.
        args.insert(args.begin(), BRIMOR_ELF_SIGN);
        return env.Run(args, env.dir.path());
    }
    ProgramEnv env;
    testsupport::SyslogListener syslog;
};

TEST_F(ElfSignCli, NothingToDoPrintsUsage) {
    // A certificate without -f is not a job. In the last two cases a plain word ends flag parsing:
    // -e is not a defined flag, yet it brings no "flag provided but not defined" error and the
    // status stays 0.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"-c", "cert.pem"}, {"Hash", "-e", "x"}, {"-logLevel", "6", "hash", "-e", "x"}}) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(testsupport::WithoutSites(r.out), "<warning> @ elf-corbanex：Warning: nothing to do\n" + usageOut());
        EXPECT_EQ(r.err, kListing);
    }
}

TEST_F(ElfSignCli, HelpPrintsUsageOnly) {
    // One dash and two are equivalent, and a boolean flag also accepts an explicit value after
    // "=".
    for (const char* help : {"-h", "--h", "-help", "--help", "-h=true"}) {
        SCOPED_TRACE(help);
        RunResult r = run({help});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(testsupport::WithoutSites(r.out), usageOut());
        EXPECT_EQ(r.err, kListing);
    }
}

// Status 2 marks a command line that could not be parsed; a command that was understood but failed
// gives 1. Boolean flags have their own wording for a bad value, and three dashes are bad syntax
// although one or two are fine.
TEST_F(ElfSignCli, ParseErrorsExitTwoAfterMessageAndUsage) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"-logLevel", "x"}, "invalid value \"x\" for flag -logLevel: parse error"},
        {{"-timeout", "1e3"}, "invalid value \"1e3\" for flag -timeout: parse error"},
        {{"-force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error"},
        {{"-f"}, "flag needs an argument: -f"},
        {{"---f", "x"}, "bad flag syntax: ---f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string(c.message) + "\n" + kListing);
        EXPECT_EQ(testsupport::WithoutSites(r.out), usageOut());
    }
}

TEST_F(ElfSignCli, SubcommandWordsDispatchAndReportTheOutcome) {
    for (const char* word : {"sign", "attach-sign"}) {
        SCOPED_TRACE(word);
        RunResult r = run({word});
        EXPECT_EQ(r.status, 1);
        // Only the last line is compared, so the messages explaining the failure may change
        // freely.
        EXPECT_EQ(Lines(testsupport::WithoutSites(r.out)).back(), "<warning> @ " + std::string(word) + " execute failed!");
    }
}

TEST_F(ElfSignCli, CommandFailureLogsElapsedTimeAtInfo) {
    // The elapsed time is logged at level 5 (Info), above the default of 4, so it must not appear
    // here.
    RunResult quiet = run({"-f", "missing.elf"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out.find("use time (ms):"), std::string::npos);

    RunResult verbose = run({"-logLevel", "5", "-f", "missing.elf"});
    EXPECT_EQ(verbose.status, 1);
    EXPECT_TRUE(std::regex_search(testsupport::WithoutSites(verbose.out), std::regex("^<info> @ use time \\(ms\\): [0-9]+\n")))
        << verbose.out;

    // Level 0 lies below every level in the listing and empties standard output, but the exit
    // status still reports the failure.
    RunResult silent = run({"-logLevel", "0", "-f", "missing.elf", "-c", "cert.pem"});
    EXPECT_EQ(silent.status, 1);
    EXPECT_EQ(silent.out, "");
}

TEST_F(ElfSignCli, MessagesReachTheSystemLog) {
    RunResult r = run({});
    ASSERT_EQ(r.status, 0);
    auto record = syslog.Receive();
    ASSERT_TRUE(record.has_value());
    // The syslog priority is facility times 8 plus severity: 28 = 3 * 8 + 4, and severity 4 is
    // warning. A one-digit day is padded with a space, hence the blank in the first day class. The
    // source file and line stay in the record, since WithoutSites() is not applied.
    EXPECT_TRUE(std::regex_match(*record, std::regex("<28>[A-Z][a-z]{2} [ 1-3][0-9] \\d\\d:\\d\\d:\\d\\d "
                                                     "vyr-corbanex\\[\\d+\\]: main\\.cpp:\\d+: "
                                                     "elf-corbanex：Warning: nothing to do\n")))
        << *record;
    // Records are read in the order they were sent, so the usage text must come second.
    auto usage = syslog.Receive();
    ASSERT_TRUE(usage.has_value());
    EXPECT_NE(usage->find(kUsageText), std::string::npos);
}

// With several timestamp authorities in the setting, one that is down is
// passed over for the next: the file is signed with a token from it, and
// verifies.
TEST_F(ElfSignCli, SignsThroughTheNextTimestampAuthority) {
    const fixtures::tsa::RefusingAddress down;
    fixtures::tsa::TestTsa tsa;
    // The setting is a space-separated list tried from left to right. The refusing address has to
    // come first, or the fallback would not be exercised.
    env.env["BRIMOR_TSA_URL"] = down.Url() + " " + tsa.Url();
    auto& pki = pki::Pki::Get();
    pki.Root(pki::Algorithm::kRsa).WriteCert(env.dir / "certs/rsa-root.crt");
    pki.Intermediate(pki::Algorithm::kRsa).WriteCert(env.dir / "certs/rsa-intermediate.crt");
    const pki::Files signer = pki::WriteFiles(pki.Signer(pki::Algorithm::kRsa, 2), env.dir.path(), "store");
    const std::string prog = elfbuild::Build(elfbuild::Recipe{"fallback", "gcc", {"-O1"}, true, false},
                                             elfbuild::HelloSource("fallback"), env.dir.path(), "fallback");

    RunResult s = run({"-f", prog, "-c", signer.cert, "-k", signer.key});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    const std::string out = testsupport::WithoutSites(s.out);
    // The match stops after the quoted address because the rest is the connection error's own
    // text.
    EXPECT_NE(out.find("<warning> @ failed to get token from " + down.Url() + " : Post \"" + down.Url() + "\": "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("failed to get token request cnt"), std::string::npos) << out;
    EXPECT_NE(out.find("<warning> @ sign timestamp success\n"), std::string::npos) << out;
    EXPECT_EQ(Lines(out).back(), "<warning> @ Signed successfully!");
    // Exactly one request shows that the working authority answered at the first attempt and was
    // not asked again.
    EXPECT_EQ(tsa.Requests(), 1);

    RunResult verified = run({"-f", prog});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(Lines(testsupport::WithoutSites(verified.out)).back(), "<warning> @ Verified successfully!");
}

// No listener is created here, so each of the two loggers writes its own report before the flag
// listing.
TEST(ElfSignStartup, UnreachableSystemLogIsReportedOncePerLogger) {
    ProgramEnv env;
    RunResult r = env.Run({BRIMOR_ELF_SIGN, "-h"});
    EXPECT_EQ(r.status, 0);
    auto lines = Lines(r.err);
    ASSERT_GE(lines.size(), 2u);
    std::regex report("log\\.cpp:\\d+: <info> syslog is not available: .+");
    EXPECT_TRUE(std::regex_match(lines[0], report)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], report)) << lines[1];
    // The inner find gives the first newline and the outer one the second, so the remainder starts
    // at the third line. For "a\nb\nrest" these are positions 1 and 3, and substr(4) yields
    // "rest".
    EXPECT_EQ(r.err.substr(r.err.find('\n', r.err.find('\n') + 1) + 1), kListing);
    EXPECT_EQ(testsupport::WithoutSites(r.out), usageOut());
}

TEST(ElfSignStartup, BadMatchExpressionSilencesBothLoggers) {
    ProgramEnv env;
    testsupport::SyslogListener syslog(env.dir / "syslog");
    env.env["BRIMOR_SYSLOG_SOCKET"] = syslog.path();
    // A lone "(" is an unclosed group, so the expression cannot be compiled.
    env.env["TAVO_DEBUG_MATCH"] = "(";
    RunResult r = env.Run({BRIMOR_ELF_SIGN, "-logLevel", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    auto lines = Lines(r.err);
    // The exact count leaves room for nothing but the two reports and the listing, and it guards
    // the indexing below.
    ASSERT_EQ(lines.size(), 2u + Lines(kListing).size());
    std::regex report("log\\.cpp:\\d+: match variable \\$TAVO_DEBUG_MATCH failed .+");
    EXPECT_TRUE(std::regex_match(lines[0], report)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], report)) << lines[1];
}

// One trailing newline is dropped before the number is parsed: "many\n" is reported as "many",
// while "300\n\n" keeps its second newline and is rejected.
TEST(ElfSignStartup, EntropyProblemsStopTheProgramWithStatusTwo) {
    struct Case {
        const char* entropy;
        const char* message;
    } cases[] = {
        {"300\n\n", "strconv.Atoi: parsing \"300\\n\": invalid syntax"},
        {"many\n", "strconv.Atoi: parsing \"many\": invalid syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entropy);
        ProgramEnv env;
        testsupport::SyslogListener syslog(env.dir / "syslog");
        env.env["BRIMOR_SYSLOG_SOCKET"] = syslog.path();
        // The file has to be written before the program starts, as the value is checked during
        // startup.
        env.dir.Write("entropy_avail", c.entropy);
        RunResult r = env.Run({BRIMOR_ELF_SIGN, "-h"});
        // Even with -h neither usage nor listing appears, so this check ends the program before
        // help is handled.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("fatal error: ") + c.message + "\n");
    }
}

}  // namespace
