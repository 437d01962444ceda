// Guard integrity: what the companion verification service keeps about the
// certificate a user imported. The tools only read its serial number.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace gi {

// The form of a certificate serial the service accepts: hexadecimal digits
// and colons, at least two of them.
inline constexpr char kValidSerialPattern[] = "^[0-9a-fA-F:]{2,}$";
bool IsValidSerial(std::string_view serial);

// The file holding the imported serial: custom-cert-serial in the service's
// share directory (BRIMOR_VERIFY_SHARE_DIR).
std::string ImportedSerialPath();

// The first line of the imported-serial file (without its line end; a file
// without one gives its content, at most 4096 bytes), kept for the rest of
// the process once it is not empty. The error of opening or reading the file
// otherwise ("open <path>: no such file or directory").
base::Result<std::string> GetImportedSerialImpl();

// Forgets the kept serial, so that the next call reads the file again.
void ForgetImportedSerial();

}  // namespace gi
