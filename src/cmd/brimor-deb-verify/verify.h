// Verification of a package's signature members.
#pragma once

#include <string>

namespace debverify {

// Sets the requested certificate type, verifies the package at the absolute
// path `path` (first-version record, then second-version signature) and
// writes the report of the final outcome. True when a signature verifies.
bool verify(const std::string& path, int certType, bool dump);

}  // namespace debverify
