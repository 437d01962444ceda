/*
 * Keeps the reason of a refusal in a per-thread slot and lists the signers of a signature.
 * ExplainScope points the slot at a caller's string and puts the previous pointer back when
 * destroyed, so scopes may nest but must end in reverse order. ListSigners parses the bytes, and
 * listRecord appends a record's signer before it descends.
 */
#include "verify/explain.h"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include "base/quote.h"
#include "layer/envelope.h"
#include "verify/verify.h"

namespace verify {

namespace {

thread_local std::string* activeReason = nullptr;

void listRecord(const layer::RawSignedData& record, int depth, std::vector<SignerFacts>* out) {
    if (record.SignerInfos.empty() || record.Certificates.empty()) return;
    auto x = cert::ParseCertificateDer(record.Certificates.front());
    auto main = layer::UnmarshalSignerInfo(record.SignerInfos.front());
    if (!x || !main) return;
    const cert::CertInfo certificate(std::move(*x));
    SignerFacts facts;
    facts.subject = SubjectText(certificate);
    facts.type = certificate.GetType();
    facts.depth = depth;
    if (auto token = getAttachToken(*main)) {
        if (auto info = token->EncapsulatedContentInfo.GetTSTInfo()) facts.timestamp = info->GenTime;
    }
    out->push_back(std::move(facts));
    // A record at kMaxNesting is still listed, but nothing below it, which bounds the recursion.
    if (depth >= kMaxNesting) return;
    for (const layer::attribute& a : main->UnauthenticatedAttributes) {
        // Neither is a nested signer: one holds a timestamp token, the other a bare signer
        // information.
        if (a.Type == kOidTimestampToken || a.Type == layer::kOidChunkSignerInfo) continue;
        auto value = der::ParseElement(a.Value);
        if (!value) continue;
        auto nested = layer::ParseNestedSignedData(value->contents);
        if (nested) listRecord(*nested, depth + 1, out);
    }
}

}  // namespace

ExplainScope::ExplainScope(std::string* reason) : previous_(activeReason) { activeReason = reason; }
ExplainScope::~ExplainScope() { activeReason = previous_; }

void Explain(const std::string& reason) {
    if (activeReason != nullptr && activeReason->empty()) *activeReason = reason;
}

std::string SubjectText(const cert::CertInfo& certificate) {
    X509_NAME* name = X509_get_subject_name(certificate.GetCertificate());
    OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
    if (name == nullptr || !bio) return std::string();
    // With ASN1_STRFLGS_ESC_MSB removed, bytes above 127 stay unescaped and UTF-8 names remain
    // readable.
    if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return std::string();
    char* data = nullptr;
    // data points into the BIO's own buffer, valid only while bio lives.
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || data == nullptr) return std::string();
    return base::DisplayText(std::string_view(data, static_cast<size_t>(length)));
}

std::vector<SignerFacts> ListSigners(der::ByteView signature) {
    std::vector<SignerFacts> out;
    auto envelopes = layer::ParseEnvelopes(signature);
    if (!envelopes || envelopes->empty()) return out;
    listRecord(envelopes->front(), 0, &out);
    return out;
}

}  // namespace verify
