// brimor-batch as its users run it: whole trees of gcc-built ELF files and
// dpkg-built packages signed and verified against the test PKI, the hardware
// key played by the PKCS#11 test token. Its files must be the ones the
// single-file programs make, and its verdicts theirs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "cert/cert.h"
#include "der/pem.h"
#include "elf/elf.h"
#include "fixtures/debpkg/debbuilder.h"
#include "fixtures/elfbuild/elfbuild.h"
#include "fixtures/pki/pki.h"
#include "fixtures/token/token.h"
#include "fixtures/tsa/tsa.h"
#include "pkcs7/pkcs7.h"
#include "sha256/sha256.h"
#include "support/testsupport.h"
#include "deb_cli_support.h"

namespace {

namespace fs = std::filesystem;
using pki::Algorithm;
using testsupport::Lines;
using testsupport::RunResult;

const std::string kPolicyUrl = "http://ca.brimor.cn/policy/";

// The report's objects by path, and its summary.
struct Report {
    std::map<std::string, nlohmann::json> files;
    nlohmann::json summary;
    std::vector<std::string> order;  // the keys of the first file object
};

Report readReport(const std::string& path) {
    Report report;
    for (const std::string& line : Lines(testsupport::ReadAll(path))) {
        nlohmann::ordered_json object = nlohmann::ordered_json::parse(line);
        if (object.contains("summary")) {
            report.summary = nlohmann::json::parse(object["summary"].dump());
            continue;
        }
        if (report.order.empty())
            for (const auto& item : object.items()) report.order.push_back(item.key());
        report.files[object["path"].get<std::string>()] = nlohmann::json::parse(object.dump());
    }
    return report;
}

// A signer of the given policy type under the RSA intermediate.
pki::Credential signer(const std::string& name, int policyX, int64_t notBefore = -3600, int64_t notAfter = 86400,
                       const pki::Credential* issuer = nullptr) {
    auto& p = pki::Pki::Get();
    pki::CertSpec spec;
    spec.commonName = name;
    spec.key = p.LeafKey(Algorithm::kRsa);
    spec.issuer = issuer != nullptr ? issuer : &p.Intermediate(Algorithm::kRsa);
    spec.notBefore = notBefore;
    spec.notAfter = notAfter;
    spec.policies = {{pki::PolicyOid(policyX, 1), {{pki::kCpsQualifierOid, kPolicyUrl}}}};
    return pki::Issue(spec);
}

class Batch : public ::testing::Test {
protected:
    Batch() : syslog(env.dir / "syslog") {
        env.env["BRIMOR_SYSLOG_SOCKET"] = syslog.path();
        // The single-file signers cover the whole program as brimor-batch
        // does by default, so that their files can be compared.
        env.env["BRIMOR_COVER_IMAGE"] = "1";
        auto& p = pki::Pki::Get();
        fs::create_directories(env.dir / "certs");
        p.Root(Algorithm::kRsa).WriteCert(env.dir / "certs/rsa-root.crt");
        p.Intermediate(Algorithm::kRsa).WriteCert(env.dir / "certs/rsa-intermediate.crt");
        first = pki::WriteFiles(signer("batch first signer", 2), env.dir.path(), "first");
        second = pki::WriteFiles(signer("batch second signer", 2), env.dir.path(), "second");
    }

    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), BRIMOR_BATCH);
        return env.Run(args, env.dir.path());
    }
    RunResult program(const std::string& path, std::vector<std::string> args) {
        args.insert(args.begin(), path);
        return env.Run(args, env.dir.path());
    }

    std::string build(const std::string& dir, const std::string& name, const std::string& source = "") {
        fs::create_directories(dir);
        elfbuild::Recipe recipe{name, "gcc", {"-O1"}, true, false};
        return elfbuild::Build(recipe, source.empty() ? elfbuild::HelloSource(name) : source, dir, name);
    }

    // A tree of every kind of file the signer meets: ELF files with a
    // section or an appended signature, one already signed by another
    // signer, a package, a text file and a symbolic link.
    void makeTree(const std::string& root) {
        build(root, "hello");
        build(root + "/lib", "world");
        elfbuild::WriteBytes(root + "/lib/appended", elfbuild::AppendedFormFile(false));
        build(root, "signed-before");
        RunResult before = program(BRIMOR_ELF_SIGN, {"-f", root + "/signed-before", "-c", second.cert, "-k", second.key,
                                                     "-no-timestamp"});
        ASSERT_EQ(before.status, 0) << before.out << before.err;
        fs::create_directories(root + "/pool");
        fixtures::BuildDeb(root + "/pool", "demo");
        std::ofstream(root + "/README") << "not signed here\n";
        fs::create_symlink("hello", root + "/link");
    }

    testsupport::ProgramEnv env;
    testsupport::SyslogListener syslog;
    pki::Files first, second;
};

// Every file signed by the batch is, byte for byte, the file the single-file
// programs make; the report says what became of each file.
TEST_F(Batch, SignsATreeAsTheSingleFileProgramsDo) {
    const std::string a = env.dir / "a", b = env.dir / "b";
    makeTree(a);
    fs::copy(a, b, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    RunResult batch = run({"sign", "--cert", first.cert, "--key", first.key, "--no-timestamp", "--jobs", "3",
                           "--report", env.dir / "report.jsonl", a});
    EXPECT_EQ(batch.status, 0) << batch.out << batch.err;
    EXPECT_EQ(batch.err, "");
    EXPECT_TRUE(batch.out.starts_with("sign: 7 files: 5 signed, 2 skipped, 0 failed; ")) << batch.out;

    for (const char* elf : {"hello", "lib/world", "lib/appended", "signed-before"}) {
        RunResult one = program(BRIMOR_ELF_SIGN, {"-f", b + "/" + elf, "-c", first.cert, "-k", first.key, "-no-timestamp"});
        ASSERT_EQ(one.status, 0) << elf << one.out << one.err;
    }
    RunResult deb = program(BRIMOR_DEB_SIGN, {"-f", b + "/pool/demo.deb", "-c", first.cert, "-k", first.key, "-no-timestamp"});
    ASSERT_EQ(deb.status, 0) << deb.out << deb.err;
    for (const auto& entry : fs::recursive_directory_iterator(a)) {
        if (!fs::is_regular_file(entry.symlink_status())) continue;
        const std::string relative = fs::relative(entry.path(), a);
        SCOPED_TRACE(relative);
        EXPECT_EQ(testsupport::ReadAll(entry.path()), testsupport::ReadAll(b + "/" + relative));
    }

    const Report report = readReport(env.dir / "report.jsonl");
    EXPECT_EQ(report.order, (std::vector<std::string>{"path", "path_bytes", "kind", "outcome", "reason", "link_of",
                                                      "link_of_bytes", "signer", "timestamp", "covers_image"}));
    const std::string subject = "CN=batch first signer,O=brimor test PKI";
    const struct {
        std::string path, kind, outcome, reason;
        bool signer;
    } expected[] = {
        {"hello", "elf", "signed", "section signature", true},
        {"lib/world", "elf", "signed", "section signature", true},
        {"lib/appended", "elf", "signed", "appended signature", true},
        {"signed-before", "elf", "signed", "section signature, nested in the existing signature", true},
        {"pool/demo.deb", "deb", "signed", "package signature", true},
        {"README", "other", "skipped", "not an ELF file or Debian package", false},
        {"link", "other", "skipped", "symbolic link, not followed", false},
    };
    ASSERT_EQ(report.files.size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        const nlohmann::json& object = report.files.at(a + "/" + e.path);
        EXPECT_EQ(object["kind"], e.kind);
        EXPECT_EQ(object["outcome"], e.outcome);
        EXPECT_EQ(object["reason"], e.reason);
        EXPECT_EQ(object["signer"], e.signer ? nlohmann::json(subject) : nlohmann::json(nullptr));
        EXPECT_TRUE(object["timestamp"].is_null());
    }
    EXPECT_EQ(report.summary["command"], "sign");
    EXPECT_EQ(report.summary["files"], 7);
    EXPECT_EQ(report.summary["signed"], 5);
    EXPECT_EQ(report.summary["skipped"], 2);
    EXPECT_EQ(report.summary["failed"], 0);
    EXPECT_TRUE(report.summary["seconds"].is_number());

    // Signed again with the same certificate: refused file by file, the
    // files left as they are, the run ends with 1; --force nests.
    const std::string hello = testsupport::ReadAll(a + "/hello");
    // (One job: the files are then reported in the order given.)
    RunResult again = run({"sign", "--cert", first.cert, "--key", first.key, "--no-timestamp", "--jobs", "1",
                           a + "/hello", a + "/pool/demo.deb"});
    EXPECT_EQ(again.status, 1);
    const std::string already =
        ": already signed with this certificate (--force signs it again, --skip-signed passes it by)\n";
    EXPECT_EQ(again.err, "brimor-batch: " + a + "/hello" + already + "brimor-batch: " + a + "/pool/demo.deb" + already);
    EXPECT_EQ(testsupport::ReadAll(a + "/hello"), hello);
    RunResult forced = run({"sign", "--cert", first.cert, "--key", first.key, "--no-timestamp", "--force", a + "/hello"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(program(BRIMOR_ELF_SIGN, {"-f", a + "/hello"}).status, 0);
}

// A file that cannot be signed does not stop the run; the others are signed.
TEST_F(Batch, AFailedFileDoesNotStopTheRun) {
    const std::string tree = env.dir / "tree";
    build(tree, "good");
    std::string broken = "\x7f" "ELF";
    broken += std::string(60, '\x01');
    std::ofstream(tree + "/broken", std::ios::binary) << broken;
    // Links out of the tree, to a file and to a directory, are not followed.
    const std::string outside = build(env.dir / "outside", "outside");
    const std::string outsideBytes = testsupport::ReadAll(outside);
    fs::create_symlink(outside, tree + "/to-outside");
    fs::create_directory_symlink(env.dir / "outside", tree + "/outside-dir");
    RunResult r = run({"sign", "--cert", first.cert, "--key", first.key, "--no-timestamp", "--report", "-", tree});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testsupport::ReadAll(outside), outsideBytes);
    EXPECT_NE(r.out.find("{\"path\":\"" + tree + "/to-outside\",\"path_bytes\":null,\"kind\":\"other\","
                         "\"outcome\":\"skipped\",\"reason\":\"symbolic link, not followed\",\"link_of\":null,"
                         "\"link_of_bytes\":null,\"signer\":null,\"timestamp\":null,\"covers_image\":null}\n"),
              std::string::npos)
        << r.out;
    // The reader's own reason, not the single-file signer's fixed text; the
    // summary line is on standard error, standard output being the report's.
    EXPECT_TRUE(r.err.starts_with("brimor-batch: " + tree +
                                  "/broken: not an ELF file: mismatched ELF version\n"
                                  "sign: 4 files: 1 signed, 2 skipped, 1 failed; "))
        << r.err;
    EXPECT_EQ(Lines(r.err).size(), 2u) << r.err;
    EXPECT_EQ(program(BRIMOR_ELF_SIGN, {"-f", tree + "/good"}).status, 0);
    EXPECT_EQ(testsupport::ReadAll(tree + "/broken"), broken);
    // No progress line when standard error is no terminal.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
}

// One token login signs a tree of a thousand files, the chunk signer
// information of a large file included.
TEST_F(Batch, OneTokenLoginForTheWholeRun) {
    testtoken::TestToken token;
    token.Write();
    for (const auto& [name, value] : token.Env()) env.env[name] = value;
    EVP_PKEY* key = token.Key(testtoken::KeyKind::kRsa);
    EVP_PKEY_up_ref(key);
    pki::CertSpec spec;
    spec.commonName = "token rsa";
    spec.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
    spec.issuer = &pki::Pki::Get().Intermediate(Algorithm::kRsa);
    spec.policies = {{pki::PolicyOid(2, 1), {{pki::kCpsQualifierOid, kPolicyUrl}}}};
    const std::string cert = env.dir / "token.crt";
    pki::Issue(spec).WriteCert(cert);

    const std::string tree = env.dir / "tree";
    const std::string small = build(tree, "small");
    constexpr int kCopies = 1000;
    for (int i = 1; i < kCopies; ++i) fs::copy_file(small, tree + "/small-" + std::to_string(i));
    // Code data of more than 4 MiB: signed with a chunk signer information.
    build(tree + "/big", "big",
          "__asm__(\".text\\n.fill 5242880, 1, 0x90\\n\");\nint main(void) { return 0; }\n");
    fixtures::BuildDeb(tree, "pkg");

    RunResult r = run({"sign", "--cert", cert, "--wosign-conf", token.WriteWosignConf(testtoken::KeyKind::kRsa),
                       "--no-timestamp", "--jobs", "4", tree});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(token.Count("C_Login"), 1u);
    EXPECT_EQ(token.Count("C_Logout"), 1u);
    EXPECT_EQ(token.Count("C_Finalize"), 1u);
    // One value per signer information: every ELF file twice (the image
    // signer information), the big one three times (the chunk signer
    // information), the package once; and one at the start, which shows that
    // the key is the certificate's.
    EXPECT_EQ(token.Count("C_Sign"), static_cast<size_t>(2 * kCopies + 3 + 1 + 1));

    RunResult verified = run({"verify", tree});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    const std::string all = std::to_string(kCopies + 2);
    EXPECT_TRUE(verified.out.starts_with("verify: " + all + " files: " + all + " verified, 0 unsigned, 0 failed, 0 skipped; "))
        << verified.out;
}

// SM2 signers on several threads. The trust list's SM2 certificates are
// shared by every verifying thread, which must only read them (CI runs this
// test under ThreadSanitizer).
TEST_F(Batch, Sm2SignersOnSeveralThreads) {
    auto& p = pki::Pki::Get();
    p.Root(Algorithm::kSm2).WriteCert(env.dir / "certs/sm2-root.crt");
    p.Intermediate(Algorithm::kSm2).WriteCert(env.dir / "certs/sm2-intermediate.crt");
    const pki::Files sm2 = pki::WriteFiles(p.Signer(Algorithm::kSm2, 2), env.dir.path(), "sm2");
    const std::string tree = env.dir / "tree";
    const std::string small = build(tree, "small");
    constexpr int kCopies = 64;
    for (int i = 1; i < kCopies; ++i) fs::copy_file(small, tree + "/small-" + std::to_string(i));
    fixtures::BuildDeb(tree, "pkg");

    RunResult s = run({"sign", "--cert", sm2.cert, "--key", sm2.key, "--no-timestamp", "--jobs", "4", tree});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    RunResult v = run({"verify", "--jobs", "4", tree});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    const std::string all = std::to_string(kCopies + 1);
    EXPECT_TRUE(v.out.starts_with("verify: " + all + " files: " + all + " verified, 0 unsigned, 0 failed, 0 skipped; "))
        << v.out;
}

// The digests of the split workflow, signed in one run as the single sign
// subcommand signs them.
TEST_F(Batch, SignsDigestsAsTheSignSubcommandDoes) {
    const std::string dir = env.dir / "digests";
    const std::string other = env.dir / "single";
    fs::create_directories(dir);
    fs::create_directories(other);
    for (const char* name : {"alpha", "beta"}) {
        const std::string elf = build(env.dir / "src", name);
        RunResult hashed = program(BRIMOR_ELF_SIGN, {"hash", "-e", elf, "-H", dir + "/" + name + ".hash", "-C",
                                                     dir + "/" + name + ".chunk", "-s", env.dir / "extracted"});
        ASSERT_EQ(hashed.status, 0) << hashed.out << hashed.err;
    }
    fs::copy(dir, other, fs::copy_options::recursive);
    RunResult r = run({"sign-digests", "--cert", first.cert, "--key", first.key, "--no-timestamp", "--report",
                       env.dir / "digests.jsonl", dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* name : {"alpha", "beta"}) {
        SCOPED_TRACE(name);
        RunResult one = program(BRIMOR_ELF_SIGN, {"sign", "-H", other + "/" + name + ".hash", "-C",
                                                  other + "/" + name + ".chunk", "-s", other + "/" + name + ".sig",
                                                  "-c", first.cert, "-k", first.key, "--no-timestamp"});
        ASSERT_EQ(one.status, 0) << one.out << one.err;
        EXPECT_EQ(testsupport::ReadAll(dir + "/" + name + ".sig"), testsupport::ReadAll(other + "/" + name + ".sig"));
    }
    const Report report = readReport(env.dir / "digests.jsonl");
    EXPECT_EQ(report.files.size(), 2u);
    EXPECT_EQ(report.files.at(dir + "/alpha.hash")["kind"], "digest");
    EXPECT_EQ(report.summary["signed"], 2);
}

// The verdicts and their reasons, file by file, against the single-file
// verifiers' exit statuses.
TEST_F(Batch, VerdictsAgreeWithTheSingleFileVerifiers) {
    const std::string tree = env.dir / "tree";
    auto signWith = [&](const pki::Files& who, const std::string& path, const char* tool) {
        RunResult r = program(tool, {"-f", path, "-c", who.cert, "-k", who.key, "-no-timestamp"});
        ASSERT_EQ(r.status, 0) << path << r.out << r.err;
    };
    signWith(first, build(tree, "good"), BRIMOR_ELF_SIGN);
    const std::string changed = build(tree, "changed");
    signWith(first, changed, BRIMOR_ELF_SIGN);
    for (const auto& s : elfbuild::SectionsByReadelf(changed)) {
        if (s.name != ".text") continue;
        auto bytes = elfbuild::ReadBytes(changed);
        bytes[s.offset + s.size / 2] ^= 0x01;
        elfbuild::WriteBytes(changed, bytes);
    }
    build(tree, "unsigned");
    // An ELF identification and nothing an ELF reader takes: the reader's
    // reason is reported.
    std::ofstream(tree + "/broken", std::ios::binary) << "\x7f" "ELF" + std::string(60, '\x01');
    pki::CertSpec root;
    root.commonName = "untrusted root";
    root.ca = true;
    const pki::Credential untrustedRoot = pki::Issue(root);
    const pki::Files stranger =
        pki::WriteFiles(signer("stranger", 2, -3600, 86400, &untrustedRoot), env.dir.path(), "stranger");
    signWith(stranger, build(tree, "stranger"), BRIMOR_ELF_SIGN);
    // A certificate that expired after it signed, without a timestamp: the
    // signing programs refuse it, so the signature is made here.
    {
        const std::string expired = build(tree, "expired");
        // Not an app-store certificate: those are accepted expired.
        const pki::Credential old = signer("expired signer", 3, -7200, -3600);
        const pki::Files oldFiles = pki::WriteFiles(old, env.dir.path(), "old");
        elf::Opened opened = elf::NewELFObject(expired);
        ASSERT_EQ(opened.code, 0);
        auto code = opened.block->ExtractCodeData();
        ASSERT_TRUE(code.has_value());
        cert::CertInfo info = cert::NewCert(old.x509());
        der::Bytes container;
        ASSERT_TRUE(pkcs7::CreateSign(&container, &info, *sha256::Sha256(*code), oldFiles.key, "", nullptr,
                                      pkcs7::PemOutput::kTextOnly));
        const std::string pem = der::PemEncode("PKCS7", container);
        opened.block->data.assign(pem.begin(), pem.end());
        ASSERT_TRUE(opened.block->ELFUpdateSection(expired, expired + ".new", std::string(".sig") + '\0'));
        fs::rename(expired + ".new", expired);
    }
    fs::create_directories(tree + "/pool");
    signWith(first, fixtures::BuildDeb(tree + "/pool", "good"), BRIMOR_DEB_SIGN);
    fixtures::BuildDeb(tree + "/pool", "plain");
    // A package with a second data member after the first.
    const std::string doubled = fixtures::BuildDeb(tree + "/pool", "doubled");
    signWith(first, doubled, BRIMOR_DEB_SIGN);
    ASSERT_TRUE(fixtures::RunAr(tree + "/pool", {"x", "doubled.deb", "data.tar.xz"}));
    fs::rename(tree + "/pool/data.tar.xz", tree + "/pool/data.tar.gz");
    ASSERT_TRUE(fixtures::RunAr(tree + "/pool", {"q", "doubled.deb", "data.tar.gz"}));
    fs::remove(tree + "/pool/data.tar.gz");
    // A package whose data member was replaced after signing.
    const std::string swapped = fixtures::BuildDeb(tree + "/pool", "swapped");
    signWith(first, swapped, BRIMOR_DEB_SIGN);
    fs::create_directories(tree + "/other");
    fixtures::BuildDeb(tree + "/other", "swapped", "xz", "other payload\n");
    ASSERT_TRUE(fixtures::RunAr(tree + "/other", {"x", "swapped.deb", "data.tar.xz"}));
    ASSERT_TRUE(fixtures::RunAr(tree + "/pool", {"r", "swapped.deb", "../other/data.tar.xz"}));
    fs::remove_all(tree + "/other");

    const struct {
        std::string path, outcome;
        nlohmann::json reason;
    } expected[] = {
        {"good", "verified", nullptr},
        {"changed", "failed", "code changed since it was signed"},
        {"unsigned", "unsigned", "not signed"},
        {"broken", "failed", "ELF file cannot be read: not an ELF file: mismatched ELF version"},
        {"stranger", "failed", "signer not trusted: CN=stranger,O=brimor test PKI"},
        {"expired", "failed", "certificate expired and no valid timestamp"},
        {"pool/good.deb", "verified", nullptr},
        {"pool/plain.deb", "unsigned", "not signed"},
        {"pool/doubled.deb", "failed", "package has more than one data member"},
        {"pool/swapped.deb", "failed", "code changed since it was signed"},
    };
    RunResult r = run({"verify", "--report", env.dir / "verify.jsonl", tree});
    EXPECT_EQ(r.status, 1);
    const Report report = readReport(env.dir / "verify.jsonl");
    ASSERT_EQ(report.files.size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        const std::string path = tree + "/" + e.path;
        const nlohmann::json& object = report.files.at(path);
        EXPECT_EQ(object["outcome"], e.outcome);
        EXPECT_EQ(object["reason"], e.reason);
        const bool deb = path.ends_with(".deb");
        const int single =
            deb ? program(BRIMOR_DEB_VERIFY, {"-f", path}).status : program(BRIMOR_ELF_SIGN, {"-f", path}).status;
        EXPECT_EQ(single == 0, e.outcome == "verified");
    }
    const nlohmann::json& good = report.files.at(tree + "/good");
    EXPECT_EQ(good["signer"], "CN=batch first signer,O=brimor test PKI");
    EXPECT_EQ(good["signers"], nlohmann::json::parse(R"([{"subject": "CN=batch first signer,O=brimor test PKI",
                                                          "type": 2, "timestamp": null, "depth": 0,
                                                          "covers_image": true}])"));
    EXPECT_EQ(report.summary["verified"], 2);
    EXPECT_EQ(report.summary["unsigned"], 2);
    EXPECT_EQ(report.summary["failed"], 6);

    // The certificate type asked for, as brimor-deb-verify -t asks it.
    RunResult typed = run({"verify", "-t", "3", "--report", env.dir / "typed.jsonl", tree + "/pool/good.deb"});
    EXPECT_EQ(typed.status, 1);
    EXPECT_EQ(typed.err, "brimor-batch: " + tree + "/pool/good.deb: certificate type 3 required, signer is type 2\n");
    EXPECT_EQ(program(BRIMOR_DEB_VERIFY, {"-f", tree + "/pool/good.deb", "-t", "3"}).status, 1);
}

// The certificate type asked for with -t holds for a package's
// first-version record as it does in brimor-deb-verify: an app-store
// record passes -t 0 and 2 only.
TEST_F(Batch, RequestedTypeHoldsForFirstVersionRecords) {
    const pki::Credential appStore = signer("batch first-version signer", 2);
    const std::string pool = env.dir / "pool";
    const std::string deb = fixtures::BuildDeb(pool, "first");
    const auto digests = debcli::memberDigests(deb);
    debcli::putMember(deb, "sign.tar.gz", debcli::firstVersionRecord(digests.control + "-" + digests.data, appStore));

    for (int requested = 0; requested <= 4; ++requested) {
        SCOPED_TRACE("-t " + std::to_string(requested));
        const std::string type = std::to_string(requested);
        const bool accepted = requested == 0 || requested == 2;
        const std::string report = env.dir / ("typed-" + type + ".jsonl");
        RunResult r = run({"verify", "-t", type, "--report", report, deb});
        EXPECT_EQ(r.status, accepted ? 0 : 1) << r.err;
        const Report read = readReport(report);
        const nlohmann::json& object = read.files.at(deb);
        EXPECT_EQ(object["outcome"], accepted ? "verified" : "failed");
        if (accepted) {
            EXPECT_EQ(object["reason"], nullptr);
        } else {
            EXPECT_EQ(object["reason"], "first-version signature refused: certificate type " + type +
                                            " required, signer is type 2");
        }
        EXPECT_EQ(program(BRIMOR_DEB_VERIFY, {"-f", deb, "-t", type}).status, accepted ? 0 : 1);
    }
}

// Timestamps: several exchanges are in flight at once, so that a slow
// authority does not hold the files up one after the other; each signature
// gets its own token, which the reports give.
TEST_F(Batch, TimestampsSeveralFilesAtOnce) {
    fixtures::tsa::TestTsa tsa;
    env.env["BRIMOR_TSA_URL"] = tsa.Url();
    const std::string tree = env.dir / "tree";
    const std::string first_file = build(tree, "stamped-0");
    for (int i = 1; i < 6; ++i) fs::copy_file(first_file, tree + "/stamped-" + std::to_string(i));

    // One job, and the authority answers nothing until four requests wait.
    tsa.Hold(true);
    RunResult r;
    std::thread signing([&] {
        // A time limit far beyond the hold: a loaded machine may take long to
        // bring the fourth request, and an exchange given up would be asked again.
        r = run({"sign", "--cert", first.cert, "--key", first.key, "--jobs", "1", "--timeout", "600", "--report",
                 env.dir / "sign.jsonl", tree});
    });
    const bool overlapped = tsa.WaitForRequests(4, std::chrono::seconds(60));
    tsa.Hold(false);
    signing.join();
    EXPECT_TRUE(overlapped) << tsa.Requests();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(tsa.Requests(), 6);

    const Report signed_ = readReport(env.dir / "sign.jsonl");
    const Report verified = [&] {
        RunResult v = run({"verify", "--report", env.dir / "verify.jsonl", tree});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        return readReport(env.dir / "verify.jsonl");
    }();
    ASSERT_EQ(signed_.files.size(), 6u);
    for (const auto& [path, object] : signed_.files) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(object["timestamp"].is_string());
        EXPECT_EQ(object["timestamp"].get<std::string>().size(), 20u);
        EXPECT_EQ(verified.files.at(path)["timestamp"], object["timestamp"]);
        EXPECT_EQ(verified.files.at(path)["signers"][0]["timestamp"], object["timestamp"]);
    }
}

// The batch killed in the middle of a run: every file is either as it was
// or completely signed, nothing is left in the temporary directory, and the
// report of the run before is left whole with nothing beside it. (Killed
// between naming a new file and putting it in place, a run leaves that
// complete new file beside the old one, as the single-file signer does: at
// most one per job.)
TEST_F(Batch, KilledInTheMiddleOfARun) {
    const std::string tmp = env.dir / "tmp";
    fs::create_directories(tmp);
    env.env["TMPDIR"] = tmp;
    const std::string reports = env.dir / "reports";
    fs::create_directories(reports);
    const std::string report = reports + "/killed.jsonl";
    const std::string before = "{\"summary\":{\"command\":\"sign\"}}\n";
    std::ofstream(report) << before;
    ASSERT_EQ(::chmod(report.c_str(), 0640), 0);
    auto reportsLeft = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(reports)) names.push_back(entry.path().filename());
        return names;
    };
    const struct {
        std::string call;
        int nth;
    } points[] = {{"pwrite64", 7}, {"fdatasync", 5}, {"ftruncate", 3}};
    for (const auto& point : points) {
        SCOPED_TRACE(point.call);
        const std::string tree = env.dir / ("tree-" + point.call);
        const std::string first_file = build(tree, "victim-0");
        std::map<std::string, std::string> originals;
        for (int i = 1; i < 12; ++i) fs::copy_file(first_file, tree + "/victim-" + std::to_string(i));
        for (const auto& entry : fs::directory_iterator(tree)) originals[entry.path()] = testsupport::ReadAll(entry.path());

        RunResult r = env.Run({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=" + point.call, "-e",
                               "inject=" + point.call + ":signal=SIGKILL:when=" + std::to_string(point.nth), "--",
                               BRIMOR_BATCH, "sign", "--cert", first.cert, "--key", first.key, "--no-timestamp",
                               "--jobs", "2", "--report", report, tree},
                              env.dir.path());
        EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
        size_t signedFiles = 0, besides = 0;
        for (const auto& entry : fs::directory_iterator(tree)) {
            const std::string path = entry.path();
            auto original = originals.find(path);
            if (original == originals.end()) {
                ++besides;
                continue;
            }
            // The original, or the original with what a signing stopped
            // part-way left past its end, or a complete signed file.
            const std::string now = testsupport::ReadAll(path);
            if (now.compare(0, original->second.size(), original->second) == 0) continue;
            EXPECT_EQ(program(BRIMOR_ELF_SIGN, {"-f", path}).status, 0) << path;
            ++signedFiles;
        }
        EXPECT_LE(besides, 2u);
        EXPECT_LT(signedFiles, originals.size());
        EXPECT_TRUE(fs::is_empty(tmp));
        EXPECT_EQ(reportsLeft(), std::vector<std::string>{"killed.jsonl"});
        EXPECT_EQ(testsupport::ReadAll(report), before);
    }
    // A run that ends replaces the report whole, as the single-file programs
    // replace their outputs: it keeps its mode.
    RunResult done = run({"verify", "--jobs", "2", "--report", report, env.dir / "tree-fdatasync"});
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_EQ(reportsLeft(), std::vector<std::string>{"killed.jsonl"});
    EXPECT_EQ(readReport(report).summary["command"], "verify");
    struct stat st {};
    ASSERT_EQ(::stat(report.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A run starts a worker only for a file that no idle worker is there to
// take, up to one a job, and verifying, which makes no timestamp exchange,
// starts none for the exchanges.
TEST_F(Batch, StartsOnlyTheWorkersItUses) {
    const std::string tree = env.dir / "tree";
    const std::string small = build(tree, "small-0");
    for (int i = 1; i < 6; ++i) fs::copy_file(small, tree + "/small-" + std::to_string(i));
#if defined(__SANITIZE_THREAD__)
    constexpr size_t kRuntimeThreads = 1;  // ThreadSanitizer's own, started with the first
#else
    constexpr size_t kRuntimeThreads = 0;
#endif
    // LeakSanitizer cannot work under ptrace: in a sanitizer build it would
    // turn the exit status into its own (and start a thread for its check).
    const std::string asan = env.env.count("ASAN_OPTIONS") ? env.env["ASAN_OPTIONS"] + ":" : "";
    env.env["ASAN_OPTIONS"] = asan + "detect_leaks=0";
    for (unsigned jobs : {1u, 3u}) {
        SCOPED_TRACE(jobs);
        const std::string trace = env.dir / ("threads-" + std::to_string(jobs));
        RunResult r = env.Run({"/usr/bin/strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", trace, "--",
                               BRIMOR_BATCH, "verify", "--jobs", std::to_string(jobs), tree},
                              env.dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(r.out.starts_with("verify: 6 files: 0 verified, 6 unsigned, 0 failed, 0 skipped; ")) << r.out;
        size_t started = 0;
        for (const std::string& line : Lines(testsupport::ReadAll(trace)))
            if (line.find(" clone(") != std::string::npos || line.find(" clone3(") != std::string::npos) ++started;
        // The workers, and the thread that waits for the stop signals.
        EXPECT_GE(started, 2 + kRuntimeThreads);
        EXPECT_LE(started, jobs + 1 + kRuntimeThreads);
    }
}

TEST_F(Batch, UsageErrors) {
    const std::string tail = "\nTry 'brimor-batch --help' for more information.\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, "no command given"},
        {{"resign", "x"}, "unknown command 'resign'"},
        {{"sign", "--key", "k", "x"}, "--cert is required"},
        {{"sign", "--cert", "c", "x"}, "give one of --key, --wosign-conf and --pkcs11"},
        {{"sign", "--cert", "c", "--key", "k", "--wosign-conf", "w", "x"}, "give one of --key, --wosign-conf and --pkcs11"},
        {{"sign", "--cert", "c", "--key", "k"}, "no PATH given"},
        {{"verify", "--jobs", "0", "x"}, "invalid number of jobs '0'"},
        {{"verify", "-t", "9", "x"}, "invalid certificate type '9'"},
        {{"verify", "--cert", "c", "x"}, "option '--cert' is not an option of verify"},
        {{"verify", "--bogus", "x"}, "unrecognized option '--bogus'"},
        {{"verify", "--report"}, "option '--report' requires an argument"},
        {{"sign-digests", "--cert", "c", "--key", "k", "a", "b"}, "sign-digests takes one DIR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "brimor-batch: " + c.err + tail);
    }
    RunResult help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: brimor-batch COMMAND [OPTION]... PATH...\n"));
    EXPECT_EQ(run({"verify", "--help"}).out, help.out);
    RunResult version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("brimor-batch ")) << version.out;

    // A report that cannot be written fails the run before any file.
    RunResult report = run({"verify", "--report", env.dir / "missing/report.jsonl", env.dir.path()});
    EXPECT_EQ(report.status, 1);
    EXPECT_EQ(report.err, "brimor-batch: open " + (env.dir / "missing/report.jsonl") + ": no such file or directory\n");
}

}  // namespace
