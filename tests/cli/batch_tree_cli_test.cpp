// brimor-batch on the trees a release really has, tried as an attacker
// would: directories and files swapped while a run is under way, hard
// links, planted links beside digests, packages dpkg reads differently from
// a careless reader, files with nothing to sign, damaged packages, a run
// stopped halfway and an authority that is down.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/debpkg/debbuilder.h"
#include "fixtures/elfbuild/elfbuild.h"
#include "fixtures/pki/pki.h"
#include "fixtures/tsa/tsa.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using pki::Algorithm;
using testsupport::Lines;
using testsupport::RunResult;

const std::string kPolicyUrl = "http://ca.brimor.cn/policy/";

// The report's file objects by path, and its summary.
struct Report {
    std::map<std::string, nlohmann::json> files;
    nlohmann::json summary;
};

Report readReport(const std::string& path) {
    Report report;
    for (const std::string& line : Lines(testsupport::ReadAll(path))) {
        nlohmann::json object = nlohmann::json::parse(line);
        if (object.contains("summary")) {
            report.summary = object["summary"];
            continue;
        }
        report.files[object["path"].get<std::string>()] = object;
    }
    return report;
}

pki::Credential signer(const std::string& name) {
    auto& p = pki::Pki::Get();
    pki::CertSpec spec;
    spec.commonName = name;
    spec.key = p.LeafKey(Algorithm::kRsa);
    spec.issuer = &p.Intermediate(Algorithm::kRsa);
    spec.notBefore = -3600;
    spec.notAfter = 86400;
    spec.policies = {{pki::PolicyOid(2, 1), {{pki::kCpsQualifierOid, kPolicyUrl}}}};
    return pki::Issue(spec);
}

class BatchTree : public ::testing::Test {
protected:
    BatchTree() {
        auto& p = pki::Pki::Get();
        fs::create_directories(env.dir / "certs");
        p.Root(Algorithm::kRsa).WriteCert(env.dir / "certs/rsa-root.crt");
        p.Intermediate(Algorithm::kRsa).WriteCert(env.dir / "certs/rsa-intermediate.crt");
        key = pki::WriteFiles(signer("batch tree signer"), env.dir.path(), "signer");
    }

    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), BRIMOR_BATCH);
        return env.Run(args, env.dir.path());
    }
    // brimor-batch sign with the test signer, then `args`.
    RunResult sign(std::vector<std::string> args) {
        std::vector<std::string> all{"sign", "--cert", key.cert, "--key", key.key};
        all.insert(all.end(), args.begin(), args.end());
        return run(all);
    }
    bool verifiesAlone(const std::string& path) {
        return env.Run({BRIMOR_ELF_SIGN, "-f", path}, env.dir.path()).status == 0;
    }

    std::string build(const std::string& dir, const std::string& name, std::vector<std::string> flags = {"-O1"}) {
        fs::create_directories(dir);
        elfbuild::Recipe recipe{name, "gcc", std::move(flags), true, false};
        return elfbuild::Build(recipe, elfbuild::HelloSource(name), dir, name);
    }

    testsupport::ProgramEnv env;
    pki::Files key;
};

// Files whose code data is empty carry nothing a signature could cover: an
// object file, a kernel module (whose own appended module signature must
// keep covering its bytes) and a debug-info file are passed by with the
// reason, byte for byte as they were; a signature made over one anyway is
// reported as covering no code.
TEST_F(BatchTree, FilesWithNothingToSign) {
    const std::string tree = env.dir / "tree";
    const std::string object = build(tree, "object.o", {"-c"});
    std::vector<uint8_t> module = elfbuild::ReadBytes(object);
    const std::string trailer = "MODSIGNATURE\0\0\0\0\0\0\0\0\0\0\0\0~Module signature appended~\n";
    module.insert(module.end(), trailer.begin(), trailer.end());
    elfbuild::WriteBytes(tree + "/module.ko", module);
    const std::string program = build(tree, "program");
    ASSERT_EQ(elfbuild::RunCapture({"objcopy", "--only-keep-debug", program, tree + "/program.debug"}).status, 0);
    fs::remove(program);
    std::map<std::string, std::string> before;
    for (const auto& entry : fs::directory_iterator(tree)) before[entry.path()] = testsupport::ReadAll(entry.path());

    RunResult signing = sign({"--no-timestamp", "--report", env.dir / "sign.jsonl", tree});
    EXPECT_EQ(signing.status, 0) << signing.err;
    const Report report = readReport(env.dir / "sign.jsonl");
    ASSERT_EQ(report.files.size(), 3u);
    for (const auto& [path, contents] : before) {
        SCOPED_TRACE(path);
        EXPECT_EQ(testsupport::ReadAll(path), contents);
        EXPECT_EQ(report.files.at(path)["outcome"], "skipped");
        EXPECT_EQ(report.files.at(path)["reason"], "nothing to sign: the file has no executable loadable segment");
    }

    RunResult verifying = run({"verify", "--report", env.dir / "verify.jsonl", tree});
    EXPECT_EQ(verifying.status, 0) << verifying.err;
    EXPECT_EQ(readReport(env.dir / "verify.jsonl").files.at(object)["outcome"], "skipped");

    // The single-file signer still signs such a file; the batch verifier
    // does not take that signature for one over the program.
    ASSERT_EQ(env.Run({BRIMOR_ELF_SIGN, "-f", object, "-c", key.cert, "-k", key.key, "-no-timestamp"}).status, 0);
    verifying = run({"verify", "--report", env.dir / "verify.jsonl", tree});
    EXPECT_EQ(verifying.status, 1);
    const nlohmann::json verdict = readReport(env.dir / "verify.jsonl").files.at(object);
    EXPECT_EQ(verdict["outcome"], "failed");
    EXPECT_EQ(verdict["reason"], "the signature covers no code: the file has no executable loadable segment");
}

// A directory of the tree swapped for a link to a directory outside it, or
// a file swapped for a link, after the walk found them and while the run
// is under way: what lies outside is never touched, and the file is
// reported as changed.
TEST_F(BatchTree, SwappedAfterTheWalk) {
    fixtures::tsa::TestTsa tsa;
    env.env["BRIMOR_TSA_URL"] = tsa.Url();
    const std::string tree = env.dir / "tree";
    const std::string outside = env.dir / "outside";
    const std::string first = build(tree, "a0");
    for (int i = 1; i < 5; ++i) fs::copy_file(first, tree + "/a" + std::to_string(i));
    build(tree + "/d", "x");
    fs::copy_file(first, tree + "/z-last");
    fs::create_directories(outside + "/d");
    fs::copy_file(first, outside + "/d/x");
    fs::copy_file(first, outside + "/z-last");
    const std::string outsideX = testsupport::ReadAll(outside + "/d/x");
    const std::string outsideLast = testsupport::ReadAll(outside + "/z-last");

    // One job, and so at most five files at once (four of them waiting for
    // the authority): the five files "a*" hold the run in their timestamp
    // exchanges while the tree is changed under it.
    tsa.Hold(true);
    RunResult r;
    std::thread signing([&] {
        r = sign({"--jobs", "1", "--timeout", "600", "--report", env.dir / "sign.jsonl", tree});
    });
    const bool waiting = tsa.WaitForRequests(4, std::chrono::seconds(120));
    fs::rename(tree + "/d", env.dir / "moved-d");
    fs::create_directory_symlink(outside + "/d", tree + "/d");
    fs::rename(tree + "/z-last", env.dir / "moved-z-last");
    fs::create_symlink(outside + "/z-last", tree + "/z-last");
    tsa.Hold(false);
    signing.join();
    ASSERT_TRUE(waiting);

    EXPECT_EQ(testsupport::ReadAll(outside + "/d/x"), outsideX);
    EXPECT_EQ(testsupport::ReadAll(outside + "/z-last"), outsideLast);
    EXPECT_EQ(r.status, 1);
    const Report report = readReport(env.dir / "sign.jsonl");
    EXPECT_EQ(report.files.at(tree + "/a0")["outcome"], "signed");
    for (const std::string name : {"/d/x", "/z-last"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(report.files.at(tree + name)["outcome"], "failed");
        EXPECT_EQ(report.files.at(tree + name)["reason"], "changed during the run");
        EXPECT_NE(r.err.find(tree + name + ": changed during the run\n"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(verifiesAlone(env.dir / "moved-d/x"));
    EXPECT_FALSE(verifiesAlone(env.dir / "moved-z-last"));
}

// Names of one file are worked on once: the first name is signed (every
// name then holds the signature) and the others are reported as its hard
// links, whatever the number of jobs, with or without timestamps; no
// ordering of links, jobs and a slow authority hangs the run.
TEST_F(BatchTree, HardLinks) {
    fixtures::tsa::TestTsa tsa;
    tsa.SetBehaviour(fixtures::tsa::Behaviour::Delay);
    tsa.SetDelay(std::chrono::milliseconds(200));
    env.env["BRIMOR_TSA_URL"] = tsa.Url();
    const std::string prototype = build(env.dir / "proto", "linked");
    for (const bool timestamps : {false, true}) {
        for (const std::string jobs : {"1", "2", "4"}) {
            SCOPED_TRACE((timestamps ? "timestamps, -j " : "no timestamps, -j ") + jobs);
            const std::string tree = env.dir / ("tree-" + std::to_string(timestamps) + "-" + jobs);
            fs::create_directories(tree + "/sub");
            // Two files of three names each, the names spread over the tree.
            fs::copy_file(prototype, tree + "/a");
            fs::create_hard_link(tree + "/a", tree + "/b");
            fs::create_hard_link(tree + "/a", tree + "/sub/c");
            fs::copy_file(prototype, tree + "/sub/d");
            fs::create_hard_link(tree + "/sub/d", tree + "/e");
            fs::create_hard_link(tree + "/sub/d", tree + "/sub/f");
            std::vector<std::string> args{"/usr/bin/timeout", "120", BRIMOR_BATCH, "sign", "--cert", key.cert,
                                          "--key", key.key, "--jobs", jobs, "--report", tree + ".jsonl", tree};
            if (!timestamps) args.push_back("--no-timestamp");
            RunResult r = env.Run(args, env.dir.path());
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            const Report report = readReport(tree + ".jsonl");
            ASSERT_EQ(report.files.size(), 6u);
            const std::map<std::string, std::string> firstOf = {{"/a", ""},      {"/b", "/a"}, {"/sub/c", "/a"},
                                                                {"/e", ""},      {"/sub/d", "/e"}, {"/sub/f", "/e"}};
            for (const auto& [name, first] : firstOf) {
                SCOPED_TRACE(name);
                const nlohmann::json& object = report.files.at(tree + name);
                EXPECT_EQ(object["outcome"], "signed");
                if (first.empty()) {
                    EXPECT_TRUE(object["link_of"].is_null());
                } else {
                    EXPECT_EQ(object["link_of"], tree + first);
                }
                EXPECT_TRUE(verifiesAlone(tree + name));
            }
            EXPECT_EQ(report.summary["signed"], 6);
            RunResult verified = run({"verify", "--jobs", jobs, "--report", tree + ".verify.jsonl", tree});
            EXPECT_EQ(verified.status, 0) << verified.err;
            EXPECT_EQ(readReport(tree + ".verify.jsonl").files.at(tree + "/sub/f")["link_of"], tree + "/e");
        }
    }
}

// sign-digests writes NAME.sig only as a file of the directory: a planted
// link there, to a signature outside or to nothing, fails that name and
// leaves what it points at alone; the run goes on and its report is whole.
TEST_F(BatchTree, DigestSignaturesAreNeverWrittenThroughALink) {
    const std::string dir = env.dir / "digests";
    const std::string outside = env.dir / "outside.sig";
    fs::create_directories(dir);
    for (const std::string name : {"good", "planted", "dangling"})
        std::ofstream(dir + "/" + name + ".hash") << std::string(32, name[0]);
    // A signature outside, made by the batch itself.
    fs::create_directories(env.dir / "elsewhere");
    std::ofstream(env.dir / "elsewhere/other.hash") << std::string(32, 'o');
    ASSERT_EQ(run({"sign-digests", "--cert", key.cert, "--key", key.key, "--no-timestamp", env.dir / "elsewhere"}).status, 0);
    fs::rename(env.dir / "elsewhere/other.sig", outside);
    const std::string outsideBefore = testsupport::ReadAll(outside);
    fs::create_symlink(outside, dir + "/planted.sig");
    fs::create_symlink(env.dir / "nothing-here.sig", dir + "/dangling.sig");

    RunResult r = run({"sign-digests", "--cert", key.cert, "--key", key.key, "--no-timestamp", "--report",
                       env.dir / "digests.jsonl", dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testsupport::ReadAll(outside), outsideBefore);
    EXPECT_FALSE(fs::exists(env.dir / "nothing-here.sig"));
    const Report report = readReport(env.dir / "digests.jsonl");
    EXPECT_EQ(report.files.at(dir + "/good.hash")["outcome"], "signed");
    for (const std::string name : {"planted", "dangling"}) {
        EXPECT_EQ(report.files.at(dir + "/" + name + ".hash")["reason"],
                  "refusing to write " + dir + "/" + name + ".sig: it is a symbolic link");
    }
    EXPECT_EQ(report.summary["failed"], 2);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/good.sig")));
}

// What dpkg installs is what the verifier looks at: a package whose first
// member's name ends in zero bytes is a package (dpkg reads it), an
// old-format package cannot carry a signature, and a signed package cut
// short is damaged, not unsigned.
TEST_F(BatchTree, PackagesAsDpkgReadsThem) {
    const std::string pool = env.dir / "pool";
    fs::create_directories(pool);
    const std::string signedDeb = fixtures::BuildDeb(pool, "signed");
    ASSERT_EQ(sign({"--no-timestamp", signedDeb}).status, 0);
    // The same signed package with its data changed and its first member
    // renamed so that a reader taking names as written would not see a
    // package at all.
    std::vector<uint8_t> bytes = elfbuild::ReadBytes(signedDeb);
    ASSERT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 24), "debian-binary   ");
    std::fill(bytes.begin() + 8 + 13, bytes.begin() + 24, 0);
    bytes[bytes.size() / 2] ^= 1;
    elfbuild::WriteBytes(pool + "/nul-named.deb", bytes);
    std::ofstream(pool + "/old.deb") << "0.939000\n1234\n";
    const std::vector<uint8_t> whole = elfbuild::ReadBytes(signedDeb);
    elfbuild::WriteBytes(pool + "/truncated.deb", std::vector<uint8_t>(whole.begin(), whole.end() - 100));

    RunResult r = run({"verify", "--report", env.dir / "verify.jsonl", pool});
    EXPECT_EQ(r.status, 1);
    const Report report = readReport(env.dir / "verify.jsonl");
    EXPECT_EQ(report.files.at(signedDeb)["outcome"], "verified");
    for (const std::string name : {"/nul-named.deb", "/old.deb", "/truncated.deb"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(report.files.at(pool + name)["kind"], "deb");
        EXPECT_EQ(report.files.at(pool + name)["outcome"], "failed");
    }
    EXPECT_EQ(report.files.at(pool + "/old.deb")["reason"], "old package format, not signed");
    EXPECT_EQ(env.Run({BRIMOR_DEB_VERIFY, pool + "/truncated.deb"}, env.dir.path()).status != 0, true);
}

// A second run over a tree half signed by the first finishes the job with
// --skip-signed: what already holds a valid signature by this certificate
// is passed by, the rest is signed.
TEST_F(BatchTree, SkipSignedFinishesAHalfSignedTree) {
    const std::string tree = env.dir / "tree";
    const std::string one = build(tree, "one");
    fs::copy_file(one, tree + "/two");
    fs::copy_file(one, tree + "/three");
    fs::create_directories(tree + "/pool");
    fixtures::BuildDeb(tree + "/pool", "pkg");
    ASSERT_EQ(sign({"--no-timestamp", one, tree + "/pool"}).status, 0);
    const std::string signedOne = testsupport::ReadAll(one);

    // Without it, what this certificate signed fails.
    RunResult again = sign({"--no-timestamp", one});
    EXPECT_EQ(again.status, 1);
    RunResult resumed = sign({"--no-timestamp", "--skip-signed", "--report", env.dir / "resume.jsonl", tree});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    const Report report = readReport(env.dir / "resume.jsonl");
    EXPECT_EQ(report.files.at(one)["outcome"], "skipped");
    EXPECT_EQ(report.files.at(one)["reason"], "already holds a valid signature by this certificate");
    EXPECT_EQ(report.files.at(tree + "/pool/pkg.deb")["outcome"], "skipped");
    EXPECT_EQ(report.files.at(tree + "/two")["outcome"], "signed");
    EXPECT_EQ(testsupport::ReadAll(one), signedOne);
    RunResult verified = run({"verify", "--require-signed", tree});
    EXPECT_EQ(verified.status, 0) << verified.err;
}

// Unsigned files fail a run that requires signatures; a dry run writes
// nothing; excluded names are left out.
TEST_F(BatchTree, RequireSignedDryRunAndExclude) {
    const std::string tree = env.dir / "tree";
    const std::string one = build(tree, "one");
    build(tree + "/skip-me", "two");
    const std::string before = testsupport::ReadAll(one);

    RunResult dry = sign({"--no-timestamp", "--dry-run", "--exclude", "skip-me", "--report", env.dir / "dry.jsonl", tree});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(testsupport::ReadAll(one), before);
    const Report report = readReport(env.dir / "dry.jsonl");
    ASSERT_EQ(report.files.size(), 1u);
    EXPECT_EQ(report.files.at(one)["outcome"], "to sign");

    EXPECT_EQ(run({"verify", tree}).status, 0);
    RunResult required = run({"verify", "--require-signed", tree});
    EXPECT_EQ(required.status, 1);
    EXPECT_NE(required.err.find(one + ": not signed\n"), std::string::npos) << required.err;
}

// An authority that is down: once every authority has failed for eight
// files in a row, the files not yet started are failed at once without
// asking, and nothing is changed.
TEST_F(BatchTree, AuthorityDown) {
    fixtures::tsa::RefusingAddress down;
    env.env["BRIMOR_TSA_URL"] = down.Url();
    const std::string tree = env.dir / "tree";
    const std::string first = build(tree, "f00");
    for (int i = 1; i < 24; ++i) fs::copy_file(first, tree + "/f" + (i < 10 ? "0" : "") + std::to_string(i));
    const std::string before = testsupport::ReadAll(first);

    RunResult r = sign({"--jobs", "1", "--report", env.dir / "sign.jsonl", tree});
    EXPECT_EQ(r.status, 1);
    const Report report = readReport(env.dir / "sign.jsonl");
    ASSERT_EQ(report.files.size(), 24u);
    int unavailable = 0;
    for (const auto& [path, object] : report.files) {
        EXPECT_EQ(object["outcome"], "failed");
        EXPECT_EQ(testsupport::ReadAll(path), before);
        const std::string reason = object["reason"];
        EXPECT_TRUE(reason.starts_with("timestamp authority unavailable")) << reason;
        if (reason == "timestamp authority unavailable") ++unavailable;
    }
    // Eight failed exchanges in a row, and the files already in their
    // exchanges then (one job: at most four more) are asked for; no other.
    EXPECT_GE(unavailable, 24 - 8 - 4) << r.err;
    EXPECT_LE(unavailable, 24 - 8) << r.err;
}

}  // namespace
