// Our ELF reader: both classes and both byte orders, normalised once at the
// boundary so that the rest of the package sees one form. Every table, name
// and content is checked against the file's size before it is read; nothing
// is allocated beyond what the file holds (a compressed section beyond its
// declared, bounded, uncompressed size).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace elf {

inline constexpr uint8_t ELFCLASS32 = 1;
inline constexpr uint8_t ELFCLASS64 = 2;
inline constexpr uint8_t ELFDATA2LSB = 1;
inline constexpr uint8_t ELFDATA2MSB = 2;

inline constexpr uint32_t SHT_NULL = 0;
inline constexpr uint32_t SHT_PROGBITS = 1;
inline constexpr uint32_t SHT_NOBITS = 8;
inline constexpr uint64_t SHF_WRITE = 0x1;
inline constexpr uint64_t SHF_ALLOC = 0x2;
inline constexpr uint64_t SHF_EXECINSTR = 0x4;
inline constexpr uint64_t SHF_COMPRESSED = 0x800;
inline constexpr uint32_t ELFCOMPRESS_ZLIB = 1;
inline constexpr uint32_t ELFCOMPRESS_ZSTD = 2;
inline constexpr uint32_t PT_LOAD = 1;
inline constexpr uint32_t PF_X = 1;

struct FileHeader {
    uint8_t elfClass = 0;  // ELFCLASS32 or ELFCLASS64
    uint8_t data = 0;      // ELFDATA2LSB or ELFDATA2MSB
    uint8_t osabi = 0;
    uint16_t type = 0;
    uint16_t machine = 0;
    uint64_t entry = 0;
    uint64_t phoff = 0;
    uint64_t shoff = 0;
    uint32_t flags = 0;
    uint16_t ehsize = 0;
    uint16_t phentsize = 0;
    uint16_t shentsize = 0;
    // As stored in the header.
    uint16_t phnumField = 0;
    uint16_t shnumField = 0;
    uint16_t shstrndxField = 0;
    // Resolved (extended numbering through section 0 taken into account).
    uint64_t phnum = 0;
    uint64_t shnum = 0;
    uint64_t shstrndx = 0;
};

// The ELF identification's checks, shared by the parser and the section
// writer: the magic number, a known class and data encoding. Errors: "bad
// magic number", "unknown ELF class N", "unknown ELF data encoding N".
base::Status CheckIdent(std::span<const uint8_t> ident);

// The fields of an ELF header whose identification passed CheckIdent, from
// its first 52 (ELFCLASS32) or 64 (ELFCLASS64) bytes; the resolved counts
// are the stored ones.
FileHeader DecodeFileHeader(std::span<const uint8_t> raw);

struct Section {
    std::string name;
    uint32_t nameOffset = 0;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t offset = 0;
    // Size of the contents: the uncompressed size for a compressed section.
    uint64_t size = 0;
    // Size of the section's bytes in the file (sh_size).
    uint64_t fileSize = 0;
    uint32_t link = 0;
    uint32_t info = 0;
    uint64_t addralign = 0;
    uint64_t entsize = 0;
    // For SHF_COMPRESSED sections: the algorithm and where the compressed
    // stream starts, after the compression header.
    uint32_t compressionType = 0;
    uint64_t compressedOffset = 0;
};

struct Segment {
    uint32_t type = 0;
    uint32_t flags = 0;
    uint64_t offset = 0;
    uint64_t vaddr = 0;
    uint64_t paddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
    uint64_t align = 0;
};

// A parsed ELF file over a file descriptor that the caller keeps open.
class File {
public:
    File() = default;
    // Parses the file behind `fd` (a regular file). The error names what is
    // wrong and where.
    static base::Result<File> Parse(int fd);

    const FileHeader& header() const { return header_; }
    const std::vector<Section>& sections() const { return sections_; }
    const std::vector<Segment>& segments() const { return segments_; }
    uint64_t fileSize() const { return size_; }
    bool bigEndian() const { return header_.data == ELFDATA2MSB; }
    bool is64() const { return header_.elfClass == ELFCLASS64; }
    // 52 or 64.
    uint64_t headerSize() const { return is64() ? 64 : 52; }
    uint64_t sectionHeaderSize() const { return is64() ? 64 : 40; }
    uint64_t programHeaderSize() const { return is64() ? 56 : 32; }

    // The first section with exactly this name, or null.
    const Section* FindSection(std::string_view name) const;
    // The contents of a section: decompressed for SHF_COMPRESSED, an error for
    // SHT_NOBITS or contents that lie outside the file.
    base::Result<std::vector<uint8_t>> SectionData(const Section& section) const;
    // The p_filesz bytes of a segment.
    base::Result<std::vector<uint8_t>> SegmentData(const Segment& segment) const;
    // Reads exactly out.size() bytes at `offset`; an error when they are not
    // all within the file or cannot be read.
    base::Status ReadAt(uint64_t offset, std::span<uint8_t> out) const;

private:
    base::Status parseHeader(std::span<const uint8_t> ident);
    base::Status parseSegments();
    base::Status parseSections();
    base::Result<std::vector<uint8_t>> decompress(const Section& section) const;

    int fd_ = -1;
    uint64_t size_ = 0;
    FileHeader header_;
    std::vector<Section> sections_;
    std::vector<Segment> segments_;
};

// Reading and writing integers in a file's byte order.
uint16_t Load16(const uint8_t* p, bool bigEndian);
uint32_t Load32(const uint8_t* p, bool bigEndian);
uint64_t Load64(const uint8_t* p, bool bigEndian);
void Store16(uint8_t* p, uint16_t v, bool bigEndian);
void Store32(uint8_t* p, uint32_t v, bool bigEndian);
void Store64(uint8_t* p, uint64_t v, bool bigEndian);

// Reads exactly out.size() bytes at `offset` of `fd`, retrying short reads;
// an error names the reason ("unexpected end of file" at the end).
base::Status PreadFull(int fd, uint64_t offset, std::span<uint8_t> out);

}  // namespace elf
