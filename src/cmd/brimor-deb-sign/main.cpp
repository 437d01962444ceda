// brimor-deb-sign: signs a Debian package, or (store-side form) signs digests
// computed elsewhere and writes the signature to a file.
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
        "Usage: \n\tsign   DEB： brimor-deb-sign -f DEB_FILENAME -c CERT_PATH [-k KEY_PATH] "
        "[--wosign-conf=WOSIGN_CONFPATH]  [--timeout TIME] [--force] [--no-timestamp]\noption:");
    flags.PrintDefaults();
}

bool isStoreSideForm(const std::vector<std::string>& args) {
    if (args.size() < 5) return false;
    for (const auto& a : args)
        if (a == "-t" || a == "-d") return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    startup::Run(startup::Program::DebSign);
    const startup::SignerOptions options = startup::DefineSignerOptions(flags);
    std::string* deb = flags.String("f", "", "-f DEB_FILENAME\nthe deb file to be signed");
    flags.SetUsage(usage);

    const std::vector<std::string> args(argv, argv + argc);
    cli::ParseOrExit(flags, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
    if (*options.help) {
        usage();
        return 0;
    }
    auto& logger = logging::ToolLogger();
    logger.SetLogLevel(*options.logLevel);

    if (deb->empty() && isStoreSideForm(args)) {
        logger.Warning("signing digests is not available in this build");
        logger.Warning("failed to sign deb for store-subcmd");
        return 255;
    }
    if (deb->empty()) {
        logger.Warning("deb-corbanex：Warning: nothing to do");
        usage();
        return 0;
    }
    if (options.cert->empty()) return 0;
    logger.Warning("signing Debian packages is not available in this build");
    return 1;
}
