// Signing with the hardware key (the PKCS#11 test token) as users run the
// programs: no -k, the key named by the wosign configuration file.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "base/settings.h"
#include "fixtures/elfbuild/elfbuild.h"
#include "fixtures/pki/pki.h"
#include "fixtures/token/token.h"
#include "support/testsupport.h"

namespace {

using testsupport::Lines;
using testsupport::RunResult;

// Builds small ELF programs, signs them with brimor-elf-sign through the token, and checks the
// exit status, the token's call counts and the program's output. The constructor starts a syslog
// listener, writes the token, and copies the token's variables into the environment used for the
// runs. It also puts the RSA and SM2 root and intermediate certificates under certs/. A test gets
// its configuration file from the token and its certificate from certificateFor, and hands both to
// elfSign. The token's state is shared by these steps, so a test that changes it has to write it
// again before the next run.
class HardwareKey : public ::testing::Test {
protected:
    HardwareKey() : syslog(env.dir / "syslog") {
        env.env["BRIMOR_SYSLOG_SOCKET"] = syslog.path();
        token.Write();
        for (const auto& [name, value] : token.Env()) env.env[name] = value;
        auto& pki = pki::Pki::Get();
        pki.Root(pki::Algorithm::kRsa).WriteCert(env.dir / "certs/rsa-root.crt");
        pki.Intermediate(pki::Algorithm::kRsa).WriteCert(env.dir / "certs/rsa-intermediate.crt");
        pki.Root(pki::Algorithm::kSm2).WriteCert(env.dir / "certs/sm2-root.crt");
        pki.Intermediate(pki::Algorithm::kSm2).WriteCert(env.dir / "certs/sm2-intermediate.crt");
    }

    // An app-store certificate for the token's key of `kind`.
    std::string certificateFor(testtoken::KeyKind kind) {
        const bool rsa = kind == testtoken::KeyKind::kRsa;
        const pki::Algorithm algorithm = rsa ? pki::Algorithm::kRsa : pki::Algorithm::kSm2;
        EVP_PKEY* key = token.Key(kind);
        // The shared_ptr below frees one reference when the spec goes away. Taking an extra one
        // here leaves the token's own reference intact, so certificateFor can be called again for
        // the same key.
        EVP_PKEY_up_ref(key);
        pki::CertSpec spec;
        spec.commonName = rsa ? "token rsa" : "token sm2";
        spec.algorithm = algorithm;
        spec.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
        spec.issuer = &pki::Pki::Get().Intermediate(algorithm);
        spec.policies = {pki::Policy{pki::PolicyOid(2, 1), {pki::Qualifier{pki::kCpsQualifierOid,
                                                                            base::settings::PolicyUrl()}}}};
        const std::string path = env.dir / (std::string(rsa ? "rsa" : "sm2") + "-token.crt");
        pki::Issue(spec).WriteCert(path);
        return path;
    }

    RunResult elfSign(std::vector<std::string> args) {
        args.insert(args.begin(), BRIMOR_ELF_SIGN);
        return env.Run(args, env.dir.path());
    }

    // Stays ahead of syslog, because members are built in declaration order and the syslog
    // initializer uses env.dir.
    testsupport::ProgramEnv env;
    testsupport::SyslogListener syslog;
    testtoken::TestToken token;
};

TEST_F(HardwareKey, ElfSignedWithoutKeyFileVerifies) {
    for (auto kind : {testtoken::KeyKind::kRsa, testtoken::KeyKind::kSm2}) {
        const bool rsa = kind == testtoken::KeyKind::kRsa;
        SCOPED_TRACE(rsa ? "RSA" : "SM2");
        const std::string prog = elfbuild::Build({"hw", "gcc", {"-O1"}, true, false}, elfbuild::HelloSource("hw"),
                                                 env.dir.path(), rsa ? "hw-rsa" : "hw-sm2");
        const std::string conf = token.WriteWosignConf(kind, rsa ? "rsa.conf" : "sm2.conf");
        // This test spells the option with two dashes and the other two with one, so both
        // spellings are exercised.
        RunResult s = elfSign({"-f", prog, "-c", certificateFor(kind), "--wosign-conf", conf, "-no-timestamp"});
        ASSERT_EQ(s.status, 0) << s.out << s.err;
        // One signer information needs one login. The PIN must then show up in neither output
        // stream.
        EXPECT_EQ(token.Count("C_Login"), 1u);
        EXPECT_EQ(s.err.find(token.pin), std::string::npos);
        EXPECT_EQ(s.out.find(token.pin), std::string::npos);

        RunResult v = elfSign({"-f", prog});
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_EQ(Lines(testsupport::WithoutSites(v.out)).back(), "<warning> @ Verified successfully!");
        // The second pass again expects exactly one login, so the count has to start over before
        // the SM2 key is used.
        token.Write();
    }
}

TEST_F(HardwareKey, ChunkSignerInformationOpensTwoSessions) {
    // Fills .text with 5242880 bytes, which is 5 MiB and so above the 4194304 bytes from which a
    // chunk digest is made. The signature then holds a second signer information, and the key is
    // used twice.
    const std::string source =
        "__asm__(\".pushsection .text\\n.fill 5242880,1,0xc3\\n.popsection\");\nint main(void) { return 0; }\n";
    const std::string prog = elfbuild::Build({"big", "gcc", {"-O0"}, true, false}, source, env.dir.path(), "big");
    const std::string conf = token.WriteWosignConf(testtoken::KeyKind::kRsa);
    RunResult s = elfSign(
        {"-f", prog, "-c", certificateFor(testtoken::KeyKind::kRsa), "-wosign-conf", conf, "-no-timestamp"});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    // Both signature values go through a complete cycle of their own, from C_Initialize to
    // C_Finalize, so a count of 1 would mean a shared session and a count of 3 an extra signature.
    for (const char* call : {"C_Initialize", "C_OpenSession", "C_Login", "C_Sign", "C_Logout", "C_CloseSession",
                             "C_Finalize"}) {
        EXPECT_EQ(token.Count(call), 2u) << call;
    }
    EXPECT_EQ(elfSign({"-f", prog}).status, 0);
}

TEST_F(HardwareKey, WrongPinFailsTheCommand) {
    const std::string prog =
        elfbuild::Build({"pin", "gcc", {"-O1"}, true, false}, elfbuild::HelloSource("pin"), env.dir.path(), "pin");
    const auto original = elfbuild::ReadBytes(prog);
    // The configuration file names the PIN 12345678; the token wants another.
    const std::string conf = token.WriteWosignConf(testtoken::KeyKind::kRsa);
    // Changed only after the configuration file is written, so that the file keeps the old PIN.
    // Write then gives the token the new one.
    token.pin = "87654321";
    token.Write();
    RunResult s = elfSign(
        {"-f", prog, "-c", certificateFor(testtoken::KeyKind::kRsa), "-wosign-conf", conf, "-no-timestamp"});
    EXPECT_EQ(s.status, 1);
    // A refused login must leave the program byte for byte as it was built.
    EXPECT_EQ(elfbuild::ReadBytes(prog), original);
    EXPECT_EQ(s.err.find("12345678"), std::string::npos);
    EXPECT_EQ(s.err.find("87654321"), std::string::npos);
}

}  // namespace
