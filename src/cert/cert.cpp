/*
 * Parses certificates and answers questions about what they carry: dates, type, policy object and
 * machine binding. File or memory bytes go through PEM decoding to ParseCertificateDer, which
 * prepares the X509 before CertInfo shares it by reference count. The policy questions decode the
 * extension again on each call, through extensionValues and decodePolicies, and keep nothing
 * between calls. The decoded views point into the certificate, so it must outlive them. The policy
 * map is the one table built at run time, on first use or by Init.
 */
#include "cert/cert.h"

#include <ctime>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "base/files.h"
#include "base/settings.h"
#include "cert/internal.h"
#include "der/pem.h"
#include "ossl/ossl.h"

namespace cert {

using base::Error;
using base::Result;

namespace {

// A missing or unreadable time gives 0, the start of 1970. CertVerify then sees such an end date
// as expired and such a start date as long past. timegm reads the fields as UTC, where mktime
// would apply the local time zone.
int64_t asn1TimeToUnix(const ASN1_TIME* t) {
    struct tm tm {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return static_cast<int64_t>(timegm(&tm));
}

// The identifier of an extension as an Oid (empty when unreadable).
der::Oid extensionOid(X509_EXTENSION* ext) {
    const ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
    const unsigned char* data = OBJ_get0_data(obj);
    size_t len = OBJ_length(obj);
    if (data == nullptr || len == 0) return {};
    auto oid = der::Oid::FromContents(der::ByteView(data, len));
    return oid ? *oid : der::Oid{};
}

// The view borrows the certificate's own storage and is valid only while the X509 lives.
der::ByteView extensionValue(X509_EXTENSION* ext) {
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
    if (v == nullptr || ASN1_STRING_length(v) <= 0) return {};
    return der::ByteView(ASN1_STRING_get0_data(v), static_cast<size_t>(ASN1_STRING_length(v)));
}

// Every extension value with the given identifier, in certificate order.
std::vector<der::ByteView> extensionValues(X509* cert, const der::Oid& oid) {
    std::vector<der::ByteView> out;
    if (cert == nullptr) return out;
    int n = X509_get_ext_count(cert);
    for (int i = 0; i < n; ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        // Repeated extensions are all kept, since GetX509PolicyObj looks past the first one.
        if (ext != nullptr && extensionOid(ext) == oid) out.push_back(extensionValue(ext));
    }
    return out;
}

const der::Oid& policiesOid() {
    static const der::Oid oid = *der::Oid::FromString(kCertificatePoliciesOid);
    return oid;
}

const der::Oid& machineBindingOid() {
    static const der::Oid oid = *der::Oid::FromString(kMachineBindingOid);
    return oid;
}

struct PolicyQualifier {
    der::Oid id;
    der::ByteView content;  // content octets of the qualifier value
};

// One entry of the policies list. The qualifier contents are views into the extension value, not
// copies.
struct PolicyInformation {
    der::Oid policy;
    std::vector<PolicyQualifier> qualifiers;
};

// Decodes a certificate-policies extension value.
Result<std::vector<PolicyInformation>> decodePolicies(der::ByteView value) {
    der::Reader outer(value);
    ASSIGN_OR_RETURN(der::Reader list, outer.ReadSequence());
    // Bytes after the outer sequence make the whole value unreadable, as do extra elements inside
    // an entry or a qualifier below.
    RETURN_IF_ERROR(outer.ExpectEnd());
    std::vector<PolicyInformation> out;
    while (!list.empty()) {
        ASSIGN_OR_RETURN(der::Reader info, list.ReadSequence());
        PolicyInformation p;
        ASSIGN_OR_RETURN(p.policy, info.ReadOid());
        ASSIGN_OR_RETURN(auto qualifiers, info.ReadOptionalElement(der::kSequence));
        RETURN_IF_ERROR(info.ExpectEnd());
        if (qualifiers) {
            der::Reader qs(qualifiers->contents);
            while (!qs.empty()) {
                ASSIGN_OR_RETURN(der::Reader qi, qs.ReadSequence());
                PolicyQualifier q;
                ASSIGN_OR_RETURN(q.id, qi.ReadOid());
                ASSIGN_OR_RETURN(der::Element v, qi.ReadElement());
                RETURN_IF_ERROR(qi.ExpectEnd());
                // Only the contents are kept and the tag is dropped, so the URL comparison does
                // not depend on the string type used.
                q.content = v.contents;
                p.qualifiers.push_back(q);
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

// True when the qualifier's content octets are the policy URL or the
// practice-statement URL, byte for byte.
bool isAuthorityQualifier(const PolicyQualifier& q) {
    std::string content = der::AsText(q.content);
    return content == base::settings::PolicyUrl() || content == base::settings::CpsUrl();
}

// The first policy of the first certificate-policies extension.
std::optional<PolicyInformation> firstPolicy(X509* cert) {
    // Later extensions and later policies of the first one are ignored. An absent, undecodable or
    // empty extension all give nothing, so callers cannot tell these cases apart.
    auto values = extensionValues(cert, policiesOid());
    if (values.empty()) return std::nullopt;
    auto policies = decodePolicies(values.front());
    if (!policies || policies->empty()) return std::nullopt;
    return policies->front();
}

}  // namespace

std::optional<std::string> machineBinding(X509* cert) {
    auto values = extensionValues(cert, machineBindingOid());
    if (values.empty()) return std::nullopt;
    // The octets are taken raw, without decoding an inner DER value, so any tag and length bytes
    // inside would be part of the text.
    return der::AsText(values.front());
}

// ---- CertInfo ----

CertInfo::CertInfo(OsslPtr<X509> cert) : cert_(std::move(cert)) {}

// Both objects share one X509. The count is raised before the pointer is stored, because each of
// the two owners will release one reference. Nothing may therefore change the certificate through
// one copy without the others seeing it.
CertInfo::CertInfo(const CertInfo& other) {
    if (other.cert_) {
        X509_up_ref(other.cert_.get());
        cert_.reset(other.cert_.get());
    }
}

CertInfo& CertInfo::operator=(const CertInfo& other) {
    // Copies into a temporary and moves from it, so the old certificate is released by the move
    // and an empty source leaves this object empty.
    if (this != &other) *this = CertInfo(other);
    return *this;
}

der::Bytes CertInfo::Der() const {
    return ossl::EncodeDer(i2d_X509, cert_.get());
}

int64_t CertInfo::GetX509NotAfter() const { return asn1TimeToUnix(cert_ ? X509_get0_notAfter(cert_.get()) : nullptr); }

int64_t CertInfo::GetX509NotBefore() const {
    return asn1TimeToUnix(cert_ ? X509_get0_notBefore(cert_.get()) : nullptr);
}

// The dot that ends each arc keeps arc 1 apart from arc 11: "1.2.156.115230.9.8.11.1" does not
// contain "1.2.156.115230.9.8.1.", so it gives kWeaponFifth. It also means that a policy ending
// right at the arc, such as "1.2.156.115230.9.8.2", has no type.
Weapon CertInfo::GetType() const {
    auto first = firstPolicy(cert_.get());
    if (!first) return kWeaponNone;
    const std::string text = first->policy.ToString();
    static const std::pair<const char*, Weapon> kArcs[] = {
        {"1.2.156.115230.9.8.2.", kWeaponAppStore},
        {"1.2.156.115230.9.8.1.", kWeaponDeveloper},
        {"1.2.156.115230.9.8.4.", kWeaponInternalAppStore},
        {"1.2.156.115230.9.8.3.", kWeaponFourth},
        {"1.2.156.115230.9.8.11.", kWeaponFifth},
    };
    for (const auto& [arc, weapon] : kArcs)
        if (text.find(arc) != std::string::npos) return weapon;
    return kWeaponNone;
}

// Unlike GetType, this goes on to later extensions when the first policy lies outside the
// authority's arc or its first qualifier is another value. An extension that cannot be decoded, or
// an authority policy without qualifiers, ends the search with false at once.
bool CertInfo::GetX509PolicyObj() const {
    for (der::ByteView value : extensionValues(cert_.get(), policiesOid())) {
        auto policies = decodePolicies(value);
        if (!policies || policies->empty()) return false;
        const PolicyInformation& first = policies->front();
        if (first.policy.ToString().find(kAuthorityPolicyArc) == std::string::npos) continue;
        if (first.qualifiers.empty()) return false;
        if (isAuthorityQualifier(first.qualifiers.front())) return true;
    }
    return false;
}

bool CertInfo::GetMachineIsEmbedFormCert() const {
    auto bound = machineBinding(cert_.get());
    return bound.has_value() && !bound->empty();
}

// ---- loading ----

Result<OsslPtr<X509>> ParseCertificateDer(der::ByteView data) {
    if (data.empty()) return Error("empty certificate");
    // Keeps the cast to long below exact even where long has 32 bits.
    if (data.size() > static_cast<size_t>(INT32_MAX)) return Error("certificate too large");
    // d2i_X509 moves this pointer past what it consumed. The comparison with the end of the data
    // further down relies on that to find trailing bytes.
    const unsigned char* p = data.data();
    OsslPtr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    if (!x) {
        std::string reason = ossl::LastError();
        return Error(reason.empty() ? "malformed certificate" : reason);
    }
    if (p != data.data() + data.size()) return Error("trailing data after certificate");
    // OpenSSL decodes a certificate's extensions into a cache on first use;
    // doing it now, before the certificate can be shared (the trust list,
    // the timestamp anchors), keeps verifiers on several threads from
    // filling it at once. Invalid extensions are marked as they would be then.
    (void)X509_check_purpose(x.get(), -1, 0);
    (void)ossl::LastError();
    if (!setDefaultSm2Identity(x.get())) return Error("x509: out of memory");
    return x;
}

Result<CertInfo> NewCertInfoWithData(der::ByteView data) {
    auto block = der::PemDecode(data);
    if (!block) return Error("failed to read certificate from pem");
    // The parser's own reason is dropped: a missing PEM block and a malformed certificate give the
    // same text.
    auto x = ParseCertificateDer(block->bytes);
    if (!x) return Error("failed to read certificate from pem");
    return CertInfo(std::move(*x));
}

Result<CertInfo> NewCertInfo(const std::string& path) {
    int openErrno = 0;
    auto data = base::ReadFile(path, base::kMaxCertificateFileBytes, &openErrno);
    // A file that cannot be opened keeps the plain text; one refused (not a
    // regular file, too large) says why.
    if (!data && openErrno != 0) return Error("failed to read cert data", base::ErrnoText(openErrno));
    if (!data) return Error("failed to read cert data: " + data.error().message());
    return NewCertInfoWithData(*data);
}

// Null is accepted and gives an empty CertInfo, whose dates read 0 and whose type is kWeaponNone.
CertInfo NewCert(X509* cert) {
    if (cert != nullptr) X509_up_ref(cert);
    return CertInfo(OsslPtr<X509>(cert));
}

int CmpX509CurrentTime(int64_t t) {
    int64_t now = static_cast<int64_t>(time(nullptr));
    if (t < now) return -1;
    if (t > now) return 1;
    return 0;
}

// ---- policy ----

const std::map<std::string, der::Oid>& PolicyMap() {
    // The language runs this initializer once even when threads race to the first call, and the
    // map is only read afterwards. As an example, "1.2.156.115230.9.8.2.1" maps to
    // 1.2.156.115230.10.1.2.2.1. Arc 11 has no entry, so kWeaponFifth certificates get no
    // signature policy.
    static const std::map<std::string, der::Oid> map = [] {
        std::map<std::string, der::Oid> m;
        for (uint64_t x = 1; x <= 5; ++x) {
            for (uint64_t y = 1; y <= 2; ++y) {
                m.emplace("1.2.156.115230.9.8." + std::to_string(x) + "." + std::to_string(y),
                          der::Oid{1, 2, 156, 115230, 10, 1, 2, x, y});
            }
        }
        return m;
    }();
    return map;
}

void Init() { (void)PolicyMap(); }

std::optional<der::Oid> GetCertPolicyOid(X509* cert) {
    auto first = firstPolicy(cert);
    if (!first || first->qualifiers.empty() || !isAuthorityQualifier(first->qualifiers.front())) return std::nullopt;
    const auto& map = PolicyMap();
    // The whole identifier must match a key. A policy with one more component after X.Y still has
    // a type in GetType but finds nothing here.
    auto it = map.find(first->policy.ToString());
    if (it == map.end()) return std::nullopt;
    return it->second;
}

der::Bytes AddCert(const CertInfo& info) {
    der::Bytes certDer = info.Der();
    // Without this, a certificate that gives no encoding would become an element with empty
    // contents.
    if (certDer.empty()) return {};
    return der::EncodeElement(der::UniversalTag(0, true), certDer);
}

}  // namespace cert
