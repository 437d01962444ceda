/*
 * Records the result of a check in the caller's Details, if there is one; the verdict form goes
 * through the plain form first and then fills in the remaining fields.
 */
#include <utility>

#include "checkfile/internal.h"

namespace checkfile {

void tell(Details* details, Outcome outcome, std::string reason) {
    if (details == nullptr) return;
    details->outcome = outcome;
    // The old text is replaced either way, so a reused Details keeps no stale reason.
    details->reason = outcome == Outcome::kVerified ? std::string() : std::move(reason);
}

void tell(Details* details, verify::SignatureVerdict&& verdict) {
    if (details == nullptr) return;
    tell(details, verdict.accepted ? Outcome::kVerified : Outcome::kFailed, std::move(verdict.reason));
    details->refusal = verdict.refusal;
    details->depth = verdict.depth;
    details->signer = std::move(verdict.signer);
    details->signers = std::move(verdict.signers);
}

}  // namespace checkfile
