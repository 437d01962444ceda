// The signing time: the timestamp token a signature may carry.
#include "log/log.h"
#include "tstrust/tstrust.h"
#include "verify/verify.h"

namespace verify {

// An undecodable token gives the same empty result as none, so verifySignTime reports
// kSignTimeNoToken and verifyRecord then holds the certificate to its dates as of now.
std::optional<time3161::SignedData> getAttachToken(const layer::SignerInfo& signer) {
    for (const layer::attribute& a : signer.UnauthenticatedAttributes) {
        if (!(a.Type == kOidTimestampToken)) continue;
        // Only the first token attribute counts, decodable or not.
        auto value = der::ParseElement(a.Value);
        if (!value) {
            logging::ToolLogger().Debug(value.error());
            return std::nullopt;
        }
        time3161::TimeStampToken token;
        auto rest = time3161::Unmarshal(value->contents, token);
        // Bytes left after the token make it unusable.
        if (rest && rest->empty()) return std::move(token.SignedData);
        const std::string error = rest ? std::string("no error") : rest.error().message();
        logging::ToolLogger().Debug(error, rest ? rest->size() : 0, value->tag.number,
                                    static_cast<int>(value->tag.cls), value->tag.constructed);
        return std::nullopt;
    }
    return std::nullopt;
}

int verifySignTime(const cert::CertInfo& certificate, const layer::SignerInfo& signer) {
    auto& log = logging::ToolLogger();
    std::optional<time3161::SignedData> token = getAttachToken(signer);
    if (!token) return kSignTimeNoToken;
    // The token has to be over this signer's signature value; one moved from another signature
    // ends in kNotOverSignature.
    const tstrust::TokenCheck check = tstrust::CheckToken(*token, signer.EncryptedDigest, certificate);
    switch (check.verdict) {
        case tstrust::TokenVerdict::kValid: log.Debug("timeToken verify ok!"); return kSignTimeValid;
        case tstrust::TokenVerdict::kUntrusted: log.Warning("verify signTime: ", check.error); break;
        case tstrust::TokenVerdict::kUnreadable: break;
        case tstrust::TokenVerdict::kNotOverSignature: log.Warning("verify signTime:", check.error); break;
        case tstrust::TokenVerdict::kOutsideValidity: log.Warning("certificate expired!"); break;
    }
    // Reached for every verdict but kValid. A token that decodes but whose TSTInfo cannot be read
    // is invalid, not absent, and verifyRecord refuses the record for it.
    return kSignTimeInvalid;
}

}  // namespace verify
