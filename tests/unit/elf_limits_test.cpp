// Limits on what a crafted ELF file can make the reader do.
#include <gtest/gtest.h>

#include "elf/elf.h"
#include "fixtures/elfbuild/elfbuild.h"
#include "support/testsupport.h"

namespace {

using elfbuild::MiniElf;
using testsupport::TestDir;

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

}  // namespace
