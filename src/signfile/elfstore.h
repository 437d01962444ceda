// Storing a signature's PEM text into an ELF file: as its ".sig" section or
// appended to the file. The file is read through the one descriptor opened
// at the start and locked for the whole run. The ".sig" section is written
// into the file itself when it can be (elf::ELFBlock::UpdateSectionInPlace:
// only the part after the loaded bytes changes); otherwise, and for an
// appended signature, a complete new version of the file is made and then
// put in place of the old one. Either way a failure or an interruption
// leaves the old file or the complete new one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fileat.h"
#include "base/replace.h"
#include "base/result.h"
#include "elf/elf.h"
#include "pkcs7/build.h"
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
// regular file gives elf::kNotRegularFile, without waiting on it. A file an
// in-place signing was stopped in is first cut to the file it is
// (FinishUnfinishedSigning).
elf::Opened OpenELFForSigning(const std::string& path);

// Cuts the file open (and locked) on `fd` to the size
// elf::UnfinishedUpdateSize gives, when an in-place signing of it was
// stopped part-way: it is then the old file or the signed one, without the
// bytes the stopped signing left past its end.
base::Status FinishUnfinishedSigning(int fd, const std::string& path);

// The signing of one ELF file, from the digest of its code data to its new
// version in place of the old one.
class ElfSigning {
public:
    // Prepares the signing of the ELF file at `path`, which `block` has
    // open: the file opened again for writing when the ".sig" section can
    // go into it in place (`appended` false, and a file whose writing keeps
    // everything about it: no set-ID bits, no file capabilities), else the
    // new file made beside it. Fails, leaving the file alone, when the file
    // cannot be written (a running program, a read-only file) or the path
    // no longer names it.
    static base::Result<ElfSigning> Prepare(elf::ELFBlock& block, const std::string& path, bool appended);
    // The same for the file `at` names, which `block` has open: a new file
    // is made and put in place through the directory's descriptor.
    static base::Result<ElfSigning> PrepareAt(elf::ELFBlock& block, const base::FileAt& at, bool appended);

    // The digests of the code data (the chunked one too when asked). When a
    // new file is made for the ".sig" section, each piece read is also
    // written into it at its own offset, so that it is not read again when
    // the file is made.
    base::Result<sha256::StreamDigests> DigestCode(const elf::CodeLayout& layout, bool chunked);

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

    // Whether the ".sig" section went into the file in place.
    bool storedInPlace() const { return storedInPlace_; }
    // A gate held while the signing waits for the disk to take what it
    // wrote into the file, as while it waits for a timestamp: a batch's
    // other files get the processor meanwhile.
    void SetDiskGate(pkcs7::TimestampGate* gate) { diskGate_ = gate; }

private:
    ElfSigning() = default;
    // Opens the file again for writing, when the section can go in place.
    void openInPlace(bool appended);
    // Makes the new file the signed file is written to.
    base::Status makeReplacement();
    // Fails unless the path still names the file the block has open.
    base::Status stillTheFile() const;
    // Fails unless the new file has the image digest asked for by KeepImage.
    base::Status imageKept() const;
    // Fails unless `file` (the signed file as it reads) holds the signature
    // as its one ".sig" section. Signing in place writes nothing the image
    // digest takes (the update refuses to, before it writes anything).
    base::Status signedAsAsked(const elf::File& file) const;

    elf::ELFBlock* block_ = nullptr;
    std::string path_;
    std::optional<base::FileAt> at_;
    std::unique_ptr<base::FileReplacement> replacement_;
    base::UniqueFd inPlace_;  // the file, open for writing, when signed in place
    bool storedInPlace_ = false;
    bool appended_ = false;
    pkcs7::TimestampGate* diskGate_ = nullptr;
    std::vector<elf::CodeLayout::Range> written_;
    std::optional<std::vector<uint8_t>> image_;
};

}  // namespace signfile
