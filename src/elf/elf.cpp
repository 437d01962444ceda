/*
 * Opens ELF files, decides which form of signature a file carries, maps out its executable bytes,
 * and finds or rewrites a signature at the file's end. Opening by path goes through
 * OpenRegularFile and then the descriptor overload, which parses the file and yields a block
 * owning both the descriptor and the parsed view; the const methods answer from these two.
 * CodeDataLayout turns program headers into checked file ranges, and ReadCodeData and
 * ExtractCodeData walk them through ForEachPiece. UpdateSignV2 writes the block's `data`, so that
 * must be filled first, and the length of the old text it replaces must match what is really at
 * the end of the file.
 */
#include "elf/elf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "log/log.h"
#include "overflow/overflow.h"

namespace elf {

namespace {

// Writes all of `bytes` at `offset`, retrying short writes.
base::Status pwriteFull(int fd, const std::string& path, uint64_t offset, const uint8_t* bytes, size_t len) {
    const base::IoOutcome written = base::PwriteFull(fd, std::span(bytes, len), offset);
    if (written) return {};
    // An error of 0 means there is no errno to describe, so the failure gets its own text.
    if (written.error == 0) return base::Error("write " + path + ": short write");
    return base::Error("write " + path + ": " + base::ErrnoText(written.error));
}

base::Result<uint64_t> fileSizeOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return base::Error("stat: " + base::ErrnoText(errno));
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace

OpenedFile OpenRegularFile(const std::string& path) {
    OpenedFile result;
    // Moves the captured result out, so it may only be used as `return fail(...)`. The descriptor
    // stays in the local `fd` until the last step, so every failure closes it and returns an empty
    // one.
    const auto fail = [&result](int code, std::string cause) {
        logging::ToolLogger().Debug("open elf error:", cause);
        result.code = code;
        result.cause = base::Error(std::move(cause));
        return std::move(result);
    };
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return fail(-1, "open " + path + ": " + base::ErrnoText(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(-1, "stat " + path + ": " + base::ErrnoText(errno));
    // The type is checked on the open descriptor, not on the path, so a path that is renamed or
    // replaced meanwhile cannot change the answer.
    if (!S_ISREG(st.st_mode)) return fail(kNotRegularFile, path + " is not a regular file");
    // The flags are read first so that clearing O_NONBLOCK leaves the other status flags as they
    // were.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(-1, "fcntl " + path + ": " + base::ErrnoText(errno));
    result.fd = std::move(fd);
    return result;
}

base::Error NotRegularFileError(const std::string& path) {
    return base::Error("ELF file " + path + " is not a regular file");
}

Opened NewELFObject(const std::string& path) {
    OpenedFile file = OpenRegularFile(path);
    if (file.code != 0) {
        Opened result;
        result.code = file.code;
        result.cause = std::move(file.cause);
        return result;
    }
    return NewELFObject(std::move(file.fd));
}

// The block takes the descriptor before parsing, since later reads such as ReadCodeData and
// ExtraSignatureV2 go through the same handle. On failure `block` stays null and only the code and
// cause are set.
Opened NewELFObject(base::UniqueFd fd) {
    Opened result;
    auto block = std::make_unique<ELFBlock>();
    block->ELFFd = std::move(fd);
    auto parsed = File::Parse(block->ELFFd.get());
    if (!parsed) {
        logging::ToolLogger().Debug("Non elf files:", parsed.error());
        result.code = -2;
        result.cause = base::Error("not an ELF file: " + parsed.error().message());
        return result;  // the handle closes with the block
    }
    block->ELFObj = std::move(parsed).value();
    result.block = std::move(block);
    return result;
}

bool IsLoadableSection(const Section& section) {
    // Any one of the three flags is enough, but the upper mask needs all four of its bits:
    // 0x80000000 alone is not loadable, 0xF0000000 is.
    return (section.flags & (SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR)) != 0 ||
           (section.flags & 0xF0000000u) == 0xF0000000u;
}

// The order of the tests decides: a file with both ".sig" and ".sig_key" gives 0 here, although
// TakesAppendedSignature returns true for it. The value 2 names the form that applies to the file
// and does not prove that a signature is present at its end.
int ELFBlock::CheckSignVersion() const {
    if (ELFObj.FindSection(".sig") != nullptr) return 0;
    if (ELFObj.FindSection(".brimor.sig") != nullptr) return 1;
    if (CheckBundleELF() || ELFObj.FindSection(".sig_key") != nullptr ||
        ELFObj.FindSection(".sha256_sig") != nullptr) {
        return 2;
    }
    if (ELFObj.FindSection(".shstrtab") != nullptr || !ELFObj.sections().empty()) return -1;
    return 2;
}

bool ELFBlock::TakesAppendedSignature() const {
    if (CheckBundleELF() || ELFObj.FindSection(".sig_key") != nullptr ||
        ELFObj.FindSection(".sha256_sig") != nullptr) {
        return true;
    }
    return ELFObj.FindSection(".shstrtab") == nullptr && ELFObj.sections().empty();
}

bool ELFBlock::CheckBundleELF() const {
    const Section* dataSection = ELFObj.FindSection(".data");
    if (dataSection == nullptr) return false;
    // Only the bytes up to the end of the marker are needed.
    constexpr uint64_t kNeeded = 40 + sizeof kBundleMarker;
    if (dataSection->type == SHT_NOBITS || dataSection->size < kNeeded) return false;
    // In a compressed section, offset 40 counts within the contents SectionData returns, not
    // within the raw file bytes, so the direct read below cannot be used.
    if ((dataSection->flags & SHF_COMPRESSED) != 0) {
        auto contents = ELFObj.SectionData(*dataSection);
        return contents && contents->size() >= kNeeded &&
               std::memcmp(contents->data() + 40, kBundleMarker, sizeof kBundleMarker) == 0;
    }
    uint8_t marker[sizeof kBundleMarker];
    // The checked addition makes a section offset near the top of the 64-bit range give false
    // instead of wrapping round to a low offset.
    const auto offset = overflow::AddOffsets(dataSection->offset, 40);
    if (!offset || !ELFObj.ReadAt(*offset, marker)) return false;
    return std::memcmp(marker, kBundleMarker, sizeof marker) == 0;
}

base::Result<CodeLayout> ELFBlock::CodeDataLayout() const {
    const uint64_t headerSize = ELFObj.headerSize();
    CodeLayout layout;
    for (const Segment& seg : ELFObj.segments()) {
        if (seg.type != PT_LOAD || (seg.flags & PF_X) == 0) continue;
        CodeLayout::Range r{seg.offset, seg.filesz};
        // Cuts the ELF header out of a segment that starts inside it. With a 64-byte header, a
        // segment at offset 0 of 4096 bytes becomes the range {64, 4032}; one that ends within the
        // header becomes an empty range.
        if (seg.offset < headerSize) {
            const uint64_t end = seg.offset + seg.filesz;
            if (end < seg.offset) {
                logging::ToolLogger().Debug("segment size overflows");
                return base::Error("failed to extract codeData");
            }
            r = CodeLayout::Range{headerSize, end > headerSize ? end - headerSize : 0};
        }
        // Comparing with what is left after the offset, rather than adding offset and length,
        // cannot overflow; the first test keeps the subtraction from wrapping.
        if (r.offset > ELFObj.fileSize() || r.length > ELFObj.fileSize() - r.offset) {
            logging::ToolLogger().Debug("segment at", r.offset, "of", r.length, "bytes lies past the end of the file");
            return base::Error("failed to extract codeData");
        }
        // Executable segments that overlap would make the code data larger
        // than the file, up to its square for a crafted program header
        // table: no more than the file holds is accepted.
        if (r.length > ELFObj.fileSize() - layout.size) {
            logging::ToolLogger().Debug("executable segments overlap: the code data outgrows the file");
            return base::Error("failed to extract codeData");
        }
        layout.size += r.length;
        layout.ranges.push_back(r);
    }
    return layout;
}

base::Status ELFBlock::ReadCodeData(const CodeLayout& layout, uint64_t pos, std::span<uint8_t> out) const {
    // `pos` counts within the joined code data, not within the file. An empty read at exactly
    // `layout.size` is accepted.
    if (pos > layout.size || out.size() > layout.size - pos) {
        logging::ToolLogger().Debug("code data read past its end");
        return base::Error("failed to extract codeData");
    }
    return layout.ForEachPiece(pos, out.size(), [&](uint64_t offset, size_t at, size_t take) -> base::Status {
        if (auto read = PreadFull(ELFFd.get(), offset, out.subspan(at, take)); !read) {
            logging::ToolLogger().Debug(read.error());
            return base::Error("failed to extract codeData");
        }
        return {};
    });
}

// With ranges {64, 100} and {500, 50}, position 90 and length 30 give two calls: (154, 0, 10) for
// the end of the first range and (500, 10, 20) for the start of the second. A length that runs
// past the last range simply ends the loop with success, which is why ReadCodeData checks the
// bounds first.
base::Status CodeLayout::ForEachPiece(
    uint64_t pos, size_t length, const std::function<base::Status(uint64_t offset, size_t at, size_t take)>& piece) const {
    uint64_t start = 0;  // position of the current range within the code data
    size_t done = 0;
    for (const auto& r : ranges) {
        if (done == length) break;
        const uint64_t end = start + r.length;
        // Skips ranges that end before the wanted position, and empty ones. `pos + done` is never
        // below `start` here, so `within` cannot wrap.
        if (pos + done < end) {
            const uint64_t within = pos + done - start;
            const size_t take = static_cast<size_t>(std::min<uint64_t>(r.length - within, length - done));
            RETURN_IF_ERROR(piece(r.offset + within, done, take));
            done += take;
        }
        start = end;
    }
    return {};
}

base::Result<std::vector<uint8_t>> ELFBlock::ExtractCodeData() const {
    ASSIGN_OR_RETURN(CodeLayout layout, CodeDataLayout());
    // The layout's limit on total size also bounds this allocation by the file size. A file
    // without executable segments gives an empty vector, not an error.
    std::vector<uint8_t> code(layout.size);
    RETURN_IF_ERROR(ReadCodeData(layout, 0, code));
    return code;
}

base::Result<std::vector<uint8_t>> ELFBlock::ExtractSectionData(std::string_view name) const {
    const Section* section = ELFObj.FindSection(name);
    if (section == nullptr) return base::Error("failed to extract secName data " + std::string(name));
    auto contents = ELFObj.SectionData(*section);
    if (!contents) {
        logging::ToolLogger().Debug(contents.error());
        return base::Error("failed to switch []byte");
    }
    return std::move(contents).value();
}

base::Result<std::optional<std::vector<uint8_t>>> ELFBlock::ExistingSection(std::string_view name) const {
    const Section* found = nullptr;
    // Walks every section instead of calling FindSection, since a second match has to be noticed.
    for (const Section& s : ELFObj.sections()) {
        if (s.name != name) continue;
        if (found != nullptr) return base::Error("the file has more than one \"" + std::string(name) + "\" section");
        found = &s;
    }
    if (found == nullptr) return std::optional<std::vector<uint8_t>>();
    auto contents = ELFObj.SectionData(*found);
    if (!contents) {
        return base::Error("the file's \"" + std::string(name) + "\" section cannot be read: " +
                           contents.error().message());
    }
    return std::optional<std::vector<uint8_t>>(std::move(contents).value());
}

AppendedSignature ELFBlock::ExtraSignatureV2() const {
    AppendedSignature result;
    auto sizeOr = fileSizeOf(ELFFd.get());
    if (!sizeOr) return result;
    const uint64_t size = *sizeOr;
    const uint64_t markerLen = kPemBegin.size();  // 21
    // The end line must be the 19 bytes after a line feed 21 bytes from the
    // end; the last byte of the file may be anything.
    constexpr uint64_t kTail = 21;
    if (size < kTail + 1) return result;
    uint8_t tail[kTail];
    // A failed read is reported like a file with no signature: this function has no error result.
    if (!PreadFull(ELFFd.get(), size - kTail, tail)) return result;
    if (tail[0] != '\n' || std::memcmp(tail + 1, kPemEnd.data(), kPemEnd.size()) != 0) return result;
    result.endFound = true;

    // The last begin marker that starts at a position from 1 to size - 22,
    // searched backwards in blocks that overlap by the marker's length.
    constexpr uint64_t kBlock = 64 * 1024;
    std::vector<uint8_t> buf;
    // The size check above keeps this from wrapping. A 22-byte file gives 0 and returns with
    // `endFound` set but no text.
    uint64_t hi = size - kTail - 1;  // largest start position to try
    if (hi < 1) return result;        // position 0 is never tried
    for (;;) {
        const uint64_t lo = hi >= kBlock ? hi - kBlock + 1 : 1;
        // Reads 20 bytes beyond `hi`, so a marker that starts at `hi` is seen whole even when it
        // crosses into the block already searched. For the first block the last byte read is at
        // size - 2, still inside the file.
        const uint64_t span = hi - lo + markerLen;
        buf.resize(span);
        if (!PreadFull(ELFFd.get(), lo, buf)) return result;
        // Visits `hi` down to `lo` inclusive; the comparison comes before the decrement, so the
        // unsigned counter never drops below `lo`. Going downwards makes the marker nearest the
        // end win over earlier ones.
        for (uint64_t p = hi + 1; p-- > lo;) {
            if (std::memcmp(buf.data() + (p - lo), kPemBegin.data(), markerLen) == 0) {
                std::vector<uint8_t> text(size - p);
                // Returns a fresh result so that `endFound` is cleared too.
                if (!PreadFull(ELFFd.get(), p, text)) return AppendedSignature{};
                result.text = std::move(text);
                return result;
            }
        }
        if (lo == 1) return result;
        hi = lo - 1;
    }
}

base::Status ELFBlock::UpdateSignV2(const std::string& path, int64_t size, int64_t oldLength) const {
    // Opened for reading as well, because replacing a signature first reads the old text.
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) return base::Error("open " + path + ": " + base::ErrnoText(errno));
    return UpdateSignV2(fd.get(), path, size, oldLength);
}

base::Status ELFBlock::UpdateSignV2(int file, const std::string& path, int64_t size, int64_t oldLength) const {
    // Ensures that `size - oldLength` below cannot be negative.
    if (size < 0 || oldLength < 0 || oldLength > size) {
        return base::Error("invalid appended signature length " + std::to_string(oldLength));
    }
    if (oldLength == 0) {
        // The append position is the file's actual end, not `size`, and it is also the length
        // restored if the write fails.
        off_t end = ::lseek(file, 0, SEEK_END);
        if (end < 0) return base::Error("seek " + path + ": " + base::ErrnoText(errno));
        std::vector<uint8_t> appended;
        appended.reserve(data.size() + 1);
        // This line feed is not part of the signature text: the backward scan starts its text at
        // the begin marker, so a later replacement keeps the line feed and does not add another.
        appended.push_back('\n');
        appended.insert(appended.end(), data.begin(), data.end());
        base::Status written = pwriteFull(file, path, static_cast<uint64_t>(end), appended.data(), appended.size());
        if (!written) {
            // Take back whatever part of the text reached the file.
            if (::ftruncate(file, end) != 0) {
                logging::ToolLogger().Debug("truncate", path, base::ErrnoText(errno));
            }
            return written;
        }
        return {};
    }

    // The bytes before the old signature (including the line feed in front of
    // it) stay where they are: the new text is written over the old one and
    // the file is then cut to its new length. The old text is kept aside so
    // that a failed write can put it back.
    const uint64_t keep = static_cast<uint64_t>(size - oldLength);
    std::vector<uint8_t> old(static_cast<size_t>(oldLength));
    RETURN_IF_ERROR(PreadFull(file, keep, old));
    base::Status written = pwriteFull(file, path, keep, data.data(), data.size());
    if (!written) {
        // The new text may have grown the file before failing, so after the old bytes are back the
        // file is also cut to `size`.
        if (!pwriteFull(file, path, keep, old.data(), old.size()) || ::ftruncate(file, size) != 0) {
            logging::ToolLogger().Debug("failed to restore the old signature of", path);
        }
        return written;
    }
    if (::ftruncate(file, static_cast<off_t>(keep + data.size())) != 0) {
        return base::Error("truncate " + path + ": " + base::ErrnoText(errno));
    }
    return {};
}

base::Status ELFBlock::readEhdr() {
    const int fd = sr.valid() ? sr.get() : ELFFd.get();
    uint8_t raw[64];
    // The identification bytes are read and checked alone because the class byte among them
    // decides whether the header is 64 or 52 bytes long. Asking for 64 at once would fail on a
    // 32-bit file shorter than that.
    RETURN_IF_ERROR(PreadFull(fd, 0, std::span<uint8_t>(raw, 16)));
    RETURN_IF_ERROR(CheckIdent(std::span<const uint8_t>(raw, 16)));
    const size_t len = raw[4] == ELFCLASS64 ? 64 : 52;
    RETURN_IF_ERROR(PreadFull(fd, 0, std::span<uint8_t>(raw, len)));
    const FileHeader header = DecodeFileHeader(std::span<const uint8_t>(raw, len));
    // The offsets are stored in signed fields, so larger values would turn negative. The members
    // are assigned only after this last check, so a failure leaves them all unchanged.
    if (header.phoff > static_cast<uint64_t>(INT64_MAX) || header.shoff > static_cast<uint64_t>(INT64_MAX)) {
        return base::Error("header table offset out of range");
    }
    phoff = static_cast<int64_t>(header.phoff);
    shoff = static_cast<int64_t>(header.shoff);
    phsz = header.phentsize;
    phnum = header.phnumField;
    shsz = header.shentsize;
    shnum = header.shnumField;
    shstrndx = header.shstrndxField;
    return {};
}

}  // namespace elf
