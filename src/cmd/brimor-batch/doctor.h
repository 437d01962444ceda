// brimor-batch doctor: the set-up the programs depend on, checked.
#pragma once

#include <cstdint>

namespace batch {

// Time limit of each timestamp authority's test exchange when --timeout
// gives none.
inline constexpr int64_t kDoctorTimeoutSeconds = 15;

// Checks the trust directory, the machine's TLS store, the timestamp
// anchors and authorities, the hardware key's configuration, the
// installation policy, the machine-identity helper and the system log; prints one line per check
// ("ok: ", "warning: " or "error: ") on standard output and a count on
// standard error. 1 when an error would make signing or verifying fail.
int Doctor(int64_t timeoutSeconds);

}  // namespace batch
