// The verify command: check the signature of one ELF file.
#include "checkfile/checkfile.h"
#include "cmd/brimor-elf-sign/commands.h"

namespace elfsign {

base::Status verify(const std::string& elfPath, bool dump) { return checkfile::VerifyElf(elfPath, dump); }

}  // namespace elfsign
