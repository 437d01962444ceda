// Adding and replacing a section: the output must read cleanly with
// readelf, keep every loaded byte in place and carry trailing data along.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <cstring>
#include <optional>
#include <sstream>

#include "base/fd.h"
#include "elf/elf.h"
#include "elf/writehook.h"
#include "fixtures/elfbuild/elfbuild.h"
#include "log/log.h"
#include "support/testsupport.h"

namespace {

using elfbuild::MiniElf;
using testsupport::TestDir;

const std::string kSig = std::string(".sig") + std::string(1, '\0');

std::vector<uint8_t> pem(const std::string& body) {
    std::string text = "-----BEGIN PKCS7-----\n" + body + "\n-----END PKCS7-----\n";
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Makes the update of `addSection` in place, in a copy of `in` at `path`.
base::Result<elf::InPlaceOutcome> updateInPlace(const std::string& in, const std::string& path,
                                                const std::vector<uint8_t>& contents, const std::string& name) {
    std::filesystem::copy_file(in, path, std::filesystem::copy_options::overwrite_existing);
    elf::Opened opened = elf::NewELFObject(path);
    if (opened.code != 0) return base::Error("new elf error");
    opened.block->data = contents;
    base::UniqueFd writable(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    elf::InPlaceSteps steps;
    steps.stillTheFile = [] { return base::Status(); };
    steps.checkResult = [](const elf::File&) { return base::Status(); };
    return opened.block->UpdateSectionInPlace(opened.block->ELFFd.get(), writable.get(), name, steps);
}

// How many updates addSection also made in place.
int updatedInPlace = 0;

// Adds (or replaces) a section of `in` into a new file `out`. Every update
// is also made in place, in a copy of `in`: when that is possible, the
// result must be `out`, byte for byte, and the input's size must not be a
// smaller part than the bytes written (the copy is made otherwise).
base::Status addSection(const std::string& in, const std::string& out, const std::vector<uint8_t>& contents,
                        const std::string& name = kSig, elf::BlockList* layout = nullptr) {
    logging::ToolLogger().SetLogLevel(logging::LevelWarning);
    elf::Opened opened = elf::NewELFObject(in);
    if (opened.code != 0) return base::Error("new elf error");
    opened.block->data = contents;
    auto status = opened.block->ELFUpdateSection(in, out, name);
    if (layout != nullptr) *layout = opened.block->blockList;
    // A test that moves the writer's writes compares nothing.
    if (elf::testWriteHook) return status;
    const std::string inPlace = out + ".in-place";
    auto updated = updateInPlace(in, inPlace, contents, name);
    if (!status) {
        // Refused alike, the copy untouched.
        EXPECT_FALSE(updated && *updated == elf::InPlaceOutcome::kDone);
        EXPECT_EQ(elfbuild::ReadBytes(inPlace), elfbuild::ReadBytes(in));
    } else if (updated && *updated == elf::InPlaceOutcome::kDone) {
        ++updatedInPlace;
        EXPECT_TRUE(elfbuild::ReadBytes(inPlace) == elfbuild::ReadBytes(out)) << "updated in place differently: " << in;
    } else {
        EXPECT_EQ(elfbuild::ReadBytes(inPlace), elfbuild::ReadBytes(in)) << "not updated in place, yet changed";
    }
    std::filesystem::remove(inPlace);
    return status;
}

struct Header {
    uint64_t shoff = 0, shnum = 0, shstrndx = 0, phoff = 0;
};
Header headerOf(const std::string& path) {
    auto opened = elf::NewELFObject(path);
    EXPECT_EQ(opened.code, 0) << path;
    if (opened.code != 0) return {};
    const auto& h = opened.block->ELFObj.header();
    return {h.shoff, h.shnum, h.shstrndx, h.phoff};
}

std::vector<uint8_t> sectionOf(const std::string& path, const std::string& name) {
    auto opened = elf::NewELFObject(path);
    EXPECT_EQ(opened.code, 0);
    if (opened.code != 0) return {};
    auto contents = opened.block->ExtractSectionData(name);
    EXPECT_TRUE(contents) << name;
    return contents ? *contents : std::vector<uint8_t>{};
}

const elfbuild::ReadelfSection* findListed(const std::vector<elfbuild::ReadelfSection>& all, const std::string& name) {
    for (const auto& s : all) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// readelf -a -W reads the file without a warning or an error.
void expectReadsCleanly(const std::string& path) {
    auto r = elfbuild::RunCapture({"readelf", "-a", "-W", path});
    EXPECT_EQ(r.status, 0);
    for (const char* word : {"Warning", "Error"}) {
        const size_t at = r.text.find(word);
        EXPECT_EQ(at, std::string::npos) << r.text.substr(at > 300 ? at - 300 : 0, 600);
    }
}

class RealFileUpdate : public ::testing::TestWithParam<elfbuild::Recipe> {};

TEST_P(RealFileUpdate, AddThenReplaceSig) {
    TestDir dir;
    const auto& recipe = GetParam();
    const std::string in = elfbuild::Build(recipe, elfbuild::HelloSource(recipe.name), dir.path());
    ASSERT_FALSE(in.empty());
    const auto inBytes = elfbuild::ReadBytes(in);
    const auto inSections = elfbuild::SectionsByReadelf(in);
    const Header inHeader = headerOf(in);

    const auto first = pem("MIIBkQYJKoZIhvcNAQcCoIIBgjCCAX4CAQExDzANBglghkgBZQMEAgEFADAL");
    const std::string out = dir / "signed";
    const int inPlaceBefore = updatedInPlace;
    auto added = addSection(in, out, first);
    ASSERT_TRUE(added) << added.error().message();
    // A real program is signed in place, unless what follows its loaded
    // part (from the new section header table on) is the larger part.
    auto inPlaceExpected = [](const std::string& path) {
        const uint64_t tableAt = headerOf(path).shoff;
        return elfbuild::ReadBytes(path).size() - tableAt <= tableAt;
    };
    EXPECT_EQ(updatedInPlace, inPlaceBefore + (inPlaceExpected(out) ? 1 : 0));
    EXPECT_EQ(elfbuild::ReadBytes(in), inBytes) << "the input was changed";
    expectReadsCleanly(out);

    const auto outSections = elfbuild::SectionsByReadelf(out);
    const Header outHeader = headerOf(out);
    EXPECT_EQ(outHeader.shnum, inHeader.shnum + 1);
    EXPECT_EQ(outHeader.shstrndx, inHeader.shstrndx);
    EXPECT_EQ(outHeader.shoff % 4, 0u);
    const auto* sig = findListed(outSections, ".sig");
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(sig->type, "PROGBITS");
    EXPECT_EQ(sig->flags, "");
    EXPECT_EQ(static_cast<uint64_t>(sig->index), inHeader.shnum);
    EXPECT_EQ(sectionOf(out, ".sig"), first);
    EXPECT_EQ(findListed(outSections, ".shstrtab")->size, findListed(inSections, ".shstrtab")->size + 5);
    EXPECT_EQ(elfbuild::CodeDataByReadelf(out), elfbuild::CodeDataByReadelf(in));
    // Every section keeps its name, type and contents.
    for (const auto& s : inSections) {
        if (s.index == 0 || s.name == ".shstrtab" || s.type == "NOBITS") continue;
        SCOPED_TRACE(s.name);
        const auto* o = &outSections[static_cast<size_t>(s.index)];
        EXPECT_EQ(o->name, s.name);
        EXPECT_EQ(o->type, s.type);
        EXPECT_EQ(o->size, s.size);
        const auto outBytes = elfbuild::ReadBytes(out);
        EXPECT_TRUE(std::equal(inBytes.begin() + static_cast<long>(s.offset),
                               inBytes.begin() + static_cast<long>(s.offset + s.size),
                               outBytes.begin() + static_cast<long>(o->offset)));
    }
    if (recipe.runnable) {
        ::chmod(out.c_str(), 0755);
        auto ran = elfbuild::RunCapture({out});
        auto original = elfbuild::RunCapture({in});
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.text, original.text);
        EXPECT_EQ(ran.text, "hello from " + recipe.name + "\n");
    }

    // Replacing ".sig" keeps e_shnum and lengthens the name table again.
    const auto second = pem(std::string(300, 'B'));
    const std::string again = dir / "resigned";
    auto replaced = addSection(out, again, second);
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(updatedInPlace, inPlaceBefore + (inPlaceExpected(out) ? 1 : 0) + (inPlaceExpected(again) ? 1 : 0));
    expectReadsCleanly(again);
    const Header againHeader = headerOf(again);
    EXPECT_EQ(againHeader.shnum, outHeader.shnum);
    EXPECT_EQ(againHeader.shstrndx, inHeader.shstrndx);
    const auto againSections = elfbuild::SectionsByReadelf(again);
    EXPECT_EQ(findListed(againSections, ".sig")->index, sig->index);
    EXPECT_EQ(sectionOf(again, ".sig"), second);
    EXPECT_EQ(findListed(againSections, ".shstrtab")->size, findListed(inSections, ".shstrtab")->size + 10);
    EXPECT_EQ(elfbuild::CodeDataByReadelf(again), elfbuild::CodeDataByReadelf(in));
    if (recipe.runnable) {
        ::chmod(again.c_str(), 0755);
        EXPECT_EQ(elfbuild::RunCapture({again}).text, "hello from " + recipe.name + "\n");
    }
}

TEST_P(RealFileUpdate, TrailingDataIsCarriedToTheEnd) {
    TestDir dir;
    const auto& recipe = GetParam();
    const std::string built = elfbuild::Build(recipe, elfbuild::HelloSource(recipe.name), dir.path());
    auto bytes = elfbuild::ReadBytes(built);
    std::vector<uint8_t> trailer(100);
    for (size_t i = 0; i < trailer.size(); ++i) trailer[i] = static_cast<uint8_t>(0xA0 + i);
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    const std::string in = dir / "with-trailer";
    elfbuild::WriteBytes(in, bytes);
    const std::string out = dir / "out";
    auto added = addSection(in, out, pem("QUJD"));
    ASSERT_TRUE(added) << added.error().message();
    expectReadsCleanly(out);
    const auto outBytes = elfbuild::ReadBytes(out);
    ASSERT_GT(outBytes.size(), trailer.size());
    EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), outBytes.end() - 100));
    EXPECT_EQ(elfbuild::CodeDataByReadelf(out), elfbuild::CodeDataByReadelf(in));
}

INSTANTIATE_TEST_SUITE_P(Matrix, RealFileUpdate, ::testing::ValuesIn(elfbuild::RealFileRecipes()),
                         [](const auto& test) { return test.param.name; });

TEST(ElfUpdate, CompressedDebugSectionsWithZstd) {
    TestDir dir;
    elfbuild::Recipe debug{"debug", "gcc", {"-O0", "-g"}, true, false};
    const std::string plain = elfbuild::Build(debug, elfbuild::HelloSource("debug"), dir.path());
    const std::string packed = dir / "packed";
    ASSERT_EQ(elfbuild::RunCapture({"objcopy", "--compress-debug-sections=zstd", plain, packed}).status, 0);
    const std::string out = dir / "out";
    auto added = addSection(packed, out, pem("WlNURA=="));
    ASSERT_TRUE(added) << added.error().message();
    expectReadsCleanly(out);
    EXPECT_EQ(sectionOf(out, ".debug_info"), sectionOf(plain, ".debug_info"));
    ::chmod(out.c_str(), 0755);
    EXPECT_EQ(elfbuild::RunCapture({out}).text, "hello from debug\n");
}

// The file of the worked example: 30 sections, the last loadable one at
// 0x3010 with 0x12 bytes, so the new table goes to 0x3024.
MiniElf thirtySections() {
    MiniElf m;
    for (int i = 0; i < 25; ++i) m.sections.push_back({".note" + std::to_string(i), 1, 0, {uint8_t(i)}, 1});
    m.sections.push_back({".text", 1, 6, std::vector<uint8_t>(0x3010 - 0xA0, 0x90), 16});
    m.sections.push_back({".data", 1, 3, std::vector<uint8_t>(0x12, 0x22), 16});
    m.sections.push_back({".comment", 1, 0x30, std::vector<uint8_t>(9, 'c'), 1});
    m.segments.push_back({1, 5, 0, 0x3010});
    return m;
}

TEST(ElfUpdate, SectionHeaderTablePlacement) {
    TestDir dir;
    MiniElf m = thirtySections();
    const std::string in = dir / "in";
    elfbuild::WriteBytes(in, m.Build());
    ASSERT_EQ(m.offsets[25], 0xA0u);
    ASSERT_EQ(m.offsets[26], 0x3010u);
    ASSERT_EQ(headerOf(in).shnum, 30u);
    const std::string out = dir / "out";
    auto added = addSection(in, out, pem("eA=="));
    ASSERT_TRUE(added) << added.error().message();
    expectReadsCleanly(out);
    const Header h = headerOf(out);
    EXPECT_EQ(h.shoff, 0x3024u);
    EXPECT_EQ(h.shnum, 31u);
    const auto listed = elfbuild::SectionsByReadelf(out);
    // .comment lay after the last loadable section: it now follows the table.
    EXPECT_EQ(findListed(listed, ".comment")->offset, 0x3024u + 31 * 64);
    EXPECT_EQ(findListed(listed, ".sig")->offset, 0x3024u + 31 * 64 + 9);
    EXPECT_EQ(findListed(listed, ".shstrtab")->offset, 0x3024u + 31 * 64 + 9 + pem("eA==").size());
    EXPECT_EQ(findListed(listed, ".data")->offset, 0x3010u);

    // The new entry: index 30, PROGBITS, no flags, alignment 1, named at the
    // end of the old name table.
    auto opened = elf::NewELFObject(out);
    ASSERT_EQ(opened.code, 0);
    const auto& sig = opened.block->ELFObj.sections()[30];
    EXPECT_EQ(sig.name, ".sig");
    EXPECT_EQ(sig.type, 1u);
    EXPECT_EQ(sig.flags, 0u);
    EXPECT_EQ(sig.addralign, 1u);
    EXPECT_EQ(sig.addr, 0u);
    EXPECT_EQ(sig.link, 0u);
    EXPECT_EQ(sig.info, 0u);
    EXPECT_EQ(sig.entsize, 0u);
    auto inOpened = elf::NewELFObject(in);
    EXPECT_EQ(sig.nameOffset, inOpened.block->ELFObj.sections().back().fileSize);
}

TEST(ElfUpdate, AlignedSectionAfterTheTableAndPydataLast) {
    TestDir dir;
    MiniElf m;
    m.sections.push_back({".text", 1, 6, std::vector<uint8_t>(0x101, 0x90), 16});
    m.sections.push_back({".mypydata", 1, 0, std::vector<uint8_t>(33, 'p'), 1});
    m.sections.push_back({".comment", 1, 0x30, std::vector<uint8_t>(3, 'c'), 1});
    m.sections.push_back({".aligned", 1, 0, std::vector<uint8_t>(48, 0), 8});
    m.segments.push_back({1, 5, 0, 0x200});
    const std::string in = dir / "in";
    elfbuild::WriteBytes(in, m.Build());
    const std::string out = dir / "out";
    const auto contents = pem("YWxpZ24=");
    auto added = addSection(in, out, contents);
    ASSERT_TRUE(added) << added.error().message();
    const auto listed = elfbuild::SectionsByReadelf(out);
    const auto* symtab = findListed(listed, ".aligned");
    const auto* comment = findListed(listed, ".comment");
    const auto* sig = findListed(listed, ".sig");
    const auto* names = findListed(listed, ".shstrtab");
    const auto* py = findListed(listed, ".mypydata");
    EXPECT_EQ(symtab->offset % 8, 0u);
    EXPECT_GT(symtab->offset, comment->offset + comment->size);  // padded up to 8
    EXPECT_EQ(sig->offset, symtab->offset + symtab->size);         // no padding
    EXPECT_EQ(names->offset, sig->offset + sig->size);
    EXPECT_EQ(py->offset, names->offset + names->size);             // pydata last
    EXPECT_EQ(elfbuild::ReadBytes(out).size(), py->offset + py->size);
    EXPECT_EQ(sectionOf(out, ".mypydata"), std::vector<uint8_t>(33, 'p'));
}

TEST(ElfUpdate, PivotByFlagsAndNoLoadableSection) {
    TestDir dir;
    MiniElf m;
    m.sections.push_back({".odd", 1, 0xF0000000, std::vector<uint8_t>(20, 1), 1});
    m.sections.push_back({".after", 1, 0, std::vector<uint8_t>(7, 2), 1});
    const std::string in = dir / "in";
    elfbuild::WriteBytes(in, m.Build());
    const std::string out = dir / "out";
    ASSERT_TRUE(addSection(in, out, pem("eQ==")));
    EXPECT_EQ(headerOf(out).shoff, (m.offsets[0] + 20 + 3) / 4 * 4);

    MiniElf none;
    none.sections.push_back({".plain", 1, 0x10, std::vector<uint8_t>(20, 1), 1});
    elfbuild::WriteBytes(dir / "none", none.Build());
    auto refused = addSection(dir / "none", dir / "none-out", pem("eQ=="));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "there no fixed section node");
}

TEST(ElfUpdate, EmptySectionsSortBeforeOthersAtTheirOffset) {
    TestDir dir;
    MiniElf m;
    m.sections.push_back({".text", 1, 6, std::vector<uint8_t>(64, 0x90), 16});
    m.sections.push_back({".full", 1, 0, std::vector<uint8_t>(16, 1), 16});
    m.sections.push_back({".empty1", 1, 0, {}, 1});
    m.sections.push_back({".empty2", 1, 0, {}, 1});
    auto bytes = m.Build();
    // Put both empty sections at the offset of .full.
    for (uint64_t idx : {3u, 4u}) elfbuild::Put(bytes, m.shoff + idx * 64 + 24, m.offsets[1], 8, false);
    elfbuild::WriteBytes(dir / "in", bytes);
    elf::BlockList layout;
    ASSERT_TRUE(addSection(dir / "in", dir / "out", pem("eg=="), kSig, &layout));
    std::vector<std::string> order;
    for (const auto& n : layout) {
        if (n.blockType == elf::kNodeSection &&
            (n.sec.secName.rfind(".empty", 0) == 0 || n.sec.secName == ".full")) {
            order.push_back(n.sec.secName);
        }
    }
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{".empty2", ".empty1", ".full"}));
    expectReadsCleanly(dir / "out");
}

TEST(ElfUpdate, SectionAtOffsetZeroIsWrittenBackEmpty) {
    TestDir dir;
    MiniElf m = thirtySections();
    auto bytes = m.Build();
    elfbuild::Put(bytes, m.shoff + 3 * 64 + 24, 0, 8, false);  // .note2 at offset 0
    // .note3 at offset 0 too, claiming to be compressed: the reader takes
    // the ELF header's first bytes for its compression header.
    elfbuild::Put(bytes, m.shoff + 4 * 64 + 8, elf::SHF_COMPRESSED | 2, 8, false);
    elfbuild::Put(bytes, m.shoff + 4 * 64 + 24, 0, 8, false);
    elfbuild::Put(bytes, m.shoff + 4 * 64 + 32, 0x40, 8, false);
    elfbuild::WriteBytes(dir / "in", bytes);
    ASSERT_EQ(elf::NewELFObject(dir / "in").code, 0);
    ASSERT_TRUE(addSection(dir / "in", dir / "out", pem("eg==")));
    auto opened = elf::NewELFObject(dir / "out");
    ASSERT_EQ(opened.code, 0);
    for (size_t i : {3u, 4u}) {
        EXPECT_EQ(opened.block->ELFObj.sections()[i].offset, 0u);
        EXPECT_EQ(opened.block->ELFObj.sections()[i].fileSize, 0u);
    }
    // Emptied, it holds no compression header: only that flag is dropped.
    EXPECT_EQ(opened.block->ELFObj.sections()[4].flags, 2u);
}

TEST(ElfUpdate, Refusals) {
    TestDir dir;
    const std::string in = dir / "in";
    MiniElf m = thirtySections();
    elfbuild::WriteBytes(in, m.Build());
    struct Case {
        std::string name;
        std::vector<uint8_t> contents;
        std::string error;
    } cases[] = {
        {std::string(".text") + '\0', pem("eA=="), "the section cannot removed!"},
        {std::string(".data") + '\0', pem("eA=="), "the section cannot removed!"},
        {std::string(".shstrtab") + '\0', pem("eA=="), "the section cannot removed!"},
        {"", pem("eA=="), "the section's name cannot be null"},
        {std::string(1, '\0'), pem("eA=="), "the section's name cannot be null"},
        {kSig, {}, "the new section invalid parameter, please check sec_name, section content or section size\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error + " " + c.name);
        std::filesystem::remove(dir / "out");
        auto r = addSection(in, dir / "out", c.contents, c.name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(std::filesystem::file_size(dir / "out"), 0u);  // nothing written
    }
    // A non-loadable section other than ".sig" can be replaced.
    auto comment = addSection(in, dir / "out", pem("Yw=="), std::string(".comment") + '\0');
    ASSERT_TRUE(comment) << comment.error().message();
    EXPECT_EQ(headerOf(dir / "out").shnum, 30u);
    EXPECT_EQ(sectionOf(dir / "out", ".comment"), pem("Yw=="));
    expectReadsCleanly(dir / "out");
}

// The section name table is the section e_shstrndx names. A section that
// is merely called ".shstrtab" is an ordinary one: it keeps its contents,
// and every section keeps its name.
TEST(ElfUpdate, NameTableIsTheOneTheHeaderNames) {
    TestDir dir;
    MiniElf m;
    m.sections.push_back({".text", 1, 6, std::vector<uint8_t>(64, 0x90), 16});
    const std::vector<uint8_t> decoy = {0, '.', 'd', 'e', 'c', 'o', 'y', 0};
    m.sections.push_back({".shstrtab", 1, 0, decoy, 1});
    m.sections.push_back({".comment", 1, 0, std::vector<uint8_t>(40, 'c'), 1});
    m.segments.push_back({1, 5, 0, 0});
    m.Build();
    m.segments[0].offset = m.offsets[0];
    m.segments[0].filesz = 64;
    const std::string in = dir / "in";
    elfbuild::WriteBytes(in, m.Build());

    auto added = addSection(in, dir / "out", pem("eA=="));
    ASSERT_TRUE(added) << added.error().message();
    std::vector<std::string> names;
    for (const auto& s : elfbuild::SectionsByReadelf(dir / "out")) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"", ".text", ".shstrtab", ".comment", ".shstrtab", ".sig"}));
    EXPECT_EQ(sectionOf(dir / "out", ".sig"), pem("eA=="));
    EXPECT_EQ(sectionOf(dir / "out", ".shstrtab"), decoy);  // the first of the name
    expectReadsCleanly(dir / "out");
}

TEST(ElfUpdate, BadLayouts) {
    TestDir dir;
    MiniElf m = thirtySections();
    const auto good = m.Build();
    const uint64_t shoff = m.shoff;
    auto hexOf = [](uint64_t v) {
        char text[24];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
        return std::string(text);
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
        std::string error;
    } cases[] = {
        {"overlapping sections",
         [&](auto& f) { elfbuild::Put(f, shoff + 27 * 64 + 24, m.offsets[25] + 8, 8, false); },
         "the elf file section maybe corrupted! Wrong section offset!"},
        {"section past the end",
         [&](auto& f) { elfbuild::Put(f, shoff + 28 * 64 + 24, f.size() + 100, 8, false); },
         "fail to read shdr elf header"},
        {"section size runs off the end",
         [&](auto& f) { elfbuild::Put(f, shoff + 28 * 64 + 32, UINT64_MAX - 4, 8, false); },
         "fail to read shdr elf header"},
        {"alignment overflows the offset",
         [&](auto& f) { elfbuild::Put(f, shoff + 28 * 64 + 48, 1ull << 63, 8, false); }, "addition overflow"},
        {"alignment larger than the file",
         [&](auto& f) { elfbuild::Put(f, shoff + 28 * 64 + 48, 1ull << 40, 8, false); },
         "the elf file section maybe corrupted! Wrong section offset!"},
        // Empty, so the reader takes it; the new file would be padded with
        // 256 MiB of zeros up to it.
        {"empty loadable section far past the end",
         [&](auto& f) {
             elfbuild::Put(f, shoff + 28 * 64 + 8, 2 /* SHF_ALLOC */, 8, false);
             elfbuild::Put(f, shoff + 28 * 64 + 24, (f.size() + 0x10000000) & ~uint64_t{3}, 8, false);
             elfbuild::Put(f, shoff + 28 * 64 + 32, 0, 8, false);
         },
         "a loadable section lies 0x" + hexOf(0x10000000 - (good.size() & 3)) +
             " bytes past the end of the file; the file is left as it is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = good;
        c.mutate(bytes);
        elfbuild::WriteBytes(dir / "in", bytes);
        std::filesystem::remove(dir / "out");
        auto r = addSection(dir / "in", dir / "out", pem("eA=="));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_LE(std::filesystem::file_size(dir / "out"), bytes.size() + 31 * 64 + 100);
    }
}

TEST(ElfUpdate, ExistingOutputIsReplacedWhole) {
    TestDir dir;
    MiniElf m = thirtySections();
    elfbuild::WriteBytes(dir / "in", m.Build());
    elfbuild::WriteBytes(dir / "out", std::vector<uint8_t>(100000, 0xEE));
    ASSERT_TRUE(addSection(dir / "in", dir / "out", pem("eA==")));
    expectReadsCleanly(dir / "out");
    const auto listed = elfbuild::SectionsByReadelf(dir / "out");
    const auto* names = findListed(listed, ".shstrtab");
    EXPECT_EQ(std::filesystem::file_size(dir / "out"), names->offset + names->size);
}

TEST(ElfUpdate, ByteOrderConversions) {
    EXPECT_EQ(elf::trEndianUint16(0x1234, false), 0x1234);
    EXPECT_EQ(elf::trEndianUint16(0x1234, true), 0x3412);
    EXPECT_EQ(elf::trEndianUint32(0x12345678, true), 0x78563412u);
    EXPECT_EQ(elf::trEndianUint64(0x0102030405060708ull, true), 0x0807060504030201ull);
    EXPECT_EQ(elf::trEndianUint64(0x0102030405060708ull, false), 0x0102030405060708ull);

    std::vector<uint8_t> entry32(40, 0);
    auto overflowed = elf::setShdrShOffAndShsz(entry32, elf::ELFCLASS32, false, 1ull << 32, 1, 1);
    ASSERT_FALSE(overflowed);
    EXPECT_EQ(overflowed.error().message(), "set shdr offset overflow");
    auto sizeOverflow = elf::setShdrShOffAndShsz(entry32, elf::ELFCLASS32, false, 1, 1ull << 32, 1);
    ASSERT_FALSE(sizeOverflow);
    EXPECT_EQ(sizeOverflow.error().message(), "set shdr size overflow");
    auto nobits = elf::setShdrShOffAndShsz(entry32, elf::ELFCLASS32, true, 0x11223344, 1ull << 40, 8);
    ASSERT_TRUE(nobits);
    EXPECT_EQ(entry32[16], 0x11);
    EXPECT_EQ(entry32[19], 0x44);
    EXPECT_EQ(entry32[20], 0);  // size untouched for SHT_NOBITS
    auto unknown = elf::setShdrNewHead(entry32, 3, false, 1, 1, 1);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    std::vector<uint8_t> entry64(64, 0);
    auto name64 = elf::setShdrNewHead(entry64, elf::ELFCLASS64, false, 1, 1ull << 32, 1);
    ASSERT_FALSE(name64);
    EXPECT_EQ(name64.error().message(), "set shdr64 shName overflow");
    auto name32 = elf::setShdrNewHead(entry32, elf::ELFCLASS32, false, 1, 1ull << 32, 1);
    ASSERT_FALSE(name32);
    EXPECT_EQ(name32.error().message(), "set shdr32 shName overflow");
}

// --- the guard over the loadable bytes and the program header table ----------

// A real program whose executable segment is followed by a gap in the file.
std::string realProgram(const TestDir& dir) {
    for (const auto& recipe : elfbuild::RealFileRecipes()) {
        if (recipe.name == "pie") return elfbuild::Build(recipe, elfbuild::HelloSource("pie"), dir.path());
    }
    ADD_FAILURE() << "no pie recipe";
    return "";
}

std::string keptError(uint64_t at) {
    std::ostringstream text;
    text << "the new file would change the loadable bytes or the program header table at 0x" << std::hex << at
         << "; the file is left as it is";
    return text.str();
}

// What the writer keeps, worked out from the input: every PT_LOAD
// segment's bytes after the ELF header, and the program header table.
struct Kept {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t phoff = 0, phEnd = 0;
    std::vector<elf::Segment> loads;
};
Kept keptOf(const elf::File& file) {
    Kept kept;
    kept.phoff = file.header().phoff;
    kept.phEnd = kept.phoff + file.header().phnum * file.programHeaderSize();
    for (const auto& seg : file.segments()) {
        if (seg.type != elf::PT_LOAD) continue;
        kept.loads.push_back(seg);
        kept.ranges.emplace_back(std::max(seg.offset, file.headerSize()), seg.offset + seg.filesz);
    }
    kept.ranges.emplace_back(kept.phoff, kept.phEnd);
    return kept;
}

void expectKeptAlike(const Kept& kept, const std::vector<uint8_t>& in, const std::vector<uint8_t>& out) {
    for (const auto& [from, to] : kept.ranges) {
        SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
        ASSERT_LE(to, out.size());
        EXPECT_TRUE(std::equal(in.begin() + static_cast<long>(from), in.begin() + static_cast<long>(to),
                               out.begin() + static_cast<long>(from)));
    }
}

// Sets the section writer's write hook for as long as it lives.
struct WriteHook {
    explicit WriteHook(std::function<void(elf::OutputWrite&)> hook) { elf::testWriteHook = std::move(hook); }
    ~WriteHook() { elf::testWriteHook = nullptr; }
};

// One write of the new file goes astray: onto a loadable byte or the program
// header table the writer refuses the file, with the place of the first
// byte changed; next to them it does not.
TEST(WriteGuard, OneWriteAstray) {
    TestDir dir;
    const std::string in = realProgram(dir);
    ASSERT_FALSE(in.empty());
    const auto inBytes = elfbuild::ReadBytes(in);
    auto opened = elf::NewELFObject(in);
    ASSERT_EQ(opened.code, 0);
    const Kept kept = keptOf(opened.block->ELFObj);
    const auto code = std::find_if(kept.loads.begin(), kept.loads.end(),
                                   [](const elf::Segment& s) { return (s.flags & elf::PF_X) != 0; });
    ASSERT_NE(code, kept.loads.end());
    ASSERT_NE(std::next(code), kept.loads.end());
    const uint64_t codeEnd = code->offset + code->filesz;
    const uint64_t next = std::next(code)->offset;
    uint64_t loadEnd = 0;
    for (const auto& seg : kept.loads) loadEnd = std::max(loadEnd, seg.offset + seg.filesz);
    const std::vector<uint8_t> contents(100, 'S');
    ASSERT_GT(next - codeEnd, contents.size());

    using Hook = std::function<void(elf::OutputWrite&)>;
    // The write of the new contents, moved to `to`.
    auto contentsAt = [&](uint64_t to) -> Hook {
        return [to, size = contents.size()](elf::OutputWrite& w) {
            if (!w.home && w.length == size) w.offset = to;
        };
    };
    struct Case {
        std::string name;
        Hook hook;
        std::string error;  // "" for a new file written
    } cases[] = {
        {"as laid out", nullptr, ""},
        {"contents on the code's last byte", contentsAt(codeEnd - 1), keptError(codeEnd - 1)},
        {"contents right after the code", contentsAt(codeEnd), ""},
        {"contents right before the next segment", contentsAt(next - contents.size()), ""},
        {"contents on the next segment's first byte", contentsAt(next - contents.size() + 1), keptError(next)},
        {"contents on the program header table's last byte", contentsAt(kept.phEnd - 1),
         keptError(kept.phEnd - 1)},
        {"the input's leading bytes copied one byte short of the last loadable one",
         [&](elf::OutputWrite& w) {
             if (w.home && w.offset < loadEnd && w.offset + w.length >= loadEnd) w.length = loadEnd - 1 - w.offset;
         },
         keptError(loadEnd - 1)},
        {"the input's leading bytes copied one byte off their place",
         [](elf::OutputWrite& w) {
             if (w.home && w.offset == 0) w.offset = 1;
         },
         keptError(opened.block->ELFObj.headerSize())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / "out";
        std::filesystem::remove(out);
        int changed = 0;
        WriteHook hook([&](elf::OutputWrite& w) {
            if (!c.hook) return;
            const elf::OutputWrite before = w;
            c.hook(w);
            if (w.offset != before.offset || w.length != before.length) ++changed;
        });
        auto written = addSection(in, out, contents);
        EXPECT_EQ(changed, c.hook ? 1 : 0);
        EXPECT_EQ(elfbuild::ReadBytes(in), inBytes);
        EXPECT_EQ(written ? "" : written.error().message(), c.error);
        if (written) {
            expectKeptAlike(kept, inBytes, elfbuild::ReadBytes(out));
            EXPECT_EQ(elf::NewELFObject(out).code, 0);
        }
    }
}

// The bytes a caller has already put in the new file (the signer writes the
// code data there as it digests it) are not taken on trust: the program
// header table is read back from the new file.
TEST(WriteGuard, ProgramHeaderTableReadBack) {
    TestDir dir;
    const std::string in = realProgram(dir);
    ASSERT_FALSE(in.empty());
    const auto inBytes = elfbuild::ReadBytes(in);
    auto opened = elf::NewELFObject(in);
    ASSERT_EQ(opened.code, 0);
    const elf::File& file = opened.block->ELFObj;
    const Kept kept = keptOf(file);
    size_t codeIndex = 0;
    while (codeIndex < file.segments().size() && (file.segments()[codeIndex].flags & elf::PF_X) == 0) ++codeIndex;
    ASSERT_LT(codeIndex, file.segments().size());
    const std::vector<elf::CodeLayout::Range> prewritten = {{kept.phoff, kept.phEnd - kept.phoff}};

    struct Case {
        std::string name;
        std::function<void(std::vector<uint8_t>&)> inPlace;  // what the new file holds before the writer runs
        std::string error;  // "" for a new file written
    } cases[] = {
        {"the table as it is", [](auto&) {}, ""},
        {"the code segment made writable",
         [&](auto& f) { f[kept.phoff + codeIndex * file.programHeaderSize() + 4] |= 2; },  // p_flags |= PF_W
         keptError(kept.phoff)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inPlace = inBytes;
        c.inPlace(inPlace);
        const std::string out = dir / "out";
        elfbuild::WriteBytes(out, inPlace);
        base::UniqueFd outFd(::open(out.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(outFd.valid());
        opened.block->data = pem("cmVhZCBiYWNr");
        auto written = opened.block->ELFUpdateSection(opened.block->ELFFd.get(), outFd.get(), kSig, prewritten);
        EXPECT_EQ(elfbuild::ReadBytes(in), inBytes);
        EXPECT_EQ(written ? "" : written.error().message(), c.error);
        if (written) expectKeptAlike(kept, inBytes, elfbuild::ReadBytes(out));
    }
}

}  // namespace

namespace {

// The record an in-place update keeps at the end of the file while it is
// under way (128 bytes: a magic text, the sizes and offsets, a digest of the
// final part, a check over the rest): `genuine` with the 8-byte field at
// `field` set to `value`, and its check made again unless `tear`.
std::vector<uint8_t> changedRecord(std::vector<uint8_t> genuine, size_t field, uint64_t value, bool tear = false) {
    for (size_t i = 0; i < 8; ++i) genuine[field + i] = static_cast<uint8_t>(value >> (8 * i));
    uint8_t digest[32];
    unsigned int len = 0;
    EVP_Digest(genuine.data(), 120, digest, &len, EVP_sha256(), nullptr);
    std::memcpy(genuine.data() + 120, digest, 8);
    if (tear) genuine[124] ^= 1;
    return genuine;
}

std::optional<uint64_t> unfinishedSize(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return elf::UnfinishedUpdateSize(fd.get());
}

// Copies `in` to `path` and updates it in place in a child process that
// stops (exits) when the header has been pointed at the new part for the
// `stopAt`th time: 1, laid out past the old end; 2, in its final place.
void stoppedUpdate(const std::string& in, const std::string& path, const std::vector<uint8_t>& contents, int stopAt) {
    std::filesystem::copy_file(in, path, std::filesystem::copy_options::overwrite_existing);
    const pid_t child = ::fork();
    if (child == 0) {
        elf::Opened opened = elf::NewELFObject(path);
        if (opened.code != 0) ::_exit(2);
        opened.block->data = contents;
        base::UniqueFd writable(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        int calls = 0;
        elf::InPlaceSteps steps;
        steps.stillTheFile = [] { return base::Status(); };
        steps.checkResult = [&](const elf::File&) -> base::Status {
            if (++calls == stopAt) ::_exit(0);
            return {};
        };
        (void)opened.block->UpdateSectionInPlace(opened.block->ELFFd.get(), writable.get(), kSig, steps);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

// An in-place update stopped once the header names the new part laid out
// past the old end: the file reads as the updated one, and the record at its
// end says to keep it up to that part's end. Stopped once the header names
// the final part, before the file is cut: the record says to keep the
// updated file. Stopped before, it is the old file with bytes after it,
// which the record says to drop. A record that is torn, or made up to cut
// into what the header describes, is not followed.
TEST(ElfUpdate, StoppedInPlaceUpdates) {
    TestDir dir;
    elfbuild::Recipe recipe{"stopped", "gcc", {"-O1"}, true, false};
    const std::string built = elfbuild::Build(recipe, elfbuild::HelloSource("stopped"), dir.path());
    const auto original = elfbuild::ReadBytes(built);
    const auto contents = pem("c3RvcHBlZA==");
    logging::ToolLogger().SetLogLevel(logging::LevelWarning);
    const std::string updated = dir / "updated";
    ASSERT_TRUE(addSection(built, updated, contents));
    const auto expected = elfbuild::ReadBytes(updated);

    const std::string path = dir / "stopped-copy";
    stoppedUpdate(built, path, contents, 2);
    auto stopped = elfbuild::ReadBytes(path);
    ASSERT_GT(stopped.size(), expected.size() + 128);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stopped.begin()));
    EXPECT_EQ(unfinishedSize(path), expected.size());

    stoppedUpdate(built, path, contents, 1);
    stopped = elfbuild::ReadBytes(path);
    EXPECT_EQ(sectionOf(path, ".sig"), contents);
    EXPECT_EQ(elfbuild::CodeDataByReadelf(path), elfbuild::CodeDataByReadelf(built));
    EXPECT_EQ(unfinishedSize(path), stopped.size() - 128);

    // The same file with the old header back, and its record changed.
    const std::vector<uint8_t> genuine(stopped.end() - 128, stopped.end());
    auto withOldHeader = [&](const std::vector<uint8_t>& record) {
        auto bytes = stopped;
        std::copy(original.begin(), original.begin() + 64, bytes.begin());
        std::copy(record.begin(), record.end(), bytes.end() - 128);
        elfbuild::WriteBytes(path, bytes);
        return unfinishedSize(path);
    };
    const uint64_t oldSize = original.size();
    struct Case {
        std::string name;
        std::vector<uint8_t> record;
        std::optional<uint64_t> keep;
    } cases[] = {
        {"as written", genuine, oldSize},
        {"a torn check", changedRecord(genuine, 16, oldSize, true), std::nullopt},
        {"the end elsewhere", changedRecord(genuine, 32, stopped.size() - 129), std::nullopt},
        {"cutting into the sections", changedRecord(genuine, 16, oldSize / 2), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withOldHeader(c.record), c.keep);
    }
}
