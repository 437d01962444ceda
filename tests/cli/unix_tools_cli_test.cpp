// The three programs as Unix tools: a reader that goes away, and a system
// log that reads slowly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "deb_cli_support.h"
#include "elfbuild/elfbuild.h"

namespace {

using debcli::withoutSites;
using pki::Algorithm;
using testsupport::RunResult;

class UnixToolsCli : public debcli::DebCli {
protected:
    UnixToolsCli() { std::tie(cert, key) = writeSigner(pki::Pki::Get().Signer(Algorithm::kRsa, 2), "appstore"); }

    // Runs `argv` with standard output going into a pipe that nobody reads
    // any more (its reading end closed before the program starts), standard
    // error into a file. The exit status (128 + signal when killed) and
    // standard error.
    RunResult runIntoClosedPipe(const std::vector<std::string>& argv) {
        int pipeFds[2];
        EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        ::close(pipeFds[0]);
        const std::string errPath = env.dir / "stderr.txt";
        std::vector<std::string> envStrings;
        for (const auto& [k, v] : env.env) envStrings.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> copy = argv;
        for (auto& a : copy) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        RunResult r;
        if (rc != 0) return r;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::ifstream in(errPath);
        std::stringstream text;
        text << in.rdbuf();
        r.err = text.str();
        return r;
    }

    std::string cert, key;
};

// The console (standard output) is a pipe whose reader went away: the
// program's work, its verdict on standard error and its exit status stand.
TEST_F(UnixToolsCli, AClosedPipeEndsNothing) {
    // Signing a package.
    const std::string deb = build("piped");
    RunResult s = runIntoClosedPipe({BRIMOR_DEB_SIGN, "-f", deb, "-c", cert, "-k", key, "-no-timestamp"});
    EXPECT_EQ(s.status, 0) << s.err;
    RunResult checked = run(BRIMOR_DEB_VERIFY, {"-f", deb});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

    // Verifying it.
    RunResult v = runIntoClosedPipe({BRIMOR_DEB_VERIFY, "-f", deb});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "[INFO] signature verified!\n");

    // Signing a program.
    const std::string prog = elfbuild::Build({"pipe", "gcc", {"-O1"}, true, false}, "int main(void) { return 0; }\n",
                                             env.dir.path(), "prog");
    ASSERT_FALSE(prog.empty());
    RunResult e = runIntoClosedPipe({BRIMOR_ELF_SIGN, "-f", prog, "-c", cert, "-k", key, "-no-timestamp"});
    EXPECT_EQ(e.status, 0) << e.err;
    RunResult ev = run(BRIMOR_ELF_SIGN, {"-f", prog, "-d"});
    EXPECT_EQ(ev.status, 0) << ev.out << ev.err;
}

// The verification lists are read only when they are regular files: a
// FIFO (which would block for ever) or /dev/zero (which never ends) in
// their place counts as an unreadable list. `timeout` bounds a hang.
TEST_F(UnixToolsCli, SpecialFilesInPlaceOfTheListsAreNotRead) {
    const std::string deb = build("listed");
    ASSERT_EQ(run(BRIMOR_DEB_SIGN, {"-f", deb, "-c", cert, "-k", key, "-no-timestamp"}).status, 0);
    ASSERT_EQ(::mkfifo((env.env["BRIMOR_VERIFY_ETC_DIR"] + "/whitelist").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", env.env["BRIMOR_VERIFY_SHARE_DIR"] + "/blacklist");
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{BRIMOR_DEB_VERIFY, "-h"}, 0},
        {{BRIMOR_DEB_VERIFY, "-f", deb}, 0},
        {{BRIMOR_ELF_SIGN, "-h"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> argv{"/usr/bin/timeout", "60"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = env.Run(argv);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
    }
}

// Every output file is written as a new file that takes the old one's
// place: a write that fails for lack of space (injected by strace into each
// write of the output) or a kill leaves the previous file whole, and nothing
// beside it.
TEST_F(UnixToolsCli, FailedOutputWritesLeaveThePreviousFileWhole) {
    auto& p = pki::Pki::Get();
    const auto [otherCert, otherKey] = writeSigner(p.Signer(Algorithm::kSm2, 2, 2), "other");
    const std::string outDir = env.dir / "out";
    std::filesystem::create_directories(outDir);
    const std::string digest = env.dir.Write("digest.bin", std::string(32, 'd'));
    const std::string prog = elfbuild::Build({"out", "gcc", {"-O1"}, true, false}, "int main(void) { return 0; }\n",
                                             env.dir.path(), "prog");
    ASSERT_FALSE(prog.empty());
    const std::string hex(64, 'a');

    struct Case {
        const char* label;
        std::string output;
        std::vector<std::string> first;   // makes the previous file (nothing: written directly)
        std::vector<std::string> second;  // writes it again
        int failed;                       // the exit status of a failed write
    } cases[] = {
        {"store-side signature file", outDir + "/signinfo",
         {BRIMOR_DEB_SIGN, hex, hex, outDir + "/signinfo", cert, key, "--no-timestamp"},
         {BRIMOR_DEB_SIGN, hex, hex, outDir + "/signinfo", otherCert, otherKey, "--no-timestamp"}, 255},
        {"sign subcommand output", outDir + "/sign.pem",
         {BRIMOR_ELF_SIGN, "sign", "-H", digest, "-s", outDir + "/sign.pem", "-c", cert, "-k", key, "--no-timestamp"},
         {BRIMOR_ELF_SIGN, "sign", "-H", digest, "-s", outDir + "/sign.pem", "-c", otherCert, "-k", otherKey,
          "--no-timestamp"},
         1},
        {"hash output", outDir + "/hash.bin", {},
         {BRIMOR_ELF_SIGN, "hash", "-e", prog, "-H", outDir + "/hash.bin", "-s", outDir + "/s.pem"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.first.empty()) {
            std::ofstream(c.output) << "the previous contents\n";
        } else {
            RunResult made = env.Run(c.first);
            ASSERT_EQ(made.status, 0) << made.out << made.err;
        }
        std::ifstream in(c.output, std::ios::binary);
        const std::string previous((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(previous.empty());
        for (const std::string& fault : {std::string("error=ENOSPC"), std::string("signal=SIGKILL")}) {
            SCOPED_TRACE(fault);
            std::vector<std::string> argv{"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=pwrite64",
                                          "-e", "inject=pwrite64:" + fault, "--"};
            argv.insert(argv.end(), c.second.begin(), c.second.end());
            // LeakSanitizer cannot work under ptrace: in a sanitizer build
            // it would turn every exit status into its own.
            testsupport::ProgramEnv traced;
            traced.env = env.env;
            const std::string asan = traced.env.count("ASAN_OPTIONS") ? traced.env["ASAN_OPTIONS"] + ":" : "";
            traced.env["ASAN_OPTIONS"] = asan + "detect_leaks=0";
            RunResult r = traced.Run(argv);
            EXPECT_EQ(r.status, fault == "error=ENOSPC" ? c.failed : 128 + SIGKILL) << r.out << r.err;
            if (fault == "error=ENOSPC") {
                EXPECT_NE((r.out + r.err).find("write " + c.output + ": no space left on device"), std::string::npos)
                    << r.out << r.err;
            }
            std::ifstream again(c.output, std::ios::binary);
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), previous);
        }
        // Without a fault the output is replaced.
        RunResult ok = env.Run(c.second);
        EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    }
    // Nothing was left beside the outputs.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(outDir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hash.bin", "sign.pem", "signinfo"}));
}

// A system log that takes each record a little while after the last: the
// program waits for room in the queue (the kernel queues ten datagrams),
// so that every record of a busy run arrives, the last ones included.
TEST_F(UnixToolsCli, ASlowSystemLogReceivesEveryRecord) {
    const std::string deb = build("logged");
    ASSERT_EQ(run(BRIMOR_DEB_SIGN, {"-f", deb, "-c", cert, "-k", key, "-no-timestamp"}).status, 0);

    const std::string path = env.dir / "slow-syslog";
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A socket of the test's own, connected to the listener, is writable
    // only while the listener's queue has room.
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::atomic<bool> done{false};
    std::atomic<int> received{0};
    std::thread reader([&] {
        // Nothing is read until the queue is full (or the program is done);
        // then one record at a time, slowly.
        while (!done) {
            pollfd p{probe, POLLOUT, 0};
            if (::poll(&p, 1, 10) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        char buffer[8192];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                if (::recv(fd, buffer, sizeof buffer, 0) > 0) received++;
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            } else if (done) {
                break;
            }
        }
    });
    env.env["BRIMOR_SYSLOG_SOCKET"] = path;
    RunResult r = run(BRIMOR_DEB_VERIFY, {"-logLevel", "6", "-f", deb});
    done = true;
    reader.join();
    ::close(probe);
    ::close(fd);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Each record the console shows went to the system log too.
    size_t shown = 0;
    for (const std::string& line : testsupport::Lines(r.out))
        if (line.rfind("<", 0) == 0) shown++;
    EXPECT_GT(shown, 10u) << r.out;
    EXPECT_EQ(static_cast<size_t>(received.load()), shown) << r.out;
}

}  // namespace
