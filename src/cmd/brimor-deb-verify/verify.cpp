// Verifying a package: its first-version record "sign.tar.gz", then its
// second-version signature "sign", against the digest text of its control
// and data members.
#include "cmd/brimor-deb-verify/verify.h"

#include <unistd.h>

#include <string_view>

#include "cert/cert.h"
#include "deb/deb.h"
#include "der/der.h"
#include "der/pem.h"
#include "log/log.h"
#include "verify/dump.h"
#include "verify/verify.h"

namespace debverify {

namespace {

// The outcome of verifying one signature version.
enum Outcome {
    kVerified = 0,
    kExtractFailed = 1,  // the members cannot be extracted or digested
    kNoSignInfo = 2,     // the "sign" member holds no PEM block
    kRefused = 3,        // the signature or its certificate is not accepted
};

void writeStderr(std::string_view text) { (void)!::write(2, text.data(), text.size()); }

der::ByteView bytesOf(const std::string& text) {
    return der::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// `reportDigestError`: the reason the members cannot be digested is logged
// here unless the second version, tried next, logs it.
Outcome verifyV1DEB(const deb::DebController& controller, const std::vector<uint8_t>& record,
                    bool reportDigestError) {
    auto digestText = controller.CalcHashByAr(1);
    if (!digestText) {
        if (reportDigestError) logging::ToolLogger().Warning(digestText.error());
        return kExtractFailed;
    }
    auto info = deb::GetUsedSignInfo(record);
    if (!info) return kRefused;
    if (base::Status checked = verify::VerifyFinalUsedSign(bytesOf(*digestText), info->signature, info->certificate);
        !checked) {
        logging::ToolLogger().Debug(checked.error());
        return kRefused;
    }
    return kVerified;
}

Outcome verifyV2DEB(const deb::DebController& controller, const std::vector<uint8_t>& member, bool dump) {
    auto& logger = logging::ToolLogger();
    auto digestText = controller.CalcHashByAr(0);
    if (!digestText) {
        logger.Warning(digestText.error());
        return kExtractFailed;
    }
    auto block = der::PemDecode(der::ByteView(member));
    if (!block) return kNoSignInfo;
    if (dump) {
        if (base::Status dumped = verify::CertsPrintfWitchP7(block->bytes); !dumped) logger.Warning(dumped.error());
    }
    const base::Error result = verify::Pkcs7VerifyWithP7(block->bytes, bytesOf(*digestText));
    logger.Warning(result.message());
    return result.message().find("success") != std::string::npos ? kVerified : kRefused;
}

void report(Outcome outcome) {
    switch (outcome) {
        case kVerified: break;
        case kExtractFailed: writeStderr("extract deb_file failed!\n"); break;
        case kNoSignInfo: writeStderr("cannot find signinfo in deb file\n"); break;
        case kRefused: logging::ToolLogger().Warning("failed to verify signature"); break;
    }
}

}  // namespace

bool verify(const std::string& path, int certType, bool dump) {
    cert::SetVerifyPolicy(certType);
    const deb::DebController controller = deb::NewDebController(path);
    const deb::SignMembers members = controller.CheckSignVersion();
    if (!members.found) {
        writeStderr("cannot find signinfo in deb file\n");
        return false;
    }
    Outcome outcome = kVerified;
    if (members.v1) {
        outcome = verifyV1DEB(controller, *members.v1, !members.v2);
        if (outcome == kVerified) return true;
    }
    if (members.v2) {
        outcome = verifyV2DEB(controller, *members.v2, dump);
        if (outcome == kVerified) return true;
    }
    report(outcome);
    return false;
}

}  // namespace debverify
