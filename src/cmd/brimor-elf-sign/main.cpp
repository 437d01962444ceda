// brimor-elf-sign: signs and verifies ELF files, and runs the subcommands of
// the split signing workflow (hash, sign, attach-sign).
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "cli/flagset.h"
#include "cmd/brimor-elf-sign/commands.h"
#include "cmd/common/options.h"
#include "cmd/common/startup.h"
#include "log/log.h"
#include "subcmd/subcmd.h"

namespace {

// Shared by main, which defines and parses the flags, and usage(), which is registered as a
// callback without arguments.
cli::FlagSet flags;

void usage() {
    logging::ToolLogger().Warning(
        "Usage: \n\tsign   ELF: brimor-elf-sign -f ELF_PATH -c CERT_PATH [-k KEY_PATH] "
        "[--wosign-conf=WOSIGN_CONF] [--timeout TIME] [--force] [--no-timestamp]\n\tverify ELF: brimor-elf-sign "
        "-f ELF_PATH [-d]\noption:");
    flags.PrintDefaults();
}

// 2 when the first argument is no subcommand word; otherwise 0 or 1 for the
// subcommand's success or failure.
int handleSubCommand(const std::vector<std::string>& args) {
    // Index 0 is the program name, so a subcommand word needs at least two entries. The
    // subcommands get the whole list, with their own arguments starting at index 2.
    if (args.size() < 2) return 2;
    const std::string& word = args[1];
    bool ok;
    if (word == "hash") {
        ok = subcmd::HashSubcmd(args);
    } else if (word == "sign") {
        ok = subcmd::SignSubcmd(args);
    } else if (word == "attach-sign") {
        ok = subcmd::AttachSignSubcmd(args);
    } else {
        return 2;
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (!startup::Run(startup::Program::ElfSign)) return 2;
    // Taken before the flags are parsed, so the times logged below cover parsing as well as the
    // signing or verifying.
    const long long start = startup::NowMillis();

    const startup::SignerOptions options = startup::DefineSignerOptions(flags);
    std::string* elf = flags.String("f", "", "-f ELF_FILEPATH\nthe elf file to be signed, this argument must be present");
    bool* dump = flags.Bool("d", false, startup::kDumpHelp);
    flags.SetUsage(usage);

    const std::vector<std::string> args(argv, argv + argc);
    cli::ParseOrExit(flags, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));

    if (*options.help) {
        usage();
        return 0;
    }
    auto& logger = logging::ToolLogger();
    logger.SetLogLevel(*options.logLevel);

    // Runs after flag parsing and the -h check, on the unparsed list, so a subcommand word in
    // first place wins over the flag form. Results 0 and 1 imply that args[1] exists, since
    // shorter lists give 2 and fall through to the flags.
    switch (handleSubCommand(args)) {
        case 0: logger.Warning(args[1], "execute success!"); return 0;
        case 1: logger.Warning(args[1], "execute failed!"); return 1;
        default: break;
    }

    if (elf->empty()) {
        logger.Warning("elf-corbanex：Warning: nothing to do");
        usage();
        return 0;
    }
    auto absolute = base::AbsolutePath(*elf);
    *elf = absolute ? *absolute : std::string();

    // The presence of -c picks the command: with a certificate the file is signed and -d has no
    // effect, without one it is verified and the other signing options go unused.
    if (!options.cert->empty()) {
        base::Status signed_ = elfsign::sign(*options.cert, *elf, *options.key, *options.wosignConf, *options.force,
                                                *options.noTimestamp, *options.timeout);
        // Logged before the result is looked at, so a failed signing reports its time too.
        logger.Info("use time (ms):", startup::NowMillis() - start);
        if (!signed_) {
            logger.Warning(signed_.error());
            return 1;
        }
        logger.Warning("Signed successfully!");
        return 0;
    }
    base::Status verified = elfsign::verify(*elf, *dump);
    logger.Info("use time (ms):", startup::NowMillis() - start);
    if (!verified) {
        logger.Warning(verified.error());
        return 1;
    }
    logger.Warning("Verified successfully!");
    return 0;
}
