// The policy layer of the verifiers: the application-type policy state of the
// companion verification service, its black and white lists, and the check
// of a signer certificate against the policy.
//
// In the tools the layer is dormant: the lists are loaded at start and not
// consulted, and the policy check runs only when a verifier asks for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "base/result.h"

struct sd_bus;

namespace acl {

// The policy state. Bit 0 of Status: the signing certificate must carry the
// imported serial; bits of value 2, 4 and 8: the application types allowed.
struct GuardIntegrity {
    bool Available = false;
    int Mode = 0;
    int Status = 0;
};

// The objects the service offers on the bus; they hold nothing the tools use.
struct ElfObject {};
struct NetworkObject {};

struct BusUnref {
    void operator()(sd_bus* bus) const;
};

struct Service {
    std::unique_ptr<sd_bus, BusUnref> conn;  // the system bus
    ElfObject ELF;
    NetworkObject Network;
    GuardIntegrity GI;
};

// The process-wide service, connected to the system bus on first use; the
// error "new system service is error" when the bus cannot be reached (and
// nothing is kept, so a later call tries again).
base::Result<Service*> GetService();

// --- Black and white lists ----------------------------------------------

struct BlackWhite {
    std::vector<std::string> blackList;
    std::vector<std::string> whiteList;
};

// Loads both lists from the service's directories (BRIMOR_VERIFY_ETC_DIR,
// preferred, then BRIMOR_VERIFY_SHARE_DIR) into the process-wide value. A
// missing or unreadable file leaves its list empty, silently.
void LoadLists();
const BlackWhite& GetBlackWhite();

// `preferred` when it exists, `fallback` otherwise.
std::string getBlackWhiteListPath(const std::string& preferred, const std::string& fallback);

// The entries of a list file: the first word of every line, up to the first
// line that holds nothing but white space; a last line without a line feed
// is not taken.
std::vector<std::string> parseList(std::string_view content);

// --- Application types ---------------------------------------------------

inline constexpr int kAppTypeInvalid = -1;
inline constexpr int kAppTypeExempt = 0;

// The application type of a certificate type (the certificate library's
// 0 to 5): 1 -> 8, 2 -> 2, 3 -> 4, 4 -> 8, 5 -> 0, anything else -> -1.
int GetAppTypeFromCert(int certType);

struct AppTypeCheck {
    base::Status status;
    int appType = kAppTypeInvalid;
};

// Whether the policy state lets a certificate of `certType` sign: "invalid
// app type" for a certificate of no known type, "user policy unsatisfied"
// when its application type is not allowed or, with bit 0 of Status set,
// when its serial number is not the imported one; the error of reading the
// imported serial, or of reaching the bus, as it stands.
AppTypeCheck CheckAppType(int certType, const X509* cert);

}  // namespace acl
