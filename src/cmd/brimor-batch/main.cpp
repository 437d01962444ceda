// brimor-batch: signs and verifies ELF files and Debian packages a whole
// tree at a time, with one key (or one hardware-key login) per run.
#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/budget.h"
#include "base/files.h"
#include "cmd/brimor-batch/commands.h"
#include "cmd/brimor-batch/apthook.h"
#include "cmd/brimor-batch/doctor.h"
#include "cmd/brimor-batch/run.h"
#include "cmd/common/startup.h"
#include "log/log.h"

namespace {

constexpr char kUsage[] =
    "Usage: brimor-batch COMMAND [OPTION]... PATH...\n"
    "Sign and verify ELF files and Debian packages, whole trees at a time.\n"
    "\n"
    "  brimor-batch sign --cert CERT (--key KEY | --wosign-conf CONF | --pkcs11 URI)\n"
    "                    [--no-timestamp] [--timeout N] [--force | --skip-signed]\n"
    "                    [--no-cover-image]\n"
    "                    [--dry-run] [--exclude GLOB]... [--jobs N] [--report FILE]\n"
    "                    [--quiet] [--no-progress] [--syslog] PATH...\n"
    "  brimor-batch verify [--type TYPE] [--require-signed] [--require-image]\n"
    "                    [--dry-run]\n"
    "                    [--exclude GLOB]... [--jobs N] [--report FILE]\n"
    "                    [--quiet] [--no-progress] [--syslog] PATH...\n"
    "  brimor-batch sign-digests --cert CERT (--key KEY | --wosign-conf CONF |\n"
    "                    --pkcs11 URI)\n"
    "                    [--no-timestamp] [--timeout N] [--force | --skip-signed]\n"
    "                    [--no-cover-image] [--dry-run] [--exclude GLOB]... [--jobs N]\n"
    "                    [--report FILE]\n"
    "                    [--quiet] [--no-progress] [--syslog] DIR\n"
    "  brimor-batch doctor [--timeout N]\n"
    "  brimor-batch apt-hook [--jobs N] [FILE.deb]...\n"
    "\n"
    "Commands:\n"
    "  sign          sign every ELF file and Debian package found under the PATHs\n"
    "  verify        verify every ELF file and Debian package found under the PATHs\n"
    "  sign-digests  sign every NAME.hash (with NAME.chunk and NAME.hash.image)\n"
    "                in DIR into NAME.sig\n"
    "  doctor        check the set-up: trust directory, TLS store, timestamps,\n"
    "                hardware key configuration, system bus helper, system log\n"
    "  apt-hook      check the packages APT is about to unpack (its hook input on\n"
    "                standard input), or the FILEs given, by the installation\n"
    "                policy (/etc/brimor/install-policy.conf)\n"
    "\n"
    "Options may come before or after the PATHs; \"--\" ends them.\n"
    "\n"
    "Options:\n"
    "      --cert CERT         the signer's certificate\n"
    "      --key KEY           the signer's private key file\n"
    "      --wosign-conf CONF  sign with the hardware key this file configures\n"
    "      --pkcs11 URI        sign with the key this PKCS#11 URI names on a token\n"
    "                          (RFC 7512; the PIN from the URI's pin-source=, else\n"
    "                          BRIMOR_PKCS11_PIN, else a prompt)\n"
    "      --no-timestamp      do not timestamp the signatures\n"
    "      --timeout N         time limit of each timestamp exchange, in seconds\n"
    "      --force             sign again what this certificate already signed\n"
    "      --skip-signed       skip the files that already hold a valid signature\n"
    "                          by this certificate\n"
    "      --no-cover-image    sign the code of ELF files only, not the whole program\n"
    "                          (their program headers and data)\n"
    "  -t, --type TYPE         the certificate type required: 1 developer,\n"
    "                          2 app store, 3 internal app store\n"
    "      --require-signed    count an unsigned file as failed\n"
    "      --require-image     accept only ELF signatures that cover the whole\n"
    "                          program\n"
    "      --dry-run           say what would be signed or verified; write\n"
    "                          nothing and use no key\n"
    "      --exclude GLOB      leave out the files and directories whose name,\n"
    "                          or path below the PATH given, matches GLOB\n"
    "  -j, --jobs N            files worked on at once (default: the number of cores)\n"
    "      --report FILE       write each file's outcome to FILE as JSON Lines\n"
    "                          (\"-\": standard output, and the summary line to\n"
    "                          standard error)\n"
    "      --quiet             no summary line and no progress line\n"
    "      --no-progress       no progress line, even on a terminal\n"
    "      --syslog            log the failures and the summary to the system log\n"
    "  -h, --help              show this help and exit\n"
    "  -V, --version           show the version and exit\n"
    "\n"
    "Exit status: 0 when every file was signed or verified (or skipped), 1 when\n"
    "any failed or none was found (doctor: when a check failed; apt-hook: when\n"
    "the policy refuses a package), 2 for a usage error, 128 + N when signal N\n"
    "(SIGINT, SIGTERM, SIGHUP) stopped the run.\n";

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

enum : int {
    kCert = 256,
    kKey,
    kWosignConf,
    kNoTimestamp,
    kTimeout,
    kForce,
    kReport,
    kSkipSigned,
    kRequireSigned,
    kDryRun,
    kExclude,
    kQuiet,
    kNoProgress,
    kSyslog,
    kNoCoverImage,
    kRequireImage,
    kPkcs11,
};

const option kOptions[] = {
    {"cert", required_argument, nullptr, kCert},
    {"key", required_argument, nullptr, kKey},
    {"wosign-conf", required_argument, nullptr, kWosignConf},
    {"pkcs11", required_argument, nullptr, kPkcs11},
    {"no-timestamp", no_argument, nullptr, kNoTimestamp},
    {"timeout", required_argument, nullptr, kTimeout},
    {"force", no_argument, nullptr, kForce},
    {"skip-signed", no_argument, nullptr, kSkipSigned},
    {"type", required_argument, nullptr, 't'},
    {"require-signed", no_argument, nullptr, kRequireSigned},
    {"no-cover-image", no_argument, nullptr, kNoCoverImage},
    {"require-image", no_argument, nullptr, kRequireImage},
    {"dry-run", no_argument, nullptr, kDryRun},
    {"exclude", required_argument, nullptr, kExclude},
    {"jobs", required_argument, nullptr, 'j'},
    {"report", required_argument, nullptr, kReport},
    {"quiet", no_argument, nullptr, kQuiet},
    {"no-progress", no_argument, nullptr, kNoProgress},
    {"syslog", no_argument, nullptr, kSyslog},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Whether `command` takes the option `code`.
bool takes(const std::string& command, int code) {
    if (command == "doctor") return code == kTimeout || code == 'h' || code == 'V';
    if (command == "apt-hook") return code == 'j' || code == 'h' || code == 'V';
    switch (code) {
        case kCert:
        case kKey:
        case kWosignConf:
        case kPkcs11:
        case kNoTimestamp:
        case kTimeout:
        case kForce:
        case kSkipSigned:
        case kNoCoverImage: return command != "verify";
        case 't':
        case kRequireSigned:
        case kRequireImage: return command == "verify";
        default: return true;
    }
}

// "--name" of the long option `code`.
std::string longName(int code) {
    for (const option* o = kOptions; o->name != nullptr; ++o)
        if (o->val == code) return std::string("--") + o->name;
    return "";
}

// The message about an element that getopt_long refused with '?': an
// unknown or ambiguous long option, a long option given a value it does not
// take, or an unknown short one.
std::string refusal(const std::string& given, int code) {
    if (!given.starts_with("--")) return std::string("invalid option -- '") + static_cast<char>(code) + "'";
    const std::string name = given.substr(0, given.find('='));
    if (code != 0) return "option '" + longName(code) + "' doesn't allow an argument";
    std::string possibilities;
    int matches = 0;
    for (const option* o = kOptions; o->name != nullptr; ++o) {
        if (std::string("--") + o->name == name) return "unrecognized option '" + given + "'";
        if ((std::string("--") + o->name).starts_with(name)) {
            possibilities += std::string(" '--") + o->name + "'";
            ++matches;
        }
    }
    if (matches > 1) return "option '" + name + "' is ambiguous; possibilities:" + possibilities;
    return "unrecognized option '" + given + "'";
}

// Reads the whole command line: options anywhere, in the order given, up to
// "--"; the first other argument is the command word, the rest are the
// paths. 0 to go on, -1 after --help or --version, else the exit status.
int parse(int argc, char** argv, batch::CommandLine* line) {
    // The options given with their names, checked against the command once
    // it is known.
    std::vector<std::pair<int, std::string>> given;
    std::vector<std::string> words;
    // Non-options are returned in place ("-"), which keeps the options
    // anywhere even where POSIXLY_CORRECT would end them at the first
    // non-option; ":" makes a missing value its own case.
    opterr = 0;
    optind = 1;
    int64_t number = 0;
    for (;;) {
        const int previous = optind;
        int index = -1;
        const int c = getopt_long(argc, argv, "-:t:j:hV", kOptions, &index);
        if (c == -1) break;
        const std::string element = previous < argc ? argv[previous] : "";
        if (c == 1) {
            words.emplace_back(optarg);
            continue;
        }
        if (c == '?') return usageError(refusal(element, optopt));
        if (c == ':') {
            if (element.starts_with("--")) return usageError("option '" + longName(optopt) + "' requires an argument");
            return usageError(std::string("option requires an argument -- '") + static_cast<char>(optopt) + "'");
        }
        given.emplace_back(c, index >= 0 ? std::string("--") + kOptions[index].name : std::string("-") + static_cast<char>(c));
        switch (c) {
            case kCert: line->cert = optarg; break;
            case kKey: line->key = optarg; break;
            case kWosignConf: line->wosignConf = optarg; break;
            case kPkcs11: line->pkcs11 = optarg; break;
            case kNoTimestamp: line->noTimestamp = true; break;
            case kForce: line->force = true; break;
            case kSkipSigned: line->skipSigned = true; break;
            case kRequireSigned: line->requireSigned = true; break;
            case kNoCoverImage: line->noCoverImage = true; break;
            case kRequireImage: line->requireImage = true; break;
            case kDryRun: line->dryRun = true; break;
            case kExclude: line->excludes.emplace_back(optarg); break;
            case kQuiet: line->quiet = true; break;
            case kNoProgress: line->noProgress = true; break;
            case kSyslog: line->syslog = true; break;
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
            default: return usageError("unrecognized option '" + element + "'");
        }
    }
    // After "--", every argument is a word.
    for (int i = optind; i < argc; ++i) words.emplace_back(argv[i]);

    if (words.empty()) return usageError("no command given");
    line->command = words.front();
    if (line->command != "sign" && line->command != "verify" && line->command != "sign-digests" &&
        line->command != "doctor" && line->command != "apt-hook")
        return usageError("unknown command '" + line->command + "'");
    for (const auto& [code, name] : given)
        if (!takes(line->command, code)) return usageError("option '" + name + "' is not an option of " + line->command);
    line->paths.assign(words.begin() + 1, words.end());
    if (line->command == "doctor") {
        if (!line->paths.empty()) return usageError("doctor takes no PATH");
        return 0;
    }
    if (line->command == "apt-hook") return 0;

    const bool signs = line->command != "verify";
    if (line->paths.empty()) return usageError(line->command == "sign-digests" ? "no DIR given" : "no PATH given");
    if (line->command == "sign-digests" && line->paths.size() > 1) return usageError("sign-digests takes one DIR");
    if (signs) {
        if (line->cert.empty()) return usageError("--cert is required");
        if (!line->key.empty() + !line->wosignConf.empty() + !line->pkcs11.empty() != 1)
            return usageError("give one of --key, --wosign-conf and --pkcs11");
        if (line->force && line->skipSigned) return usageError("give only one of --force and --skip-signed");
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
    batch::CommandLine line;
    line.jobs = std::max(1u, std::thread::hardware_concurrency());
    if (const int parsed = parse(argc, argv, &line); parsed != 0) return parsed < 0 ? 0 : parsed;
    // From here a stop signal ends the program, or stops its run.
    batch::WatchStopSignals();
    // Starts the loggers silent and without the system log (see startup).
    if (!startup::Run(startup::Program::Batch)) return 2;
    // One budget of threads at work for the whole run: the workers on their
    // files and the helpers of the digests and of the writes share the
    // processors (or the jobs asked for, when more), so that files worked
    // on at once do not each start a thread per processor.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    base::WorkBudget::Process().SetLimit(std::max(cores, line.jobs));

    // Only with --syslog: a logger of the run's own, whose one output is the
    // system log.
    std::unique_ptr<logging::Logger> systemLog;
    if (line.syslog) {
        systemLog = std::make_unique<logging::Logger>("brimor-batch", logging::LevelInfo);
        systemLog->AddBackendSyslog();
    }
    batch::SetConsole({line.quiet, !line.noProgress && !line.quiet, systemLog.get()});

    if (line.command == "doctor") return batch::Doctor(line.timeout);
    if (line.command == "apt-hook") return batch::AptHook(line.paths, line.jobs);

    int status = 0;
    if (line.command == "sign") {
        status = batch::Sign(line);
    } else if (line.command == "verify") {
        status = batch::Verify(line);
    } else {
        status = batch::SignDigests(line);
    }
    return batch::ProgramStatus(status);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so that every thread holds them back and the
    // run waits for them in one thread of its own.
    batch::HoldStopSignals();
    // Every directory of the path down to the files being worked on is held
    // open (files are reached through them, never by path again), and the
    // files queued hold theirs: the soft limit on descriptors is raised to
    // the hard one, as far as it goes.
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        writeTo(2, std::string("brimor-batch: ") + e.what() + "\n");
        return 1;
    }
}
