// The start-up step of the timestamp package: wait for enough kernel entropy
// and register the media types of request and reply files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace time3161 {

// The kernel's entropy estimate, read from the entropy file (one trailing
// line feed allowed).
base::Result<int64_t> GetEntropy();

// Waits until the estimate exceeds 128, polling every 50 milliseconds for at
// most 10 seconds; "Timed out waiting for sufficient entropy" after that.
base::Status WaitForEntropy();

// Registers ".tsq" and ".tsr" in the process-wide table of media types.
base::Status setMimeTypes();

// The media type registered for a file extension (".tsq"), if any.
std::optional<std::string> MimeTypeByExtension(const std::string& extension);

// Runs WaitForEntropy then setMimeTypes; the first failure is returned.
base::Status Startup();

}  // namespace time3161
