// brimor-batch signing with a key on SoftHSM2, a real PKCS#11 token, named
// by a URI; the signed files checked by the single-file verifiers.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

#include "fixtures/debpkg/debbuilder.h"
#include "fixtures/elfbuild/elfbuild.h"
#include "fixtures/pki/pki.h"
#include "fixtures/softhsm/softhsm.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using pki::Algorithm;
using testsupport::Lines;
using testsupport::RunResult;

constexpr char kPin[] = "97531";
constexpr char kPolicyUrl[] = "http://ca.brimor.cn/policy/";

// An app-store certificate for `key` under the RSA intermediate.
pki::Credential certify(const std::shared_ptr<EVP_PKEY>& key, const std::string& name) {
    pki::CertSpec spec;
    spec.commonName = name;
    spec.key = key;
    spec.issuer = &pki::Pki::Get().Intermediate(Algorithm::kRsa);
    spec.policies = {{pki::PolicyOid(2, 1), {{pki::kCpsQualifierOid, kPolicyUrl}}}};
    return pki::Issue(spec);
}

// A token "release" holding the RSA key "signing", its certificate, and a
// tree of two programs and a package.
class Pkcs11Cli : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(softhsm::ModulePath(), "") << "SoftHSM2 is not installed (scripts/setup.sh --all installs it)";
        for (const auto& [name, value] : hsm.Env()) env.env[name] = value;
        auto& p = pki::Pki::Get();
        p.Root(Algorithm::kRsa).WriteCert(env.dir / "certs/rsa-root.crt");
        p.Intermediate(Algorithm::kRsa).WriteCert(env.dir / "certs/rsa-intermediate.crt");
        files = pki::WriteFiles(certify(key, "token signer"), env.dir.path(), "token");
        ASSERT_TRUE(hsm.InitToken("release", kPin));
        ASSERT_TRUE(hsm.ImportKey("release", kPin, key.get(), "signing", "01"));
        uri = hsm.Uri("token=release;object=signing;type=private");
        hsm.ClearTrace();
    }

    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), BRIMOR_BATCH);
        return env.Run(args, env.dir.path());
    }
    RunResult program(const std::string& path, std::vector<std::string> args) {
        args.insert(args.begin(), path);
        return env.Run(args, env.dir.path());
    }
    std::string build(const std::string& dir, const std::string& name) {
        fs::create_directories(dir);
        return elfbuild::Build({name, "gcc", {"-O1"}, true, false}, elfbuild::HelloSource(name), dir, name);
    }

    // Runs `argv` with a pseudo-terminal as its controlling terminal and
    // standard streams; once `prompt` shows on it, types `typed`. What the
    // terminal showed goes to `*screen`; returns the exit status.
    int runOnTerminal(const std::vector<std::string>& argv, const std::string& prompt, const std::string& typed,
                      std::string* screen) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
        const std::string slave = ::ptsname(master);
        std::vector<std::string> envText;
        for (const auto& [name, value] : env.env) envText.push_back(name + "=" + value);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        for (auto& e : envText) envp.push_back(e.data());
        args.push_back(nullptr);
        envp.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            const int tty = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
            if (tty < 0) ::_exit(126);
            ::dup2(tty, 0);
            ::dup2(tty, 1);
            ::dup2(tty, 2);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        bool typedIn = false;
        char buffer[512];
        for (;;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // EIO once the program has closed the terminal
            screen->append(buffer, static_cast<size_t>(n));
            if (!typedIn && screen->find(prompt) != std::string::npos) {
                (void)!::write(master, typed.data(), typed.size());
                typedIn = true;
            }
        }
        ::close(master);
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    testsupport::ProgramEnv env;
    softhsm::SoftHsm hsm;
    std::shared_ptr<EVP_PKEY> key = softhsm::NewRsaKey();
    pki::Files files;
    std::string uri;
};

// One login for the whole tree; every file verifies with the single-file
// verifiers, and the PIN shows nowhere.
TEST_F(Pkcs11Cli, SignsATreeWithOneLoginAndTheFilesVerify) {
    const std::string tree = env.dir / "tree";
    const std::string first = build(tree, "first");
    const std::string second = build(tree + "/sub", "second");
    const std::string deb = fixtures::BuildDeb(tree, "pkg");
    env.env["BRIMOR_PKCS11_PIN"] = kPin;
    RunResult s = run({"sign", "--cert", files.cert, "--pkcs11", uri, "--no-timestamp", "--jobs", "3",
                       "--report", env.dir / "report.jsonl", tree});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_TRUE(s.out.starts_with("sign: 3 files: 3 signed, 0 skipped, 0 failed; ")) << s.out;
    EXPECT_EQ(hsm.Count("C_Login"), 1u);
    EXPECT_GE(hsm.Count("C_Sign"), 3u);
    for (const std::string& text : {s.out, s.err, testsupport::ReadAll(env.dir / "report.jsonl")})
        EXPECT_EQ(text.find(kPin), std::string::npos);

    for (const std::string& elf : {first, second}) {
        RunResult v = program(BRIMOR_ELF_SIGN, {"-f", elf});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_EQ(Lines(testsupport::WithoutSites(v.out)).back(), "<warning> @ Verified successfully!") << v.out;
    }
    RunResult d = program(BRIMOR_DEB_VERIFY, {"-f", deb});
    EXPECT_EQ(d.status, 0) << d.out << d.err;
}

// The token's signatures are the key file's, byte for byte: signing the same
// digests with --pkcs11 and with --key gives the same .sig files.
TEST_F(Pkcs11Cli, SignsDigestsAsTheKeyFileDoes) {
    const std::string dir = env.dir / "digests";
    const std::string other = env.dir / "by-key-file";
    fs::create_directories(dir);
    const std::string elf = build(env.dir / "src", "alpha");
    RunResult hashed = program(BRIMOR_ELF_SIGN, {"hash", "-e", elf, "-H", dir + "/alpha.hash", "-C",
                                                 dir + "/alpha.chunk", "-s", env.dir / "extracted"});
    ASSERT_EQ(hashed.status, 0) << hashed.out << hashed.err;
    fs::copy(dir, other, fs::copy_options::recursive);

    const std::string pinFile = env.dir.Write("pin", std::string(kPin) + "\n");
    ::chmod(pinFile.c_str(), 0600);
    RunResult byToken = run({"sign-digests", "--cert", files.cert, "--pkcs11",
                             hsm.Uri("token=release;object=signing", "pin-source=" + pinFile), "--no-timestamp", dir});
    ASSERT_EQ(byToken.status, 0) << byToken.out << byToken.err;
    RunResult byKey = run({"sign-digests", "--cert", files.cert, "--key", files.key, "--no-timestamp", other});
    ASSERT_EQ(byKey.status, 0) << byKey.out << byKey.err;
    EXPECT_EQ(testsupport::ReadAll(dir + "/alpha.sig"), testsupport::ReadAll(other + "/alpha.sig"));
    EXPECT_EQ(hsm.Count("C_Login"), 1u);
}

// A PIN typed at the prompt is not echoed; without a terminal and without
// another source there is no PIN, and nothing is signed.
TEST_F(Pkcs11Cli, PinAtThePromptOrNone) {
    const std::string prog = build(env.dir / "tree", "prompted");
    const std::string before = testsupport::ReadAll(prog);
    // No controlling terminal: setsid starts a session without one.
    RunResult none = env.Run({"/usr/bin/setsid", "-w", BRIMOR_BATCH, "sign", "--cert", files.cert, "--pkcs11", uri,
                              "--no-timestamp", prog});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err,
              "brimor-batch: no PIN for the token: give pin-source= in the URI, set BRIMOR_PKCS11_PIN, or run on a "
              "terminal\n");
    EXPECT_EQ(testsupport::ReadAll(prog), before);
    EXPECT_EQ(hsm.Count("C_Login"), 0u);

    // On a terminal of its own, the PIN is typed once the prompt shows.
    std::string screen;
    const int status = runOnTerminal({BRIMOR_BATCH, "sign", "--cert", files.cert, "--pkcs11", uri, "--no-timestamp",
                                      "--quiet", prog},
                                     "PIN for token \"release\": ", std::string(kPin) + "\n", &screen);
    EXPECT_EQ(status, 0) << screen;
    EXPECT_TRUE(screen.starts_with("PIN for token \"release\": \r\n")) << screen;
    EXPECT_EQ(screen.find(kPin), std::string::npos) << screen;
    EXPECT_EQ(hsm.Count("C_Login"), 1u);
    EXPECT_EQ(program(BRIMOR_ELF_SIGN, {"-f", prog}).status, 0);
}

// A refused PIN, a key that is not the certificate's and a URI that does not
// name one key stop the run before any file is touched.
TEST_F(Pkcs11Cli, RefusedRunsTouchNothing) {
    const std::string prog = build(env.dir / "tree", "untouched");
    const std::string before = testsupport::ReadAll(prog);
    auto other = softhsm::NewRsaKey();
    ASSERT_TRUE(hsm.ImportKey("release", kPin, other.get(), "other", "02"));
    struct Case {
        std::string name;
        std::string pin;
        std::string uri;
        std::string err;
    } cases[] = {
        {"wrong PIN", "13579", uri,
         "brimor-batch: token \"release\" refused the PIN: The password or PIN is incorrect (0xa0)\n"},
        {"not the certificate's key", kPin, hsm.Uri("token=release;object=other"), ""},
        {"two keys", kPin, hsm.Uri("token=release"),
         "brimor-batch: 2 private keys match the PKCS#11 URI; name one with object= or id=\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.env["BRIMOR_PKCS11_PIN"] = c.pin;
        RunResult r = run({"sign", "--cert", files.cert, "--pkcs11", c.uri, "--no-timestamp", prog});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.err.find(kPin), std::string::npos);
        EXPECT_EQ(testsupport::ReadAll(prog), before);
    }
}

TEST_F(Pkcs11Cli, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"sign", "--cert", "c", "--key", "k", "--pkcs11", uri, "p"}, "give one of --key, --wosign-conf and --pkcs11"},
        {{"sign", "--cert", "c", "--wosign-conf", "w", "--pkcs11", uri, "p"},
         "give one of --key, --wosign-conf and --pkcs11"},
        {{"verify", "--pkcs11", uri, "p"}, "option '--pkcs11' is not an option of verify"},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "brimor-batch: " + c.message + "\nTry 'brimor-batch --help' for more information.\n");
    }
}

}  // namespace
