// brimor-deb-verify: verifies the signature of a Debian package.
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include "base/files.h"
#include "cli/flagset.h"
#include "cmd/brimor-deb-verify/verify.h"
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

// Writes straight to descriptor 2, so the logger's level has no say in it. The `!` with the cast
// consumes the result, and a short or failed write is ignored.
void writeStderr(const std::string& text) { (void)!::write(2, text.data(), text.size()); }

// A decimal integer with an optional sign; anything else counts as 0.
int64_t decimalOrZero(const std::string& text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars takes a minus sign but no plus, so a plus is stepped over first. The test for a
    // following minus keeps "+-5" from being read as -5; a lone "+" leaves an empty range, which
    // fails below and gives 0.
    if (begin != end && *begin == '+' && ++begin != end && *begin == '-') return 0;
    int64_t value = 0;
    auto [stop, ec] = std::from_chars(begin, end, value, 10);
    // The whole text must be used and must fit: "12x" stops at the x and gives 0, as does a number
    // beyond 64 bits.
    return ec == std::errc() && stop == end ? value : 0;
}

// The positional form: DEB_PATH [-d | -t N | -t N -d]. False when the list
// has 3, 4 or 5 arguments that fit none of these shapes.
bool parseDumpTypeCommand(const std::vector<std::string>& args, int64_t& type, bool& dump) {
    // The count includes the program name and the path, so the options start at index 2: "prog
    // a.deb -t 2 -d" has five entries and sets type 2 and dump. Other counts are accepted with
    // both values left as they were.
    switch (args.size()) {
        case 3:
            if (args[2] != "-d") return false;
            dump = true;
            return true;
        case 4:
            if (args[2] != "-t") return false;
            type = decimalOrZero(args[3]);
            return true;
        case 5:
            if (args[2] != "-t" || args[4] != "-d") return false;
            type = decimalOrZero(args[3]);
            dump = true;
            return true;
        default: return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!startup::Run(startup::Program::DebVerify)) return 2;
    std::string* deb = flags.String("f", "", "-f DEB_FILENAME\nthe deb file to be signed");
    bool* help = flags.Bool("h", false, "this help");
    int64_t* logLevel = flags.Int("logLevel", 4, startup::kLogLevelHelp);
    int64_t* type = flags.Int("t", 0,
                              "-t CERT_TYPE\nthe specified the certificate type to verify\noptional argument\n1 for "
                              "developer certificate\n2 for appstore  certificate\n3 for internal appstore certificate");
    bool* dump = flags.Bool("d", false, startup::kDumpHelp);
    flags.SetUsage(usage);

    const std::vector<std::string> args(argv, argv + argc);
    cli::ParseOrExit(flags, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
    if (*help) {
        usage();
        return 0;
    }
    auto& logger = logging::ToolLogger();
    logger.SetLogLevel(*logLevel);

    std::string path = *deb;
    // Without -f the raw list is read by position, and what it holds overwrites the values parsed
    // for -t and -d, so the checks below serve both forms.
    if (path.empty()) {
        if (args.size() < 2) {
            usage();
            return 0;
        }
        path = args[1];
        if (!parseDumpTypeCommand(args, *type, *dump)) {
            logger.Warning(
                "usage: brimor-deb-verify DEB_PATH -t 1/2/3 -d\n1 for developer certificate\n2 for appstore  "
                "certificate\n3 for internal appstore certificate");
            return 0;
        }
    }
    if (path.empty()) {
        logger.Warning("deb-corbanex：Warning: nothing to do");
        usage();
        return 0;
    }
    auto absolute = base::AbsolutePath(path);
    path = absolute ? *absolute : std::string();
    // 0 passes because it is the default of -t and what decimalOrZero gives for unreadable text.
    // The bounds also make the narrowing to int in the call below lossless.
    if (*type < 0 || *type > 4) {
        logger.Warning("deb verify -t type (1/2/3) failed");
        usage();
        return 0;
    }
    // verify() reports the cause of a failure itself or leaves it to the checker, so just the
    // verdict is added here.
    if (debverify::verify(path, static_cast<int>(*type), *dump)) {
        writeStderr("[INFO] signature verified!\n");
        return 0;
    }
    writeStderr("[ERROR] verify deb file failed!\n");
    return 1;
}
