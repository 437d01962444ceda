// brimor-batch apt-hook as APT runs it: its hook input on standard input,
// the installation policy from BRIMOR_INSTALL_POLICY, a line per refused
// package and an exit status that stops the installation.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/debpkg/debbuilder.h"
#include "fixtures/pki/pki.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using pki::Algorithm;
using testsupport::RunResult;

const std::string kPolicyUrl = "http://ca.brimor.cn/policy/";

class AptHook : public ::testing::Test {
protected:
    void SetUp() override {
        auto& p = pki::Pki::Get();
        p.Root(Algorithm::kRsa).WriteCert(env.dir / "certs/rsa-root.crt");
        p.Intermediate(Algorithm::kRsa).WriteCert(env.dir / "certs/rsa-intermediate.crt");
        pki::CertSpec spec;
        spec.commonName = "package signer";
        spec.key = p.LeafKey(Algorithm::kRsa);
        spec.issuer = &p.Intermediate(Algorithm::kRsa);
        spec.policies = {{pki::PolicyOid(2, 1), {{pki::kCpsQualifierOid, kPolicyUrl}}}};
        signer = pki::WriteFiles(pki::Issue(spec), env.dir.path(), "signer");
        policy = env.dir / "install-policy.conf";
        env.env["BRIMOR_INSTALL_POLICY"] = policy;

        const std::string archives = env.dir / "archives";
        fs::create_directories(archives);
        signedDeb = sign(fixtures::BuildDeb(archives, "good"));
        unsignedDeb = fixtures::BuildDeb(archives, "plain");
        // Signed, then its data member swapped for another valid one: dpkg
        // would unpack it without a word.
        tampered = sign(fixtures::BuildDeb(archives, "changed"));
        const std::string other = env.dir / "other";
        fs::create_directories(other);
        fixtures::BuildDeb(other, "changed", "xz", "something else\n");
        EXPECT_TRUE(fixtures::RunAr(other, {"x", other + "/changed.deb", "data.tar.xz"}));
        EXPECT_TRUE(fixtures::RunAr(other, {"r", tampered, "data.tar.xz"}));
    }

    std::string sign(const std::string& deb) {
        RunResult r = env.Run({BRIMOR_DEB_SIGN, "-f", deb, "-c", signer.cert, "-k", signer.key, "-no-timestamp"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return deb;
    }

    // APT's version 3 hook input for the given .deb files, among a package
    // being configured and one being removed.
    std::string input3(const std::vector<std::pair<std::string, std::string>>& packages) {
        std::string text = "VERSION 3\nAPT::Architecture=amd64\nDPkg::Pre-Install-Pkgs::=/usr/bin/brimor-batch "
                           "apt-hook\n\n";
        for (const auto& [name, file] : packages) text += name + " - - none < 1.0 all none " + file + "\n";
        text += "old 1.0 all none > - - none **REMOVE**\nconf - - none < 1.0 all none **CONFIGURE**\n";
        return text;
    }

    RunResult hook(const std::string& input, std::vector<std::string> files = {}) {
        const std::string in = env.dir.Write("hook-input", input);
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" apt-hook \"$@\" < \"$BRIMOR_TEST_INPUT\"",
                                      BRIMOR_BATCH};
        argv.insert(argv.end(), files.begin(), files.end());
        auto e = env.env;
        e["BRIMOR_TEST_INPUT"] = in;
        return testsupport::Run(argv, e);
    }

    testsupport::ProgramEnv env;
    pki::Files signer;
    std::string policy, signedDeb, unsignedDeb, tampered;
};

TEST_F(AptHook, EnforceWarnAndOff) {
    const std::string all = input3({{"good", signedDeb}, {"plain", unsignedDeb}, {"changed", tampered}});
    const std::string refusedPlain = "plain (" + unsignedDeb + "): not signed\n";
    const std::string refusedChanged = "changed (" + tampered + "): ";
    struct Case {
        std::string policy;
        int status;
        std::vector<std::string> lines;  // the beginnings of the lines on standard error
    } cases[] = {
        {"# only signed packages\nmode = enforce\n", 1,
         {"brimor-batch: refused " + refusedPlain, "brimor-batch: refused " + refusedChanged,
          "brimor-batch: 2 of 3 packages refused (mode = enforce in " + policy + "): nothing is installed\n"}},
        {"mode = warn\n", 0,
         {"brimor-batch: warning: " + refusedPlain, "brimor-batch: warning: " + refusedChanged,
          "brimor-batch: 2 of 3 packages would be refused; installed anyway (mode = warn in " + policy + ")\n"}},
        {"mode = off\n", 0, {}},
        {"mode = enforce\nallow-unsigned = pl* other\n", 1,
         {"brimor-batch: refused " + refusedChanged,
          "brimor-batch: 1 of 3 packages refused (mode = enforce in " + policy + "): nothing is installed\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        env.dir.Write("install-policy.conf", c.policy);
        RunResult r = hook(all);
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto lines = testsupport::Lines(r.err);
        ASSERT_EQ(lines.size(), c.lines.size()) << r.err;
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE((lines[i] + "\n").starts_with(c.lines[i])) << lines[i];
        EXPECT_EQ(r.out, "");
    }
}

// Signed packages pass in silence, whichever protocol version APT speaks;
// the certificate type the policy requires is the verifiers' -t.
TEST_F(AptHook, SignedPackagesPassAndTheTypeIsRequired) {
    env.dir.Write("install-policy.conf", "mode = enforce\n");
    const std::string inputs[] = {
        input3({{"good", signedDeb}}),
        "VERSION 2\nAPT::Architecture=amd64\n\ngood - < 1.0 " + signedDeb + "\nconf - < 1.0 **CONFIGURE**\n",
        signedDeb + "\n",  // version 1: the files only
    };
    for (const std::string& input : inputs) {
        RunResult r = hook(input);
        EXPECT_EQ(r.status, 0) << input << r.err;
        EXPECT_EQ(r.err, "") << input;
    }
    env.dir.Write("install-policy.conf", "mode = enforce\ntype = 3\n");
    RunResult r = hook(input3({{"good", signedDeb}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("brimor-batch: refused good (" + signedDeb + "): ")) << r.err;
}

// The dpkg wrapper's way: the files on the command line, named by their
// file names.
TEST_F(AptHook, FilesGivenOnTheCommandLine) {
    env.dir.Write("install-policy.conf", "mode = enforce\n");
    RunResult r = hook("", {signedDeb, unsignedDeb});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("brimor-batch: refused plain (" + unsignedDeb + "): not signed\n")) << r.err;
    EXPECT_EQ(hook("", {signedDeb}).status, 0);
    // A file's name says nothing of the package inside: allow-unsigned
    // holds for the names APT gives, never for a name a file was given.
    env.dir.Write("install-policy.conf", "mode = enforce\nallow-unsigned = plain\n");
    r = hook("", {unsignedDeb});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("brimor-batch: refused plain (" + unsignedDeb + "): not signed\n")) << r.err;
    EXPECT_EQ(hook(unsignedDeb + "\n").status, 1);  // version 1: the files only
    EXPECT_EQ(hook(input3({{"plain", unsignedDeb}})).status, 0);
}

// A policy that cannot be read, or hook input that is not APT's, stops the
// installation: the policy may be one that enforces. No policy file at all
// is "off".
TEST_F(AptHook, BrokenPolicyOrInputStopsTheInstallation) {
    const std::string one = input3({{"plain", unsignedDeb}});
    struct Case {
        std::string policy;
        std::string input;
        std::string err;
    } cases[] = {
        {"mode = enforcing\n", one,
         "install policy " + policy + ": line 1: mode must be enforce, warn or off, not \"enforcing\""},
        {"# policy\nmode = warn\nrequire = all\n", one, "install policy " + policy + ": line 3: unknown key \"require\""},
        {"mode\n", one, "install policy " + policy + ": line 1: not \"key = value\""},
        {"mode = warn\ntype = 5\n", one, "install policy " + policy + ": line 2: type must be 0 (any), 1, 2 or 3, not \"5\""},
        {"mode = off\n", "VERSION 4\n\n", "APT's hook input is of version 4, not 1, 2 or 3"},
        {"mode = off\n", "VERSION 3\nAPT::Architecture=amd64\n", "APT's hook input has no end to its configuration"},
        {"mode = off\n", "VERSION 2\n\nplain - < " + unsignedDeb + "\n",
         "APT's hook input has a package line of 4 fields: \"plain - < " + unsignedDeb + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy + c.input);
        env.dir.Write("install-policy.conf", c.policy);
        RunResult r = hook(c.input);
        EXPECT_EQ(r.status, 1);
        const std::string tail = c.err.starts_with("install policy") ? "; no package is installed until it is mended" : "";
        EXPECT_EQ(r.err, "brimor-batch: " + c.err + tail + "\n");
    }
    fs::remove(policy);
    RunResult r = hook(one);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace
