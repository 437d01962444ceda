// Verifying a package: its first-version record "sign.tar.gz", then its
// second-version signature "sign", against the digest text of its control
// and data members.
#include "cmd/brimor-deb-verify/verify.h"

#include <unistd.h>

#include <string_view>

#include "cert/cert.h"
#include "checkfile/checkfile.h"
#include "log/log.h"

namespace debverify {

namespace {

void writeStderr(std::string_view text) { (void)!::write(2, text.data(), text.size()); }

}  // namespace

bool verify(const std::string& path, int certType, bool dump) {
    cert::SetVerifyPolicy(certType);
    switch (checkfile::VerifyDeb(path, dump)) {
        case checkfile::DebOutcome::kVerified: return true;
        case checkfile::DebOutcome::kNoSignature:
        case checkfile::DebOutcome::kNoSignInfo: writeStderr("cannot find signinfo in deb file\n"); break;
        case checkfile::DebOutcome::kExtractFailed: writeStderr("extract deb_file failed!\n"); break;
        case checkfile::DebOutcome::kRefused: logging::ToolLogger().Warning("failed to verify signature"); break;
        // Said already, in words.
        case checkfile::DebOutcome::kNotRegular: break;
    }
    return false;
}

}  // namespace debverify
