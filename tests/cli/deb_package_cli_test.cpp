// brimor-deb-sign and brimor-deb-verify on packages laid out as an attacker
// would lay them out, read beside dpkg itself; signed packages installed by
// dpkg; signers that run at once, are killed at each step, or find their
// package replaced.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "deb_cli_support.h"

namespace {

using debcli::withoutSites;
using pki::Algorithm;
using testsupport::RunResult;

const char* const kFailed = "[ERROR] verify deb file failed!\n";
const char* const kVerified = "[INFO] signature verified!\n";

using Members = std::vector<std::pair<std::string, std::string>>;

class DebPackageCli : public debcli::DebCli {
protected:
    DebPackageCli() {
        auto& p = pki::Pki::Get();
        std::tie(cert, key) = writeSigner(p.Signer(Algorithm::kRsa, 2), "appstore");
        std::tie(otherCert, otherKey) = writeSigner(p.Signer(Algorithm::kSm2, 2, 2), "sm2-appstore");
        // The tools' temporary files would land here.
        tmp = env.dir / "tmp";
        std::filesystem::create_directories(tmp);
        env.env["TMPDIR"] = tmp;
    }
    RunResult sign(std::vector<std::string> args) { return run(BRIMOR_DEB_SIGN, std::move(args)); }
    RunResult verify(std::vector<std::string> args) { return run(BRIMOR_DEB_VERIFY, std::move(args)); }

    // A package alone in a directory of its own.
    std::string alone(const std::string& name, const std::string& bytes) {
        const std::string dir = env.dir / ("alone-" + std::to_string(made_++));
        std::filesystem::create_directories(dir);
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Entries beside `path` in its directory, and in the temporary directory.
    static size_t besides(const std::string& path) {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
            if (e.path() != path) n++;
        return n;
    }
    size_t temporaries() const {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(tmp),
                                                 std::filesystem::directory_iterator()));
    }

    std::string cert, key, otherCert, otherKey, tmp;
    int made_ = 0;
};

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string lastLine(const std::string& out) {
    auto lines = testsupport::Lines(withoutSites(out));
    return lines.empty() ? std::string() : lines.back();
}

// What dpkg-deb reads of a package: its control field Package and the paths
// of its data archive.
struct DpkgView {
    bool readable = false;
    std::string package;
    std::string contents;
};

DpkgView dpkgView(const std::string& deb) {
    DpkgView view;
    std::string field, contents;
    auto f = base::RunProgram({"dpkg-deb", "--field", deb, "Package"}, true, &field);
    auto c = base::RunProgram({"dpkg-deb", "--contents", deb}, true, &contents);
    view.readable = f && *f == 0 && c && *c == 0;
    view.package = field.substr(0, field.find('\n'));
    view.contents = contents;
    return view;
}

// Crafted from a signed package "good" and an unsigned one "evil" (its
// control and data changed): each layout is either refused by both tools,
// naming the member out of place, or read by them exactly as dpkg reads it.
TEST_F(DebPackageCli, CraftedLayoutsAreReadAsDpkgReadsThemOrRefused) {
    const std::string good = build("good", "xz", "good\n");
    ASSERT_EQ(sign({"-f", good, "-c", cert, "-k", key, "-no-timestamp"}).status, 0);
    const std::string evilXz = build("evil", "xz", "evil\n");
    const std::string evilGz = build("evilgz", "gzip", "evil\n");
    const std::string db = debcli::member(good, "debian-binary");
    const std::string control = debcli::member(good, "control.tar.xz");
    const std::string data = debcli::member(good, "data.tar.xz");
    const std::string signature = debcli::member(good, "sign");
    const std::string evilControl = debcli::member(evilGz, "control.tar.gz");
    const std::string evilData = debcli::member(evilXz, "data.tar.xz");

    auto refused = [](const std::string& why) { return "deb package refused: " + why; };
    struct Case {
        const char* label;
        Members members;
        std::string refusal;  // empty: read as dpkg reads it, the good package
    } cases[] = {
        {"as dpkg-deb builds it", {{"debian-binary", db}, {"control.tar.xz", control}, {"data.tar.xz", data},
                                   {"sign", signature}}, ""},
        {"changed data before the signed data",
         {{"debian-binary", db}, {"control.tar.xz", control}, {"data.tar.xz", evilData}, {"data.tar.xz", data},
          {"sign", signature}},
         refused("extra member \"data.tar.xz\" could be taken for the data member")},
        {"changed control before the signed control",
         {{"debian-binary", db}, {"control.tar.gz", evilControl}, {"data.tar.xz", data},
          {"control.tar.xz", control}, {"sign", signature}},
         refused("extra member \"control.tar.xz\" could be taken for the control member")},
        {"signed data renamed dataz after the changed data",
         {{"debian-binary", db}, {"control.tar.xz", control}, {"data.tar.xz", evilData}, {"dataz", data},
          {"sign", signature}},
         refused("extra member \"dataz\" could be taken for the data member")},
        {"signed control renamed controlz after the changed control",
         {{"debian-binary", db}, {"control.tar.gz", evilControl}, {"data.tar.xz", data}, {"controlz", control},
          {"sign", signature}},
         refused("extra member \"controlz\" could be taken for the control member")},
        {"two control members",
         {{"debian-binary", db}, {"control.tar.xz", control}, {"control.tar.xz", control}, {"data.tar.xz", data},
          {"sign", signature}},
         refused("extra member \"control.tar.xz\" could be taken for the control member")},
        {"data before control",
         {{"debian-binary", db}, {"data.tar.xz", data}, {"control.tar.xz", control}, {"sign", signature}},
         refused("\"data.tar.xz\" stands where dpkg reads the control member")},
        {"another member between control and data",
         {{"debian-binary", db}, {"control.tar.xz", control}, {"notes", "x"}, {"data.tar.xz", data},
          {"sign", signature}},
         refused("\"notes\" stands where dpkg reads the data member")},
        {"signature before control",
         {{"debian-binary", db}, {"sign", signature}, {"control.tar.xz", control}, {"data.tar.xz", data}},
         refused("\"sign\" stands where dpkg reads the control member")},
        {"no debian-binary",
         {{"control.tar.xz", control}, {"data.tar.xz", data}, {"sign", signature}},
         refused("it begins with \"control.tar.xz\", not debian-binary")},
        {"members dpkg skips",
         {{"debian-binary", db}, {"_a", "skipped"}, {"control.tar.xz", control}, {"_b", "skipped"},
          {"data.tar.xz", data}, {"_c", "after"}, {"sign", signature}},
         ""},
        {"names ending in a slash",
         {{"debian-binary/", db}, {"control.tar.xz/", control}, {"data.tar.xz/", data}, {"sign/", signature}},
         ""},
        {"other members after data",
         {{"debian-binary", db}, {"control.tar.xz", control}, {"data.tar.xz", data}, {"notes", "odd"},
          {"sign", signature}, {"sign.tar.gz.bak", "y"}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string deb = alone("crafted.deb", debcli::arArchive(c.members));
        const std::string bytes = readBytes(deb);
        const DpkgView dpkg = dpkgView(deb);

        RunResult v = verify({"-f", deb});
        // The other signer: the good one is in the signature already.
        RunResult s = sign({"-f", deb, "-c", otherCert, "-k", otherKey, "-no-timestamp"});
        if (c.refusal.empty()) {
            // dpkg reads the good package, and so do the tools.
            EXPECT_TRUE(dpkg.readable);
            EXPECT_EQ(dpkg.package, "good");
            EXPECT_NE(dpkg.contents.find("./usr/share/good/payload"), std::string::npos) << dpkg.contents;
            EXPECT_EQ(v.status, 0) << v.out << v.err;
            EXPECT_EQ(v.err, kVerified);
            EXPECT_EQ(s.status, 0) << s.out;
            EXPECT_EQ(verify({"-f", deb}).status, 0);
        } else {
            // Whatever dpkg would install, it is not what was signed.
            EXPECT_FALSE(dpkg.readable && dpkg.package == "good" &&
                         dpkg.contents.find("./usr/share/good/payload") != std::string::npos);
            EXPECT_EQ(v.status, 1);
            EXPECT_EQ(withoutSites(v.out), "<warning> @ " + c.refusal + "\n");
            EXPECT_EQ(v.err, std::string("extract deb_file failed!\n") + kFailed);
            EXPECT_EQ(s.status, 1) << s.out;
            EXPECT_EQ(lastLine(s.out), "<warning> @ " + c.refusal);
            EXPECT_EQ(readBytes(deb), bytes);
        }
        EXPECT_EQ(besides(deb), 0u);
        EXPECT_EQ(temporaries(), 0u);
    }
}

// The attacks that worked against reading members in name order: dpkg reads
// the changed members, and the verifier refuses.
TEST_F(DebPackageCli, DpkgInstallsWhatTheChangedLayoutsHold) {
    const std::string good = build("good", "xz", "good\n");
    ASSERT_EQ(sign({"-f", good, "-c", cert, "-k", key, "-no-timestamp"}).status, 0);
    const std::string evil = build("evil", "xz", "evil\n");
    const std::string deb = alone(
        "changed.deb", debcli::arArchive({{"debian-binary", debcli::member(good, "debian-binary")},
                                          {"control.tar.xz", debcli::member(good, "control.tar.xz")},
                                          {"data.tar.xz", debcli::member(evil, "data.tar.xz")},
                                          {"data.tar.xz", debcli::member(good, "data.tar.xz")},
                                          {"sign", debcli::member(good, "sign")}}));
    const DpkgView dpkg = dpkgView(deb);
    ASSERT_TRUE(dpkg.readable);
    EXPECT_NE(dpkg.contents.find("./usr/share/evil/payload"), std::string::npos) << dpkg.contents;
    EXPECT_EQ(verify({"-f", deb}).status, 1);
}

// Rewrites the size field of the member `name` of the package at `deb`
// (as dpkg-deb wrote it: the digits first, then blanks) with blanks before
// the digits: "  1234    " for "1234      ". Returns the new field and the
// offset of the member's header.
std::pair<std::string, uint64_t> blanksBeforeSize(const std::string& deb, const std::string& name) {
    std::string bytes = readBytes(deb);
    uint64_t offset = 8;
    while (offset + 60 <= bytes.size()) {
        std::string field = bytes.substr(offset + 48, 10);
        const uint64_t size = std::stoull(field);
        std::string member = bytes.substr(offset, 16);
        member.erase(member.find_last_not_of(' ') + 1);
        if (member == name || member == name + "/") {
            const std::string digits = std::to_string(size);
            field = "  " + digits + std::string(8 - digits.size(), ' ');
            bytes.replace(offset + 48, 10, field);
            std::ofstream(deb, std::ios::binary | std::ios::trunc) << bytes;
            return {field, offset};
        }
        offset += 60 + size + (size & 1);
    }
    ADD_FAILURE() << name << " not found in " << deb;
    return {};
}

// A size field with blanks before its digits is one that readers take in
// different ways; read one way here and another there, the member lookup
// lost its way and a package was signed that never verified. Such a package
// is refused outright, whichever member it is: by the signer, before it
// asks for a timestamp or writes anything, and by the verifier, with the
// same words. A package signed before its field was changed is refused the
// same way, by the verifier and by a second signing.
TEST_F(DebPackageCli, SizeFieldsWithBlanksBeforeTheDigitsAreRefused) {
    for (const char* name : {"debian-binary", "control.tar.xz", "data.tar.xz"}) {
        for (bool signedBefore : {false, true}) {
            SCOPED_TRACE(std::string(name) + (signedBefore ? ", signed before" : ""));
            const std::string deb = alone("blanks.deb", readBytes(build("blanks")));
            if (signedBefore) {
                ASSERT_EQ(sign({"-f", deb, "-c", cert, "-k", key, "-no-timestamp"}).status, 0);
            }
            const auto [field, offset] = blanksBeforeSize(deb, name);
            const std::string refusal = "deb package refused: malformed size field \"" + field + "\" of member \"" +
                                        name + "\" at offset " + std::to_string(offset);
            const std::string bytes = readBytes(deb);
            const int requests = tsa.Requests();

            RunResult s = sign({"-f", deb, "-c", cert, "-k", key});
            EXPECT_EQ(s.status, 1) << s.out;
            EXPECT_EQ(lastLine(s.out), "<warning> @ " + refusal);
            EXPECT_EQ(s.out.find("Signed successfully!"), std::string::npos) << s.out;
            EXPECT_EQ(tsa.Requests(), requests);
            EXPECT_EQ(readBytes(deb), bytes);
            EXPECT_EQ(besides(deb), 0u);
            EXPECT_EQ(temporaries(), 0u);

            RunResult v = verify({"-f", deb});
            EXPECT_EQ(v.status, 1);
            EXPECT_EQ(withoutSites(v.out), "<warning> @ " + refusal + "\n");
            EXPECT_EQ(v.err, std::string("extract deb_file failed!\n") + kFailed);
        }
    }
}

// A package path that names a FIFO (which would block a reader for ever) or
// a device such as /dev/zero (which never ends) is refused at once by both
// programs, before anything is read from it: only a regular file is a
// package. `timeout` bounds a hang.
TEST_F(DebPackageCli, OnlyRegularFilesAreReadAsPackages) {
    const std::string fifo = env.dir / "fifo.deb";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zeroLink = env.dir / "zero.deb";
    std::filesystem::create_symlink("/dev/zero", zeroLink);
    const std::string directory = env.dir / "directory.deb";
    std::filesystem::create_directories(directory);
    const int requests = tsa.Requests();
    for (const std::string& path : {fifo, std::string("/dev/zero"), zeroLink, directory}) {
        SCOPED_TRACE(path);
        const std::string refusal = "<warning> @ deb file " + path + " is not a regular file";
        auto bounded = [&](const char* program, std::vector<std::string> args) {
            args.insert(args.begin(), {"/usr/bin/timeout", "60", program});
            return env.Run(args, env.dir.path());
        };
        RunResult s = bounded(BRIMOR_DEB_SIGN, {"-f", path, "-c", cert, "-k", key});
        EXPECT_EQ(s.status, 1) << s.out << s.err;
        EXPECT_EQ(lastLine(s.out), refusal);
        RunResult v = bounded(BRIMOR_DEB_VERIFY, {"-f", path});
        EXPECT_EQ(v.status, 1) << v.out << v.err;
        EXPECT_EQ(withoutSites(v.out), refusal + "\n");
        EXPECT_EQ(v.err, kFailed);
        RunResult positional = bounded(BRIMOR_DEB_VERIFY, {path, "-t", "2"});
        EXPECT_EQ(positional.status, 1);
        EXPECT_EQ(withoutSites(positional.out), refusal + "\n");
    }
    EXPECT_EQ(tsa.Requests(), requests);
    EXPECT_EQ(temporaries(), 0u);
}

// Signed, verified, then installed by dpkg into a root of its own.
TEST_F(DebPackageCli, SignVerifyInstall) {
    for (const char* compression : {"xz", "gzip", "zstd"}) {
        SCOPED_TRACE(compression);
        const std::string name = std::string("inst-") + compression;
        const std::string deb = build(name, compression, std::string("installed ") + compression + "\n");
        RunResult s = sign({"-f", deb, "-c", cert, "-k", key});
        ASSERT_EQ(s.status, 0) << s.out;
        RunResult v = verify({"-f", deb});
        ASSERT_EQ(v.status, 0) << v.out << v.err;

        const std::string root = env.dir / ("root-" + std::string(compression));
        for (const char* sub : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers"})
            std::filesystem::create_directories(root + sub);
        std::ofstream(root + "/var/lib/dpkg/status").flush();
        std::ofstream(root + "/var/lib/dpkg/available").flush();
        std::string out;
        auto installed = base::RunProgram(
            {"dpkg", "--root=" + root, "--force-not-root", "--log=/dev/null", "--install", deb}, true, &out);
        ASSERT_TRUE(installed && *installed == 0) << out;
        EXPECT_EQ(readBytes(root + "/usr/share/" + name + "/payload"), std::string("installed ") + compression + "\n");
    }
    EXPECT_EQ(temporaries(), 0u);
}

// Two signers started at once on one package: the second waits for the
// first and merges with its signature, so that both are in it.
TEST_F(DebPackageCli, ConcurrentSignersBothEndUpInTheSignature) {
    const std::string deb = build("race");
    bool bothWait = false;
    const auto results = testsupport::RunAllAfterLock(
        deb,
        {[&] { return sign({"-f", deb, "-c", cert, "-k", key, "-no-timestamp"}); },
         [&] { return sign({"-f", deb, "-c", otherCert, "-k", otherKey, "-no-timestamp"}); }},
        &bothWait);
    ASSERT_TRUE(bothWait);
    const RunResult& a = results[0];
    const RunResult& b = results[1];
    EXPECT_EQ(a.status, 0) << a.out;
    EXPECT_EQ(b.status, 0) << b.out;
    // The one that came second merged.
    const std::string both = a.out + b.out;
    const auto merged = both.find("attach sign success");
    ASSERT_NE(merged, std::string::npos) << both;
    EXPECT_EQ(both.find("attach sign success", merged + 1), std::string::npos) << both;

    auto block = der::PemDecode(std::string_view(debcli::member(deb, "sign")));
    ASSERT_TRUE(block);
    auto& p = pki::Pki::Get();
    EXPECT_TRUE(debcli::contains(block->bytes, p.Signer(Algorithm::kRsa, 2).certDer));
    EXPECT_TRUE(debcli::contains(block->bytes, p.Signer(Algorithm::kSm2, 2, 2).certDer));
    EXPECT_EQ(verify({"-f", deb}).status, 0);
    EXPECT_EQ(temporaries(), 0u);
}

// The package is given another file while the signer waits for its
// timestamp: the signer refuses, and the file now at the path is left alone.
TEST_F(DebPackageCli, PackageReplacedDuringSigningIsLeftAlone) {
    const std::string deb = alone("pkg.deb", readBytes(build("first")));
    const std::string replacement = readBytes(build("second", "xz", "second\n"));
    tsa.Hold(true);
    auto signing = std::async(std::launch::async, [&] { return sign({"-f", deb, "-c", cert, "-k", key}); });
    const bool asked = tsa.WaitForRequests(1, std::chrono::seconds(30));
    const std::string staged = env.dir / "staged.deb";
    std::ofstream(staged, std::ios::binary) << replacement;
    const bool renamed = ::rename(staged.c_str(), deb.c_str()) == 0;
    tsa.Hold(false);
    RunResult r = signing.get();
    ASSERT_TRUE(asked);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(lastLine(r.out),
              "<warning> @ deb file " + deb + " was replaced by another file during signing; it is left as it is");
    EXPECT_EQ(readBytes(deb), replacement);
    EXPECT_EQ(besides(deb), 0u);
    EXPECT_EQ(temporaries(), 0u);
}

// Signers stopped at each step of making the signed package and putting it
// in place, by the signals users and service managers send and by SIGKILL
// (strace raises the signal as the program enters the system call): the
// package is the original or the complete signed one, and nothing is left
// beside it or in the temporary directory. From naming the new file to
// renaming it over the package, the program holds the catchable signals back
// until it is done; SIGKILL cannot be held, and one there leaves the named
// file beside the package (FaultInjection.KilledWhileSigning).
TEST_F(DebPackageCli, KilledSignersLeaveNothingBehind) {
    const std::string pristine = readBytes(build("killed"));
    struct Point {
        const char* step;
        const char* call;  // stopped on entering its first call
        int signal;
        bool signedAfter;  // the package left signed, else the original
    } points[] = {
        {"first write of the new file", "pwrite64", SIGINT, false},
        {"first write of the new file", "pwrite64", SIGKILL, false},
        {"copying the members", "copy_file_range", SIGTERM, false},
        {"new file complete, not yet named", "fdatasync", SIGHUP, false},
        {"naming the new file", "linkat", SIGKILL, false},
        {"naming the new file", "linkat", SIGTERM, true},
        {"naming the new file", "linkat", SIGINT, true},
        {"naming the new file", "linkat", SIGHUP, true},
        {"renaming it over the package", "renameat", SIGTERM, true},
        {"in place, syncing the directory", "fsync", SIGKILL, true},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(std::string(p.step) + ": " + p.call + ", SIG" + ::sigabbrev_np(p.signal));
        const std::string deb = alone("killed.deb", pristine);
        RunResult r = env.Run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + p.call,
                               "-e", std::string("inject=") + p.call + ":signal=" + ::sigabbrev_np(p.signal) + ":when=1",
                               "--", BRIMOR_DEB_SIGN, "-f", deb, "-c", cert, "-k", key, "-no-timestamp"},
                              env.dir.path());
        // strace ends as its program did; anything else (ptrace not
        // permitted here, no such call) means no signal arrived.
        ASSERT_EQ(r.status, 128 + p.signal) << r.out << r.err;
        EXPECT_EQ(r.out.find("Signed successfully!"), std::string::npos) << r.out;
        if (p.signedAfter) {
            EXPECT_NE(readBytes(deb), pristine);
            RunResult v = verify({"-f", deb});
            EXPECT_EQ(v.status, 0) << v.out << v.err;
            EXPECT_EQ(v.err, kVerified);
        } else {
            EXPECT_EQ(readBytes(deb), pristine);
        }
        EXPECT_EQ(besides(deb), 0u);
        EXPECT_EQ(temporaries(), 0u);
    }
}

}  // namespace
