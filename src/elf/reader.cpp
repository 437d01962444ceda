/*
 * Decodes the ELF file behind a descriptor into a header, sections and segments, and reads their
 * contents on request. Parse takes the file's size once, then runs the header, section and segment
 * steps in that order, because each relies on what the one before left in header_. Their reads go
 * through ReadAt, which checks the range against that size before PreadFull does the I/O. Contents
 * are not cached: SectionData and SegmentData read them anew on each call, and SectionData passes
 * compressed sections to decompress. The Load functions combine bytes by shifts, so the host's own
 * byte order does not matter.
 */
#include "elf/reader.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/fd.h"
#include "base/files.h"
#include "overflow/overflow.h"

namespace elf {

namespace {

std::string hex(uint64_t v) {
    // The longest text is "0x", 16 digits and the terminating zero, 19 bytes in all.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}


// A compressed section may not claim more than this many times its
// compressed size (zlib's own limit is 1032:1), plus a small allowance.
constexpr uint64_t kMaxRatio = 1100;
constexpr uint64_t kRatioAllowance = 1 << 20;
// Nor more than this in all: no section the tools read (a signature, the
// bundle marker's ".data") comes near it, and a stream that really unpacks
// to gigabytes would otherwise be held in memory whole.
constexpr uint64_t kMaxUnpacked = 64u << 20;

}  // namespace

uint16_t Load16(const uint8_t* p, bool be) {
    return be ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}
uint32_t Load32(const uint8_t* p, bool be) {
    uint32_t v = 0;
    // The byte shifted highest comes first in big-endian order and last in little-endian order:
    // bytes 01 02 03 04 load as 0x01020304 when `be` is set and as 0x04030201 when it is not. The
    // cast to uint32_t comes before the shift, so that a top byte of 0x80 or more is not shifted
    // into the sign bit of an int.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[be ? i : 3 - i]) << (8 * (3 - i));
    return v;
}
uint64_t Load64(const uint8_t* p, bool be) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[be ? i : 7 - i]) << (8 * (7 - i));
    return v;
}
void Store16(uint8_t* p, uint16_t v, bool be) {
    // Goes from the low byte up: for 0x1234, 0x34 lands in p[1] when `be` is set and in p[0]
    // otherwise. Store32 and Store64 work the same way, and the Load functions undo them.
    for (int i = 0; i < 2; ++i) p[be ? 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}
void Store32(uint8_t* p, uint32_t v, bool be) {
    for (int i = 0; i < 4; ++i) p[be ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}
void Store64(uint8_t* p, uint64_t v, bool be) {
    for (int i = 0; i < 8; ++i) p[be ? 7 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

base::Status PreadFull(int fd, uint64_t offset, std::span<uint8_t> out) {
    const base::IoOutcome read = base::PreadFull(fd, out, offset);
    if (read) return {};
    if (read.error == EOVERFLOW) return base::Error("offset out of range");
    // A failed read with error 0 means the file ended first, so there is no errno text to show.
    if (read.error == 0) return base::Error("unexpected end of file at " + hex(read.at));
    return base::Error("read at " + hex(read.at) + ": " + base::ErrnoText(read.error));
}

base::Status File::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
    // size_ is the size Parse saw. A file that has shrunk since then passes this check, and the
    // missing bytes are left for PreadFull to report.
    if (!overflow::Within(offset, out.size(), size_)) {
        return base::Error("range " + hex(offset) + "+" + hex(out.size()) + " lies past the end of the file (" +
                           hex(size_) + " bytes)");
    }
    return PreadFull(fd_, offset, out);
}

base::Result<File> File::Parse(int fd) {
    File f;
    // Only the descriptor's number is stored. File neither duplicates nor closes it, so later
    // ReadAt, SectionData and SegmentData calls need it still open.
    f.fd_ = fd;
    struct stat st;
    if (::fstat(fd, &st) != 0) return base::Error("stat: " + base::ErrnoText(errno));
    // The range checks all rest on st_size, which gives the length of the contents only for a
    // regular file.
    if (!S_ISREG(st.st_mode)) return base::Error("not a regular file");
    f.size_ = static_cast<uint64_t>(st.st_size);

    uint8_t ident[16];
    if (f.size_ < sizeof ident) return base::Error("file too short for an ELF identification");
    RETURN_IF_ERROR(f.ReadAt(0, ident));
    RETURN_IF_ERROR(f.parseHeader(ident));
    // Sections come before segments: a program header count too large for its header field is
    // found in section 0, and parseSections puts it in header_.phnum, which parseSegments reads.
    RETURN_IF_ERROR(f.parseSections());
    RETURN_IF_ERROR(f.parseSegments());
    return f;
}

base::Status CheckIdent(std::span<const uint8_t> ident) {
    // The literal is split because a hex escape takes in as many hex digits as follow, and the "E"
    // of "ELF" would be read as one of them. The size test comes first, so bytes 4 and 5 can be
    // read below.
    if (ident.size() < 16 || std::memcmp(ident.data(), "\x7f" "ELF", 4) != 0) return base::Error("bad magic number");
    if (ident[4] != ELFCLASS32 && ident[4] != ELFCLASS64) {
        return base::Error("unknown ELF class " + std::to_string(ident[4]));
    }
    if (ident[5] != ELFDATA2LSB && ident[5] != ELFDATA2MSB) {
        return base::Error("unknown ELF data encoding " + std::to_string(ident[5]));
    }
    return {};
}

FileHeader DecodeFileHeader(std::span<const uint8_t> raw) {
    FileHeader header;
    // Input too short for its class gives a header with its default values, elfClass 0 included,
    // not an error. File::parseHeader passes the exact size for the class, so it does not meet
    // this case.
    if (raw.size() < 52 || (raw[4] == ELFCLASS64 && raw.size() < 64)) return header;
    header.elfClass = raw[4];
    header.data = raw[5];
    header.osabi = raw[7];
    const bool be = header.data == ELFDATA2MSB;
    header.type = Load16(raw.data() + 16, be);
    header.machine = Load16(raw.data() + 18, be);
    // The fields up to e_version lie at the same offsets in both classes. After it, entry, phoff
    // and shoff take 8 bytes each here and 4 each in the 32-bit form, so flags is at 48 here and
    // at 36 there.
    if (header.elfClass == ELFCLASS64) {
        header.entry = Load64(raw.data() + 24, be);
        header.phoff = Load64(raw.data() + 32, be);
        header.shoff = Load64(raw.data() + 40, be);
        header.flags = Load32(raw.data() + 48, be);
        header.ehsize = Load16(raw.data() + 52, be);
        header.phentsize = Load16(raw.data() + 54, be);
        header.phnumField = Load16(raw.data() + 56, be);
        header.shentsize = Load16(raw.data() + 58, be);
        header.shnumField = Load16(raw.data() + 60, be);
        header.shstrndxField = Load16(raw.data() + 62, be);
    } else {
        header.entry = Load32(raw.data() + 24, be);
        header.phoff = Load32(raw.data() + 28, be);
        header.shoff = Load32(raw.data() + 32, be);
        header.flags = Load32(raw.data() + 36, be);
        header.ehsize = Load16(raw.data() + 40, be);
        header.phentsize = Load16(raw.data() + 42, be);
        header.phnumField = Load16(raw.data() + 44, be);
        header.shentsize = Load16(raw.data() + 46, be);
        header.shnumField = Load16(raw.data() + 48, be);
        header.shstrndxField = Load16(raw.data() + 50, be);
    }
    // These start as the stored values; parseSections replaces the ones that use extended
    // numbering.
    header.phnum = header.phnumField;
    header.shnum = header.shnumField;
    header.shstrndx = header.shstrndxField;
    return header;
}

base::Status File::parseHeader(std::span<const uint8_t> ident) {
    RETURN_IF_ERROR(CheckIdent(ident));
    if (ident[6] != 1) return base::Error("unknown ELF version " + std::to_string(ident[6]));
    // The class byte decides how much to read, and the smaller 32-bit header must not be refused
    // in a file of 52 to 63 bytes. The buffer below fits either size.
    const uint64_t hsize = ident[4] == ELFCLASS64 ? 64 : 52;
    if (size_ < hsize) return base::Error("file too short for an ELF header (" + hex(size_) + " bytes)");
    uint8_t raw[64];
    RETURN_IF_ERROR(ReadAt(0, std::span<uint8_t>(raw, hsize)));
    // The version is stored twice, as one identification byte and as a 32-bit field at offset 20
    // in the file's byte order. Both must be 1.
    if (Load32(raw + 20, ident[5] == ELFDATA2MSB) != 1) return base::Error("mismatched ELF version");
    header_ = DecodeFileHeader(std::span<const uint8_t>(raw, hsize));
    return {};
}

base::Status File::parseSections() {
    const bool be = bigEndian();
    const uint64_t entsize = sectionHeaderSize();
    if (header_.shoff == 0) {
        // With no table, a stored count contradicts itself and is refused. When both are 0 the
        // file simply has no sections, and the name table index is cleared too, so that it names
        // nothing.
        if (header_.shnumField != 0) return base::Error("section headers counted but e_shoff is 0");
        header_.shnum = 0;
        header_.shstrndx = 0;
        return {};
    }
    // A stored entry size of 0 is accepted only together with a stored count of 0. The decoding
    // below steps by the class's own entry size, which any other accepted value equals.
    if (header_.shentsize != entsize && (header_.shnumField != 0 || header_.shentsize != 0)) {
        return base::Error("invalid section header entry size " + std::to_string(header_.shentsize));
    }
    // Extended numbering: the real count and string-table index live in
    // section 0 when they do not fit the header fields.
    uint8_t first[64];
    // Each field has its own marker, 0 for the section count and 0xFFFF for the other two, and is
    // replaced on its own. A file with 70000 sections stores e_shnum 0 and keeps 70000 in section
    // 0's size field, at offset 32 or 20. The name table index is in its link field and the
    // program header count in its info field.
    if (header_.shnumField == 0 || header_.shstrndxField == 0xFFFF || header_.phnumField == 0xFFFF) {
        RETURN_IF_ERROR(ReadAt(header_.shoff, std::span<uint8_t>(first, entsize)));
        if (header_.shnumField == 0) header_.shnum = is64() ? Load64(first + 32, be) : Load32(first + 20, be);
        if (header_.shstrndxField == 0xFFFF) header_.shstrndx = Load32(first + (is64() ? 40 : 24), be);
        if (header_.phnumField == 0xFFFF) header_.phnum = Load32(first + (is64() ? 44 : 28), be);
    }
    const uint64_t shnum = header_.shnum;
    if (shnum == 0) return {};
    // The product is checked for overflow before the range: 2^60 entries of 64 bytes would wrap to
    // 0, which fits in any file, and the loop below would then run far past the table.
    const auto shTableSize = overflow::MulOffsets(shnum, entsize);
    if (!shTableSize || !overflow::Within(header_.shoff, *shTableSize, size_)) {
        return base::Error("section header table at " + hex(header_.shoff) + " with " + std::to_string(shnum) +
                           " entries lies past the end of the file");
    }
    // The lookup of the name table below indexes sections_ with this value, so it must be below
    // the count. Index 0 passes and means that there are no names.
    if (header_.shstrndx >= shnum) {
        return base::Error("invalid section name table index " + std::to_string(header_.shstrndx));
    }
    std::vector<uint8_t> table(*shTableSize);
    RETURN_IF_ERROR(ReadAt(header_.shoff, table));
    sections_.resize(shnum);
    for (uint64_t i = 0; i < shnum; ++i) {
        const uint8_t* p = table.data() + i * entsize;
        Section& s = sections_[i];
        s.nameOffset = Load32(p, be);
        s.type = Load32(p + 4, be);
        if (is64()) {
            s.flags = Load64(p + 8, be);
            s.addr = Load64(p + 16, be);
            s.offset = Load64(p + 24, be);
            s.fileSize = Load64(p + 32, be);
            s.link = Load32(p + 40, be);
            s.info = Load32(p + 44, be);
            s.addralign = Load64(p + 48, be);
            s.entsize = Load64(p + 56, be);
        } else {
            s.flags = Load32(p + 8, be);
            s.addr = Load32(p + 12, be);
            s.offset = Load32(p + 16, be);
            s.fileSize = Load32(p + 20, be);
            s.link = Load32(p + 24, be);
            s.info = Load32(p + 28, be);
            s.addralign = Load32(p + 32, be);
            s.entsize = Load32(p + 36, be);
        }
        s.size = s.fileSize;
        // A SHT_NOBITS section has no bytes in the file, so there is no compression header to read
        // even if the flag is set.
        if ((s.flags & SHF_COMPRESSED) != 0 && s.type != SHT_NOBITS) {
            const uint64_t chdrSize = is64() ? 24 : 12;
            uint8_t chdr[24];
            // decompress subtracts the header size from fileSize without checking again; a smaller
            // fileSize would wrap to a huge number there.
            if (s.fileSize < chdrSize) {
                return base::Error("compressed section " + std::to_string(i) + " too short for its header");
            }
            RETURN_IF_ERROR(ReadAt(s.offset, std::span<uint8_t>(chdr, chdrSize)));
            s.compressionType = Load32(chdr, be);
            // The 64-bit compression header has 4 reserved bytes after the type, so the
            // uncompressed size is at offset 8 there and at 4 in the 32-bit one. The value is only
            // the file's claim; decompress bounds it and compares it with what the stream yields.
            s.size = is64() ? Load64(chdr + 8, be) : Load32(chdr + 4, be);
            s.compressedOffset = s.offset + chdrSize;
        }
    }
    if (header_.shstrndx == 0) return {};
    // Names need a second pass: the name table can be at any index, and SectionData needs its
    // type, range and compression fields decoded. A table that cannot be read fails the whole
    // parse.
    ASSIGN_OR_RETURN(std::vector<uint8_t> names, SectionData(sections_[header_.shstrndx]));
    for (uint64_t i = 0; i < shnum; ++i) {
        Section& s = sections_[i];
        const uint64_t start = s.nameOffset;
        if (start >= names.size()) {
            return base::Error("bad section name index " + hex(start) + " of section " + std::to_string(i));
        }
        const auto* begin = names.data() + start;
        // The search stops at the table's end, so a name without a zero byte is an error and not a
        // read past the buffer. Names may share bytes: in ".rela.text", an offset 5 further on
        // gives ".text".
        const void* nul = std::memchr(begin, 0, names.size() - start);
        if (nul == nullptr) return base::Error("unterminated name of section " + std::to_string(i));
        s.name.assign(reinterpret_cast<const char*>(begin), static_cast<size_t>(static_cast<const uint8_t*>(nul) - begin));
    }
    return {};
}

base::Status File::parseSegments() {
    const uint64_t phnum = header_.phnum;
    if (phnum == 0) return {};
    const uint64_t entsize = programHeaderSize();
    if (header_.phentsize != entsize) {
        return base::Error("invalid program header entry size " + std::to_string(header_.phentsize));
    }
    // The same guard as for the section table: the multiplication must not wrap, and the whole
    // table must lie in the file before memory is allocated for it.
    const auto phTableSize = overflow::MulOffsets(phnum, entsize);
    if (!phTableSize || !overflow::Within(header_.phoff, *phTableSize, size_)) {
        return base::Error("program header table at " + hex(header_.phoff) + " with " + std::to_string(phnum) +
                           " entries lies past the end of the file");
    }
    std::vector<uint8_t> table(*phTableSize);
    RETURN_IF_ERROR(ReadAt(header_.phoff, table));
    const bool be = bigEndian();
    segments_.resize(phnum);
    for (uint64_t i = 0; i < phnum; ++i) {
        const uint8_t* p = table.data() + i * entsize;
        Segment& s = segments_[i];
        s.type = Load32(p, be);
        // The two classes order the fields differently: flags is the second field in the 64-bit
        // entry and the last but one in the 32-bit entry.
        if (is64()) {
            s.flags = Load32(p + 4, be);
            s.offset = Load64(p + 8, be);
            s.vaddr = Load64(p + 16, be);
            s.paddr = Load64(p + 24, be);
            s.filesz = Load64(p + 32, be);
            s.memsz = Load64(p + 40, be);
            s.align = Load64(p + 48, be);
        } else {
            s.offset = Load32(p + 4, be);
            s.vaddr = Load32(p + 8, be);
            s.paddr = Load32(p + 12, be);
            s.filesz = Load32(p + 16, be);
            s.memsz = Load32(p + 20, be);
            s.flags = Load32(p + 24, be);
            s.align = Load32(p + 28, be);
        }
    }
    return {};
}

const Section* File::FindSection(std::string_view name) const {
    for (const auto& s : sections_) {
        // The pointer leads into sections_, so it must not be used after this File is gone.
        if (s.name == name) return &s;
    }
    return nullptr;
}

base::Result<std::vector<uint8_t>> File::SectionData(const Section& section) const {
    if (section.type == SHT_NOBITS) return base::Error("section has no contents in the file (SHT_NOBITS)");
    if ((section.flags & SHF_COMPRESSED) != 0) return decompress(section);
    // ReadAt would refuse the range as well, but only after the buffer had been allocated.
    // Checking here keeps a bogus fileSize from asking for memory that the file could not fill.
    if (!overflow::Within(section.offset, section.fileSize, size_)) {
        return base::Error("section contents at " + hex(section.offset) + "+" + hex(section.fileSize) +
                           " lie past the end of the file");
    }
    std::vector<uint8_t> out(section.fileSize);
    RETURN_IF_ERROR(ReadAt(section.offset, out));
    return out;
}

base::Result<std::vector<uint8_t>> File::SegmentData(const Segment& segment) const {
    // Only filesz counts. Where memsz is larger, the extra bytes exist only in memory and are not
    // part of the result.
    if (!overflow::Within(segment.offset, segment.filesz, size_)) {
        return base::Error("segment contents at " + hex(segment.offset) + "+" + hex(segment.filesz) +
                           " lie past the end of the file");
    }
    std::vector<uint8_t> out(segment.filesz);
    RETURN_IF_ERROR(ReadAt(segment.offset, out));
    return out;
}

// Reads the whole packed stream, then unpacks it into a buffer that grows as output arrives. The
// declared size is bounded before any allocation, and the result is returned only if the stream
// ends properly and yields exactly that size.
base::Result<std::vector<uint8_t>> File::decompress(const Section& section) const {
    const uint64_t chdrSize = is64() ? 24 : 12;
    const uint64_t packedSize = section.fileSize - chdrSize;  // fileSize >= chdrSize checked when parsed
    if (!overflow::Within(section.compressedOffset, packedSize, size_)) {
        return base::Error("compressed section contents lie past the end of the file");
    }
    // For 1000 packed bytes the bound is 1000 * 1100 + 1048576 = 2148576. The allowance dominates
    // for small sections.
    if (section.size > packedSize * kMaxRatio + kRatioAllowance) {
        return base::Error("compressed section claims an implausible size " + hex(section.size));
    }
    // From 60055 packed bytes on, the ratio alone would let more than 64 MiB through, so this
    // bound takes over.
    if (section.size > kMaxUnpacked) {
        return base::Error("compressed section unpacks to " + hex(section.size) +
                           " bytes, more than the 64 MiB a section may unpack to");
    }
    std::vector<uint8_t> packed(packedSize);
    RETURN_IF_ERROR(ReadAt(section.compressedOffset, packed));
    // The output grows with what the stream really produces, never beyond one
    // byte more than the declared size (which shows a stream that is too long).
    const uint64_t limit = section.size + 1;
    // With 1000 packed bytes and a declared size of 10000, the buffer starts at 8096 bytes, and
    // the first grow takes it to the limit of 10001 rather than to twice its size.
    std::vector<uint8_t> out(std::min<uint64_t>(limit, packedSize * 4 + 4096));
    size_t produced = 0;
    // Acts only when the buffer is full. At the limit the resize changes nothing, and the loops
    // take the missing room as their sign to stop. A resize may move the buffer, so both loops
    // take their output pointers after calling this.
    auto grow = [&] {
        if (out.size() - produced == 0) {
            out.resize(std::min<uint64_t>(limit, std::max<uint64_t>(out.size() * 2, 4096)));
        }
    };
    if (section.compressionType == ELFCOMPRESS_ZLIB) {
        z_stream zs{};
        if (inflateInit(&zs) != Z_OK) return base::Error("zlib: cannot start");
        zs.next_in = packed.data();
        int rc = Z_OK;
        size_t consumed = 0;
        while (rc == Z_OK) {
            grow();
            // zlib counts its input and output in uInt, which may be narrower than size_t, so each
            // call is given at most 1 GiB of either.
            const size_t inChunk = std::min<size_t>(packed.size() - consumed, 1u << 30);
            const size_t outChunk = std::min<size_t>(out.size() - produced, 1u << 30);
            if (outChunk == 0) break;  // declared size reached before the stream ended
            zs.next_in = packed.data() + consumed;
            zs.avail_in = static_cast<uInt>(inChunk);
            zs.next_out = out.data() + produced;
            zs.avail_out = static_cast<uInt>(outChunk);
            rc = inflate(&zs, Z_NO_FLUSH);
            consumed += inChunk - zs.avail_in;
            produced += outChunk - zs.avail_out;
            // zlib reports Z_BUF_ERROR when it could make no progress. With the output full that
            // is not final, and the next round offers more room.
            if (rc == Z_BUF_ERROR && zs.avail_out == 0) rc = Z_OK;  // needs more room
            if (rc == Z_OK && inChunk == 0 && zs.avail_out != 0) rc = Z_BUF_ERROR;  // input exhausted
        }
        // The loop is left only by its condition or by break, so the zlib state is released here
        // before the outcome is judged. After the break rc is still Z_OK, which the next line
        // turns into an error.
        inflateEnd(&zs);
        if (rc != Z_STREAM_END) return base::Error("zlib: corrupt or truncated compressed section");
    } else if (section.compressionType == ELFCOMPRESS_ZSTD) {
        struct DctxFree {
            void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
        };
        // The owner frees the context on the error returns inside the loop too.
        std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
        if (dctx == nullptr) return base::Error("zstd: cannot start");
        ZSTD_inBuffer in{packed.data(), packed.size(), 0};
        // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed. Starting at 1
        // enters the loop, and a break leaves rc nonzero, so that an early stop is reported as an
        // error.
        size_t rc = 1;
        while (rc != 0) {
            grow();
            if (out.size() == produced) break;
            // The position starts at `produced`, so o.pos is the running total and not the output
            // of one call.
            ZSTD_outBuffer o{out.data(), out.size(), produced};
            const size_t before = in.pos;
            rc = ZSTD_decompressStream(dctx.get(), &o, &in);
            if (ZSTD_isError(rc)) return base::Error(std::string("zstd: ") + ZSTD_getErrorName(rc));
            // A call that neither reads nor writes would repeat forever, so the loop goes on only
            // while one of the two positions moves.
            const bool progressed = o.pos != produced || in.pos != before;
            produced = o.pos;
            if (rc != 0 && !progressed) break;  // truncated
        }
        if (rc != 0) return base::Error("zstd: corrupt or truncated compressed section");
    } else {
        return base::Error("unknown section compression type " + std::to_string(section.compressionType));
    }
    // Catches streams that end properly at the wrong length. With 100 bytes declared, one that
    // yields 101 fits the spare byte and is refused here; a longer one fills the buffer and has
    // already failed above.
    if (produced != section.size) {
        return base::Error("compressed section holds " + hex(produced) + " bytes, not " + hex(section.size));
    }
    // Drops the unused tail of the buffer, which holds at least the spare byte.
    out.resize(produced);
    return out;
}

}  // namespace elf
