// How a brimor-batch run behaves for the people and the programs that drive
// it: options anywhere on the line, a report a CI can parse line by line
// whatever the file names, a console no file name can forge lines on, a run
// that finds nothing, the stop signals, the terminal's progress line and the
// system log only when asked for.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "der/pem.h"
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
const std::string kTry = "\nTry 'brimor-batch --help' for more information.\n";

// The keys of the file objects of each command, in their order, and of the
// summary object of verify.
const std::vector<std::string> kSignKeys = {"path",    "path_bytes",    "kind",   "outcome",   "reason",
                                            "link_of", "link_of_bytes", "signer", "timestamp", "covers_image"};
const std::vector<std::string> kVerifyKeys = {"path",      "path_bytes",   "kind",   "outcome",
                                              "reason",    "link_of",      "link_of_bytes",
                                              "signer",    "timestamp",    "covers_image", "signers"};
const std::vector<std::string> kVerifySummaryKeys = {"command", "files",   "verified", "unsigned",   "failed",
                                                     "skipped", "bytes",   "seconds",  "interrupted"};

std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// A report's lines, each parsed: the file objects, then the summary, which
// must be the last line and the only one.
struct Report {
    std::vector<nlohmann::ordered_json> files;
    nlohmann::ordered_json summary;
};

Report parseReport(const std::string& text) {
    Report report;
    const std::vector<std::string> lines = Lines(text);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        nlohmann::ordered_json object = nlohmann::ordered_json::parse(lines[i]);
        EXPECT_TRUE(object.is_object());
        if (i + 1 == lines.size()) {
            EXPECT_EQ(keysOf(object), std::vector<std::string>{"summary"});
            report.summary = object["summary"];
        } else {
            EXPECT_FALSE(object.contains("summary"));
            report.files.push_back(std::move(object));
        }
    }
    return report;
}

// A signer of the given policy type under the RSA intermediate.
pki::Credential signer(const std::string& name, int policyX) {
    auto& p = pki::Pki::Get();
    pki::CertSpec spec;
    spec.commonName = name;
    spec.key = p.LeafKey(Algorithm::kRsa);
    spec.issuer = &p.Intermediate(Algorithm::kRsa);
    spec.notBefore = -3600;
    spec.notAfter = 86400;
    spec.policies = {{pki::PolicyOid(policyX, 1), {{pki::kCpsQualifierOid, kPolicyUrl}}}};
    return pki::Issue(spec);
}

// Reads everything that is there now, or waits for more, at most a minute
// (a bound for a run that hangs, far beyond what any step takes).
enum class Read { kData, kEnd, kTimeout };
Read readSome(int fd, std::string* into) {
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, 60000);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return Read::kTimeout;
    char buffer[65536];
    ssize_t n = 0;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return Read::kEnd;  // EOF, or EIO once a terminal's last user is gone
    into->append(buffer, static_cast<size_t>(n));
    return Read::kData;
}

// A program (brimor-batch, or one that runs it) started and left running:
// its standard input /dev/null, its standard output on a pipe, its standard
// error on a pipe or on a descriptor given (a terminal), read line by line
// as the run goes. Killed and reaped at the end if still running.
class Started {
public:
    Started(std::vector<std::string> args, const testsupport::ProgramEnv& env, int errFd = -1) {
        int outPipe[2], errPipe[2] = {-1, -1};
        if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (errFd < 0 && ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> envStrings;
        for (const auto& [k, v] : env.env) envStrings.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errFd >= 0 ? errFd : errPipe[1], 2);
        posix_spawn_file_actions_addchdir_np(&actions, env.dir.path().c_str());
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(outPipe[1]);
        out_ = outPipe[0];
        if (errFd < 0) {
            ::close(errPipe[1]);
            err_ = errPipe[0];
        }
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    }
    ~Started() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)Wait();
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t pid() const { return pid_; }
    // The next line of standard output or error, without its line feed;
    // nothing at the end.
    std::optional<std::string> OutLine() { return line(out_, outBuffer_); }
    std::optional<std::string> ErrLine() { return line(err_, errBuffer_); }

    // Waits for the end; the exit status, or 128 + the signal. What was not
    // read as lines is in Out() and Err().
    int Wait() {
        for (int* fd : {&out_, &err_}) {
            if (*fd < 0) continue;
            std::string& buffer = fd == &out_ ? outBuffer_ : errBuffer_;
            while (readSome(*fd, &buffer) == Read::kData) {
            }
            ::close(*fd);
            *fd = -1;
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& Out() const { return outBuffer_; }
    const std::string& Err() const { return errBuffer_; }

private:
    static std::optional<std::string> line(int fd, std::string& buffer) {
        for (;;) {
            if (const size_t end = buffer.find('\n'); end != std::string::npos) {
                std::string text = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return text;
            }
            if (fd < 0 || readSome(fd, &buffer) != Read::kData) return std::nullopt;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string outBuffer_, errBuffer_;
};

class BatchRun : public ::testing::Test {
protected:
    BatchRun() {
        auto& p = pki::Pki::Get();
        p.Root(Algorithm::kRsa).WriteCert(env.dir / "certs/rsa-root.crt");
        p.Intermediate(Algorithm::kRsa).WriteCert(env.dir / "certs/rsa-intermediate.crt");
        first = pki::WriteFiles(signer("batch run signer", 2), env.dir.path(), "first");
    }

    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), BRIMOR_BATCH);
        return env.Run(args, env.dir.path());
    }

    std::string build(const std::string& dir, const std::string& name) {
        fs::create_directories(dir);
        elfbuild::Recipe recipe{name, "gcc", {"-O1"}, true, false};
        return elfbuild::Build(recipe, elfbuild::HelloSource(name), dir, name);
    }

    // A file that begins as an ELF file and is none: every command fails it.
    static void writeBroken(const std::string& path) {
        std::ofstream(path, std::ios::binary) << std::string("\x7f" "ELF") + std::string(60, '\x01');
    }

    testsupport::ProgramEnv env;
    pki::Files first;
};

// Options before the command, between it and the paths, after the paths;
// "--" ends them; the command word is the first word that is no option nor
// an option's value; an option of another command is refused wherever it
// stands.
TEST_F(BatchRun, OptionsAnywhere) {
    env.dir.Write("notes", "not signed\n");
    env.dir.Write("-j", "a file named like an option\n");
    env.dir.Write("--quiet", "another one\n");
    const std::string one = "verify: 1 file: 0 verified, 0 unsigned, 0 failed, 1 skipped; ";
    const std::string two = "verify: 2 files: 0 verified, 0 unsigned, 0 failed, 2 skipped; ";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;  // the beginning of standard output; "": nothing at all
        std::string err;
    } cases[] = {
        {{"verify", "notes", "--jobs", "1"}, 0, one, ""},
        {{"--jobs", "1", "verify", "notes"}, 0, one, ""},
        {{"--jobs=1", "verify", "-j1", "notes", "--no-progress"}, 0, one, ""},
        {{"verify", "--", "-j"}, 0, one, ""},
        {{"verify", "notes", "--", "--quiet"}, 0, two, ""},
        {{"verify", "notes", "--quiet"}, 0, "", ""},
        {{"--report", "sign", "verify", "notes"}, 0, one, ""},
        {{"verify", "notes", "--help"}, 0, "Usage: brimor-batch COMMAND [OPTION]... PATH...\n", ""},
        {{"notes", "--version"}, 0, "brimor-batch ", ""},
        {{"verify", "notes", "--cert", "c"}, 2, "", "brimor-batch: option '--cert' is not an option of verify" + kTry},
        {{"--cert=c", "verify", "notes"}, 2, "", "brimor-batch: option '--cert' is not an option of verify" + kTry},
        {{"verify", "notes", "--skip-signed"}, 2, "",
         "brimor-batch: option '--skip-signed' is not an option of verify" + kTry},
        {{"sign", "--cert", "c", "--key", "k", "notes", "--require-signed"}, 2, "",
         "brimor-batch: option '--require-signed' is not an option of sign" + kTry},
        {{"sign-digests", "-t", "2", "--cert", "c", "--key", "k", "notes"}, 2, "",
         "brimor-batch: option '-t' is not an option of sign-digests" + kTry},
        {{"sign", "notes", "--cert", "c", "--key", "k", "--force", "--skip-signed"}, 2, "",
         "brimor-batch: give only one of --force and --skip-signed" + kTry},
        {{"verify", "notes", "--no"}, 2, "",
         "brimor-batch: option '--no' is ambiguous; possibilities: '--no-timestamp' '--no-cover-image' '--no-progress'" + kTry},
        {{"verify", "--require-signed=yes", "notes"}, 2, "",
         "brimor-batch: option '--require-signed' doesn't allow an argument" + kTry},
        {{"verify", "notes", "-x"}, 2, "", "brimor-batch: invalid option -- 'x'" + kTry},
        {{"verify", "notes", "--exclude"}, 2, "", "brimor-batch: option '--exclude' requires an argument" + kTry},
        {{"verify", "notes", "-j"}, 2, "", "brimor-batch: option requires an argument -- 'j'" + kTry},
        {{"--quiet", "--", "resign", "notes"}, 2, "", "brimor-batch: unknown command 'resign'" + kTry},
        {{"--quiet"}, 2, "", "brimor-batch: no command given" + kTry},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
        }
        EXPECT_EQ(r.err, c.err);
    }
    // "sign" there was the report's name.
    const Report report = parseReport(testsupport::ReadAll(env.dir / "sign"));
    ASSERT_EQ(report.files.size(), 1u);
    EXPECT_EQ(report.files[0]["path"], env.dir / "notes");

    // POSIXLY_CORRECT, which ends the options of most programs at the first
    // word, changes nothing.
    env.env["POSIXLY_CORRECT"] = "1";
    RunResult posix = run({"verify", "notes", "--quiet"});
    EXPECT_EQ(posix.status, 0);
    EXPECT_EQ(posix.out, "");
    EXPECT_EQ(posix.err, "");
}

// With --report -, standard output is JSON Lines and nothing else; every
// file object has every field of its kind in one order; names that are no
// UTF-8 keep their bytes; no name can make a line of its own, on the
// console or in the report.
TEST_F(BatchRun, ReportOnStandardOutputIsJsonLines) {
    const std::string tree = env.dir / "tree";
    const std::string good = build(tree, "good");
    RunResult signedGood = run({"sign", "--cert", first.cert, "--key", first.key, "--no-timestamp", good});
    ASSERT_EQ(signedGood.status, 0) << signedGood.err;
    const std::string unsignedElf = build(tree, "unsigned");
    // Latin-1 bytes, and an invalid one: no UTF-8.
    const std::string latin1 = tree + "/caf\xe9-\xff";
    fs::copy_file(unsignedElf, latin1);
    const std::string japanese = tree + "/\xe6\x97\xa5\xe6\x9c\xac";  // valid UTF-8
    fs::copy_file(unsignedElf, japanese);
    // A name that would forge a failure line and colour the terminal.
    const std::string forger = tree + "/evil\n\x1b[31mbrimor-batch: forged: verified";
    writeBroken(forger);
    fs::create_symlink("good", tree + "/link");

    RunResult r = run({"verify", tree, "--jobs", "1", "--report", "-"});
    EXPECT_EQ(r.status, 1);
    const Report report = parseReport(r.out);
    ASSERT_EQ(report.files.size(), 6u) << r.out;
    std::map<std::string, nlohmann::ordered_json> byPath;
    for (const nlohmann::ordered_json& object : report.files) {
        SCOPED_TRACE(object.dump());
        EXPECT_EQ(keysOf(object), kVerifyKeys);
        EXPECT_TRUE(object["link_of"].is_null());
        EXPECT_TRUE(object["link_of_bytes"].is_null());
        EXPECT_TRUE(object["signers"].is_array());
        // The path's exact bytes: the name itself, or path_bytes.
        std::string bytes = object["path"].get<std::string>();
        if (!object["path_bytes"].is_null()) {
            auto decoded = der::Base64Decode(object["path_bytes"].get<std::string>());
            ASSERT_TRUE(decoded.has_value());
            bytes.assign(decoded->begin(), decoded->end());
        }
        EXPECT_TRUE(fs::exists(fs::symlink_status(bytes))) << bytes;
        byPath[bytes] = object;
    }
    const struct {
        std::string path;
        std::string outcome;
        nlohmann::json shownPath;  // the path as given in "path"
        bool bytes;                // with path_bytes
    } expected[] = {
        {good, "verified", good, false},
        {unsignedElf, "unsigned", unsignedElf, false},
        {latin1, "unsigned", tree + "/caf\xef\xbf\xbd-\xef\xbf\xbd", true},
        {japanese, "unsigned", japanese, false},
        {forger, "failed", forger, false},
        {tree + "/link", "skipped", tree + "/link", false},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.shownPath.dump());
        ASSERT_TRUE(byPath.count(e.path));
        const nlohmann::ordered_json& object = byPath.at(e.path);
        EXPECT_EQ(object["outcome"], e.outcome);
        EXPECT_EQ(object["path"], e.shownPath);
        EXPECT_EQ(object["path_bytes"].is_null(), !e.bytes);
    }
    EXPECT_EQ(byPath.at(latin1)["path_bytes"], der::Base64Encode(der::AsBytes(latin1)));
    EXPECT_EQ(byPath.at(good)["signers"].size(), 1u);
    EXPECT_EQ(byPath.at(tree + "/link")["signers"], nlohmann::ordered_json::array());
    EXPECT_EQ(byPath.at(tree + "/link")["signer"], nullptr);

    EXPECT_EQ(keysOf(report.summary), kVerifySummaryKeys);
    EXPECT_EQ(report.summary["files"], 6);
    EXPECT_EQ(report.summary["verified"], 1);
    EXPECT_EQ(report.summary["unsigned"], 3);
    EXPECT_EQ(report.summary["failed"], 1);
    EXPECT_EQ(report.summary["skipped"], 1);
    EXPECT_EQ(report.summary["interrupted"], false);

    // Standard error: the failure on one line, its control characters
    // shown, then the summary line.
    const std::vector<std::string> err = Lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0], "brimor-batch: " + tree +
                          "/evil\\x0a\\x1b[31mbrimor-batch: forged: verified: ELF file cannot be read: not an ELF "
                          "file: mismatched ELF version");
    EXPECT_TRUE(err[1].starts_with("verify: 6 files: 1 verified, 3 unsigned, 1 failed, 1 skipped; ")) << err[1];

    // Signing: the same fields but the signers.
    fs::remove_all(tree);
    const std::string fresh = build(tree, "fresh");
    RunResult s = run({"sign", "--report", "-", "--cert", first.cert, "--key", first.key, "--no-timestamp", fresh});
    EXPECT_EQ(s.status, 0) << s.err;
    const Report signing = parseReport(s.out);
    ASSERT_EQ(signing.files.size(), 1u);
    EXPECT_EQ(keysOf(signing.files[0]), kSignKeys);
    EXPECT_EQ(signing.files[0]["outcome"], "signed");
    EXPECT_EQ(signing.summary["interrupted"], false);
    EXPECT_TRUE(s.err.starts_with("sign: 1 file: 1 signed, 0 skipped, 0 failed; ")) << s.err;
}

// A run that finds no file says so and fails, with its report whole.
TEST_F(BatchRun, NoFileFound) {
    fs::create_directories(env.dir / "empty");
    const struct {
        std::vector<std::string> args;
        std::string summary;
    } cases[] = {
        {{"verify", "empty"}, "verify: 0 files: 0 verified, 0 unsigned, 0 failed, 0 skipped; "},
        {{"sign-digests", "--cert", first.cert, "--key", first.key, "empty"},
         "sign-digests: 0 files: 0 signed, 0 skipped, 0 failed; "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--report", env.dir / "report.jsonl"});
        RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "brimor-batch: no file found\n");
        EXPECT_TRUE(r.out.starts_with(c.summary)) << r.out;
        const Report report = parseReport(testsupport::ReadAll(env.dir / "report.jsonl"));
        EXPECT_TRUE(report.files.empty());
        EXPECT_EQ(report.summary["files"], 0);
        EXPECT_EQ(report.summary["interrupted"], false);

        args = c.args;
        args.insert(args.end(), {"--report", "-", "--quiet"});
        RunResult piped = run(args);
        EXPECT_EQ(piped.status, 1);
        EXPECT_EQ(piped.err, "brimor-batch: no file found\n");
        EXPECT_EQ(parseReport(piped.out).summary["files"], 0);
    }
}

// SIGINT, SIGTERM and SIGHUP in the middle of a run: the files done and in
// progress are reported and signed whole, the others are not started and
// left byte for byte; the report is complete, says it was interrupted, and
// nothing is left beside the files. A second signal ends the program at
// once, the files still whole (a program signed in place may keep what was
// staged past its end); a signal ignored from the start (nohup)
// changes nothing. The authority answers the first four requests and holds
// the next ones until the stop is under way.
TEST_F(BatchRun, StopSignalsEndTheRunCleanly) {
    const std::string tmp = env.dir / "tmp";
    fs::create_directories(tmp);
    env.env["TMPDIR"] = tmp;
    enum Mode { kOnce, kTwice, kIgnored };
    const struct {
        int signal;
        std::string name;
        bool reportOnStdout;
        Mode mode;
    } cases[] = {
        {SIGINT, "SIGINT", true, kOnce},   {SIGTERM, "SIGTERM", false, kOnce}, {SIGHUP, "SIGHUP", true, kOnce},
        {SIGINT, "SIGINT", false, kTwice}, {SIGHUP, "SIGHUP", true, kIgnored},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string label = c.name + (c.mode == kTwice ? " twice" : c.mode == kIgnored ? " ignored" : "");
        SCOPED_TRACE(label);
        const std::string tree = env.dir / ("tree-" + std::to_string(++n));
        const std::string firstFile = build(tree, "victim-00");
        for (int i = 1; i < 16; ++i) fs::copy_file(firstFile, tree + "/victim-" + (i < 10 ? "0" : "") + std::to_string(i));
        std::map<std::string, std::string> originals;
        for (const auto& entry : fs::directory_iterator(tree)) originals[entry.path()] = testsupport::ReadAll(entry.path());
        const std::string reports = env.dir / ("reports-" + std::to_string(n));
        fs::create_directories(reports);
        const std::string reportFile = reports + "/report.jsonl";

        fixtures::tsa::TestTsa tsa;
        env.env["BRIMOR_TSA_URL"] = tsa.Url();
        tsa.HoldAfter(4);
        // One job: four timestamp exchanges at once. Files 1 to 4 are done,
        // 5 to 8 wait for the authority, and one more may wait for an
        // exchange.
        std::vector<std::string> args{BRIMOR_BATCH, "sign", "--cert", first.cert, "--key", first.key, "--jobs", "1",
                                      "--timeout", "600", "--report", c.reportOnStdout ? "-" : reportFile, tree};
        if (c.mode == kIgnored) args.insert(args.begin(), "/usr/bin/nohup");
        Started batch(args, env);
        std::string reportText;
        if (c.reportOnStdout) {
            for (int i = 0; i < 4; ++i) {
                std::optional<std::string> line = batch.OutLine();
                ASSERT_TRUE(line.has_value()) << batch.Err();
                reportText += *line + "\n";
            }
        }
        ASSERT_TRUE(tsa.WaitForRequests(8, std::chrono::seconds(60))) << tsa.Requests();
        ASSERT_EQ(::kill(batch.pid(), c.signal), 0);
        if (c.mode != kIgnored) {
            EXPECT_EQ(batch.ErrLine(), "brimor-batch: interrupted by " + c.name + ": finishing the files in progress");
        }
        if (c.mode == kTwice) {
            ASSERT_EQ(::kill(batch.pid(), c.signal), 0);
        }
        tsa.Hold(false);
        const int status = batch.Wait();

        // Each file signed whole, or untouched; nothing beside them.
        std::set<std::string> names, changed;
        for (const auto& entry : fs::directory_iterator(tree)) names.insert(entry.path());
        EXPECT_EQ(names.size(), originals.size());
        for (const auto& [path, bytes] : originals) {
            SCOPED_TRACE(path);
            ASSERT_TRUE(names.count(path));
            const std::string now = testsupport::ReadAll(path);
            if (now == bytes) continue;
            changed.insert(path);
            RunResult verified = env.Run({BRIMOR_ELF_SIGN, "-f", path}, env.dir.path());
            if (verified.status == 0 || c.mode != kTwice) {
                EXPECT_EQ(verified.status, 0) << verified.out;
                continue;
            }
            // Ended at once while the file was signed in place, before its
            // header took the new part staged past its end: the old file,
            // whole, with bytes after it that the next signing drops.
            EXPECT_TRUE(now.starts_with(bytes)) << now.size() << " bytes, " << bytes.size() << " before";
            RunResult again = env.Run({BRIMOR_BATCH, "sign", "--cert", first.cert, "--key", first.key,
                                       "--no-timestamp", "--quiet", path},
                                      env.dir.path());
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(env.Run({BRIMOR_ELF_SIGN, "-f", path}, env.dir.path()).status, 0);
        }
        EXPECT_TRUE(fs::is_empty(tmp));
        std::vector<std::string> reportsLeft;
        for (const auto& entry : fs::directory_iterator(reports)) reportsLeft.push_back(entry.path());
        if (c.mode == kTwice) {
            // Ended by the second signal, the files in progress with it
            // (the first ones may have been among them, their tokens come):
            // no report takes the name.
            EXPECT_EQ(status, 128 + c.signal);
            EXPECT_LE(changed.size(), 9u);
            EXPECT_TRUE(reportsLeft.empty());
            continue;
        }
        EXPECT_EQ(reportsLeft, c.reportOnStdout ? std::vector<std::string>{} : std::vector<std::string>{reportFile});
        const bool interrupted = c.mode == kOnce;
        EXPECT_EQ(status, interrupted ? 128 + c.signal : 0);
        reportText += c.reportOnStdout ? batch.Out() : testsupport::ReadAll(reportFile);
        const Report report = parseReport(reportText);
        const size_t done = report.files.size();
        if (interrupted) {
            EXPECT_GE(done, 8u);
            EXPECT_LE(done, 9u);
        } else {
            EXPECT_EQ(done, originals.size());
        }
        std::set<std::string> reported;
        for (const nlohmann::ordered_json& object : report.files) {
            SCOPED_TRACE(object.dump());
            EXPECT_EQ(keysOf(object), kSignKeys);
            EXPECT_EQ(object["outcome"], "signed");
            EXPECT_TRUE(object["timestamp"].is_string());
            reported.insert(object["path"].get<std::string>());
        }
        EXPECT_EQ(reported, changed);
        EXPECT_EQ(report.summary["files"], done);
        EXPECT_EQ(report.summary["signed"], done);
        EXPECT_EQ(report.summary["interrupted"], interrupted);
        // The summary line where the report is not; nothing else there.
        const std::string summaryLine = "sign: " + std::to_string(done) + " files: " + std::to_string(done) +
                                        " signed, 0 skipped, 0 failed; ";
        const std::string& console = c.reportOnStdout ? batch.Err() : batch.Out();
        EXPECT_TRUE(console.starts_with(summaryLine)) << console;
        EXPECT_EQ(Lines(console).size(), 1u) << console;
        if (!c.reportOnStdout) {
            EXPECT_EQ(batch.Err(), "");
        }
    }
}

// The progress line is drawn (and at the end cleared) only on a terminal,
// and not with --no-progress or --quiet.
TEST_F(BatchRun, ProgressLineOnlyOnATerminalAndWhenWanted) {
    env.dir.Write("tree/notes", "not signed\n");
    const std::string clear = "\r\x1b[K";
    const struct {
        std::vector<std::string> options;
        bool progress;
    } cases[] = {{{}, true}, {{"--no-progress"}, false}, {{"--quiet"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "(none)" : c.options[0]);
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        std::vector<std::string> args{BRIMOR_BATCH, "verify", "tree"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string shown;
        int status = 0;
        {
            Started batch(args, env, terminal);
            ::close(terminal);
            while (readSome(master, &shown) == Read::kData) {
            }
            status = batch.Wait();
        }
        ::close(master);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(shown.find(clear) != std::string::npos, c.progress) << shown;
    }
}

// Nothing reaches the system log, nor is said about it, unless --syslog is
// given; with it, each failure and the summary are logged.
TEST_F(BatchRun, SystemLogOnlyWhenAsked) {
    const std::string tree = env.dir / "tree";
    env.dir.Write("tree/notes", "not signed\n");
    writeBroken(tree + "/broken");
    const std::string failure = tree + "/broken: ELF file cannot be read: not an ELF file: mismatched ELF version";
    const std::string summary = "verify: 2 files: 0 verified, 0 unsigned, 1 failed, 1 skipped; ";
    const std::string socket = env.dir / "syslog";
    const std::regex record(R"(<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d brimor-batch\[\d+\]: run\.cpp:\d+: (.*)\n)");
    for (const bool listening : {false, true}) {
        for (const bool asked : {false, true}) {
            SCOPED_TRACE(std::string(listening ? "listening" : "no system log") + (asked ? ", --syslog" : ""));
            std::optional<testsupport::SyslogListener> syslog;
            if (listening) syslog.emplace(socket);
            env.env["BRIMOR_SYSLOG_SOCKET"] = socket;
            std::vector<std::string> args{"verify", "--jobs", "1", tree};
            if (asked) args.push_back("--syslog");
            RunResult r = run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.out.starts_with(summary)) << r.out;
            std::string err = "brimor-batch: " + failure + "\n";
            if (asked && !listening) {
                // Asked for and missing: said once.
                const std::regex missing("log\\.cpp:\\d+: <info> syslog is not available: dial unixgram " + socket +
                                         ": connect: no such file or directory\n");
                std::smatch m;
                ASSERT_TRUE(std::regex_search(r.err, m, missing)) << r.err;
                EXPECT_EQ(m.position(0), 0);
                err = m.str(0) + err;
            }
            EXPECT_EQ(r.err, err);
            if (!listening) continue;
            // The run is over: whatever it sent is there to be read now.
            if (!asked) {
                EXPECT_EQ(syslog->Receive(std::chrono::milliseconds(0)), std::nullopt);
                continue;
            }
            const struct {
                int priority;  // daemon facility, warning or info
                std::string text;
                bool prefix;
            } records[] = {{28, failure, false}, {30, summary, true}};
            for (const auto& want : records) {
                std::optional<std::string> got = syslog->Receive(std::chrono::milliseconds(0));
                ASSERT_TRUE(got.has_value());
                std::smatch m;
                ASSERT_TRUE(std::regex_match(*got, m, record)) << *got;
                EXPECT_EQ(std::stoi(m[1].str()), want.priority);
                if (want.prefix) {
                    EXPECT_TRUE(m[2].str().starts_with(want.text)) << m[2].str();
                } else {
                    EXPECT_EQ(m[2].str(), want.text);
                }
            }
            EXPECT_EQ(syslog->Receive(std::chrono::milliseconds(0)), std::nullopt);
        }
    }
}

}  // namespace
