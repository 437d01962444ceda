// The two commands of brimor-elf-sign besides its subcommands.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace elfsign {

// Signs the ELF file `elfPath` in place with the certificate `certPath` and
// the key file `keyPath` (empty: the hardware key configured in
// `wosignConfPath`).
base::Status sign(const std::string& certPath, const std::string& elfPath, const std::string& keyPath,
                  const std::string& wosignConfPath, bool force, bool noTimestamp, int64_t timeout);

// Verifies the signature of the ELF file `elfPath`, dumping the signer
// certificates when `dump` is set.
base::Status verify(const std::string& elfPath, bool dump);

}  // namespace elfsign
