// Who signed: the signers of a signature and of the ones nested in it.
#include "layer/envelope.h"
#include "layer/nested.h"
#include "verify/verdict.h"
#include "verify/verify.h"

namespace verify {

namespace {

// Appends this record's signer before walking its nested ones, which gives the outermost-first
// order. If the first certificate or signer information does not decode, the record and everything
// nested in it are left out.
void listRecord(const layer::RawSignedData& record, int depth, std::vector<SignerFacts>* out) {
    if (record.SignerInfos.empty() || record.Certificates.empty()) return;
    auto x = cert::ParseCertificateDer(record.Certificates.front());
    auto main = layer::UnmarshalSignerInfo(record.SignerInfos.front());
    if (!x || !main) return;
    out->push_back(FactsOf(cert::CertInfo(std::move(*x)), *main, depth));
    layer::NestedWalk walk;
    walk.visit = [out](const layer::RawSignedData& nested, int nestedDepth) {
        listRecord(nested, nestedDepth, out);
        // False keeps the walk going, so that siblings are listed too.
        return false;
    };
    layer::WalkNested(*main, depth, walk);
}

}  // namespace

// Gathers facts without verifying anything.
SignerFacts FactsOf(const cert::CertInfo& certificate, const layer::SignerInfo& main, int depth) {
    SignerFacts facts;
    facts.subject = cert::SubjectText(certificate);
    facts.type = certificate.GetType();
    facts.depth = depth;
    facts.certificate = certificate.Der();
    for (const layer::attribute& a : main.UnauthenticatedAttributes) {
        // Presence alone sets this; verifyRecord overwrites it for the signature it accepts.
        if (a.Type == layer::kOidImageSignerInfo) facts.coversImage = true;
    }
    if (auto token = getAttachToken(main)) {
        // The time is reported as the token states it, with no check of the token's signature. It
        // stays unset when there is no readable token.
        if (auto info = token->EncapsulatedContentInfo.GetTSTInfo()) facts.timestamp = info->GenTime;
    }
    return facts;
}

std::vector<SignerFacts> ListSigners(const layer::RawSignedData& record) {
    std::vector<SignerFacts> out;
    listRecord(record, 0, &out);
    return out;
}

std::vector<SignerFacts> ListSigners(der::ByteView signature) {
    auto envelopes = layer::ParseEnvelopes(signature);
    if (!envelopes || envelopes->empty()) return {};
    return ListSigners(envelopes->front());
}

}  // namespace verify
