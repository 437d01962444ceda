// The expiry notice of the signing tools.
#include <ctime>

#include "cert/cert.h"
#include "log/log.h"

namespace cert {

namespace {
constexpr int64_t kSecondsPerDay = 86400;
}  // namespace

void CertInfo::CheckCertValidityWithDayOffset(int64_t days) const {
    // Whole days, truncated toward zero.
    int64_t remaining = (GetX509NotAfter() - static_cast<int64_t>(time(nullptr))) / kSecondsPerDay;
    if (remaining > 0 && remaining < days) {
        logging::ToolLogger().Warning("Current certificate would expire in days : ", remaining);
    } else {
        logging::ToolLogger().Debug("Current certificate would expire in days : ", remaining);
    }
}

}  // namespace cert
