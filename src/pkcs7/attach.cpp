#include "pkcs7/attach.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/settings.h"
#include "der/pem.h"
#include "layer/layer.h"
#include "layer/nested.h"
#include "log/log.h"
#include "time3161/cryptohashoid.h"
#include "time3161/errors.h"
#include "time3161/tsclient.h"
#include "tstrust/tstrust.h"

namespace pkcs7 {

using base::Error;
using base::Result;
using der::ByteView;
using der::Bytes;

namespace {

// The contents of the first PEM block of `pem`, or nothing when there is no
// block or it is empty.
std::optional<Bytes> firstBlock(const std::string& pem) {
    auto block = der::PemDecode(std::string_view(pem));
    if (!block || block->bytes.empty()) return std::nullopt;
    return std::move(block->bytes);
}

// Puts `signerInfo` in place of the first signer information of `envelope`
// and encodes the envelope as a new container.
Result<Bytes> replaceFirstSignerInfo(layer::RawSignedData& envelope, const layer::SignerInfo& signerInfo) {
    auto encoded = layer::Marshal(signerInfo);
    if (!encoded) return Error("failed to unmarshal si");
    auto element = der::ParseElement(*encoded);
    if (!element) return Error("failed to unmarshal si");
    envelope.SignerInfos[0] = Bytes(element->encoding.begin(), element->encoding.end());
    return layer::MarshalEnvelope(envelope);
}

// One attribute { oid, SET { raw } } made with the container's builder.
Result<layer::attribute> buildAttribute(const der::Oid& oid, ByteView raw) {
    layer::attributes builder = layer::NewAttributes();
    builder.Add(oid, layer::RawValue{Bytes(raw.begin(), raw.end())});
    ASSIGN_OR_RETURN(std::vector<layer::attribute> built, builder.Marshal());
    if (built.size() != 1) return Error("failed to build the attribute");
    return std::move(built[0]);
}

// Whether `certificate` (its DER) is the first certificate of `signedData` or
// of a container nested in its first signer information.
bool checkPresent(const Bytes& certificate, const layer::RawSignedData& signedData, int depth) {
    auto certs = GetSignDataCerts(std::span<const Bytes>(signedData.Certificates));
    if (!certs || certs->empty()) return false;
    if ((*certs)[0].Der() == certificate) return true;

    if (signedData.SignerInfos.empty()) return false;
    std::vector<layer::SignerInfo> signerInfos;
    for (const Bytes& raw : signedData.SignerInfos) {
        auto si = layer::UnmarshalSignerInfo(raw);
        if (!si) return false;
        signerInfos.push_back(std::move(*si));
    }
    for (const layer::attribute& attribute : signerInfos[0].UnauthenticatedAttributes)
        logging::ToolLogger().Debug(attribute.Type.ToString());
    layer::NestedWalk walk;
    walk.visit = [&certificate](const layer::RawSignedData& nested, int nestedDepth) {
        return checkPresent(certificate, nested, nestedDepth);
    };
    walk.unreadable = [](const layer::attribute&) {
        logging::ToolLogger().Debug("failed to used SignedDataEnvelope is parse");
    };
    walk.tooDeep = [] { logging::ToolLogger().Debug("signature nested too deeply, not searched further"); };
    return layer::WalkNested(signerInfos[0], depth, walk);
}

// An unsigned big-endian number without its leading zero bytes.
ByteView withoutLeadingZeros(ByteView number) {
    while (!number.empty() && number.front() == 0) number = number.subspan(1);
    return number;
}

// Why the token of a reply whose content types are right does not answer
// `request`, or nothing when it does: its message imprint must be the
// request's (SHA-256 over the same data) and its nonce the one sent. A
// replayed or misdirected reply fails here.
std::optional<std::string> tokenMismatch(const time3161::TsResponse& response, const time3161::TsRequest& request) {
    auto info = response.SignedData().EncapsulatedContentInfo.GetTSTInfo();
    if (!info) return "its TSTInfo cannot be read: " + info.error().message();
    auto hash = time3161::HashAlgorithmByOID(info->MsHash.HashAlgorithm.Algorithm.ToString());
    if (!hash || (*hash)->Hash != time3161::CryptoHash::SHA256 ||
        info->MsHash.HashedMessage != request.MsHash.HashedMessage)
        return std::string("it is not over this signature (message imprint)");
    if (!request.Random || !info->Nonce ||
        !std::ranges::equal(withoutLeadingZeros(*info->Nonce), withoutLeadingZeros(*request.Random)))
        return std::string("it does not answer this request (nonce)");
    return std::nullopt;
}

bool typesRight(const time3161::TsResponse& response) {
    return response.ContentType() == time3161::kOidSignedData &&
           response.SignedData().EncapsulatedContentInfo.EContentType == time3161::kOidTSTInfo;
}

// What one authority answered to one request: a good token (the reply
// decodes, its status is not an error, its token is signed data around a
// TSTInfo and answers this request), or why there is none.
struct Answer {
    std::optional<time3161::TsResponse> token;
    Error error;
    // The reply held a token that does not answer this request.
    bool mismatch = false;
    // The reply decoded with a status that is not an error but without a
    // token of the right types (waiting, or another content): an answer,
    // not a failure of the exchange, and not asked for again.
    bool settled = false;
};

// Why a token that answers the request would not be accepted by a verifier
// of a signature with the value `signatureValue` made with `signer`, or
// nothing when it would. A token made outside the certificate's validity is
// left to the caller, which refuses it with its own error.
std::optional<std::string> tokenUntrusted(const time3161::TsResponse& response, der::ByteView signatureValue,
                                          const cert::CertInfo& signer) {
    const tstrust::TokenCheck check = tstrust::CheckToken(response.SignedData(), signatureValue, signer);
    if (check.valid() || check.verdict == tstrust::TokenVerdict::kOutsideValidity) return std::nullopt;
    return check.error.message();
}

Answer ask(const time3161::Client& client, const time3161::TsRequest& request, der::ByteView signatureValue,
           const cert::CertInfo* signer) {
    Answer answer;
    time3161::DoResult result = client.Do(request);
    if (!result) {
        answer.error = std::move(*result.Err);
    } else if (!typesRight(*result.Response)) {
        answer.error = time3161::ErrInvalidOid;
        answer.settled = true;
    } else if (auto mismatch = tokenMismatch(*result.Response, request)) {
        answer.error = Error("timesign: response: the token does not answer the request: " + *mismatch);
        answer.mismatch = true;
    } else if (auto untrusted = signer != nullptr ? tokenUntrusted(*result.Response, signatureValue, *signer)
                                                  : std::nullopt) {
        answer.error = Error("timesign: response: the token cannot be verified: " + *untrusted);
        answer.mismatch = true;
    } else {
        answer.token = std::move(result.Response);
    }
    return answer;
}

}  // namespace

int64_t TimestampSeconds(int64_t seconds) {
    // No limit at all would let an authority that never answers hold the
    // signer for ever; a huge one would overflow in milliseconds.
    if (seconds <= 0) return kDefaultTimestampSeconds;
    return std::min(seconds, kMaxTimestampSeconds);
}

Result<time3161::TsResponse> getAuthorizedTsaResp(ByteView data, int64_t seconds, const cert::CertInfo* signer) {
    ASSIGN_OR_RETURN(Bytes imprint, time3161::ComputeHash(time3161::CryptoHash::SHA256, data));
    ASSIGN_OR_RETURN(time3161::TsRequest request, time3161::NewTsRequest(time3161::CryptoHash::SHA256, imprint));
    request.CertReq = true;
    RETURN_IF_ERROR(request.TsRandom());

    const std::vector<std::string> urls = base::settings::TsaUrls();
    if (urls.empty()) return Error("no timestamp authority in BRIMOR_TSA_URL");
    // The settings of this exchange alone: other threads may be timestamping
    // with other time limits at the same time.
    time3161::HTTPClient http = time3161::DefaultHTTPClient();
    http.Timeout = std::chrono::seconds(TimestampSeconds(seconds));
    std::vector<time3161::Client> clients;
    for (const std::string& url : urls) clients.push_back(time3161::NewClient(http, url));
    const bool several = clients.size() > 1;

    Error lastError;
    for (int timeRequest = 0; timeRequest < kTimestampAttempts; timeRequest++) {
        bool settled = false;
        for (const time3161::Client& client : clients) {
            Answer answer = ask(client, request, data, signer);
            if (answer.token) return std::move(*answer.token);
            // With several authorities each failure names the one that
            // failed; with one, the lines are those of the single-authority
            // exchange (the refused token, then the attempt).
            if (several)
                logging::ToolLogger().Warning("failed to get token from", client.URL, ":", answer.error.message());
            else if (answer.mismatch)
                logging::ToolLogger().Warning(answer.error.message());
            lastError = std::move(answer.error);
            settled = answer.settled;
        }
        // The last authority's answer decides whether asking again can help.
        if (settled) break;
        logging::ToolLogger().Warning("failed to get token request cnt : ", timeRequest);
    }
    // Every authority listed has failed this signature.
    return Error(lastError.message(), lastError.cause(), kTimestampUnavailable);
}

namespace {

// Appends the attribute (oid, SET { token }) to the first signer information
// of the first of `envelopes` and encodes that envelope as a new container.
Result<Bytes> addAttribute(std::vector<layer::RawSignedData>& envelopes, const der::Oid& oid, ByteView token) {
    layer::RawSignedData& first = envelopes.front();
    if (first.SignerInfos.empty()) return Error("failed to unmarshal SignerInfos");
    auto signerInfo = layer::UnmarshalSignerInfo(first.SignerInfos[0]);
    if (!signerInfo) return Error("failed to unmarshal SignerInfos");
    if (!der::ParseElement(token)) return Error("failed to unmarshal p7_attach");

    ASSIGN_OR_RETURN(layer::attribute attribute, buildAttribute(oid, token));
    signerInfo->UnauthenticatedAttributes.push_back(std::move(attribute));
    return replaceFirstSignerInfo(first, *signerInfo);
}

}  // namespace

Result<StampedContainer> TimestampContainer(ByteView container, int64_t seconds) {
    auto envelopes = layer::ParseEnvelopes(container);
    if (!envelopes) return Error("failed to verify pkcs7");

    std::vector<layer::SignerInfo> signerInfos;
    std::vector<cert::CertInfo> certificates;
    for (const layer::RawSignedData& envelope : *envelopes) {
        for (const Bytes& raw : envelope.SignerInfos) {
            ASSIGN_OR_RETURN(layer::SignerInfo si, layer::UnmarshalSignerInfo(raw));
            signerInfos.push_back(std::move(si));
        }
        ASSIGN_OR_RETURN(std::vector<cert::CertInfo> certs, GetSignDataCerts(std::span<const Bytes>(envelope.Certificates)));
        for (auto& c : certs) certificates.push_back(std::move(c));
    }
    if (envelopes->front().SignerInfos.empty()) return Error("no signer information to timestamp");
    if (certificates.empty()) return Error("no certificate in the signature to timestamp");

    const cert::CertInfo& signer = certificates[0];
    ASSIGN_OR_RETURN(time3161::TsResponse response,
                     getAuthorizedTsaResp(signerInfos[0].EncryptedDigest, seconds, &signer));
    ASSIGN_OR_RETURN(time3161::TSTInfo info, response.SignedData().EncapsulatedContentInfo.GetTSTInfo());

    if (info.GenTime < signer.GetX509NotBefore() || info.GenTime > signer.GetX509NotAfter())
        return Error("signature is invalid, certificate may be not valid or has expired!");

    ASSIGN_OR_RETURN(Bytes token, time3161::Marshal(*response.Token));
    ASSIGN_OR_RETURN(Bytes stamped, addAttribute(*envelopes, kOidTimestampTokenAttribute, token));
    logging::ToolLogger().Warning("sign timestamp success");
    return StampedContainer{std::move(stamped), info.GenTime};
}

Result<PemFile> AttachTimestampToken(Bytes* out, const std::string& pem, int64_t seconds) {
    std::optional<Bytes> der = firstBlock(pem);
    if (!der) return Error("extract sign data failed!");
    ASSIGN_OR_RETURN(StampedContainer stamped, TimestampContainer(*der, seconds));
    ASSIGN_OR_RETURN(PemFile result, decodePkcs7(stamped.container));
    if (out != nullptr) *out = std::move(stamped.container);
    return result;
}

Result<PemFile> AddTokenUnattributes(Bytes* out, const std::string& pem, const der::Oid& oid, ByteView token) {
    std::optional<Bytes> der = firstBlock(pem);
    if (!der) return Error("add unattributes failed");
    ASSIGN_OR_RETURN(std::vector<layer::RawSignedData> envelopes, layer::ParseEnvelopes(*der));
    ASSIGN_OR_RETURN(Bytes container, addAttribute(envelopes, oid, token));
    ASSIGN_OR_RETURN(PemFile result, decodePkcs7(container));
    if (out != nullptr) *out = std::move(container);
    return result;
}

Result<Bytes> NestContainer(ByteView container, ByteView newDer) {
    ASSIGN_OR_RETURN(std::vector<layer::RawSignedData> envelopes, layer::ParseEnvelopes(container));
    layer::RawSignedData& first = envelopes.front();
    if (first.SignerInfos.empty()) return Error("the signature has no signer information");
    ASSIGN_OR_RETURN(layer::SignerInfo signerInfo, layer::UnmarshalSignerInfo(first.SignerInfos[0]));

    ASSIGN_OR_RETURN(std::vector<layer::RawSignedData> attached, layer::ParseEnvelopes(newDer));
    ASSIGN_OR_RETURN(std::vector<cert::CertInfo> certs,
                     GetSignDataCerts(std::span<const Bytes>(attached.front().Certificates)));
    if (certs.empty()) return Error("the signature to attach has no certificate");
    std::optional<der::Oid> policy = cert::GetCertPolicyOid(certs[0].GetCertificate());
    if (!policy) return Error("certificate should have a policy obj!");
    if (!der::ParseElement(newDer)) return Error("failed to unmarshal p7_attach");

    ASSIGN_OR_RETURN(layer::attribute attribute, buildAttribute(*policy, newDer));
    bool replaced = false;
    for (layer::attribute& existing : signerInfo.UnauthenticatedAttributes) {
        if (existing.Type == *policy) {
            existing = attribute;
            replaced = true;
            break;
        }
    }
    if (!replaced) signerInfo.UnauthenticatedAttributes.push_back(std::move(attribute));
    return replaceFirstSignerInfo(first, signerInfo);
}

Result<PemFile> AttachSignData(const std::string& pem, ByteView newDer) {
    std::optional<Bytes> der = firstBlock(pem);
    if (!der) return Error("add SignData failed");
    ASSIGN_OR_RETURN(Bytes container, NestContainer(*der, newDer));
    return decodePkcs7(container);
}

bool CheckCertPresentInPkcs7(const std::string& pem, const cert::CertInfo& certificate) {
    auto block = der::PemDecode(std::string_view(pem));
    if (!block) return false;
    auto envelopes = layer::ParseEnvelopes(block->bytes);
    if (!envelopes) {
        logging::ToolLogger().Warning(envelopes.error());
        return false;
    }
    return CheckCertPresentInSignedData(certificate.GetCertificate(), envelopes->front());
}

bool CheckCertPresentInSignedData(X509* certificate, const layer::RawSignedData& signedData) {
    if (certificate == nullptr) return false;
    return checkPresent(cert::NewCert(certificate).Der(), signedData, 0);
}

}  // namespace pkcs7
