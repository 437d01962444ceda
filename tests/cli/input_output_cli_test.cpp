// The files the programs read whole and the paths they write, as an
// attacker would hand them over: a FIFO (which would block the reader for
// ever), /dev/zero (which never ends), a file larger than its kind allows,
// a digest file of the wrong form, and an output path that is a symbolic
// link (dangling, or planted to point at a file elsewhere). Every one is
// refused with its own message, nothing hangs, nothing crashes and nothing
// is written through a link. Each run is bounded by timeout(1).
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "deb_cli_support.h"
#include "elfbuild/elfbuild.h"

namespace {

namespace fs = std::filesystem;
using debcli::withoutSites;
using pki::Algorithm;
using testsupport::RunResult;

// Generous, far beyond what any of these runs takes; it only turns a hang
// into a failure.
const std::string kBound = "30";

// The limits the programs state for what they read whole.
constexpr uint64_t kCertificateLimit = 1048576;
constexpr uint64_t kKeyLimit = 1048576;
constexpr uint64_t kDigestLimit = 65536;
constexpr uint64_t kSignatureLimit = 16777216;
constexpr uint64_t kConfigLimit = 65536;
constexpr uint64_t kEntropyLimit = 4096;

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class InputOutputCli : public debcli::DebCli {
protected:
    InputOutputCli() {
        std::tie(cert, key) = writeSigner(pki::Pki::Get().Signer(Algorithm::kRsa, 2), "appstore");
        digest = env.dir.Write("digest.bin", std::string(32, 'd'));
        fs::create_directories(env.dir / "digests");
    }

    // Runs `argv` under timeout(1), with the environment's settings and
    // `extra` on top of them.
    RunResult bounded(std::vector<std::string> argv, const testsupport::Environment& extra = {}) {
        argv.insert(argv.begin(), {"/usr/bin/timeout", kBound});
        testsupport::Environment e = env.env;
        for (const auto& [k, v] : extra) e[k] = v;
        return testsupport::Run(argv, e, env.dir.path());
    }

    std::string prog() {
        if (prog_.empty()) {
            prog_ = elfbuild::Build({"io", "gcc", {"-O1"}, true, false}, "int main(void) { return 0; }\n",
                                    env.dir.path(), "prog");
        }
        return prog_;
    }

    // A sparse regular file one byte larger than `limit`.
    std::string oversized(const std::string& name, uint64_t limit) {
        const std::string path = env.dir / name;
        std::ofstream(path).close();
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(limit + 1)), 0);
        return path;
    }

    std::string cert, key, digest;
    std::string prog_;
};

// Where a refusal shows, and how.
enum class Shown {
    kLogged,      // a warning line of the program's logger (standard output)
    kStderr,      // exactly this on standard error
    kInStderr,    // within standard error
    kInReport,    // in the report's reason for a file
};

struct InputCase {
    const char* label;
    uint64_t limit;
    // The command line for the bad file at `bad` (and what it needs set up).
    std::function<std::vector<std::string>(const std::string& bad)> argv;
    // The message for the reason `reason` ("<path> is not a regular file").
    std::function<std::string(const std::string& reason)> message;
    Shown shown;
    int status;
    // Where the bad file goes when the command names it itself (the
    // digests directory of brimor-batch); empty: anywhere, named on the
    // command line.
    std::string fixedName = "";
    // Set in the environment instead of named on the command line.
    std::string variable = "";
};

// Every file read whole, given as a FIFO, as /dev/zero and as a file one
// byte over its limit: refused at once, with a message naming it.
TEST_F(InputOutputCli, SpecialAndOversizedInputsAreRefusedUnread) {
    const std::string deb = build("input");
    const std::string wosign = env.dir.Write("wosign-good.conf", "pin:1\ncontainer:c\nid:i\n");
    ::chmod(wosign.c_str(), 0600);
    const std::string digests = env.dir / "digests";
    const std::string bin = BRIMOR_ELF_SIGN, debSign = BRIMOR_DEB_SIGN, batch = BRIMOR_BATCH;
    const std::string hex(64, 'a');
    auto same = [](const std::string& r) { return r; };
    auto certText = [](const std::string& r) { return "failed to read cert data: " + r; };
    auto wosignText = [](const std::string& r) { return "[ERROR] failed to open wosign config: " + r + "\n"; };

    const std::vector<InputCase> cases = {
        {"brimor-elf-sign -c", kCertificateLimit,
         [&](const std::string& bad) { return std::vector<std::string>{bin, "-f", prog(), "-c", bad, "-k", key, "-no-timestamp"}; },
         certText, Shown::kLogged, 1},
        {"brimor-elf-sign -k", kKeyLimit,
         [&](const std::string& bad) { return std::vector<std::string>{bin, "-f", prog(), "-c", cert, "-k", bad, "-no-timestamp"}; },
         same, Shown::kLogged, 1},
        {"brimor-elf-sign -wosign-conf", kConfigLimit,
         [&](const std::string& bad) {
             return std::vector<std::string>{bin, "-f", prog(), "-c", cert, "-wosign-conf", bad, "-no-timestamp"};
         },
         wosignText, Shown::kInStderr, 1},
        {"sign -H", kDigestLimit,
         [&](const std::string& bad) {
             return std::vector<std::string>{bin, "sign", "-H", bad, "-s", env.dir / "out.sig", "-c", cert, "-k", key, "--no-timestamp"};
         },
         same, Shown::kStderr, 1},
        {"sign -C", kDigestLimit,
         [&](const std::string& bad) {
             return std::vector<std::string>{bin, "sign", "-H", digest, "-C", bad, "-s", env.dir / "out.sig", "-c", cert, "-k", key,
                                             "--no-timestamp"};
         },
         same, Shown::kStderr, 1},
        {"sign -s", kSignatureLimit,
         [&](const std::string& bad) {
             return std::vector<std::string>{bin, "sign", "-H", digest, "-s", bad, "-c", cert, "-k", key, "--no-timestamp"};
         },
         same, Shown::kStderr, 1},
        {"sign -c", kCertificateLimit,
         [&](const std::string& bad) {
             return std::vector<std::string>{bin, "sign", "-H", digest, "-s", env.dir / "out.sig", "-c", bad, "-k", key, "--no-timestamp"};
         },
         certText, Shown::kStderr, 1},
        {"sign -k", kKeyLimit,
         [&](const std::string& bad) {
             return std::vector<std::string>{bin, "sign", "-H", digest, "-s", env.dir / "out.sig", "-c", cert, "-k", bad, "--no-timestamp"};
         },
         same, Shown::kStderr, 1},
        {"sign -w", kConfigLimit,
         [&](const std::string& bad) {
             return std::vector<std::string>{bin, "sign", "-H", digest, "-s", env.dir / "out.sig", "-c", cert, "-w", bad, "--no-timestamp"};
         },
         [](const std::string& r) { return "[ERROR] failed to open wosign config: " + r + "\nfailed to init environment"; },
         Shown::kStderr, 1},
        {"attach-sign -s", kSignatureLimit,
         [&](const std::string& bad) { return std::vector<std::string>{bin, "attach-sign", "-e", prog(), "-s", bad}; }, same,
         Shown::kStderr, 1},
        {"brimor-deb-sign -c", kCertificateLimit,
         [&](const std::string& bad) { return std::vector<std::string>{debSign, "-f", deb, "-c", bad, "-k", key, "-no-timestamp"}; },
         certText, Shown::kLogged, 1},
        {"brimor-deb-sign -k", kKeyLimit,
         [&](const std::string& bad) { return std::vector<std::string>{debSign, "-f", deb, "-c", cert, "-k", bad, "-no-timestamp"}; },
         same, Shown::kLogged, 1},
        {"store-side cert_file", kCertificateLimit,
         [&](const std::string& bad) {
             return std::vector<std::string>{debSign, hex, hex, env.dir / "signinfo", bad, key, "--no-timestamp"};
         },
         certText, Shown::kStderr, 255},
        {"store-side key_file", kKeyLimit,
         [&](const std::string& bad) {
             return std::vector<std::string>{debSign, hex, hex, env.dir / "signinfo", cert, bad, "--no-timestamp"};
         },
         same, Shown::kStderr, 255},
        {"store-side signInfo_file", kSignatureLimit,
         [&](const std::string& bad) { return std::vector<std::string>{debSign, hex, hex, bad, cert, key, "--no-timestamp"}; },
         same, Shown::kStderr, 255},
        {"store-side --wosign-conf", kConfigLimit,
         [&](const std::string& bad) {
             return std::vector<std::string>{debSign, hex, hex, env.dir / "signinfo", cert, "--wosign-conf=" + bad, "--no-timestamp"};
         },
         [](const std::string& r) { return "[ERROR] failed to open wosign config: " + r + "\nfailed to init environment"; },
         Shown::kStderr, 255},
        {"brimor-batch sign --cert", kCertificateLimit,
         [&](const std::string& bad) {
             return std::vector<std::string>{batch, "sign", "--cert", bad, "--key", key, "--no-timestamp", prog()};
         },
         [](const std::string& r) { return "failed to read cert data: " + r + "\n"; }, Shown::kInStderr, 1},
        {"brimor-batch sign --key", kKeyLimit,
         [&](const std::string& bad) {
             return std::vector<std::string>{batch, "sign", "--cert", cert, "--key", bad, "--no-timestamp", prog()};
         },
         [](const std::string& r) { return "brimor-batch: " + r + "\n"; }, Shown::kInStderr, 1},
        {"brimor-batch sign --wosign-conf", kConfigLimit,
         [&](const std::string& bad) {
             return std::vector<std::string>{batch, "sign", "--cert", cert, "--wosign-conf", bad, "--no-timestamp", prog()};
         },
         wosignText, Shown::kInStderr, 1},
        {"brimor-batch sign-digests NAME.chunk", kDigestLimit,
         [&](const std::string&) {
             return std::vector<std::string>{batch, "sign-digests", "--cert", cert, "--key", key, "--no-timestamp",
                                             "--report", env.dir / "report.jsonl", digests};
         },
         same, Shown::kInReport, 1, "x.chunk"},
        {"brimor-batch sign-digests NAME.sig", kSignatureLimit,
         [&](const std::string&) {
             return std::vector<std::string>{batch, "sign-digests", "--cert", cert, "--key", key, "--no-timestamp",
                                             "--report", env.dir / "report.jsonl", digests};
         },
         same, Shown::kInReport, 1, "x.sig"},
        {"BRIMOR_ENTROPY_FILE", kEntropyLimit, [&](const std::string&) { return std::vector<std::string>{bin, "-h"}; },
         [](const std::string& r) { return "fatal error: " + r + "\n"; }, Shown::kStderr, 2, "", "BRIMOR_ENTROPY_FILE"},
    };

    for (const InputCase& c : cases) {
        for (const std::string kind : {"FIFO", "/dev/zero", "oversized"}) {
            SCOPED_TRACE(std::string(c.label) + ", " + kind);
            fs::remove_all(digests);
            fs::create_directories(digests);
            fs::remove(env.dir / "signinfo");
            fs::remove(env.dir / "out.sig");
            std::string bad;
            if (!c.fixedName.empty()) {
                // The digests directory: one digest whose companion file is bad.
                ASSERT_TRUE(fs::copy_file(digest, digests + "/x.hash"));
                bad = digests + "/" + c.fixedName;
            } else {
                bad = env.dir / ("bad-" + std::to_string(::getpid()) + "-" + c.label + "-" + kind);
                std::replace(bad.begin() + static_cast<long>(env.dir.path().size()) + 1, bad.end(), ' ', '_');
                std::replace(bad.begin() + static_cast<long>(env.dir.path().size()) + 1, bad.end(), '/', '_');
            }
            std::string reason;
            if (kind == "FIFO") {
                ASSERT_EQ(::mkfifo(bad.c_str(), 0600), 0) << bad;
                reason = bad + " is not a regular file";
            } else if (kind == "/dev/zero") {
                if (c.fixedName.empty()) {
                    bad = "/dev/zero";
                    reason = bad + " is not a regular file";
                } else {
                    // Beside a digest, a link is refused, wherever it points
                    // (as an output path, for the signature).
                    fs::create_symlink("/dev/zero", bad);
                    reason = bad.ends_with(".sig") ? "refusing to write " + bad + ": it is a symbolic link"
                                                   : bad + " is a symbolic link";
                }
            } else {
                bad = oversized(bad.substr(env.dir.path().size() + 1), c.limit);
                reason = bad + " is larger than " + std::to_string(c.limit) + " bytes";
            }
            testsupport::Environment extra;
            if (!c.variable.empty()) extra[c.variable] = bad;
            RunResult r = bounded(c.argv(bad), extra);
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            const std::string message = c.message(reason);
            switch (c.shown) {
                case Shown::kLogged:
                    EXPECT_TRUE(contains(withoutSites(r.out), "<warning> @ " + message + "\n")) << r.out << r.err;
                    break;
                case Shown::kStderr: EXPECT_EQ(r.err, message); break;
                case Shown::kInStderr: EXPECT_TRUE(contains(r.err, message)) << r.err; break;
                case Shown::kInReport:
                    EXPECT_TRUE(contains(testsupport::ReadAll(env.dir / "report.jsonl"),
                                         "\"outcome\":\"failed\",\"reason\":" + nlohmann::json(message).dump()))
                        << testsupport::ReadAll(env.dir / "report.jsonl") << r.err;
                    break;
            }
            // A FIFO refused by name was never opened for writing either.
            if (kind != "/dev/zero" || !c.fixedName.empty()) fs::remove(bad);
        }
    }
}

// The whole-digest and chunk-digest files hold exactly the 32 raw bytes of
// one SHA-256 digest, as the hash subcommand writes them: anything else is
// refused, not signed as it stands.
TEST_F(InputOutputCli, DigestFilesHoldExactlyOneDigest) {
    const std::string bin = BRIMOR_ELF_SIGN, batch = BRIMOR_BATCH;
    const std::string digests = env.dir / "digests";
    struct Case {
        const char* label;
        std::string contents;
    } cases[] = {
        {"empty", ""},
        {"31 bytes", std::string(31, 'd')},
        {"33 bytes", std::string(33, 'd')},
        {"32 bytes and a line feed", std::string(32, 'd') + "\n"},
        {"64 hexadecimal characters", std::string(64, 'a')},
        {"64 hexadecimal characters and a line feed", std::string(64, 'a') + "\n"},
        {"two digests", std::string(64, '\xff')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string bad = env.dir.Write("bad.digest", c.contents);
        auto messageFor = [&](const std::string& path) {
            return path + " is not a digest file: it holds " + std::to_string(c.contents.size()) +
                   " bytes, not the 32 bytes of one SHA-256 digest";
        };
        const std::string message = messageFor(bad);
        fs::remove(env.dir / "out.sig");
        RunResult whole = bounded({bin, "sign", "-H", bad, "-s", env.dir / "out.sig", "-c", cert, "-k", key, "--no-timestamp"});
        EXPECT_EQ(whole.status, 1);
        EXPECT_EQ(whole.err, message);
        EXPECT_FALSE(fs::exists(env.dir / "out.sig"));

        RunResult chunk = bounded({bin, "sign", "-H", digest, "-C", bad, "-s", env.dir / "out.sig", "-c", cert, "-k", key,
                                   "--no-timestamp"});
        EXPECT_EQ(chunk.status, 1);
        EXPECT_EQ(chunk.err, message);
        EXPECT_FALSE(fs::exists(env.dir / "out.sig"));

        // brimor-batch: the digest, then its chunk digest.
        for (const std::string name : {"x.hash", "x.chunk"}) {
            SCOPED_TRACE(name);
            fs::remove_all(digests);
            fs::create_directories(digests);
            ASSERT_TRUE(fs::copy_file(digest, digests + "/x.hash"));
            fs::copy_file(bad, digests + "/" + name, fs::copy_options::overwrite_existing);
            RunResult b = bounded({batch, "sign-digests", "--cert", cert, "--key", key, "--no-timestamp", "--report",
                                   env.dir / "report.jsonl", digests});
            EXPECT_EQ(b.status, 1) << b.out << b.err;
            const std::string report = testsupport::ReadAll(env.dir / "report.jsonl");
            EXPECT_TRUE(contains(report, "\"reason\":" + nlohmann::json(messageFor(digests + "/" + name)).dump()))
                << report;
            EXPECT_FALSE(fs::exists(digests + "/x.sig"));
        }
    }
    // The form the hash subcommand writes is signed.
    RunResult good = bounded({bin, "sign", "-H", digest, "-s", env.dir / "out.sig", "-c", cert, "-k", key, "--no-timestamp"});
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    EXPECT_TRUE(fs::exists(env.dir / "out.sig"));
}

struct OutputCase {
    const char* label;
    // The command line writing to `out`.
    std::function<std::vector<std::string>(const std::string& out)> argv;
    int status;
    Shown shown;
    // The output's path when the command names it itself.
    std::string fixedPath = "";
};

// An output path that is a symbolic link is refused, whether the link
// dangles or points at a file elsewhere: the file it names stays as it was
// (or absent), the link stays a link, and the program does not crash.
TEST_F(InputOutputCli, OutputPathsThatAreSymbolicLinksAreRefused) {
    const std::string bin = BRIMOR_ELF_SIGN, debSign = BRIMOR_DEB_SIGN, batch = BRIMOR_BATCH;
    const std::string hex(64, 'a');
    const std::string digests = env.dir / "digests";
    // A signed program, so that hash has a signature to write out.
    const std::string signedProg = elfbuild::Build({"io-signed", "gcc", {"-O1"}, true, false},
                                                   "int main(void) { return 1; }\n", env.dir.path(), "signed-prog");
    ASSERT_FALSE(signedProg.empty());
    RunResult made = run(BRIMOR_ELF_SIGN, {"-f", signedProg, "-c", cert, "-k", key, "-no-timestamp"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;

    const std::vector<OutputCase> cases = {
        {"hash -H", [&](const std::string& out) { return std::vector<std::string>{bin, "hash", "-e", prog(), "-H", out, "-s", env.dir / "s.pem"}; },
         1, Shown::kStderr},
        {"hash -C", [&](const std::string& out) {
             return std::vector<std::string>{bin, "hash", "-e", prog(), "-H", env.dir / "h.bin", "-C", out, "-s", env.dir / "s.pem"};
         },
         1, Shown::kStderr},
        {"hash -s", [&](const std::string& out) {
             return std::vector<std::string>{bin, "hash", "-e", signedProg, "-H", env.dir / "h.bin", "-s", out};
         },
         1, Shown::kStderr},
        {"sign -s", [&](const std::string& out) {
             return std::vector<std::string>{bin, "sign", "-H", digest, "-s", out, "-c", cert, "-k", key, "--no-timestamp"};
         },
         1, Shown::kStderr},
        {"store-side signInfo_file",
         [&](const std::string& out) { return std::vector<std::string>{debSign, hex, hex, out, cert, key, "--no-timestamp"}; }, 255,
         Shown::kStderr},
        {"brimor-batch --report", [&](const std::string& out) {
             return std::vector<std::string>{batch, "verify", "--report", out, prog()};
         },
         1, Shown::kInStderr},
        {"brimor-batch sign-digests NAME.sig", [&](const std::string&) {
             return std::vector<std::string>{batch, "sign-digests", "--cert", cert, "--key", key, "--no-timestamp", "--report",
                                             env.dir / "report.jsonl", digests};
         },
         1, Shown::kInReport, digests + "/x.sig"},
    };
    const std::string outside = env.dir / "outside";
    fs::create_directories(outside);
    for (const OutputCase& c : cases) {
        for (const bool dangling : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (dangling ? ", dangling link" : ", link to a file elsewhere"));
            fs::remove_all(digests);
            fs::create_directories(digests);
            ASSERT_TRUE(fs::copy_file(digest, digests + "/x.hash"));
            const std::string target = outside + "/target";
            fs::remove(target);
            if (!dangling) std::ofstream(target) << "not yours\n";
            const std::string link = c.fixedPath.empty() ? env.dir / "out-link" : c.fixedPath;
            fs::remove(link);
            fs::create_symlink(target, link);

            RunResult r = bounded(c.argv(link));
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            const std::string message = "refusing to write " + link + ": it is a symbolic link";
            switch (c.shown) {
                case Shown::kStderr: EXPECT_EQ(r.err, message); break;
                case Shown::kInStderr: EXPECT_TRUE(contains(r.err, "brimor-batch: " + message + "\n")) << r.err; break;
                case Shown::kInReport:
                    EXPECT_TRUE(contains(testsupport::ReadAll(env.dir / "report.jsonl"),
                                         "\"outcome\":\"failed\",\"reason\":" + nlohmann::json(message).dump()))
                        << testsupport::ReadAll(env.dir / "report.jsonl") << r.err;
                    break;
                case Shown::kLogged: break;
            }
            EXPECT_TRUE(isLink(link));
            if (dangling) {
                EXPECT_FALSE(fs::exists(target));
            } else {
                EXPECT_EQ(testsupport::ReadAll(target), "not yours\n");
            }
            EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), dangling ? 0 : 1);
            fs::remove(link);
        }
    }
}

}  // namespace
