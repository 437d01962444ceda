/*
 * Logs certificates as text by recursion. certsPrintf prints one record's certificates, then hands
 * the first signer information to layer::WalkNested, whose visit callback calls certsPrintf again
 * for a nested record. CertsPrintfWitchP7 parses the bytes and starts this at depth 0 with the
 * first record.
 */
#include "verify/dump.h"

#include <string>

#include "cert/cert.h"
#include "certtext/certtext.h"
#include "layer/layer.h"
#include "log/log.h"
#include "layer/envelope.h"
#include "layer/nested.h"
#include "verify/verify.h"

namespace verify {

namespace {

void certsPrintf(const layer::RawSignedData& record, int depth) {
    auto& log = logging::ToolLogger();
    for (const der::Bytes& raw : record.Certificates) {
        auto x = cert::ParseCertificateDer(raw);
        // Returning here also skips the nested records; what was logged before stays logged.
        if (!x) return;
        std::string text;
        if (auto rendered = certtext::CertificateText(x->get())) {
            text = std::move(*rendered);
        } else {
            log.Warning("dump x509 failed");
        }
        log.Warning(text);
    }

    std::vector<layer::SignerInfo> signers;
    for (const der::Bytes& raw : record.SignerInfos) {
        auto si = layer::UnmarshalSignerInfo(raw);
        // Only the first signer information is walked, yet one that does not decode anywhere in
        // the list ends the dump.
        if (!si) return;
        signers.push_back(std::move(*si));
    }
    if (signers.empty()) return;

    // Timestamp tokens have the form of a nested signature: the authority's
    // certificates are shown as well.
    layer::NestedWalk walk;
    walk.tokens = true;
    walk.visit = [](const layer::RawSignedData& nested, int nestedDepth) {
        certsPrintf(nested, nestedDepth);
        // False lets the walk go on to the next attribute.
        return false;
    };
    walk.unreadable = [&log](const layer::attribute&) { log.Debug("failed to used elfSignDescription is parse"); };
    walk.tooDeep = [&log] { log.Debug("signature nested too deeply, not dumped"); };
    layer::WalkNested(signers.front(), depth, walk);
}

}  // namespace

base::Status CertsPrintfWitchP7(der::ByteView signature) {
    auto records = layer::ParseEnvelopes(signature);
    if (!records || records->empty()) return base::Error(kVerifyUnparsable);
    CertsPrintf(records->front());
    return {};
}

void CertsPrintf(const layer::RawSignedData& record) { certsPrintf(record, 0); }

}  // namespace verify
