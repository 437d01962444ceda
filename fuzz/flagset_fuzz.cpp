// The command lines of the three programs: the fuzz input split on zero
// bytes is the argument list after the program name, parsed with each
// program's option set as its main defines it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/flagset.h"
#include "fuzz_common.h"
#include "cmd/common/options.h"

namespace {

// The parse error messages go to standard error; they are kept off the
// fuzzer's output while parsing.
class QuietStderr {
public:
    QuietStderr() : saved_(::dup(2)) {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 2);
            ::close(null);
        }
    }
    ~QuietStderr() {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
        }
    }

private:
    int saved_;
};

void check(cli::FlagSet& flags, const std::vector<std::string>& args) {
    cli::FlagSet::Outcome outcome;
    {
        QuietStderr quiet;
        outcome = flags.Parse(args);
    }
    if (outcome == cli::FlagSet::Outcome::Failed && flags.ErrorText().empty()) std::abort();
    // What is left is a tail of the arguments.
    const auto& rest = flags.Args();
    if (outcome == cli::FlagSet::Outcome::Parsed) {
        if (rest.size() > args.size()) std::abort();
        for (size_t i = 0; i < rest.size(); ++i)
            if (rest[i] != args[args.size() - rest.size() + i]) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = SplitArgs(data, size);
    {
        // brimor-elf-sign
        cli::FlagSet flags;
        (void)startup::DefineSignerOptions(flags);
        flags.String("f", "", "-f ELF_FILEPATH");
        flags.Bool("d", false, startup::kDumpHelp);
        check(flags, args);
    }
    {
        // brimor-deb-sign
        cli::FlagSet flags;
        (void)startup::DefineSignerOptions(flags);
        flags.String("f", "", "-f DEB_FILENAME");
        check(flags, args);
    }
    {
        // brimor-deb-verify
        cli::FlagSet flags;
        flags.String("f", "", "-f DEB_FILENAME");
        flags.Bool("h", false, "this help");
        flags.Int("logLevel", 4, startup::kLogLevelHelp);
        flags.Int("t", 0, "-t CERT_TYPE");
        flags.Bool("d", false, startup::kDumpHelp);
        check(flags, args);
    }
    for (const std::string& a : args) {
        auto n = cli::ParseInteger(a);
        if (n && std::to_string(*n) == a && !cli::ParseInteger(std::to_string(*n))) std::abort();
        (void)cli::ParseBoolean(a);
    }
    return 0;
}
