/*
 * Starts a program directly with posix_spawn, with no shell to reinterpret the arguments, and
 * blocks until it ends. When the caller wants the output, a pipe takes both output streams and is
 * read to its end before the exit status is collected. The steps depend on that order: the
 * parent's write end is closed first, then the pipe is drained, then the child is reaped.
 */
#include "base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"

extern char** environ;

namespace base {

Result<int> RunProgram(const std::vector<std::string>& argv, bool searchPath, std::string* output,
                       const std::string& workDir) {
    if (argv.empty()) return Error("no program to run");
    // The pointers borrow the strings of `argv`, which must outlive the spawn call. The null entry
    // added last marks the end of the vector.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    UniqueFd readEnd, writeEnd;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr) {
        int pipeFds[2] = {-1, -1};
        // Close-on-exec keeps both original descriptors out of the new program; the duplicates
        // made at 1 and 2 lack the flag and stay open there.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return Error("pipe: " + ErrnoText(errno));
        }
        readEnd.reset(pipeFds[0]);
        writeEnd.reset(pipeFds[1]);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    }
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    pid_t pid = 0;
    int rc = searchPath ? ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                        : ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) {
        // While the parent holds a write end, read never reports end of file, so the loop below
        // would hang.
        writeEnd.reset();
        if (rc == 0) {
            char buffer[4096];
            // Draining comes before waitpid because a child that fills the pipe blocks until
            // someone reads. Bytes are appended, so what `output` already held stays in front.
            for (;;) {
                ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                output->append(buffer, static_cast<size_t>(n));
            }
        }
        readEnd.reset();
    }
    // posix_spawn returns its error number instead of setting errno. No child exists to wait for
    // in this case.
    if (rc != 0) return Error("fork/exec " + argv[0] + ": " + ErrnoText(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error("wait " + argv[0] + ": " + ErrnoText(errno));
    }
    if (WIFSIGNALED(status)) return Error("signal: " + std::to_string(WTERMSIG(status)));
    return WEXITSTATUS(status);
}

}  // namespace base
