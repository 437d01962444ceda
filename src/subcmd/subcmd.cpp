/*
 * Answers the sign and attach-sign subcommands with a refusal on standard error and false,
 * whatever their arguments. It defines the same two functions as sign.cpp, so a program can link
 * only one of the two.
 */
#include "subcmd/subcmd.h"

#include <cstdio>

namespace subcmd {

namespace {

bool notAvailable(const char* word) {
    std::fprintf(stderr, "brimor-elf-sign %s: not available in this build\n", word);
    return false;
}

}  // namespace

bool SignSubcmd(const std::vector<std::string>&) { return notAvailable("sign"); }
bool AttachSignSubcmd(const std::vector<std::string>&) { return notAvailable("attach-sign"); }

}  // namespace subcmd
