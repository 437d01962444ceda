// Every signer says success only for a signature that verifies: a key that
// is not the certificate's and a timestamp token no verifier would accept
// are refused before anything is stored, by every program and form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "debpkg/debbuilder.h"
#include "deb_cli_support.h"
#include "fixtures/elfbuild/elfbuild.h"
#include "fixtures/pki/pki.h"
#include "fixtures/token/token.h"
#include "fixtures/tsa/tsa.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using pki::Algorithm;
using testsupport::Lines;
using testsupport::RunResult;

constexpr char kMismatch[] = "the private key does not match the certificate's public key";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class HonestSuccess : public debcli::DebCli {
protected:
    HonestSuccess() {
        env.env["TMPDIR"] = tmp.path();
        auto& p = pki::Pki::Get();
        rsa = writeSigner(p.Signer(Algorithm::kRsa, 2), "rsa");
        sm2 = writeSigner(p.Signer(Algorithm::kSm2, 2), "sm2");
        otherRsaKey = env.dir.Write("other-rsa.key", pki::KeyPem(pki::NewKey(Algorithm::kRsa).get()));
    }

    std::string buildElf(const std::string& name) {
        elfbuild::Recipe recipe{name, "gcc", {"-O1"}, true, false};
        return elfbuild::Build(recipe, elfbuild::HelloSource(name), env.dir.path(), name);
    }

    // The ELF file's verdict by brimor-elf-sign.
    std::string elfVerdict(const std::string& elf) {
        return Lines(debcli::withoutSites(run(BRIMOR_ELF_SIGN, {"-f", elf}).out)).back();
    }

    // Nothing is left in the temporary directory.
    void expectCleanTmp() { EXPECT_TRUE(fs::is_empty(tmp.path())); }

    testsupport::TestDir tmp;
    std::pair<std::string, std::string> rsa, sm2;
    std::string otherRsaKey;
};

// A key that is not the certificate's is refused by every signer before a
// timestamp is asked for or anything is written: the file, its signature
// file and the tree stay as they were.
TEST_F(HonestSuccess, KeyOfAnotherCertificateIsRefusedByEverySigner) {
    const std::string elf = buildElf("hello");
    const std::string deb = build("pkg");
    const std::string hash = env.dir / "hash", chunk = env.dir / "chunk", sig = env.dir / "hello.sig";
    ASSERT_EQ(run(BRIMOR_ELF_SIGN, {"hash", "-e", elf, "-H", hash, "-C", chunk, "-s", sig}).status, 0);
    ASSERT_FALSE(fs::exists(sig));
    const auto digests = debcli::memberDigests(deb);
    const std::string storeOut = env.dir / "store.sign";
    const std::string tree = env.dir / "tree";
    fs::create_directories(tree);
    fs::copy_file(elf, tree + "/copy");
    const std::string elfBefore = testsupport::ReadAll(elf), debBefore = testsupport::ReadAll(deb), treeBefore = testsupport::ReadAll(tree + "/copy");

    // (certificate, key) pairs that do not belong together.
    const struct {
        const char* what;
        std::string cert, key;
    } pairs[] = {
        {"RSA certificate, another RSA key", rsa.first, otherRsaKey},
        {"RSA certificate, SM2 key", rsa.first, sm2.second},
        {"SM2 certificate, RSA key", sm2.first, rsa.second},
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.what);
        RunResult elfSign = run(BRIMOR_ELF_SIGN, {"-f", elf, "-c", pair.cert, "-k", pair.key});
        EXPECT_EQ(elfSign.status, 1);
        EXPECT_EQ(debcli::withoutSites(elfSign.out), std::string("<warning> @ ") + kMismatch + "\n");

        RunResult subcommand = run(BRIMOR_ELF_SIGN, {"sign", "-H", hash, "-C", chunk, "-s", sig, "-c", pair.cert,
                                                     "-k", pair.key});
        EXPECT_EQ(subcommand.status, 1);
        EXPECT_EQ(subcommand.err, kMismatch);
        EXPECT_FALSE(fs::exists(sig));

        RunResult debSign = run(BRIMOR_DEB_SIGN, {"-f", deb, "-c", pair.cert, "-k", pair.key});
        EXPECT_EQ(debSign.status, 1);
        EXPECT_EQ(Lines(debcli::withoutSites(debSign.out)).back(), std::string("<warning> @ ") + kMismatch);

        RunResult store = run(BRIMOR_DEB_SIGN, {digests.control, digests.data, storeOut, pair.cert, pair.key});
        EXPECT_EQ(store.status, 255);
        EXPECT_EQ(store.err, kMismatch);
        EXPECT_FALSE(fs::exists(storeOut));

        RunResult batch = run(BRIMOR_BATCH, {"sign", "--cert", pair.cert, "--key", pair.key, tree});
        EXPECT_EQ(batch.status, 1);
        EXPECT_EQ(batch.err, std::string("brimor-batch: ") + kMismatch + "\n");

        EXPECT_EQ(testsupport::ReadAll(elf), elfBefore);
        EXPECT_EQ(testsupport::ReadAll(deb), debBefore);
        EXPECT_EQ(testsupport::ReadAll(tree + "/copy"), treeBefore);
    }
    EXPECT_EQ(tsa.Requests(), 0);
    expectCleanTmp();
    expectNoTemporaries();

    // The right key still signs, and the file verifies.
    RunResult good = run(BRIMOR_ELF_SIGN, {"-f", elf, "-c", rsa.first, "-k", rsa.second});
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_EQ(elfVerdict(elf), "<warning> @ Verified successfully!");
}

// The hardware key's key must be the certificate's too: refused in the
// single-file signer after one signature value, in a batch once for the run.
TEST_F(HonestSuccess, TokenKeyOfAnotherCertificateIsRefused) {
    testtoken::TestToken token;
    token.Write();
    for (const auto& [name, value] : token.Env()) env.env[name] = value;
    const std::string conf = token.WriteWosignConf(testtoken::KeyKind::kRsa);
    const std::string elf = buildElf("token");
    const std::string before = testsupport::ReadAll(elf);
    const std::string tree = env.dir / "tree";
    fs::create_directories(tree);
    fs::copy_file(elf, tree + "/a");
    fs::copy_file(elf, tree + "/b");

    RunResult single = run(BRIMOR_ELF_SIGN, {"-f", elf, "-c", rsa.first, "-wosign-conf", conf});
    EXPECT_EQ(single.status, 1);
    EXPECT_NE(debcli::withoutSites(single.out).find(std::string("<warning> @ ") + kMismatch + "\n"), std::string::npos)
        << single.out;
    EXPECT_EQ(testsupport::ReadAll(elf), before);

    const size_t signs = token.Count("C_Sign");
    RunResult batch = run(BRIMOR_BATCH, {"sign", "--cert", rsa.first, "--wosign-conf", conf, "--jobs", "2", tree});
    EXPECT_EQ(batch.status, 1);
    // (The vendor module writes lines of its own before.)
    EXPECT_TRUE(batch.err.ends_with(std::string("\nbrimor-batch: ") + kMismatch + "\n")) << batch.err;
    EXPECT_EQ(token.Count("C_Sign"), signs + 1);
    EXPECT_EQ(testsupport::ReadAll(tree + "/a"), before);
    EXPECT_EQ(tsa.Requests(), 0);
}

// A token from an authority the verifier does not trust is a failed attempt:
// asked four times, then the signing fails with the file unchanged; with a
// trusted authority after it, that one's token is taken and the file
// verifies.
TEST_F(HonestSuccess, TokenOfAnUntrustedAuthorityIsNeverTaken) {
    fixtures::tsa::TestTsa stranger(fixtures::tsa::NewThrowawaySigner());
    const std::string elf = buildElf("stamped");
    const std::string before = testsupport::ReadAll(elf);
    env.env["BRIMOR_TSA_URL"] = stranger.Url();

    RunResult refused = run(BRIMOR_ELF_SIGN, {"-f", elf, "-c", rsa.first, "-k", rsa.second});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(stranger.Requests(), 4);
    EXPECT_EQ(count(refused.out, "failed to get token request cnt : "), 4u) << refused.out;
    const std::string refusal =
        "timesign: response: the token cannot be verified: x509: unable to get local issuer certificate";
    EXPECT_EQ(count(debcli::withoutSites(refused.out), "<warning> @ " + refusal + "\n"), 4u + 1u) << refused.out;
    EXPECT_EQ(Lines(debcli::withoutSites(refused.out)).back(), "<warning> @ " + refusal);
    EXPECT_EQ(testsupport::ReadAll(elf), before);

    const auto digests = debcli::memberDigests(build("stamped"));
    const std::string storeOut = env.dir / "store.sign";
    RunResult store = run(BRIMOR_DEB_SIGN, {digests.control, digests.data, storeOut, rsa.first, rsa.second});
    EXPECT_EQ(store.status, 255);
    EXPECT_FALSE(fs::exists(storeOut));
    EXPECT_EQ(stranger.Requests(), 8);

    // The untrusted authority first, the trusted one second.
    env.env["BRIMOR_TSA_URL"] = stranger.Url() + " " + tsa.Url();
    RunResult taken = run(BRIMOR_ELF_SIGN, {"-f", elf, "-c", rsa.first, "-k", rsa.second});
    EXPECT_EQ(taken.status, 0) << taken.out;
    EXPECT_EQ(stranger.Requests(), 9);
    EXPECT_EQ(tsa.Requests(), 1);
    EXPECT_EQ(elfVerdict(elf), "<warning> @ Verified successfully!");

    // Trusted once its root is among the anchors: then its token is taken.
    env.env["BRIMOR_TSA_URL"] = stranger.Url();
    env.env["BRIMOR_TSA_ROOTS"] = env.dir.Write("stranger-root.pem", fixtures::tsa::CertPem(stranger.RootCert()));
    const std::string other = buildElf("anchored");
    RunResult anchored = run(BRIMOR_ELF_SIGN, {"-f", other, "-c", rsa.first, "-k", rsa.second});
    EXPECT_EQ(anchored.status, 0) << anchored.out;
    EXPECT_EQ(stranger.Requests(), 10);
    EXPECT_EQ(elfVerdict(other), "<warning> @ Verified successfully!");
    expectCleanTmp();
}

// An archive holding only debian-binary would get its "sign" member where
// dpkg reads the control member, and every verifier refuses that: it is
// refused at signing, by the single-file signer and the batch alike.
TEST_F(HonestSuccess, PackageWithoutAControlMemberIsRefused) {
    const std::string dir = env.dir / "bare";
    fs::create_directories(dir);
    std::ofstream(dir + "/debian-binary") << "2.0\n";
    auto made = base::RunProgram({"/usr/bin/ar", "rc", "bare.deb", "debian-binary"}, false, nullptr, dir);
    ASSERT_TRUE(made && *made == 0);
    const std::string deb = dir + "/bare.deb";
    ASSERT_EQ(debcli::members(deb), std::vector<std::string>{"debian-binary"});
    const std::string before = testsupport::ReadAll(deb);
    const std::string refusal = "deb package refused: it has no control member";

    RunResult single = run(BRIMOR_DEB_SIGN, {"-f", deb, "-c", rsa.first, "-k", rsa.second});
    EXPECT_EQ(single.status, 1);
    EXPECT_EQ(debcli::withoutSites(single.out), "<warning> @ " + refusal + "\n");
    RunResult batch = run(BRIMOR_BATCH, {"sign", "--cert", rsa.first, "--key", rsa.second, deb});
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(batch.err, "brimor-batch: " + deb + ": " + refusal + "\n");
    EXPECT_EQ(testsupport::ReadAll(deb), before);
    EXPECT_EQ(tsa.Requests(), 0);
    expectNoTemporaries();
}

}  // namespace
