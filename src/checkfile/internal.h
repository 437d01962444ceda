// Helpers the two verifiers of whole files share.
#pragma once

#include <span>
#include <string>

#include "checkfile/checkfile.h"

namespace checkfile {

inline constexpr char kNotSigned[] = "not signed";
inline constexpr char kUnreadableSignature[] = "signature cannot be read";

// Fills `details`, when given: `outcome` and `reason` as they stand (no
// reason when verified), the signers from the second-generation signature
// `signature` when one is given.
void tell(Details* details, Outcome outcome, std::string reason, std::span<const uint8_t> signature = {});

}  // namespace checkfile
