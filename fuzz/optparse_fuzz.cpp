// The subcommands' short/long option parser on any argument list (the fuzz
// input split on zero bytes), with the option sets of hash, sign,
// attach-sign and the package signer's store-side form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/optparse.h"
#include "fuzz_common.h"

namespace {

void check(const cli::OptionParser& parser, const std::vector<std::string>& args) {
    auto rest = parser.Parse(args);
    if (!rest) {
        if (rest.error().message().empty()) std::abort();
        return;
    }
    // The arguments that are not options keep their order and are never
    // more than were given.
    if (rest->size() > args.size()) std::abort();
    size_t at = 0;
    for (const std::string& r : *rest) {
        while (at < args.size() && args[at] != r) ++at;
        if (at == args.size()) std::abort();
        ++at;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = SplitArgs(data, size);
    std::string s1, s2, s3, s4, s5, s6;
    bool b1 = false, b2 = false;
    int64_t n = 0;
    {
        cli::OptionParser hash;
        hash.String(&s1, 'e', "elf-file");
        hash.String(&s2, 'H', "outhash");
        hash.String(&s3, 's', "extract-sign");
        hash.String(&s4, 'C', "outchunkhash");
        check(hash, args);
    }
    {
        cli::OptionParser sign;
        sign.String(&s1, 'H', "hash-file");
        sign.String(&s2, 'C', "chunkhash-file");
        sign.String(&s3, 's', "sign-file");
        sign.String(&s4, 'c', "cert-file");
        sign.String(&s5, 'k', "key-file");
        sign.String(&s6, 'w', "wosign-conf");
        sign.Bool(&b1, 0, "no-timestamp");
        sign.Bool(&b2, 0, "force");
        sign.Int(&n, 0, "timeout");
        check(sign, args);
    }
    {
        cli::OptionParser attach;
        attach.String(&s1, 'e', "elf-file");
        attach.String(&s2, 's', "sign-file");
        check(attach, args);
    }
    {
        cli::OptionParser store;
        store.String(&s1, 0, "wosign-conf");
        store.Bool(&b1, 0, "no-timestamp");
        store.Bool(&b2, 0, "force");
        store.Int(&n, 0, "timeout");
        check(store, args);
    }
    {
        // Short integer and boolean options, grouped.
        cli::OptionParser grouped;
        grouped.Bool(&b1, 'a', "");
        grouped.Bool(&b2, 'b', "bee");
        grouped.Int(&n, 'n', "number");
        grouped.String(&s1, 'o', "");
        check(grouped, args);
    }
    return 0;
}
