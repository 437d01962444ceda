// Storing a signature's PEM text into an ELF file: as its ".sig" section or
// appended to the file. Either way a complete new version of the file is
// made first and then put in place of the old one, so that a failure or an
// interruption leaves the old file or the complete new one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/result.h"
#include "elf/elf.h"

namespace subcmd {

// Where storing the ".sig" section stopped: making the new file, or putting
// it in place of the old one (a file that cannot be written, such as a
// running program, stops here before anything is written).
enum class StoreStep { Done, Insert, Copy };

struct StoreResult {
    StoreStep step = StoreStep::Done;
    base::Error error;  // the underlying error of the failed step
    bool ok() const { return step == StoreStep::Done; }
};

// Stores `block.data` as the ".sig" section of the ELF file at `elfPath`
// (opened as `block`), added or replaced; the file keeps permission bits
// `mode`, set-ID bits included, its owner and its extended attributes.
StoreResult StoreSigSection(elf::ELFBlock& block, const std::string& elfPath, mode_t mode);

// Stores `block.data` as the appended signature of the ELF file at `elfPath`,
// whose size is `size` and whose present appended signature is `oldLength`
// bytes long (0 for none).
base::Status StoreAppendedSignature(const elf::ELFBlock& block, const std::string& elfPath, int64_t size,
                                    int64_t oldLength);

// Removes the directory that holds the temporary file `path` reported by the
// signature functions (everything up to its last "/"); nothing for "".
void RemoveTempFileDir(const std::string& path);

}  // namespace subcmd
