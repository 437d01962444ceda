// brimor-deb-sign: signs a Debian package, or (store-side form) signs digests
// computed elsewhere and writes the signature to a file.
#include <string>
#include <vector>

#include "base/files.h"
#include "cli/flagset.h"
#include "cmd/brimor-deb-sign/sign.h"
#include "cmd/common/options.h"
#include "cmd/common/startup.h"
#include "log/log.h"
#include "subcmd/subcmd.h"

namespace {

// At file scope because usage() takes no arguments when it is handed to SetUsage, yet has to print
// the defaults of the same flag set that main fills.
cli::FlagSet flags;

void usage() {
    logging::ToolLogger().Warning(
        "Usage: \n\tsign   DEB： brimor-deb-sign -f DEB_FILENAME -c CERT_PATH [-k KEY_PATH] "
        "[--wosign-conf=WOSIGN_CONFPATH]  [--timeout TIME] [--force] [--no-timestamp]\noption:");
    flags.PrintDefaults();
}

// The list includes the program name, so five entries mean at least four arguments after it. A
// "-t" or "-d" at any position, even as the value of another option, rules the form out.
bool isStoreSideForm(const std::vector<std::string>& args) {
    if (args.size() < 5) return false;
    for (const auto& a : args)
        if (a == "-t" || a == "-d") return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!startup::Run(startup::Program::DebSign)) return 2;
    const startup::SignerOptions options = startup::DefineSignerOptions(flags);
    std::string* deb = flags.String("f", "", "-f DEB_FILENAME\nthe deb file to be signed");
    flags.SetUsage(usage);

    const std::vector<std::string> args(argv, argv + argc);
    // The parser gets the list without the program name, while `args` keeps it for isStoreSideForm
    // and DebSignWithHash. The empty check keeps begin() + 1 from passing the end when argc is 0.
    cli::ParseOrExit(flags, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
    if (*options.help) {
        usage();
        return 0;
    }
    auto& logger = logging::ToolLogger();
    logger.SetLogLevel(*options.logLevel);

    // Reached only without -f, so a package named by -f takes precedence over the positional form.
    // A failure here exits with 255, not the 1 of package signing.
    if (deb->empty() && isStoreSideForm(args)) {
        if (!subcmd::DebSignWithHash(args)) {
            logger.Warning("failed to sign deb for store-subcmd");
            return 255;
        }
        logger.Warning("success to sign deb for store-subcmd");
        return 0;
    }
    if (deb->empty()) {
        logger.Warning("deb-corbanex：Warning: nothing to do");
        usage();
        return 0;
    }
    if (options.cert->empty()) return 0;
    // The path reaches the archive commands, which run in other directories.
    auto absolute = base::AbsolutePath(*deb);
    if (!absolute) {
        logger.Warning(absolute.error());
        return 1;
    }
    if (auto signed_ = debsign::sign(*options.cert, *absolute, *options.key, *options.wosignConf, *options.force,
                                     *options.noTimestamp, *options.timeout);
        !signed_) {
        logger.Warning(signed_.error());
        return 1;
    }
    logger.Warning("Signed successfully!");
    return 0;
}
