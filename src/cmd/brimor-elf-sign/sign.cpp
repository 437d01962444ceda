// The sign command: sign one ELF file in place.
#include "cmd/brimor-elf-sign/commands.h"
#include "cmd/common/signer.h"
#include "signfile/signfile.h"

namespace elfsign {

// The certificate is loaded and checked first, so an expired or otherwise refused one returns its
// error before SignElf is given the file.
base::Status sign(const std::string& certPath, const std::string& elfPath, const std::string& keyPath,
                  const std::string& wosignConfPath, bool force, bool noTimestamp, int64_t timeout) {
    ASSIGN_OR_RETURN(cert::CertInfo certificate, frontend::LoadSignerCertificate(certPath));
    // The command line values travel to the signer as one options object; a failure comes back
    // unchanged to main, which prints it.
    RETURN_IF_ERROR(signfile::SignElf(elfPath, signfile::CommandLineOptions(certificate, keyPath, wosignConfPath, force,
                                                                     noTimestamp, timeout)));
    return {};
}

}  // namespace elfsign
