// Storing a signature's PEM text into an ELF file: as its ".sig" section or
// appended to the file. The file is read through the one descriptor opened
// at the start and locked for the whole run; a complete new version of it
// is made and then put in place of the old one, so that a failure or an
// interruption leaves the old file or the complete new one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/replace.h"
#include "base/result.h"
#include "elf/elf.h"
#include "sha256/sha256.h"

namespace signfile {

// The signature section's name as the section writer takes it: with its
// terminating zero byte.
inline constexpr std::string_view kSigSection(".sig\0", 5);

// Where storing the ".sig" section stopped: making the new file, or putting
// it in place of the old one (a file that cannot be written, such as a
// running program, stops here before anything is written).
enum class StoreStep { Done, Insert, Copy };

struct StoreResult {
    StoreStep step = StoreStep::Done;
    base::Error error;  // the underlying error of the failed step
    bool ok() const { return step == StoreStep::Done; }
};

// Opens the ELF file at `path` as NewELFObject does, holding an exclusive
// lock on it for as long as the block stays open: a second run on the same
// file waits for the first, and then reads the file the first one left
// (opened again when it took the old one's place). A path that names no
// regular file gives elf::kNotRegularFile, without waiting on it.
elf::Opened OpenELFForSigning(const std::string& path);

// The signing of one ELF file, from the digest of its code data to its new
// version in place of the old one.
class ElfSigning {
public:
    // Makes the new file beside the ELF file at `path`, which `block` has
    // open. Fails, leaving the file alone, when the file cannot be written
    // (a running program, a read-only file) or the path no longer names it.
    static base::Result<ElfSigning> Prepare(elf::ELFBlock& block, const std::string& path);
    // The same for the file `at` names, which `block` has open: the new
    // file is made and put in place through the directory's descriptor.
    static base::Result<ElfSigning> PrepareAt(elf::ELFBlock& block, const base::FileAt& at);

    // The digests of the code data (the chunked one too when asked). With
    // `writeAlong`, each piece read is also written into the new file at
    // its own offset, so that it is not read again when the file is made.
    base::Result<sha256::StreamDigests> DigestCode(const elf::CodeLayout& layout, bool chunked, bool writeAlong);

    // Stores `block.data` as the ".sig" section, added or replaced; the file
    // keeps permission bits `mode`, set-ID bits included, its owner and its
    // extended attributes.
    StoreResult StoreSection(mode_t mode);

    // Stores `block.data` as the appended signature of the file, whose size
    // is `size` and whose present appended signature is `oldLength` bytes
    // long (0 for none).
    base::Status StoreAppended(int64_t size, int64_t oldLength);
    // The new file must keep the image digest `image` (the signature covers
    // it): checked before the new file takes the old one's place.
    void KeepImage(std::vector<uint8_t> image) { image_ = std::move(image); }

private:
    ElfSigning() = default;
    // Fails unless the path still names the file the block has open.
    base::Status stillTheFile() const;
    // Fails unless the new file has the image digest asked for by KeepImage.
    base::Status imageKept() const;

    elf::ELFBlock* block_ = nullptr;
    std::string path_;
    bool anchored_ = false;
    std::unique_ptr<base::FileReplacement> replacement_;
    std::vector<elf::CodeLayout::Range> written_;
    std::optional<std::vector<uint8_t>> image_;
};

}  // namespace signfile
