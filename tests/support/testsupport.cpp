#include "support/testsupport.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace testsupport {

TestDir::TestDir() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp() replaces the six X's inside `pattern` itself, so
    // afterwards the string holds the real directory name.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brimor-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TestDir::~TestDir() {
    // The error_code overload keeps the destructor from throwing; what cannot be removed stays
    // behind silently.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TestDir::Write(const std::string& name, const std::string& contents) const {
    std::string path = *this / name;
    // Lets a name such as "etc/blacklist" work before "etc" exists. The stream below is a
    // temporary, so the file is flushed and closed before its path is returned.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    return path;
}

RunResult Run(const std::vector<std::string>& argv, const Environment& env, const std::string& cwd) {
    int outPipe[2], errPipe[2];
    // Close-on-exec matters for the writing ends: a copy inherited by this child, or by one
    // started from another thread, would hold the pipe open and delay the end of file. The
    // duplicates made on 1 and 2 do not carry the flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // The pointers refer into the strings of `envStrings`, which must be complete by now: adding
    // to it later could move them.
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid;
    // argv[0] must be a path, as posix_spawn() does not search PATH.
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    // After this the parent gives up its own writing ends; while it held one, the reading loop
    // would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    RunResult result;
    // posix_spawn() returns the error number, so the message is made from `rc` and not from errno.
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    // Both pipes are served together. Reading one to its end first would deadlock as soon as the
    // program filled the other and blocked on it.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            // poll() skips negative descriptors, which is how a finished pipe leaves the set. Any
            // event leads to a read, since a hang-up without data must be seen as end of file.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by SIGKILL (9) is reported as 137, as a shell would.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

ProgramEnv::ProgramEnv() {
    const char* path = std::getenv("PATH");
    env["PATH"] = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    env["HOME"] = dir.path();
    env["TMPDIR"] = dir.path();
    env["LANG"] = "C.UTF-8";
    env["TZ"] = "UTC";
    // This path and the next are only named, not created, so nothing exists there unless a test
    // puts it there.
    env["BRIMOR_SYSLOG_SOCKET"] = dir / "no-syslog";
    env["BRIMOR_DEBUG_MARKER"] = dir / "no-debug-marker";
    env["BRIMOR_ENTROPY_FILE"] = dir.Write("entropy_avail", "256\n");
    std::filesystem::create_directories(dir / "certs");
    std::filesystem::create_directories(dir / "internal_appstore");
    std::filesystem::create_directories(dir / "verify-etc");
    std::filesystem::create_directories(dir / "verify-share");
    env["BRIMOR_CERT_DIR"] = dir / "certs/";
    env["BRIMOR_INTERNAL_APPSTORE_DIR"] = dir / "internal_appstore";
    env["BRIMOR_VERIFY_ETC_DIR"] = dir / "verify-etc";
    env["BRIMOR_VERIFY_SHARE_DIR"] = dir / "verify-share";
    env["BRIMOR_WOSIGN_CONF"] = dir / "wosign.conf";
    env["BRIMOR_INSTALL_POLICY"] = dir / "install-policy.conf";
    env["BRIMOR_TSA_URL"] = "http://127.0.0.1:9";
    // No machine's configuration file reaches the programs under test.
    env["BRIMOR_CONF"] = dir / "brimor.conf";
    // The environment is built from nothing, so sanitizer settings of the test process must be
    // handed on explicitly.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
    if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) env["UBSAN_OPTIONS"] = ubsan;
}

SyslogListener::SyslogListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path: the copy below brings no terminator and relies on a
    // zero left over from the initialisation.
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("syslog socket");
    std::memcpy(addr.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    // bind() refuses a name that already exists, hence the unlink before it.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind syslog");
}

SyslogListener::~SyslogListener() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
}

std::optional<std::string> SyslogListener::Receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buffer[65536];
    // One call takes one whole datagram, so records are never joined. An empty record gives an
    // empty string, which differs from no record.
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A final line feed adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a",
    // "" and "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string WithoutSites(const std::string& out) {
    // Only a lower-case level followed by one space and a .cpp site matches; other text passes
    // through unchanged. Static, so that the expression is built once.
    static const std::regex site("(<[a-z]+>) [A-Za-z0-9_.-]+\\.cpp:[0-9]+:");
    return std::regex_replace(out, site, "$1 @");
}

namespace {

// The address space the process has now, from /proc/self/status (VmSize).
size_t addressSpaceNow() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value is in kB: stoull() skips the blanks before the number and stops at the unit,
        // so "VmSize: 2048 kB" gives 2097152 bytes.
        if (line.rfind("VmSize:", 0) == 0) return static_cast<size_t>(std::stoull(line.substr(7))) * 1024;
    }
    return 0;
}

// The number of threads of the process, from /proc/self/status (Threads).
size_t threadsNow() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return static_cast<size_t>(std::stoull(line.substr(8)));
    }
    return 0;
}

}  // namespace

// Decided when this file is compiled. GCC defines the macros and Clang answers through
// __has_feature, which is tested in a nested #if because a compiler without it could not parse the
// call.
bool MemoryLimitEnforced() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

bool UnderMemoryLimit(size_t headroom, const std::function<void()>& body) {
    // A child forked while another thread holds a lock (the allocator's, a
    // library's) waits for it forever.
    if (const size_t threads = threadsNow(); threads != 1) {
        ADD_FAILURE() << "UnderMemoryLimit forks: the test process must have one thread, it has " << threads;
        return false;
    }
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return false;
    }
    if (child == 0) {
        if (MemoryLimitEnforced()) {
            // Measured in the child itself, so that `headroom` comes on top of what is already
            // mapped: with 300 MiB in use and 64 MiB of headroom the limit is 364 MiB.
            const size_t now = addressSpaceNow();
            if (now == 0) {
                std::fprintf(stderr, "cannot read the address space size\n");
                ::_exit(3);
            }
            const rlimit limit{now + headroom, now + headroom};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) {
                std::fprintf(stderr, "setrlimit: %s\n", std::strerror(errno));
                ::_exit(3);
            }
        }
        // The exit code carries the outcome to the parent: 0 passed, 1 an expectation failed, 2 an
        // allocation failed, 3 no limit could be set.
        int status = 0;
        try {
            body();
            status = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "an allocation failed under the memory limit\n");
            status = 2;
        }
        // _exit() skips the stdio flush along with the exit handlers, so the child's failure
        // messages would be lost without these calls.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return false;
        }
    }
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "the child died of signal " << WTERMSIG(status)
                      << " (a crash, or an allocation beyond the memory limit that ended it)";
        return false;
    }
    // A code outside 0 to 3 adds no message here but still makes the result false.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 2) ADD_FAILURE() << "an allocation failed under the memory limit";
    if (code == 3) ADD_FAILURE() << "the memory limit could not be set";
    if (code == 1) ADD_FAILURE() << "the child's expectations failed (above)";
    return code == 0;
}

bool WaitForLockWaiters(const std::string& path, int count) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    char id[64];
    // A lock line names its file as major:minor:inode followed by a space. The colon and the space
    // around the number keep inode 678 from matching 5678.
    std::snprintf(id, sizeof id, ":%lu ", static_cast<unsigned long>(st.st_ino));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream locks("/proc/locks");
        int waiting = 0;
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find(id) != std::string::npos) waiting++;
        if (waiting >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<RunResult> RunAllAfterLock(const std::string& path, const std::vector<std::function<RunResult()>>& runs,
                                       bool* allWaited) {
    *allWaited = false;
    // Close-on-exec is essential: flock() belongs to the open file, so a program that inherited
    // this descriptor would keep the lock after it is closed here.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock " << path << ": " << std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return {};
    }
    std::vector<std::future<RunResult>> started;
    // Each run needs its own thread at once; a deferred one would start only at get() and never be
    // seen waiting.
    for (const auto& run : runs) started.push_back(std::async(std::launch::async, run));
    *allWaited = WaitForLockWaiters(path, static_cast<int>(runs.size()));
    ::close(fd);
    // The lock is already released here, even if not all runs were seen waiting; calling get()
    // before that would block on runs that wait for it. Results follow the order of `runs`, not of
    // completion.
    std::vector<RunResult> results;
    for (auto& s : started) results.push_back(s.get());
    return results;
}

}  // namespace testsupport
