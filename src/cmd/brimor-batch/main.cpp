// brimor-batch: signs and verifies ELF files and Debian packages a whole
// tree at a time, with one key (or one hardware-key login) per run.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "base/budget.h"
#include "base/files.h"
#include "cmd/brimor-batch/commands.h"
#include "cmd/common/startup.h"
#include "log/log.h"

namespace {

constexpr char kUsage[] =
    "Usage: brimor-batch COMMAND [OPTION]... PATH...\n"
    "Sign and verify ELF files and Debian packages, whole trees at a time.\n"
    "\n"
    "  brimor-batch sign --cert CERT (--key KEY | --wosign-conf CONF) [--no-timestamp]\n"
    "                    [--timeout N] [--force] [--jobs N] [--report FILE] PATH...\n"
    "  brimor-batch verify [--type TYPE] [--jobs N] [--report FILE] PATH...\n"
    "  brimor-batch sign-digests --cert CERT (--key KEY | --wosign-conf CONF)\n"
    "                    [--no-timestamp] [--timeout N] [--force] [--jobs N] [--report FILE] DIR\n"
    "\n"
    "Commands:\n"
    "  sign          sign every ELF file and Debian package found under the PATHs\n"
    "  verify        verify every ELF file and Debian package found under the PATHs\n"
    "  sign-digests  sign every NAME.hash (with NAME.chunk) in DIR into NAME.sig\n"
    "\n"
    "Options:\n"
    "      --cert CERT         the signer's certificate\n"
    "      --key KEY           the signer's private key file\n"
    "      --wosign-conf CONF  sign with the hardware key this file configures\n"
    "      --no-timestamp      do not timestamp the signatures\n"
    "      --timeout N         time limit of each timestamp exchange, in seconds\n"
    "      --force             sign again what this certificate already signed\n"
    "  -t, --type TYPE         the certificate type required: 1 developer,\n"
    "                          2 app store, 3 internal app store\n"
    "  -j, --jobs N            files worked on at once (default: the number of cores)\n"
    "      --report FILE       write each file's outcome to FILE as JSON Lines\n"
    "  -h, --help              show this help and exit\n"
    "  -V, --version           show the version and exit\n"
    "\n"
    "Exit status: 0 when every file was signed or verified (or skipped), 1 when\n"
    "any failed, 2 for a usage error.\n";

void writeTo(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

int usageError(const std::string& message) {
    writeTo(2, "brimor-batch: " + message + "\nTry 'brimor-batch --help' for more information.\n");
    return 2;
}

bool parseNumber(const char* text, int64_t low, int64_t high, int64_t* out) {
    const char* end = text + std::strlen(text);
    auto [stop, ec] = std::from_chars(text, end, *out, 10);
    return ec == std::errc() && stop == end && end != text && *out >= low && *out <= high;
}

enum : int { kCert = 256, kKey, kWosignConf, kNoTimestamp, kTimeout, kForce, kReport };

// Reads the options after the command word; 0 to go on, else the exit status.
int parse(int argc, char** argv, batch::CommandLine* line) {
    const bool signs = line->command != "verify";
    static const option kOptions[] = {
        {"cert", required_argument, nullptr, kCert},
        {"key", required_argument, nullptr, kKey},
        {"wosign-conf", required_argument, nullptr, kWosignConf},
        {"no-timestamp", no_argument, nullptr, kNoTimestamp},
        {"timeout", required_argument, nullptr, kTimeout},
        {"force", no_argument, nullptr, kForce},
        {"type", required_argument, nullptr, 't'},
        {"jobs", required_argument, nullptr, 'j'},
        {"report", required_argument, nullptr, kReport},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    optind = 1;
    int64_t number = 0;
    for (;;) {
        const int previous = optind;
        const int c = getopt_long(argc, argv, "+:t:j:hV", kOptions, nullptr);
        if (c == -1) break;
        const std::string given = previous < argc ? argv[previous] : "";
        const bool forSigning = c == kCert || c == kKey || c == kWosignConf || c == kNoTimestamp || c == kTimeout ||
                                c == kForce;
        if ((forSigning && !signs) || (c == 't' && signs))
            return usageError("option '" + given.substr(0, given.find('=')) + "' is not an option of " + line->command);
        switch (c) {
            case kCert: line->cert = optarg; break;
            case kKey: line->key = optarg; break;
            case kWosignConf: line->wosignConf = optarg; break;
            case kNoTimestamp: line->noTimestamp = true; break;
            case kForce: line->force = true; break;
            case kTimeout:
                if (!parseNumber(optarg, 0, 86400, &number)) return usageError("invalid timeout '" + std::string(optarg) + "'");
                line->timeout = number;
                break;
            case 't':
                if (!parseNumber(optarg, 0, 4, &number)) return usageError("invalid certificate type '" + std::string(optarg) + "'");
                line->type = static_cast<int>(number);
                break;
            case 'j':
                if (!parseNumber(optarg, 1, 1024, &number)) return usageError("invalid number of jobs '" + std::string(optarg) + "'");
                line->jobs = static_cast<unsigned>(number);
                break;
            case kReport: line->report = optarg; break;
            case 'h': writeTo(1, kUsage); return -1;
            case 'V': writeTo(1, "brimor-batch " BRIMOR_VERSION "\n"); return -1;
            case ':': return usageError("option '" + given + "' requires an argument");
            default: return usageError("unrecognized option '" + given + "'");
        }
    }
    for (int i = optind; i < argc; ++i) line->paths.emplace_back(argv[i]);
    if (line->paths.empty()) return usageError(line->command == "sign-digests" ? "no DIR given" : "no PATH given");
    if (line->command == "sign-digests" && line->paths.size() > 1) return usageError("sign-digests takes one DIR");
    if (signs) {
        if (line->cert.empty()) return usageError("--cert is required");
        if (line->key.empty() == line->wosignConf.empty())
            return usageError("give one of --key and --wosign-conf");
    }
    // Paths are absolute from here: they are named in the report and given
    // to the signing code, which requires it.
    for (std::string& path : line->paths) {
        auto absolute = base::AbsolutePath(path);
        if (!absolute) return usageError(absolute.error().message());
        path = *absolute;
    }
    return 0;
}

int run(int argc, char** argv) {
    if (argc < 2) return usageError("no command given");
    const std::string word = argv[1];
    if (word == "-h" || word == "--help") {
        writeTo(1, kUsage);
        return 0;
    }
    if (word == "-V" || word == "--version") {
        writeTo(1, "brimor-batch " BRIMOR_VERSION "\n");
        return 0;
    }
    if (word != "sign" && word != "verify" && word != "sign-digests") return usageError("unknown command '" + word + "'");
    batch::CommandLine line;
    line.command = word;
    line.jobs = std::max(1u, std::thread::hardware_concurrency());
    if (const int parsed = parse(argc - 1, argv + 1, &line); parsed != 0) return parsed < 0 ? 0 : parsed;

    if (!startup::Run(startup::Program::Batch)) return 2;
    // One budget of threads at work for the whole run: the workers on their
    // files and the helpers of the digests and of the writes share the
    // processors (or the jobs asked for, when more), so that files worked
    // on at once do not each start a thread per processor.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    base::WorkBudget::Process().SetLimit(std::max(cores, line.jobs));
    // The programs' own messages are for one file at a time; here each
    // file's outcome is reported instead.
    logging::ToolLogger().SetLogLevel(logging::LevelDisable);
    if (word == "sign") return batch::Sign(line);
    if (word == "verify") return batch::Verify(line);
    return batch::SignDigests(line);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        writeTo(2, std::string("brimor-batch: ") + e.what() + "\n");
        return 1;
    }
}
