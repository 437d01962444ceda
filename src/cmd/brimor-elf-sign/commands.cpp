/*
 * Answers every ELF verification request with an error, ignoring both arguments.
 */
#include "cmd/brimor-elf-sign/commands.h"

namespace elfsign {

base::Status verify(const std::string&, bool) {
    return base::Error("verifying ELF files is not available in this build");
}

}  // namespace elfsign
