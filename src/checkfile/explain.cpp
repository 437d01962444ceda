#include <utility>

#include "checkfile/internal.h"

namespace checkfile {

void tell(Details* details, Outcome outcome, std::string reason, std::span<const uint8_t> signature) {
    if (details == nullptr) return;
    details->outcome = outcome;
    details->reason = outcome == Outcome::kVerified ? std::string() : std::move(reason);
    if (!signature.empty()) details->signers = verify::ListSigners(signature);
}

}  // namespace checkfile
