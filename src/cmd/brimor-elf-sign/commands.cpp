#include "cmd/brimor-elf-sign/commands.h"

namespace elfsign {

base::Status sign(const std::string&, const std::string&, const std::string&, const std::string&, bool, bool,
                  int64_t) {
    return base::Error("signing ELF files is not available in this build");
}

base::Status verify(const std::string&, bool) {
    return base::Error("verifying ELF files is not available in this build");
}

}  // namespace elfsign
