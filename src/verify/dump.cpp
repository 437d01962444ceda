#include "verify/dump.h"

#include <string>

#include "cert/cert.h"
#include "certtext/certtext.h"
#include "layer/layer.h"
#include "log/log.h"
#include "layer/envelope.h"
#include "verify/verify.h"

namespace verify {

namespace {

void certsPrintf(const layer::RawSignedData& record, int depth) {
    auto& log = logging::ToolLogger();
    for (const der::Bytes& raw : record.Certificates) {
        auto x = cert::ParseCertificateDer(raw);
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
        if (!si) return;
        signers.push_back(std::move(*si));
    }
    if (signers.empty()) return;

    for (const layer::attribute& a : signers.front().UnauthenticatedAttributes) {
        auto value = der::ParseElement(a.Value);
        auto nested =
            value ? layer::ParseNestedSignedData(value->contents) : base::Result<layer::RawSignedData>(value.error());
        if (!nested) {
            log.Debug("failed to used elfSignDescription is parse");
            continue;
        }
        // As in the verifier: a crafted signature must not nest deep enough
        // to exhaust the stack.
        if (depth >= kMaxNesting) {
            log.Debug("signature nested too deeply, not dumped");
            continue;
        }
        certsPrintf(*nested, depth + 1);
    }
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
