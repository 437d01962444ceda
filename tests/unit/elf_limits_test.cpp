// Limits on what a crafted ELF file can make the reader do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>

#include "elf/elf.h"
#include "elf/reader.h"
#include "fixtures/elfbuild/elfbuild.h"
#include "support/testsupport.h"

namespace {

using elfbuild::MiniElf;
using testsupport::TestDir;
using testsupport::UnderMemoryLimit;

std::unique_ptr<elf::ELFBlock> openFile(const TestDir& dir, const std::vector<uint8_t>& bytes) {
    const std::string path = dir / "f";
    elfbuild::WriteBytes(path, bytes);
    elf::Opened opened = elf::NewELFObject(path);
    EXPECT_EQ(opened.code, 0);
    return std::move(opened.block);
}

// A program header table of executable segments that all cover the same
// bytes: the code data would be the file many times over (its square for a
// large table) to allocate or to hash.
TEST(ElfLimits, OverlappingSegmentsMayNotOutgrowTheFile) {
    TestDir dir;
    MiniElf m;
    m.gap = 0x10000;
    for (int i = 0; i < 1000; ++i) m.segments.push_back({1, 5, 0x1000, 0xF000});
    auto block = openFile(dir, m.Build());
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->ELFObj.segments().size(), 1000u);
    auto layout = block->CodeDataLayout();
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().message(), "failed to extract codeData");
    auto code = block->ExtractCodeData();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message(), "failed to extract codeData");
}

// Overlapping segments that together stay within the file size are still
// read as before, each in full.
TEST(ElfLimits, OverlapWithinTheFileSizeIsRead) {
    TestDir dir;
    MiniElf m;
    m.gap = 0x3000;
    m.segments.push_back({1, 5, 0x1000, 0x800});
    m.segments.push_back({1, 5, 0x1400, 0x800});
    auto file = m.Build();
    for (size_t i = 0x1000; i < 0x2000; ++i) file[i] = static_cast<uint8_t>(i * 5);
    auto block = openFile(dir, file);
    ASSERT_NE(block, nullptr);
    auto code = block->ExtractCodeData();
    ASSERT_TRUE(code) << code.error().message();
    std::vector<uint8_t> expected(file.begin() + 0x1000, file.begin() + 0x1800);
    expected.insert(expected.end(), file.begin() + 0x1400, file.begin() + 0x1C00);
    EXPECT_TRUE(*code == expected);
}

std::string hexOf(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

void put(std::vector<uint8_t>& file, size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// The section header entry `index` of a 64-bit little-endian file.
size_t sectionEntry(const MiniElf& m, size_t index) { return static_cast<size_t>(m.shoff) + 64 * index; }

// Parses `bytes` and reads every section's contents; the first error.
std::string parseAndReadAll(const TestDir& dir, const std::vector<uint8_t>& bytes) {
    const std::string path = dir / "lying";
    elfbuild::WriteBytes(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open";
    auto file = elf::File::Parse(fd);
    std::string error;
    if (!file) {
        error = file.error().message();
    } else {
        for (const auto& section : file->sections()) {
            if (section.type == 0 || section.type == 8) continue;  // SHT_NULL, SHT_NOBITS
            auto data = file->SectionData(section);
            if (!data) {
                error = data.error().message();
                break;
            }
        }
    }
    ::close(fd);
    return error;
}

// Counts and sizes that claim gigabytes, in the headers and tables of a small
// file: each is refused before anything of that size is allocated (the
// reader runs under an address-space limit).
TEST(ElfLimits, LyingCountsAndSizesAreRefusedBeforeAllocating) {
    TestDir dir;
    MiniElf m;
    m.sections.push_back({".text", 1, 6, std::vector<uint8_t>(64, 0x90)});
    // A compressed section whose header claims a terabyte.
    std::vector<uint8_t> packed(128, 0);
    uLongf packedSize = packed.size();
    const std::vector<uint8_t> plain(100, 'a');
    ASSERT_EQ(compress(packed.data(), &packedSize, plain.data(), plain.size()), Z_OK);
    std::vector<uint8_t> chdr(24, 0);
    put(chdr, 0, elf::ELFCOMPRESS_ZLIB, 4);
    put(chdr, 8, uint64_t{1} << 40, 8);
    put(chdr, 16, 1, 8);
    chdr.insert(chdr.end(), packed.begin(), packed.begin() + static_cast<long>(packedSize));
    m.sections.push_back({".debug_info", 1, elf::SHF_COMPRESSED, chdr});
    const std::vector<uint8_t> good = m.Build();
    const size_t shstrndx = size_t{good[0x3E]} | (size_t{good[0x3F]} << 8);

    struct Case {
        const char* label;
        std::function<void(std::vector<uint8_t>&)> patch;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"extended section count of 2^30 entries",
         [&](auto& f) {
             put(f, 0x3C, 0, 2);
             put(f, sectionEntry(m, 0) + 32, uint64_t{1} << 30, 8);
         },
         "section header table at " + hexOf(m.shoff) + " with 1073741824 entries lies past the end of the file"},
        {"extended program header count of 2^28 entries",
         [&](auto& f) {
             put(f, 0x38, 0xFFFF, 2);
             put(f, 0x20, 64, 8);
             put(f, sectionEntry(m, 0) + 44, uint64_t{1} << 28, 4);
         },
         "program header table at 0x40 with 268435456 entries lies past the end of the file"},
        {"section name table of 8 GiB",
         [&](auto& f) { put(f, sectionEntry(m, shstrndx) + 32, uint64_t{1} << 33, 8); },
         "section contents at " + hexOf(m.shstrtabOffset) + "+0x200000000 lie past the end of the file"},
        {"compressed section claiming a terabyte", [](auto&) {},
         "compressed section claims an implausible size 0x10000000000"},
        {"compressed section claiming 200 MB",
         [&](auto& f) { put(f, m.offsets[1] + 8, 200'000'000, 8); },
         "compressed section claims an implausible size 0xbebc200"},
    };
    UnderMemoryLimit(256u << 20, [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            std::vector<uint8_t> bytes = good;
            c.patch(bytes);
            EXPECT_EQ(parseAndReadAll(dir, bytes), c.error);
        }
    });
}

}  // namespace

namespace {

// A small, valid zlib stream of 96 MiB of zeros: within the ratio zlib can
// reach, but more than any section may unpack to. It is refused before the
// output is allocated, for the reader and for everything that opens the
// file (the bundle test reads a compressed ".data").
TEST(ElfLimits, CompressedSectionsUnpackToAtMost64MiB) {
    TestDir dir;
    constexpr uint64_t kDeclared = 96u << 20;
    std::vector<uint8_t> packed;
    {
        const std::vector<uint8_t> zeros(kDeclared, 0);
        uLongf packedSize = compressBound(zeros.size());
        packed.resize(packedSize);
        ASSERT_EQ(compress2(packed.data(), &packedSize, zeros.data(), zeros.size(), 1), Z_OK);
        packed.resize(packedSize);
    }
    std::vector<uint8_t> chdr(24, 0);
    put(chdr, 0, elf::ELFCOMPRESS_ZLIB, 4);
    put(chdr, 8, kDeclared, 8);
    put(chdr, 16, 1, 8);
    chdr.insert(chdr.end(), packed.begin(), packed.end());
    MiniElf m;
    m.sections.push_back({".text", 1, 6, std::vector<uint8_t>(64, 0x90)});
    m.sections.push_back({".data", 1, 3 | elf::SHF_COMPRESSED, chdr});
    const std::vector<uint8_t> file = m.Build();
    UnderMemoryLimit(48u << 20, [&] {
        EXPECT_EQ(parseAndReadAll(dir, file),
                  "compressed section unpacks to 0x6000000 bytes, more than the 64 MiB a section may unpack to");
        auto block = openFile(dir, file);
        ASSERT_NE(block, nullptr);
        EXPECT_FALSE(block->CheckBundleELF());
        auto data = block->ExtractSectionData(".data");
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().message(), "failed to switch []byte");
    });
}

}  // namespace
