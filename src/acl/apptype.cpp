/*
 * Decides whether a certificate may sign under the policy state. The certificate type becomes an
 * application type that is one bit of Status, and types that need no policy are settled before the
 * bus is touched. With bit 0 of Status set, the imported serial must match as well, compared as
 * text.
 */
#include <openssl/bn.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "acl/acl.h"
#include "gi/gi.h"
#include "ossl/ossl.h"

namespace acl {

namespace {

// The serial number in lowercase hexadecimal without leading zeros ("0" for
// zero, a minus sign before a negative one).
std::string serialHex(const X509* cert) {
    if (cert == nullptr) return "";
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), BN_free);
    if (!n) return "";
    std::string hex = ossl::TakeText(BN_bn2hex(n.get()));
    if (hex.empty()) return "";
    std::string sign;
    if (!hex.empty() && hex[0] == '-') {
        sign = "-";
        hex.erase(0, 1);
    }
    // BN_bn2hex writes whole bytes, so a serial of 0xA3F comes as "0A3F" and leaves here as "a3f".
    size_t first = hex.find_first_not_of('0');
    hex = first == std::string::npos ? "0" : hex.substr(first);
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return sign + hex;
}

}  // namespace

int GetAppTypeFromCert(int certType) {
    switch (certType) {
    case 1: return 8;  // developer
    case 2: return 2;  // app store
    case 3: return 4;  // internal app store
    case 4: return 8;
    case 5: return kAppTypeExempt;
    default: return kAppTypeInvalid;
    }
}

AppTypeCheck CheckAppType(int certType, const X509* cert) {
    const int t = GetAppTypeFromCert(certType);
    if (t == kAppTypeInvalid) return {base::Error("invalid app type"), t};
    if (t == kAppTypeExempt) return {{}, t};
    auto service = GetService();
    if (!service) return {service.error(), t};
    const int status = (*service)->GI.Status;
    const base::Error unsatisfied("user policy unsatisfied");
    if ((status & 1) != 0) {
        auto imported = gi::GetImportedSerialImpl();
        if (!imported) return {imported.error(), t};
        std::string wanted = *imported;
        wanted.erase(std::remove(wanted.begin(), wanted.end(), ':'), wanted.end());
        if (wanted != serialHex(cert)) return {unsatisfied, t};
    }
    // Here t is 2, 4 or 8. A Status of 10 (8 + 2) allows types 8 and 2 and refuses 4.
    if ((status & t) != 0) return {{}, t};
    return {unsatisfied, t};
}

}  // namespace acl
