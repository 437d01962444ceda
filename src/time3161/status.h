// The status of a timestamp response and the texts the system gives it.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace time3161 {

// PKIStatus of RFC 3161.
struct PKIStatus {
    int64_t value = 0;

    // False for granted (0), grantedWithMods (1) and waiting (3).
    bool IsError() const;
    // "A TimeStampToken exists", ... or "Invalid PKI Status".
    std::string Error() const;
};

inline constexpr int64_t kStatusGranted = 0;
inline constexpr int64_t kStatusGrantedWithMods = 1;
inline constexpr int64_t kStatusRejection = 2;
inline constexpr int64_t kStatusWaiting = 3;
inline constexpr int64_t kStatusRevocationWarning = 4;
inline constexpr int64_t kStatusRevocationNotification = 5;

// A failure code: the bit number of RFC 3161 PKIFailureInfo.
struct PKIFailedStatus {
    int64_t value = 0;

    // "Unrecognized or unsupported Algorithm Identifier", ... or
    // "Invalid PKIFailureInfo".
    std::string Error() const;
};

// PKIStatusInfo: the status, its free text (the strings of the reply joined by
// "; ") and one failure code (the lowest bit set in the reply; 0 when the
// reply has none).
struct PKIStatusInfo {
    PKIStatus Status;
    std::string StatusString;
    PKIFailedStatus FailInfo;

    // The status text; then ": " and the failure text when the status is an
    // error; then ": " and the status string when there is one.
    std::string Error() const;
    base::Error AsError() const { return base::Error(Error()); }
};

}  // namespace time3161
