#include "cmd/common/startup.h"

#include <unistd.h>

#include <csignal>
#include <chrono>

#include "acl/acl.h"
#include "cert/cert.h"
#include "log/log.h"
#include "time3161/entropy.h"

namespace startup {

bool Run(Program program) {
    // A write past the file-size limit fails like any other write, so that
    // the command can clean up and report it, instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    // A reader that went away (`| head`, a closed pipe) must not end the
    // program: console writes that fail are ignored, and the verdict on
    // standard error and the exit status stand.
    ::signal(SIGPIPE, SIG_IGN);
    // brimor-batch reports each file's outcome itself, on its console and in
    // its report, and writes to the system log only when asked to (its
    // --syslog, through a logger of its own): its process-wide loggers have
    // no system-log output, and are silent from the start, so that nothing
    // the packages log while the program starts reaches standard output,
    // which may be the report.
    const bool batch = program == Program::Batch;
    logging::Init(!batch);
    if (batch) logging::ToolLogger().SetLogLevel(logging::LevelDisable);
    cert::Init();
    cert::LoadTrustList();
    if (base::Status started = time3161::Startup(); !started) {
        const std::string line = "fatal error: " + started.error().message() + "\n";
        (void)!::write(2, line.data(), line.size());
        return false;
    }
    // The verifiers' policy layer: its lists are read once, here.
    if (program != Program::DebSign) acl::LoadLists();
    return true;
}

long long NowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace startup
