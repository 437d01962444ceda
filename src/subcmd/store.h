// Storing a signature's PEM text into an ELF file: as its ".sig" section, by
// writing a complete new copy in a private directory and copying it over the
// file (which keeps the file's identity), or appended to the file.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"
#include "elf/elf.h"

namespace subcmd {

// Where storing the ".sig" section stopped.
enum class StoreStep { Done, TempDir, Insert, Copy, Mode };

struct StoreResult {
    StoreStep step = StoreStep::Done;
    base::Error error;  // the underlying error of the failed step
    bool ok() const { return step == StoreStep::Done; }
};

// Writes a copy of the ELF file at `elfPath` (opened as `block`, whose `data`
// holds the new section contents) with ".sig" added or replaced, as the file
// `fileName` of a new "signELF_" directory, copies it over `elfPath` with
// /usr/bin/cp and restores `mode` through the block's open handle. The
// directory is removed on every path; a failed copy leaves the file as it was.
StoreResult StoreSigSection(elf::ELFBlock& block, const std::string& elfPath, const std::string& fileName,
                            mode_t mode);

// Removes the directory that holds the temporary file `path` reported by the
// signature functions (everything up to its last "/"); nothing for "".
void RemoveTempFileDir(const std::string& path);

}  // namespace subcmd
