// brimor-deb-verify: verifies the signature of a Debian package.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "cli/flagset.h"
#include "cmd/common/options.h"
#include "cmd/common/startup.h"
#include "log/log.h"

namespace {

cli::FlagSet flags;

void usage() {
    logging::ToolLogger().Warning(
        "Usage: \n\tverify DEB： brimor-deb-verify -f DEB_FILENAME [-t cert-type] [-d]\noption:");
    flags.PrintDefaults();
}

void writeStderr(const std::string& text) { (void)!::write(2, text.data(), text.size()); }

}  // namespace

int main(int argc, char** argv) {
    startup::Run(startup::Program::DebVerify);
    std::string* deb = flags.String("f", "", "-f DEB_FILENAME\nthe deb file to be signed");
    bool* help = flags.Bool("h", false, "this help");
    int64_t* logLevel = flags.Int("logLevel", 4, startup::kLogLevelHelp);
    flags.Int("t", 0,
              "-t CERT_TYPE\nthe specified the certificate type to verify\noptional argument\n1 for developer "
              "certificate\n2 for appstore  certificate\n3 for internal appstore certificate");
    flags.Bool("d", false, startup::kDumpHelp);
    flags.SetUsage(usage);

    const std::vector<std::string> args(argv, argv + argc);
    cli::ParseOrExit(flags, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
    if (*help) {
        usage();
        return 0;
    }
    auto& logger = logging::ToolLogger();
    logger.SetLogLevel(*logLevel);

    if (deb->empty() && args.size() < 2) {
        usage();
        return 0;
    }
    writeStderr("verifying Debian packages is not available in this build\n");
    writeStderr("[ERROR] verify deb file failed!\n");
    return 1;
}
