// The trust of a timestamp token, shared by the verifier and the signer.
#include "tstrust/tstrust.h"

#include <mutex>

#include "base/files.h"
#include "base/settings.h"
#include "der/pem.h"
#include "log/log.h"
#include "ossl/ossl.h"
#include "time3161/cryptohashoid.h"
#include "time3161/errors.h"

namespace tstrust {

using base::Error;
using base::Status;

namespace {

std::vector<OsslPtr<X509>>& tsaRoots() {
    static std::vector<OsslPtr<X509>> roots;
    return roots;
}

// Kept apart from the list because an empty list is a valid result: without the flag, a process
// with no anchors would rebuild them at each request.
bool& tsaRootsLoaded() {
    static bool loaded = false;
    return loaded;
}

// Held while the anchors are built or read: verifiers on several threads
// may be the first to need them at once.
std::mutex& tsaRootsLock() {
    static std::mutex lock;
    return lock;
}

// The certificates of a PEM file, in order; blocks that are not
// certificates are skipped.
void appendPemCertificates(const std::string& path, std::vector<OsslPtr<X509>>& out) {
    // An unreadable file costs only its own anchors: a warning is logged, and the certificates
    // already in `out` remain.
    auto text = base::ReadFile(path, base::kMaxAnchorFileBytes);
    if (!text) {
        logging::ToolLogger().Warning("failed to read the timestamp authority anchors:", text.error());
        return;
    }
    for (const der::Bytes& certificate : der::PemCertificates(der::ByteView(*text))) {
        auto x = cert::ParseCertificateDer(certificate);
        if (x) out.push_back(std::move(*x));
    }
    (void)ossl::LastError();
}

// The caller must hold tsaRootsLock(). The mutex is not recursive, so taking it here would block
// both callers. The new list is built aside and moved in at the end, then marked as loaded.
void reloadTsaRoots() {
    std::vector<OsslPtr<X509>> roots;
    for (const cert::CertInfo& c : cert::CaCerts()) {
        X509* x = c.GetCertificate();
        // The added reference is the one the list's smart pointer releases later; without it the
        // certificate would be released once too often.
        if (x != nullptr && X509_up_ref(x) == 1) roots.emplace_back(x);
    }
    const std::string extra = base::settings::TsaRoots();
    if (!extra.empty()) appendPemCertificates(extra, roots);
    tsaRoots() = std::move(roots);
    tsaRootsLoaded() = true;
}

// The serial number's INTEGER content octets.
der::Bytes serialContents(X509* x) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    // Encoding and then stripping the header keeps the sign octet. Serial number 128 encodes as 02
    // 02 00 80 and yields 00 80, the form in which an INTEGER's contents stand in a token.
    const der::Bytes encoded = ossl::EncodeDer(i2d_ASN1_INTEGER, serial);
    der::Bytes out;
    if (!encoded.empty()) {
        auto e = der::ParseElement(encoded);
        if (e) out.assign(e->contents.begin(), e->contents.end());
    }
    return out;
}

// Returns a copy, since the identifier's bytes belong to the certificate; a certificate without
// the extension gives an empty result.
der::Bytes subjectKeyId(X509* x) {
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(x);
    (void)ossl::LastError();
    if (id == nullptr) return {};
    const unsigned char* data = ASN1_STRING_get0_data(id);
    return der::Bytes(data, data + ASN1_STRING_length(id));
}

// A hexadecimal text of bytes, for log lines.
std::string hexText(der::ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        // The high half comes first: 0xA7 becomes "a7".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

}  // namespace

// Rebuilds the anchors even when they are already loaded, whereas TrustedTsaRoots builds them on
// first need.
void ReloadTrustedTsaRoots() {
    std::lock_guard<std::mutex> hold(tsaRootsLock());
    reloadTsaRoots();
}

std::vector<X509*> TrustedTsaRoots() {
    std::lock_guard<std::mutex> hold(tsaRootsLock());
    if (!tsaRootsLoaded()) reloadTsaRoots();
    std::vector<X509*> out;
    for (const auto& x : tsaRoots()) out.push_back(x.get());
    return out;
}

Status VerifyTokenCertificate(const time3161::SignedData& token, X509* signerCert, const std::vector<X509*>& roots,
                            const std::vector<X509*>& certificates) {
    // The check reads nothing from the response it is called on, so a default-constructed one will
    // do.
    return time3161::TsResponse{}.VerifyCertificate(token, signerCert, roots, certificates);
}

// Finds the signer's certificate among those the token carries, checks it against the trusted
// roots, then checks the signature with its key. The first failure is returned.
Status VerifyTokenSignature(const time3161::SignedData& token) {
    auto& log = logging::ToolLogger();
    std::vector<OsslPtr<X509>> certificates;
    // A token without certificates is not refused yet. The list stays empty, so problems with the
    // signer information are reported first; after that, no certificate is selected and
    // VerifyCertificate returns ErrNoCertificates.
    if (auto got = token.GetCertificates()) {
        certificates = std::move(*got);
    } else if (!(got.error() == time3161::ErrNoCertificates)) {
        log.Warning("verifyTime tsaResp.GetCertificates failed: ", got.error());
        return got.error();
    }
    if (token.SignerInfos.size() != 1) {
        log.Warning("verifyTime tsaResp SignerInfos size != 1: ", token.SignerInfos.size());
        return time3161::ErrSingleSignerInfo;
    }
    auto sid = token.SignerInfos[0].GetSID();
    if (!sid) {
        log.Warning("verifyTime signer.GetSID failed: ", sid.error());
        return sid.error();
    }

    // The token signer's certificate; the last match wins.
    X509* selected = nullptr;
    for (const auto& c : certificates) {
        bool match = false;
        // The identifier's form picks the comparison: a byte string is a subject key identifier,
        // the other alternative carries a serial number.
        if (const auto* keyId = std::get_if<der::Bytes>(&*sid)) {
            match = subjectKeyId(c.get()) == *keyId;
        } else {
            const auto& ias = std::get<time3161::IssuerAndSerialNumber>(*sid);
            match = serialContents(c.get()) == ias.SerialNumber;
        }
        if (match) selected = c.get();
    }
    std::vector<X509*> intermediates;
    // All carried certificates are offered for path building, the signer's included. The pointers
    // are borrowed from `certificates`, which lives until the function returns.
    for (const auto& c : certificates) intermediates.push_back(c.get());
    RETURN_IF_ERROR(VerifyTokenCertificate(token, selected, TrustedTsaRoots(), intermediates));
    return token.VerifySignature(selected);
}

// Runs the checks in order, and the first that fails decides the verdict: trust in the token,
// readable content, the imprint over `signatureValue`, and last the time against the validity of
// `certificate`.
TokenCheck CheckToken(const time3161::SignedData& token, der::ByteView signatureValue,
                      const cert::CertInfo& certificate) {
    if (Status trusted = VerifyTokenSignature(token); !trusted) return {TokenVerdict::kUntrusted, trusted.error()};
    auto info = token.EncapsulatedContentInfo.GetTSTInfo();
    if (!info) return {TokenVerdict::kUnreadable, info.error()};

    // The token must be over this signature's value.
    const std::string hashOid = info->MsHash.HashAlgorithm.Algorithm.ToString();
    auto hash = time3161::HashAlgorithmByOID(hashOid);
    std::optional<der::Bytes> imprint;
    // An unknown algorithm, one that cannot be computed and a failed computation all leave the
    // imprint unset, and each then ends as kNotOverSignature, just like a differing digest.
    if (hash && (*hash)->Hash) {
        auto computed = time3161::ComputeHash(*(*hash)->Hash, signatureValue);
        if (computed) imprint = std::move(*computed);
    }
    if (!imprint || *imprint != info->MsHash.HashedMessage)
        return {TokenVerdict::kNotOverSignature,
                Error("the timestamp token is not over this signature (imprint " +
                      hexText(info->MsHash.HashedMessage) + " digest " + hashOid + ")")};

    const int64_t genTime = info->GenTime;
    // Both ends belong to the validity period: a token made exactly at the not-after second is
    // accepted, one made a second later is not.
    if (genTime < certificate.GetX509NotBefore() || genTime > certificate.GetX509NotAfter())
        return {TokenVerdict::kOutsideValidity, Error("the timestamp is outside the signer certificate's validity")};
    return {};
}

}  // namespace tstrust
