// Helpers shared by the tests: running the built programs with a private
// environment, temporary trees, and a system-log listener.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/budget.h"

namespace testsupport {

// A private temporary directory, removed with its contents at the end.
class TestDir {
public:
    TestDir();
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;
    ~TestDir();
    const std::string& path() const { return path_; }
    // path()/name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file below the directory and returns its path.
    std::string Write(const std::string& name, const std::string& contents) const;

private:
    std::string path_;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

using Environment = std::map<std::string, std::string>;

// Runs a program with exactly the given environment, capturing standard
// output and standard error separately.
RunResult Run(const std::vector<std::string>& argv, const Environment& env, const std::string& cwd = "");

// An environment for the programs that points every setting into a private
// tree: an unreachable system log, an entropy file reporting plenty, empty
// trust directories.
class ProgramEnv {
public:
    ProgramEnv();
    Environment env;
    TestDir dir;
    RunResult Run(const std::vector<std::string>& argv, const std::string& cwd = "") const {
        return testsupport::Run(argv, env, cwd);
    }
};

// A datagram socket bound at a path, standing in for the system log.
class SyslogListener {
public:
    explicit SyslogListener(const std::string& path);
    SyslogListener(const SyslogListener&) = delete;
    SyslogListener& operator=(const SyslogListener&) = delete;
    ~SyslogListener();
    // The next record, or nothing when none arrives within `wait`.
    std::optional<std::string> Receive(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Runs `body` in a child process whose address space may grow by at most
// `headroom` bytes beyond what it has when it starts (RLIMIT_AS), so that an
// allocation sized by a lying length fails the test instead of passing
// unnoticed. Expectations that fail in the child are reported by the child;
// a failed allocation or a crash is reported here. Returns whether the child
// ran `body` to its end without a failure.
//
// Under AddressSanitizer or ThreadSanitizer, which reserve terabytes of
// address space, no limit can be set: `body` then runs in the child without
// one (MemoryLimitEnforced() says which).
//
// The process must have a single thread when it is called (a child forked
// beside a thread that holds a lock can wait for it forever): end servers and
// workers first.
bool UnderMemoryLimit(size_t headroom, const std::function<void()>& body);
bool MemoryLimitEnforced();

// Waits until `count` processes wait for a lock on the file `path`
// (/proc/locks lists them with "->"), at most 30 seconds; whether they do.
bool WaitForLockWaiters(const std::string& path, int count);

// Starts every run while this process holds an exclusive lock on `path`, lets
// it go once all of them wait for it, and returns their results in order.
// `allWaited` says whether they all did.
std::vector<RunResult> RunAllAfterLock(const std::string& path, const std::vector<std::function<RunResult()>>& runs,
                                       bool* allWaited);

// The whole contents of a file; "" when it cannot be read.
std::string ReadAll(const std::string& path);

// Lines of a text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);

// Console lines with the call site replaced by "@", so that the tests do not
// depend on line numbers: "<warning> main.cpp:12: x" reads "<warning> @ x".
std::string WithoutSites(const std::string& out);

// The process's budget set to `limit` for a test, with one place held as a
// batch's worker holds one while it works on its file.
class ProcessBudget {
public:
    explicit ProcessBudget(unsigned limit) {
        base::WorkBudget::Process().SetLimit(limit);
        base::WorkBudget::Process().Acquire();
    }
    ~ProcessBudget() {
        base::WorkBudget::Process().Release();
        base::WorkBudget::Process().SetLimit(0);
    }
};

}  // namespace testsupport
