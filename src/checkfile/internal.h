// Helpers the two verifiers of whole files share.
#pragma once

#include <string>

#include "checkfile/checkfile.h"

namespace checkfile {

inline constexpr char kNotSigned[] = "not signed";
inline constexpr char kUnreadableSignature[] = "signature cannot be read";

// Fills `details`, when given: `outcome` and `reason` as they stand (no
// reason when verified).
void tell(Details* details, Outcome outcome, std::string reason);
// Fills `details`, when given, with the verdict on a second-generation
// signature.
void tell(Details* details, verify::SignatureVerdict&& verdict);

}  // namespace checkfile
