// ELF files as the signing tool sees them: the signature forms a file
// carries, the code data a signature covers, section contents, and the
// signature appended at the end of a file.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "elf/reader.h"

namespace elf {

// The 32 bytes that, at offset 40 of the first ".data" section, mark a
// bundle ELF.
inline constexpr uint8_t kBundleMarker[32] = {0x8b, 0x12, 0x02, 0xb9, 0x6a, 0x61, 0x20, 0x38, 0x72, 0x7b, 0x93,
                                               0x02, 0x14, 0xd7, 0xa0, 0x32, 0x13, 0xf5, 0xb9, 0xe6, 0xef, 0xae,
                                               0x33, 0x18, 0xee, 0x3b, 0x2d, 0xce, 0x24, 0xb3, 0x6a, 0xae};

inline constexpr std::string_view kPemBegin = "-----BEGIN PKCS7-----";
inline constexpr std::string_view kPemEnd = "-----END PKCS7-----";

// The signature appended at the end of a file, as the backward scan finds it.
struct AppendedSignature {
    // From "-----BEGIN PKCS7-----" to the end of the file; empty when none.
    std::vector<uint8_t> text;
    // Whether the file ends like a PEM block.
    bool endFound = false;
};

// Where the code data lies in the file: the pieces, in order, that make it up.
struct CodeLayout {
    struct Range {
        uint64_t offset = 0;
        uint64_t length = 0;
    };
    std::vector<Range> ranges;
    uint64_t size = 0;

    // Calls `piece` for each piece of the file that the code data from
    // position `pos` on, `length` bytes, lies in, in order: its offset in
    // the file, its place within those `length` bytes and its length. Stops
    // at the first failure and returns it. The span must lie within the code
    // data.
    base::Status ForEachPiece(uint64_t pos, size_t length,
                              const std::function<base::Status(uint64_t offset, size_t at, size_t take)>& piece) const;
};

// The offset of a layout node whose place is not known yet.
inline constexpr uint64_t kUndefOffset = 0xFFFFFFFF;

// Layout node types.
inline constexpr int kNodeEhdr = 1;
inline constexpr int kNodeSection = 2;
inline constexpr int kNodeNewSection = 3;
inline constexpr int kNodeShdr = 4;
inline constexpr int kNodePhdr = 5;

struct blockInfo;

// Section details of a layout node.
struct sections {
    // For a section-header-entry node: the entry's index in the table.
    int64_t index = 0;
    // For a section-content node: the section's name and its header entry.
    std::string secName;
    blockInfo* shdrNode = nullptr;
};

// One node of the layout list: a piece of the output file.
struct blockInfo {
    // The bytes this node writes, when they are held in memory (headers,
    // the new contents, the new name table).
    std::vector<uint8_t> blockAddr;
    // Where the bytes come from in the input file instead, copied at write
    // time without passing through memory; -1 when `blockAddr` holds them.
    int64_t srcOffset = -1;
    uint64_t blocksz = 0;
    uint64_t offset = kUndefOffset;
    // For a section-content node: the section's index.
    int64_t index = 0;
    int blockType = 0;
    int addBlock = 0;
    sections sec;
};

using BlockList = std::list<blockInfo>;

// One write of a section update laid out but not made (PlanUpdateSection).
struct PlannedWrite {
    enum class Kind {
        kHome,   // the input's own bytes at their own offset: nothing to write in place
        kCopy,   // the input's bytes from `source` on
        kBytes,  // `bytes`
        kZeros,  // zero bytes
    };
    Kind kind = Kind::kZeros;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t source = 0;
    std::vector<uint8_t> bytes;
};
// The writes in output order, and the new file's size.
struct UpdatePlan {
    std::vector<PlannedWrite> writes;
    uint64_t size = 0;
};

// What UpdateSectionInPlace checks and calls on its way.
struct InPlaceSteps {
    // Before each step: an error stops the update there.
    std::function<base::Status()> stillTheFile;
    // The file as it reads once a step has put the new header in place: an
    // error undoes the step (the new layout is not kept).
    std::function<base::Status(const File&)> checkResult;
    // Told before (true) and after (false) each wait for the disk to take
    // what was written; may be empty.
    std::function<void(bool waiting)> diskWait;
};
// What UpdateSectionInPlace did.
enum class InPlaceOutcome {
    kDone,         // the file is the updated one
    kNotPossible,  // nothing of it changed: update a copy instead
};

// One opened ELF file.
struct ELFBlock {
    // Header fields, filled by readEhdr only.
    int64_t phoff = 0;
    int phsz = 0;
    int phnum = 0;
    int64_t shoff = 0;
    int shsz = 0;
    int shnum = 0;
    int shstrndx = 0;
    // The content to write: a new section's contents or an appended signature.
    std::vector<uint8_t> data;
    File ELFObj;
    // The file, opened read-only by NewELFObject.
    base::UniqueFd ELFFd;
    // A second read-only handle for raw reads while the file is rewritten.
    base::UniqueFd sr;
    // The layout list of ELFUpdateSection; the ELF header node first.
    BlockList blockList;

    // 0 section signature, 1 first-version signature, 2 appended signature,
    // -1 no signature (one is to be inserted as a section).
    int CheckSignVersion() const;
    // Whether the first ".data" section carries the bundle marker at offset 40.
    bool CheckBundleELF() const;
    // Whether a signature for this file is appended rather than put in a
    // section: a bundle ELF, a file with ".sig_key" or ".sha256_sig", or a
    // file without section headers.
    bool TakesAppendedSignature() const;
    // The bytes every signature covers: the file contents of each executable
    // PT_LOAD segment, in program header order, without the ELF header.
    // Error: "failed to extract codeData".
    base::Result<std::vector<uint8_t>> ExtractCodeData() const;
    // The same code data as pieces of the file, each checked to lie within
    // it, for callers that stream it. Error: "failed to extract codeData".
    base::Result<CodeLayout> CodeDataLayout() const;
    // Reads out.size() bytes of the code data from position `pos` on.
    // Error: "failed to extract codeData".
    base::Status ReadCodeData(const CodeLayout& layout, uint64_t pos, std::span<uint8_t> out) const;
    // The image digest of the file (ImageDigest below).
    base::Result<std::vector<uint8_t>> ImageDigest() const;
    // The contents of the first section with exactly this name. Errors:
    // "failed to extract secName data <name>", "failed to switch []byte".
    base::Result<std::vector<uint8_t>> ExtractSectionData(std::string_view name) const;
    // The contents of the section `name` that a signer is about to replace:
    // none when the file has no such section. A section that is there but
    // cannot be read (of type SHT_NOBITS, compressed with a corrupt header
    // or stream) is an error, never taken for a missing one, and so is a
    // name given to more than one section. Errors: "the file's \"<name>\"
    // section cannot be read: <reason>", "the file has more than one
    // \"<name>\" section".
    base::Result<std::optional<std::vector<uint8_t>>> ExistingSection(std::string_view name) const;
    // The appended signature and whether the file ends with a PEM end line.
    AppendedSignature ExtraSignatureV2() const;
    // Writes `data` as the appended signature of the file at `path`, whose
    // current size is `size` and whose present appended signature is
    // `oldLength` bytes long (0 for none). The bytes before the old signature
    // are never rewritten.
    base::Status UpdateSignV2(const std::string& path, int64_t size, int64_t oldLength) const;
    // The same on the open file `fd` (`path` names it in messages).
    base::Status UpdateSignV2(int fd, const std::string& path, int64_t size, int64_t oldLength) const;
    // Reads the ELF header through `sr` (or the file handle when `sr` is not
    // open) and sets the header fields.
    base::Status readEhdr();

    // Writes to `outPath` a copy of the ELF file at `inPath` (the file
    // ELFObj was parsed from) with the section `name` added, or with the
    // contents of that existing non-loadable section replaced, its contents
    // being `data`. `name` is the section name, normally with its
    // terminating zero byte (".sig" and a zero byte). The input is never
    // modified.
    base::Status ELFUpdateSection(const std::string& inPath, const std::string& outPath, std::string_view name);
    // The same, read from `inFd` (the file ELFObj was parsed from, which must
    // still be as it was parsed) and written to the open file `outFd` (from
    // its start; it is cut to the written length). The ranges `prewritten`
    // of the input are already in the output at their own offsets. Before it
    // returns, the record of every write must show that each loadable
    // segment's bytes and the program header table are in the output as in
    // the input; the new parts are placed after them.
    base::Status ELFUpdateSection(int inFd, int outFd, std::string_view name,
                                  std::span<const CodeLayout::Range> prewritten = {});
    // Lays out, from `inFd` as the update above does, a new file whose new
    // contents are `contentSize` bytes long, and runs all its checks,
    // without writing anything: a file that cannot be laid out is refused
    // with the error the update would give, before a signature is made for
    // it. `data` is not used. A size at least that of the contents finally
    // written decides as the update does.
    base::Status CheckUpdateSection(int inFd, std::string_view name, uint64_t contentSize);
    // Lays out the update of `inFd` as ELFUpdateSection does and returns
    // its writes, checked as the update checks them, without making them.
    // With `tailShift` (a multiple of every section's alignment) the
    // section header table and everything after it go that many bytes
    // further than their own place.
    base::Result<UpdatePlan> PlanUpdateSection(int inFd, std::string_view name, uint64_t tailShift = 0);
    // Makes the update of the file open on `readFd` in that file itself,
    // through `writeFd` (the same file, open for writing), so that the
    // result is the file ELFUpdateSection would write, byte for byte. Only
    // the ELF header and the part of the file after the last loadable
    // section are written; the new layout goes past the end of the file
    // first, the ELF header is pointed at it, and only then is the final
    // layout written and the file cut to its size. Nothing the image digest
    // takes is written (a file where that would be is kNotPossible), so the
    // file's image digest stays as it was. Whenever the program
    // stops, the file is the old one (with bytes past its old end that
    // FinishUnfinishedUpdate drops) or a complete updated one. A file
    // whose changed part would be larger than what stays is kNotPossible,
    // and so is a write failing before the first header write (the file
    // is then cut back to its size).
    base::Result<InPlaceOutcome> UpdateSectionInPlace(int readFd, int writeFd, std::string_view name,
                                                      const InPlaceSteps& steps);
};

// The size a file open on `fd` should have when an in-place update of it
// was stopped part-way (a record at its end says so): its old size, or the
// size of the updated file the header now describes. Nothing when the file
// shows no unfinished update.
std::optional<uint64_t> UnfinishedUpdateSize(int fd);

// Section header entry fields written by the section writer, in the file's
// byte order. Each returns false for an unknown class (and leaves the entry
// alone) and fails with the given overflow text when a 32-bit field cannot
// hold the value.
base::Result<bool> setShdrShOffAndShsz(std::vector<uint8_t>& entry, uint8_t elfClass, bool bigEndian,
                                       uint64_t offset, uint64_t size, uint32_t type);
base::Result<bool> setShdrNewHead(std::vector<uint8_t>& entry, uint8_t elfClass, bool bigEndian, uint64_t align,
                                  uint64_t nameOffset, uint32_t type);
// A value in the file's byte order, as the bytes are laid out in memory.
uint16_t trEndianUint16(uint16_t v, bool bigEndian);
uint32_t trEndianUint32(uint32_t v, bool bigEndian);
uint64_t trEndianUint64(uint64_t v, bool bigEndian);

// NewELFObject's result: code 0 with a block, -1 when the file cannot be
// opened, -2 when it is not a valid ELF file, -3 when it is not a regular
// file (a FIFO, a device, a directory), which is not read at all.
inline constexpr int kNotRegularFile = -3;
struct Opened {
    std::unique_ptr<ELFBlock> block;
    int code = 0;
    // Why, when the code is not 0: the system error, or the reader's reason.
    base::Error cause;
};
Opened NewELFObject(const std::string& path);
// The same for a file already open, which the block then owns.
Opened NewELFObject(base::UniqueFd fd);

// Opens `path` read-only without waiting for anything (a FIFO without a
// writer) and keeps the descriptor only for a regular file, in blocking
// mode. Code 0 with the descriptor, -1 when it cannot be opened (logged as
// NewELFObject does), kNotRegularFile otherwise.
struct OpenedFile {
    base::UniqueFd fd;
    int code = 0;
    base::Error cause;  // why, when the code is not 0
};
OpenedFile OpenRegularFile(const std::string& path);
// The refusal of a path that names no regular file.
base::Error NotRegularFileError(const std::string& path);

// Whether a section counts as loadable for the section writer: SHF_WRITE,
// SHF_ALLOC or SHF_EXECINSTR set, or all four bits of 0xF0000000.
bool IsLoadableSection(const Section& section);

// The image digest: the SHA-256 of what the loader maps or obeys that the
// code data does not cover. In order: the ELF header (52 or 64 bytes) with
// e_shoff, e_shnum and e_shstrndx zeroed, since signing rewrites them; the
// program header table; then, in program header order, the file bytes of
// every PT_LOAD segment without PF_X, every PT_INTERP and every
// PT_GNU_PROPERTY segment, without the bytes that lie within the ELF header.
// Error: "failed to compute the image digest: " and the cause.
base::Result<std::vector<uint8_t>> ImageDigest(const File& file);
// Whether the file bytes [from, to) hold any of what the image digest takes
// after the ELF header: the program header table or an image segment's
// bytes.
bool TouchesImage(const File& file, uint64_t from, uint64_t to);
// Whether two ELF headers of `file`'s class are the same but for the fields
// the image digest leaves out.
bool SameImageHeader(const File& file, std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace elf
