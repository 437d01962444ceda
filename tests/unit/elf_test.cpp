// The ELF reader and the signature forms, on files built by the real
// compilers and on minimal hand-made files.
#include "elf/elf.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <random>

#include "fixtures/elfbuild/elfbuild.h"
#include "support/testsupport.h"

namespace {

using elfbuild::MiniElf;
using testsupport::TestDir;

std::vector<uint8_t> bytesOf(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// EXPECT_EQ does not stop the test, so a failed open still returns a null block. Callers assert on
// the pointer before they use it. Inside this namespace the name hides the system call, which is
// why code that needs a raw descriptor writes ::open.
std::unique_ptr<elf::ELFBlock> open(const std::string& path) {
    elf::Opened opened = elf::NewELFObject(path);
    EXPECT_EQ(opened.code, 0) << path;
    return std::move(opened.block);
}

std::string write(const TestDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir / name;
    elfbuild::WriteBytes(path, bytes);
    return path;
}

// A small, valid 64-bit executable: one executable segment over .text.
MiniElf smallExecutable() {
    // Only sections are set up here. A test that needs a program header pushes its own segment
    // before it calls Build.
    MiniElf m;
    // The order matters to the tests that patch headers by offset. With the null entry at index 0,
    // .text is section 1, .data is section 2 and the section name table is section 3, so the table
    // has four entries.
    m.sections.push_back({".text", 1, 6, std::vector<uint8_t>(64, 0x90), 16});
    m.sections.push_back({".data", 1, 3, std::vector<uint8_t>(16, 1), 8});
    return m;
}

// --- real files -----------------------------------------------------------

class RealFiles : public ::testing::TestWithParam<elfbuild::Recipe> {};

// Runs once per recipe and uses readelf as an independent witness: code data, section table and
// header fields must all agree with what it prints for the same file.
TEST_P(RealFiles, ReadsLikeReadelf) {
    TestDir dir;
    const auto& recipe = GetParam();
    const std::string path = elfbuild::Build(recipe, elfbuild::HelloSource(recipe.name), dir.path());
    ASSERT_FALSE(path.empty());
    auto block = open(path);
    ASSERT_NE(block, nullptr);

    // Freshly linked programs carry none of the signature sections and no bundle marker, so the
    // version is -1 and no appended signature is expected.
    EXPECT_EQ(block->CheckSignVersion(), -1);
    EXPECT_FALSE(block->TakesAppendedSignature());
    EXPECT_FALSE(block->CheckBundleELF());

    auto code = block->ExtractCodeData();
    ASSERT_TRUE(code) << code.error().message();
    const auto expected = elfbuild::CodeDataByReadelf(path);
    EXPECT_FALSE(expected.empty());
    EXPECT_TRUE(*code == expected) << "code data differs: " << code->size() << " vs " << expected.size();

    const auto listed = elfbuild::SectionsByReadelf(path);
    const auto& sections = block->ELFObj.sections();
    ASSERT_EQ(sections.size(), listed.size());
    const auto file = elfbuild::ReadBytes(path);
    for (size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(listed[i].name);
        EXPECT_EQ(sections[i].name, listed[i].name);
        EXPECT_EQ(sections[i].offset, listed[i].offset);
        EXPECT_EQ(sections[i].fileSize, listed[i].size);
        const bool compressed = listed[i].flags.find('C') != std::string::npos;
        // These entries have no bytes in the file to compare with: NOBITS sections occupy no
        // space, compressed ones are returned unpacked, and entry 0 is the null section.
        if (listed[i].type == "NOBITS" || compressed || i == 0) continue;
        auto contents = block->ExtractSectionData(listed[i].name);
        // Extraction goes by name, so when two sections share a name only the entry that
        // FindSection returns can be compared with this row of the listing.
        if (block->ELFObj.FindSection(listed[i].name) != &sections[i]) continue;  // a repeated name
        ASSERT_TRUE(contents) << contents.error().message();
        EXPECT_TRUE(std::equal(contents->begin(), contents->end(), file.begin() + static_cast<long>(listed[i].offset)));
    }

    // The header as readEhdr sees it.
    ASSERT_TRUE(block->readEhdr());
    // readEhdr fills fields on the block itself, apart from the header held by ELFObj. These
    // checks keep the two views of the same file in step.
    EXPECT_EQ(block->shnum, static_cast<int>(listed.size()));
    EXPECT_EQ(static_cast<uint64_t>(block->shoff), block->ELFObj.header().shoff);
    EXPECT_EQ(static_cast<uint64_t>(block->phoff), block->ELFObj.header().phoff);
    EXPECT_EQ(block->phnum, static_cast<int>(block->ELFObj.segments().size()));
    // The entry sizes are fixed by the ELF class: a section header takes 64 bytes in a 64-bit file
    // and 40 in a 32-bit one, a program header 56 and 32.
    EXPECT_EQ(block->shsz, block->ELFObj.is64() ? 64 : 40);
    EXPECT_EQ(block->phsz, block->ELFObj.is64() ? 56 : 32);
    EXPECT_EQ(sections[static_cast<size_t>(block->shstrndx)].name, ".shstrtab");
}

// The recipe name becomes the suffix of the test name, so it has to be unique in the list and made
// of letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Matrix, RealFiles, ::testing::ValuesIn(elfbuild::RealFileRecipes()),
                         [](const auto& test) { return test.param.name; });

// The four recipes cover both ELF classes in both byte orders, so a reader that mixes up field
// widths or swaps bytes wrongly fails at least one of them.
TEST(RealFiles, ClassAndByteOrder) {
    TestDir dir;
    struct Case {
        const char* recipe;
        bool is64;
        bool bigEndian;
    } cases[] = {{"pie", true, false}, {"i686", false, false}, {"ppc32be", false, true}, {"s390x", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recipe);
        for (const auto& r : elfbuild::RealFileRecipes()) {
            if (r.name != c.recipe) continue;
            // The recipe name is also passed as the output name, which gives each build its own
            // file in the shared directory.
            auto block = open(elfbuild::Build(r, elfbuild::HelloSource(r.name), dir.path(), r.name));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block->ELFObj.is64(), c.is64);
            EXPECT_EQ(block->ELFObj.bigEndian(), c.bigEndian);
        }
    }
}

// An object file from gcc -c has no program headers, and code data is gathered from segments. The
// result is therefore an empty success, not an error.
TEST(RealFiles, RelocatableObjectHasNoCodeData) {
    TestDir dir;
    const std::string source = dir.Write("obj.c", elfbuild::HelloSource("object"));
    auto built = elfbuild::RunCapture({"gcc", "-c", source, "-o", dir / "obj.o"});
    ASSERT_EQ(built.status, 0) << built.text;
    auto block = open(dir / "obj.o");
    ASSERT_NE(block, nullptr);
    auto code = block->ExtractCodeData();
    ASSERT_TRUE(code);
    EXPECT_TRUE(code->empty());
    EXPECT_EQ(block->CheckSignVersion(), -1);
}

// Compressed debug sections read as their uncompressed contents, with zlib
// and with zstd.
TEST(RealFiles, CompressedSectionsReadUncompressed) {
    // The same program is kept in two forms: the plain build gives the expected bytes, and objcopy
    // makes a compressed copy of it. Each section of the copy that is marked as compressed must
    // read back as the plain section of the same name.
    TestDir dir;
    elfbuild::Recipe debug{"debug", "gcc", {"-O0", "-g"}, true, false};
    const std::string plain = elfbuild::Build(debug, elfbuild::HelloSource("debug"), dir.path(), "plain");
    ASSERT_FALSE(plain.empty());
    const auto plainFile = elfbuild::ReadBytes(plain);
    const auto plainSections = elfbuild::SectionsByReadelf(plain);
    for (const char* kind : {"zlib", "zstd"}) {
        SCOPED_TRACE(kind);
        const std::string packed = dir / (std::string("packed-") + kind);
        auto run = elfbuild::RunCapture(
            {"objcopy", std::string("--compress-debug-sections=") + kind, plain, packed});
        ASSERT_EQ(run.status, 0) << run.text;
        auto block = open(packed);
        ASSERT_NE(block, nullptr);
        int compressed = 0;
        for (const auto& s : elfbuild::SectionsByReadelf(packed)) {
            // readelf prints the flag C for SHF_COMPRESSED. Sections without it were left alone by
            // objcopy and prove nothing here.
            if (s.flags.find('C') == std::string::npos) continue;
            ++compressed;
            SCOPED_TRACE(s.name);
            auto contents = block->ExtractSectionData(s.name);
            ASSERT_TRUE(contents) << contents.error().message();
            bool found = false;
            for (const auto& p : plainSections) {
                // Sections are paired by name because compression changes sizes and so moves the
                // contents to other offsets.
                if (p.name != s.name) continue;
                found = true;
                // The size has to match before the bytes are compared, since std::equal is given
                // only the start of the plain range and would read on for as long as contents
                // lasts.
                ASSERT_EQ(contents->size(), p.size);
                EXPECT_TRUE(std::equal(contents->begin(), contents->end(),
                                       plainFile.begin() + static_cast<long>(p.offset)));
            }
            EXPECT_TRUE(found);
        }
        // Without this check the test would pass with nothing tested if objcopy had compressed no
        // section at all.
        EXPECT_GT(compressed, 0);
    }
}

// --- signature forms ---------------------------------------------------------

TEST(SignVersion, ByTheSectionsPresent) {
    // The two answers are separate. The version goes by precedence: .sig gives 0, else .brimor.sig
    // gives 1, else .sig_key or .sha256_sig gives 2, else -1. An appended signature is accepted
    // whenever .sig_key or .sha256_sig is present, whatever the version. So .sig with .sha256_sig
    // yields version 0 and still takes an appended signature.
    TestDir dir;
    struct Case {
        std::vector<std::string> names;
        int version;
        bool appended;
    } cases[] = {
        {{".sig"}, 0, false},
        {{".sig", ".brimor.sig"}, 0, false},
        {{".brimor.sig", ".brimor.cert"}, 1, false},
        {{".brimor.sig", ".sig_key"}, 1, true},
        {{".sig_key"}, 2, true},
        {{".sha256_sig"}, 2, true},
        {{".sig", ".sha256_sig"}, 0, true},
        {{".comment"}, -1, false},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& n : c.names) label += n + " ";
        SCOPED_TRACE(label);
        MiniElf m = smallExecutable();
        // Each section holds the single byte x, which is no valid signature or key, so the results
        // can only come from the section names.
        for (const auto& n : c.names) m.sections.push_back({n, 1, 0, bytesOf("x"), 1});
        auto block = open(write(dir, "f", m.Build()));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->CheckSignVersion(), c.version);
        EXPECT_EQ(block->TakesAppendedSignature(), c.appended);
    }
}

// With no section table there are no names to go by, and the block falls back to version 2, the
// appended form. The segment gives the file a program header even though it has no sections.
TEST(SignVersion, NoSectionHeadersMeansAppended) {
    TestDir dir;
    MiniElf m = smallExecutable();
    m.sectionHeaders = false;
    m.segments.push_back({1, 5, 0, 0});
    auto bytes = m.Build();
    // The program header follows the 64-byte ELF header, and p_filesz sits 32 bytes into it, hence
    // 64 + 32. The value is patched in afterwards because the file size is known only once Build
    // has run.
    elfbuild::Put(bytes, 64 + 32, bytes.size(), 8, false);  // the segment covers the file
    auto block = open(write(dir, "f", bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(block->ELFObj.sections().empty());
    EXPECT_EQ(block->CheckSignVersion(), 2);
    EXPECT_TRUE(block->TakesAppendedSignature());
}

TEST(SignVersion, StrippedExecutableKeepsItsSectionHeaders) {
    TestDir dir;
    const auto recipes = elfbuild::RealFileRecipes();
    // At least one recipe must have strip set, because the iterator is dereferenced below.
    const auto stripped = std::find_if(recipes.begin(), recipes.end(), [](const auto& r) { return r.strip; });
    auto block = open(elfbuild::Build(*stripped, elfbuild::HelloSource("s"), dir.path()));
    ASSERT_NE(block, nullptr);
    // Stripping drops symbols but keeps the section header table, so the file must not be taken
    // for one without sections, which would give version 2.
    EXPECT_EQ(block->CheckSignVersion(), -1);
}

TEST(Bundle, MarkerAtOffset40OfData) {
    // The marker takes 32 bytes from offset 40, so .data needs at least 40 + 32 = 72 bytes. The
    // case of 71 bytes cuts off the last marker byte, the case of 41 keeps just the first one, and
    // the last case has the right size but no marker.
    TestDir dir;
    struct Case {
        size_t size;
        bool marker;
        bool bundle;
    } cases[] = {{72, true, true}, {71, true, false}, {41, true, false}, {200, true, true}, {72, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> data(c.size, 0xAB);
        if (c.marker) {
            // The copy is clipped to what fits: with 71 bytes of data, 31 marker bytes are
            // written, so the short cases stay within the vector.
            std::memcpy(data.data() + 40, elf::kBundleMarker, std::min<size_t>(32, c.size - 40));
        }
        MiniElf m;
        m.sections.push_back({".text", 1, 6, std::vector<uint8_t>(16, 0x90), 16});
        m.sections.push_back({".data", 1, 3, data, 8});
        auto block = open(write(dir, "f", m.Build()));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->CheckBundleELF(), c.bundle);
        // A bundle is signed in the appended form even though it has none of the signature
        // sections, so both answers must follow the marker.
        EXPECT_EQ(block->TakesAppendedSignature(), c.bundle);
        EXPECT_EQ(block->CheckSignVersion(), c.bundle ? 2 : -1);
    }
}

TEST(Bundle, UnreadableDataIsNoBundle) {
    // The section claims 4096 bytes, more than the marker needs, but has none in the file. A
    // failed read must count as no bundle and must not surface as an error.
    TestDir dir;
    MiniElf m;
    m.sections.push_back({".data", 8, 3, {}, 8, 4096});  // SHT_NOBITS
    auto block = open(write(dir, "f", m.Build()));
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(block->CheckBundleELF());
}

// --- code data ---------------------------------------------------------------

TEST(CodeData, SegmentRules) {
    TestDir dir;
    // Header size and field layout depend on class and byte order, so the same four segments are
    // checked in all four combinations.
    for (bool is64 : {false, true}) {
        for (bool be : {false, true}) {
            SCOPED_TRACE(std::string(is64 ? "64" : "32") + (be ? " big" : " little"));
            MiniElf m;
            m.is64 = is64;
            m.bigEndian = be;
            m.gap = 0x3000;
            // At offset 0 with p_filesz 0x1000: bytes from the header's end.
            m.segments.push_back({1, 5, 0, 0x1000});
            // Not executable: nothing.
            m.segments.push_back({1, 6, 0x1000, 0x800});
            // Executable at 0x1000: all of it.
            m.segments.push_back({1, 5, 0x1000, 0x300});
            // Executable but not PT_LOAD: nothing.
            m.segments.push_back({4, 5, 0x2000, 0x100});
            auto file = m.Build();
            for (size_t i = 0; i < file.size(); ++i) {
                // Filling starts at 0x400 to leave the headers at the front intact and stops at
                // 0x3000, short of what follows the gap. The varying bytes make a read from a
                // slightly wrong offset show up.
                if (i >= 0x400 && i < 0x3000) file[i] = static_cast<uint8_t>(i * 7);
            }
            auto block = open(write(dir, "f", file));
            ASSERT_NE(block, nullptr);
            auto code = block->ExtractCodeData();
            ASSERT_TRUE(code) << code.error().message();
            const size_t hdr = is64 ? 64 : 52;
            // The ELF header is left out of a segment that starts at offset 0. For a 64-bit file
            // that gives 0x1000 - 64 = 4032 bytes, then 0x300 = 768 from the third segment, 4800
            // in all. With the 52-byte header of a 32-bit file the total is 4812.
            std::vector<uint8_t> expected(file.begin() + static_cast<long>(hdr), file.begin() + 0x1000);
            expected.insert(expected.end(), file.begin() + 0x1000, file.begin() + 0x1300);
            EXPECT_EQ(code->size(), 0x1000 - hdr + 0x300);
            EXPECT_TRUE(*code == expected);
        }
    }
}

TEST(CodeData, SegmentWithinTheHeaderGivesNothing) {
    TestDir dir;
    MiniElf m = smallExecutable();
    // Skipping the 64-byte header would leave 40 - 64 bytes. This must come out as nothing, not as
    // an unsigned wrap to a huge length and not as a failure.
    m.segments.push_back({1, 5, 0, 40});  // ends inside the 64-byte header
    auto block = open(write(dir, "f", m.Build()));
    ASSERT_NE(block, nullptr);
    auto code = block->ExtractCodeData();
    ASSERT_TRUE(code);
    EXPECT_TRUE(code->empty());
}

TEST(CodeData, SegmentPastTheEndFails) {
    TestDir dir;
    struct Case {
        // The first two cases simply reach beyond the file. The last two overflow when offset and
        // size are added: 0x40 + (UINT64_MAX - 0x20) wraps to 0x1F and UINT64_MAX + 2 wraps to 1,
        // so a plain check of the sum against the file size would let them through.
        uint64_t offset, filesz;
    } cases[] = {{0x100000, 0x10}, {0, 0x100000}, {0x40, UINT64_MAX - 0x20}, {UINT64_MAX, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        MiniElf m = smallExecutable();
        m.segments.push_back({1, 5, c.offset, c.filesz});
        auto block = open(write(dir, "f", m.Build()));
        // The file still opens, because segment ranges are checked when code data is extracted and
        // not while the headers are parsed.
        ASSERT_NE(block, nullptr);
        auto code = block->ExtractCodeData();
        ASSERT_FALSE(code);
        EXPECT_EQ(code.error().message(), "failed to extract codeData");
    }
}

TEST(CodeData, StreamedPiecesMatchTheWhole) {
    TestDir dir;
    MiniElf m;
    m.gap = 0x5000;
    m.segments.push_back({1, 5, 0, 0x1800});
    m.segments.push_back({1, 5, 0x3000, 0x1234});
    auto file = m.Build();
    // The pattern starts behind the headers, so the file stays a valid ELF while the code bytes
    // differ from their neighbours.
    for (size_t i = 0x200; i < 0x5000; ++i) file[i] = static_cast<uint8_t>(i * 13 + 1);
    auto block = open(write(dir, "f", file));
    ASSERT_NE(block, nullptr);
    auto whole = block->ExtractCodeData();
    auto layout = block->CodeDataLayout();
    ASSERT_TRUE(whole && layout);
    ASSERT_EQ(layout->size, whole->size());
    // The first segment gives 0x1800 - 0x40 = 0x17C0 bytes once the header is left out, so 0x17c0
    // is the first byte of the second segment and 0x17c3 lies just inside it. These positions
    // check how an offset in the code data is mapped back to one in the file.
    for (uint64_t pos : {0ul, 1ul, 0x17c0ul, 0x17c3ul, 0x2000ul}) {
        for (size_t len : {0ul, 1ul, 64ul, 0x1000ul}) {
            // The total is 0x17C0 + 0x1234 = 0x29F4 bytes, so 0x1000 bytes from 0x2000 would run
            // over the end. That is an error, tested separately below.
            if (pos + len > whole->size()) continue;
            std::vector<uint8_t> piece(len);
            ASSERT_TRUE(block->ReadCodeData(*layout, pos, piece));
            EXPECT_TRUE(std::equal(piece.begin(), piece.end(), whole->begin() + static_cast<long>(pos)));
        }
    }
    std::vector<uint8_t> tooFar(2);
    // The read starts on the last byte and asks for two. It must fail as a whole and not hand back
    // one byte as a short read.
    auto past = block->ReadCodeData(*layout, whole->size() - 1, tooFar);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "failed to extract codeData");
}

// --- section contents -------------------------------------------------------

TEST(SectionData, Errors) {
    TestDir dir;
    MiniElf m = smallExecutable();
    m.sections.push_back({".bss", 8, 3, {}, 8, 0x100});
    m.sections.push_back({".sig", 1, 0, bytesOf("PEM TEXT"), 1});
    auto block = open(write(dir, "f", m.Build()));
    ASSERT_NE(block, nullptr);

    auto missing = block->ExtractSectionData(".nothere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "failed to extract secName data .nothere");
    // The section exists but has no bytes in the file, so the message differs from the one for an
    // unknown name, which also quotes the name.
    auto nobits = block->ExtractSectionData(".bss");
    ASSERT_FALSE(nobits);
    EXPECT_EQ(nobits.error().message(), "failed to switch []byte");
    // Names must match in full: .si is a prefix of .sig and must not find it.
    auto prefix = block->ExtractSectionData(".si");
    ASSERT_FALSE(prefix);
    auto sig = block->ExtractSectionData(".sig");
    ASSERT_TRUE(sig);
    EXPECT_EQ(std::string(sig->begin(), sig->end()), "PEM TEXT");
}

TEST(SectionData, MissingSigInRealFile) {
    TestDir dir;
    auto block = open(elfbuild::Build(elfbuild::RealFileRecipes()[0], elfbuild::HelloSource("x"), dir.path()));
    ASSERT_NE(block, nullptr);
    auto sig = block->ExtractSectionData(".sig");
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().message(), "failed to extract secName data .sig");
}

// A compressed section: the header (Elf64_Chdr or Elf32_Chdr) then the stream.
std::vector<uint8_t> compressedSection(bool is64, uint32_t type, uint64_t size, const std::vector<uint8_t>& stream) {
    // The 64-bit header has the type at 0, a reserved word at 4, the size at 8 and the alignment
    // at 16, 24 bytes in all. The 32-bit one packs type, size and alignment into 12 bytes. Fields
    // are little-endian, so this fits only little-endian files.
    std::vector<uint8_t> out;
    elfbuild::Put(out, 0, type, 4, false);
    if (is64) {
        elfbuild::Put(out, 8, size, 8, false);
        elfbuild::Put(out, 16, 1, 8, false);
    } else {
        elfbuild::Put(out, 4, size, 4, false);
        elfbuild::Put(out, 8, 1, 4, false);
    }
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

std::vector<uint8_t> zlibOf(const std::vector<uint8_t>& in) {
    // len goes in as the capacity of the buffer and comes back as the number of bytes written, to
    // which the vector is then cut.
    uLongf len = compressBound(in.size());
    std::vector<uint8_t> out(len);
    compress(out.data(), &len, in.data(), in.size());
    out.resize(len);
    return out;
}

std::vector<uint8_t> zstdOf(const std::vector<uint8_t>& in) {
    std::vector<uint8_t> out(ZSTD_compressBound(in.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
}

TEST(SectionData, CompressedSections) {
    TestDir dir;
    // 5000 bytes with a period of 251 compress well yet are not uniform, so output that is shifted
    // or cut short does not compare equal.
    std::vector<uint8_t> plain(5000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i % 251);
    auto zl = zlibOf(plain);
    auto zs = zstdOf(plain);
    auto cut = [](std::vector<uint8_t> v) {
        v.resize(v.size() / 2);
        return v;
    };
    auto flip = [](std::vector<uint8_t> v) {
        // Damage starts at byte 4, which spares the two-byte zlib header and the four-byte zstd
        // magic number. The error thus has to be found while decoding and not by a look at the
        // first bytes.
        for (size_t i = 4; i < v.size(); i += 3) v[i] ^= 0x5A;
        return v;
    };
    struct Case {
        const char* name;
        uint32_t type;
        uint64_t size;
        std::vector<uint8_t> stream;
        bool ok;
    } cases[] = {
        {"zlib", 1, plain.size(), zl, true},
        {"zstd", 2, plain.size(), zs, true},
        {"zlib size too small", 1, plain.size() - 1, zl, false},
        {"zlib size too large", 1, plain.size() + 1, zl, false},
        {"zstd size too large", 2, plain.size() + 1, zs, false},
        {"zstd size too small", 2, plain.size() - 1, zs, false},
        {"zlib truncated", 1, plain.size(), cut(zl), false},
        {"zstd truncated", 2, plain.size(), cut(zs), false},
        {"zlib corrupt", 1, plain.size(), flip(zl), false},
        {"zstd corrupt", 2, plain.size(), flip(zs), false},
        {"unknown type", 9, plain.size(), zl, false},
        {"implausible size", 1, 1ull << 40, zl, false},
        {"empty stream", 1, 10, {}, false},
    };
    for (bool is64 : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (is64 ? " 64" : " 32"));
            // The size field of a 32-bit header has four bytes, so a claim of 1 << 40 cannot be
            // stored in it and the case is left out.
            if (!is64 && c.size > UINT32_MAX) continue;
            MiniElf m = smallExecutable();
            m.is64 = is64;
            // The flag 0x800 is SHF_COMPRESSED, which makes the reader treat the section as a
            // header followed by a stream.
            m.sections.push_back({".debug_x", 1, 0x800, compressedSection(is64, c.type, c.size, c.stream), 8});
            auto block = open(write(dir, "f", m.Build()));
            ASSERT_NE(block, nullptr);
            auto contents = block->ExtractSectionData(".debug_x");
            ASSERT_EQ(contents.has_value(), c.ok);
            if (c.ok) {
                EXPECT_TRUE(*contents == plain);
            } else {
                // Wrong sizes, damaged streams and unknown types share one message with sections
                // that have no bytes, so callers cannot tell these causes apart by the text.
                EXPECT_EQ(contents.error().message(), "failed to switch []byte");
            }
        }
    }
}

// --- bad input -----------------------------------------------------------------

TEST(NewELFObject, OpenFailures) {
    TestDir dir;
    // The codes separate the stages: -1 when the path cannot be opened, -2 when a regular file is
    // not an ELF file the reader accepts, and kNotRegularFile when the path opens on something
    // else, such as a directory or device.
    EXPECT_EQ(elf::NewELFObject(dir / "missing").code, -1);
    EXPECT_EQ(elf::NewELFObject(dir / "missing/below").code, -1);
    EXPECT_EQ(elf::NewELFObject(write(dir, "empty", {})).code, -2);
    EXPECT_EQ(elf::NewELFObject(dir.Write("text", "#!/bin/sh\necho not an elf\n")).code, -2);
    // Nothing but a regular file is read.
    EXPECT_EQ(elf::NewELFObject(dir.path()).code, elf::kNotRegularFile);
    EXPECT_EQ(elf::NewELFObject("/dev/null").code, elf::kNotRegularFile);
    EXPECT_EQ(elf::NewELFObject("/dev/zero").code, elf::kNotRegularFile);
}

TEST(NewELFObject, MalformedHeadersAndTables) {
    TestDir dir;
    MiniElf base = smallExecutable();
    base.segments.push_back({1, 5, 0, 0x40});
    const std::vector<uint8_t> good = base.Build();
    const uint64_t shoff = base.shoff;
    // The unpatched file must open. Otherwise every case below could give -2 for a reason that has
    // nothing to do with its own change.
    ASSERT_EQ(elf::NewELFObject(write(dir, "good", good)).code, 0);

    // The fixed offsets are fields of the 64-bit header: 32 e_phoff, 40 e_shoff, 54 e_phentsize,
    // 56 e_phnum, 58 e_shentsize, 60 e_shnum, 62 e_shstrndx. Offsets of the form shoff + n * 64
    // address section n, with type at 4, flags at 8, file offset at 24 and size at 32. As there
    // are four sections, a count of 5 is one too many and 4 is the first index out of range.
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
    } cases[] = {
        {"truncated ident", [](auto& f) { f.resize(10); }},
        {"truncated header", [](auto& f) { f.resize(40); }},
        {"bad magic", [](auto& f) { f[1] = 'X'; }},
        {"class 0", [](auto& f) { f[4] = 0; }},
        {"class 3", [](auto& f) { f[4] = 3; }},
        {"encoding 3", [](auto& f) { f[5] = 3; }},
        {"ident version 2", [](auto& f) { f[6] = 2; }},
        {"e_version 0", [](auto& f) { elfbuild::Put(f, 20, 0, 4, false); }},
        {"shoff past end", [](auto& f) { elfbuild::Put(f, 40, f.size() + 8, 8, false); }},
        {"shoff wraps", [](auto& f) { elfbuild::Put(f, 40, UINT64_MAX - 8, 8, false); }},
        {"huge shnum", [](auto& f) { elfbuild::Put(f, 60, 0xFFFF, 2, false); }},
        {"shnum one too many", [](auto& f) { elfbuild::Put(f, 60, 5, 2, false); }},
        {"bad shentsize", [](auto& f) { elfbuild::Put(f, 58, 40, 2, false); }},
        {"shstrndx out of range", [](auto& f) { elfbuild::Put(f, 62, 4, 2, false); }},
        {"shstrndx huge", [](auto& f) { elfbuild::Put(f, 62, 0xFFFE, 2, false); }},
        {"phoff past end", [](auto& f) { elfbuild::Put(f, 32, f.size(), 8, false); }},
        {"huge phnum", [](auto& f) { elfbuild::Put(f, 56, 0xFFFE, 2, false); }},
        {"bad phentsize", [](auto& f) { elfbuild::Put(f, 54, 32, 2, false); }},
        {"name outside the string table",
         [shoff](auto& f) { elfbuild::Put(f, shoff + 64, 0x10000, 4, false); }},
        {"string table past the end",
         [shoff](auto& f) { elfbuild::Put(f, shoff + 3 * 64 + 24, f.size() + 1, 8, false); }},
        {"string table size wraps",
         [shoff](auto& f) { elfbuild::Put(f, shoff + 3 * 64 + 32, UINT64_MAX, 8, false); }},
        {"string table without NUL",
         [&base](auto& f) { f[base.shstrtabOffset + 22] = 'x'; f[base.shstrtabOffset + 23] = 'x'; }},
        {"string table is NOBITS", [shoff](auto& f) { elfbuild::Put(f, shoff + 3 * 64 + 4, 8, 4, false); }},
        {"compressed section too short",
         [shoff](auto& f) {
             // Marks .text as compressed and shrinks it to 8 bytes, fewer than the 24 of a
             // compression header. This is refused at open, unlike a damaged stream, which is
             // noticed only when the contents are read.
             elfbuild::Put(f, shoff + 1 * 64 + 8, 0x800, 8, false);
             elfbuild::Put(f, shoff + 1 * 64 + 32, 8, 8, false);
         }},
        {"shoff 0 with sections counted", [](auto& f) { elfbuild::Put(f, 40, 0, 8, false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case patches a fresh copy, so changes do not pile up from one case to the next.
        auto bytes = good;
        c.mutate(bytes);
        elf::Opened opened = elf::NewELFObject(write(dir, "bad", bytes));
        EXPECT_EQ(opened.code, -2);
        EXPECT_EQ(opened.block, nullptr);
    }
}

TEST(NewELFObject, ExtendedSectionNumbering) {
    TestDir dir;
    MiniElf m = smallExecutable();
    auto bytes = m.Build();
    // e_shnum 0 and e_shstrndx SHN_XINDEX: the real values live in section 0.
    elfbuild::Put(bytes, 60, 0, 2, false);
    elfbuild::Put(bytes, 62, 0xFFFF, 2, false);
    // A zero e_shnum sends the reader to sh_size of section 0, at offset 32, for the count of 4.
    // SHN_XINDEX in e_shstrndx sends it to sh_link, at offset 40, for the name table index 3.
    elfbuild::Put(bytes, m.shoff + 32, 4, 8, false);
    elfbuild::Put(bytes, m.shoff + 40, 3, 4, false);
    auto block = open(write(dir, "f", bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->ELFObj.sections().size(), 4u);
    // Finding a section by name shows that the name table index was taken from section 0 as well,
    // not just the count.
    EXPECT_NE(block->ELFObj.FindSection(".data"), nullptr);
}

TEST(SectionData, ContentsPastTheEnd) {
    TestDir dir;
    MiniElf m = smallExecutable();
    auto bytes = m.Build();
    // The offset field of section 2 is moved to 4 bytes before the end, so 12 of the 16 bytes of
    // .data lie outside the file. Opening still works, as this range is checked only on reading;
    // the name table differs because it is needed at open.
    elfbuild::Put(bytes, m.shoff + 2 * 64 + 24, bytes.size() - 4, 8, false);  // .data runs off the end
    auto block = open(write(dir, "f", bytes));
    ASSERT_NE(block, nullptr);
    auto data = block->ExtractSectionData(".data");
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(), "failed to switch []byte");
    EXPECT_FALSE(block->CheckBundleELF());
}

// --- the appended signature ----------------------------------------------------

// The backward scan exactly as the signature format describes it: one seek
// and one read of up to 100 bytes per step.
elf::AppendedSignature referenceScan(const std::vector<uint8_t>& f) {
    elf::AppendedSignature r;
    const int64_t size = static_cast<int64_t>(f.size());
    // k is the number of steps back from the second to last byte. The last byte is never compared,
    // so it may be anything. The END line is tested at k = 19 only, where pos is size - 21: one
    // line feed, 19 marker bytes and that free last byte.
    for (int64_t k = 0;; ++k) {
        const int64_t pos = size - 2 - k;
        // Position 0 is never examined, so a BEGIN marker at the very start of the file is not
        // found. endFound keeps whatever value it had by then.
        if (pos <= 0) return r;
        const int64_t n = std::min<int64_t>(100, size - pos);
        const uint8_t* buf = f.data() + pos;
        if (buf[0] == '\n' && k == 19 && n >= 20 && std::memcmp(buf + 1, "-----END PKCS7-----", 19) == 0) {
            r.endFound = true;
        }
        // No END line at its one permitted place means no signature, and the scan stops here
        // instead of walking back through the whole file.
        if (!r.endFound && k == 19) return elf::AppendedSignature{};
        // The scan moves towards the front, so the first match is the BEGIN marker nearest the
        // end, and the text runs from there through the last byte of the file.
        if (n >= 21 && std::memcmp(buf, "-----BEGIN PKCS7-----", 21) == 0) {
            r.text.assign(f.begin() + pos, f.end());
            return r;
        }
    }
}

// The final line feed is part of the signature: it is the free last byte behind the END line.
// Without it the END marker sits one byte too late for the scan.
const std::string kPem = "-----BEGIN PKCS7-----\nMIIBkQYJKoZIhvcNAQcCoIIBgjCCAX4CAQExDzANBglghkgBZQMEAgEFADAL\n-----END PKCS7-----\n";

TEST(AppendedSignature, Examples) {
    TestDir dir;
    const std::vector<uint8_t> elfBytes = smallExecutable().Build();
    auto with = [&](const std::string& tail) {
        auto f = elfBytes;
        f.insert(f.end(), tail.begin(), tail.end());
        return f;
    };
    // The short cases mark the lower limit. With 20 bytes the scan runs out of positions before k
    // = 19 and finds nothing. With 22 bytes k = 19 falls on position 1, so the END line is seen,
    // but the next step reaches position 0 and ends with no text.
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::string text;
        bool endFound;
    } cases[] = {
        {"appended", with("\n" + kPem), kPem, true},
        {"no final line feed", with("\n" + kPem.substr(0, kPem.size() - 1)), "", false},
        {"any last byte", with("\n" + kPem.substr(0, kPem.size() - 1) + "X"), kPem.substr(0, kPem.size() - 1) + "X",
         true},
        {"end without begin", with("\n-----END PKCS7-----\n"), "", true},
        {"two blocks: the last wins", with("\n" + kPem + kPem), kPem, true},
        {"unsigned", elfBytes, "", false},
        {"begin at position 0 is never found",
         bytesOf(kPem), "", true},
        {"begin at position 1", bytesOf("\n" + kPem), kPem, true},
        {"short file", bytesOf("\n-----END PKCS7-----"), "", false},
        {"22 bytes", bytesOf("x\n-----END PKCS7-----\n"), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The block is built by hand with only a descriptor, since several inputs are not ELF
        // files and NewELFObject would turn them down. The scan needs nothing else from the block.
        auto block = std::make_unique<elf::ELFBlock>();
        const std::string path = write(dir, "f", c.file);
        block->ELFFd.reset(::open(path.c_str(), O_RDONLY));
        auto found = block->ExtraSignatureV2();
        EXPECT_EQ(std::string(found.text.begin(), found.text.end()), c.text);
        EXPECT_EQ(found.endFound, c.endFound);
        // The reference runs on the same bytes, so the table of expected values and the plain scan
        // check each other as well as the real one.
        auto ref = referenceScan(c.file);
        EXPECT_EQ(found.text, ref.text);
        EXPECT_EQ(found.endFound, ref.endFound);
    }
}

TEST(AppendedSignature, SameResultAsTheByteByByteScan) {
    TestDir dir;
    // The fixed seed makes each run produce the same files, so a failure can be repeated.
    std::mt19937 rng(12345);
    // The pieces include near misses. A BEGIN marker one dash short must not match alone, yet
    // becomes a full marker when a piece that starts with dashes follows it.
    const std::vector<std::string> pieces = {"\n", "-----BEGIN PKCS7-----", "-----END PKCS7-----", "-----",
                                             "abc", "\n-----END PKCS7-----\n", "-----BEGIN PKCS7----", "x"};
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> f;
        // A count of 0 is possible, so empty files are covered too.
        const int count = static_cast<int>(rng() % 12);
        for (int i = 0; i < count; ++i) {
            const auto& p = pieces[rng() % pieces.size()];
            f.insert(f.end(), p.begin(), p.end());
        }
        // Random pieces seldom end in a proper END line, and without one the scan stops early.
        // Half of the rounds therefore add one, at times without the last byte it needs.
        if (rng() % 2 == 0) {
            const std::string end = rng() % 2 ? "\n-----END PKCS7-----\n" : "\n-----END PKCS7-----";
            f.insert(f.end(), end.begin(), end.end());
        }
        SCOPED_TRACE(std::string(f.begin(), f.end()));
        elf::ELFBlock block;
        const std::string path = write(dir, "f", f);
        block.ELFFd.reset(::open(path.c_str(), O_RDONLY));
        auto found = block.ExtraSignatureV2();
        auto ref = referenceScan(f);
        ASSERT_EQ(found.text, ref.text);
        ASSERT_EQ(found.endFound, ref.endFound);
    }
}

// Sizes lie around multiples of 65536 from both ends of the file, so that a scan that reads in
// blocks has to join markers cut by a block edge. With before = 65536 - 10, BEGIN covers offsets
// 65526 to 65546. With after = 65536 - 22, it starts 65556 bytes before the end and is cut by an
// edge 65536 bytes before it.
TEST(AppendedSignature, MarkerAcrossBlockBoundaries) {
    TestDir dir;
    const std::string end = "\n-----END PKCS7-----\n";
    for (size_t before : {10ul, 65536ul - 30, 65536ul - 21, 65536ul - 10, 65536ul + 5, 200000ul}) {
        for (size_t after : {0ul, 65536ul - 22, 65536ul - 11, 65536ul, 70000ul}) {
            SCOPED_TRACE(std::to_string(before) + "/" + std::to_string(after));
            std::vector<uint8_t> f(before, 'a');
            const std::string begin = "-----BEGIN PKCS7-----";
            f.insert(f.end(), begin.begin(), begin.end());
            f.insert(f.end(), after, 'b');
            f.insert(f.end(), end.begin(), end.end());
            elf::ELFBlock block;
            const std::string path = write(dir, "f", f);
            block.ELFFd.reset(::open(path.c_str(), O_RDONLY));
            auto found = block.ExtraSignatureV2();
            EXPECT_TRUE(found.endFound);
            EXPECT_EQ(found.text.size(), f.size() - before);
            auto ref = referenceScan(f);
            EXPECT_EQ(found.text, ref.text);
        }
    }
}

// --- writing the appended signature ---------------------------------------------

class UpdateSign : public ::testing::Test {
protected:
    // The content is an arbitrary pattern and not a real ELF file. That is enough because these
    // tests hand sizes to UpdateSignV2 and never parse headers.
    void SetUp() override {
        elfBytes_ = std::vector<uint8_t>(1000);
        for (size_t i = 0; i < elfBytes_.size(); ++i) elfBytes_[i] = static_cast<uint8_t>(i * 31);
        path_ = write(dir_, "app", elfBytes_);
    }
    // Each call opens the path anew, read-only. The descriptor serves the scan for an old
    // signature, while UpdateSignV2 is given the path it has to write to.
    elf::ELFBlock blockFor() {
        elf::ELFBlock b;
        b.ELFFd.reset(::open(path_.c_str(), O_RDONLY));
        return b;
    }
    TestDir dir_;
    std::vector<uint8_t> elfBytes_;
    std::string path_;
};

TEST_F(UpdateSign, AppendThenReplace) {
    elf::ELFBlock b = blockFor();
    b.data = bytesOf(kPem);
    // The arguments are the path, the current file size and the length of the old signature. With
    // no old signature a line feed is put before the new one, so the signature starts at 1001 and
    // the scan finds its END line.
    ASSERT_TRUE(b.UpdateSignV2(path_, 1000, 0));
    auto f = elfbuild::ReadBytes(path_);
    ASSERT_EQ(f.size(), 1001 + kPem.size());
    EXPECT_TRUE(std::equal(elfBytes_.begin(), elfBytes_.end(), f.begin()));
    EXPECT_EQ(f[1000], '\n');

    elf::ELFBlock again = blockFor();
    auto found = again.ExtraSignatureV2();
    ASSERT_TRUE(found.endFound);
    ASSERT_EQ(found.text, bytesOf(kPem));
    // The first replacement is shorter than the signature it replaces and the second longer. The
    // size and the old length are read again each time, since the second round replaces the result
    // of the first.
    for (const std::string& next : {kPem.substr(0, 22) + "SHORTER\n-----END PKCS7-----\n",
                                    kPem.substr(0, 80) + std::string(300, 'Q') + "\n-----END PKCS7-----\n"}) {
        SCOPED_TRACE(next.size());
        elf::ELFBlock current = blockFor();
        auto old = current.ExtraSignatureV2();
        current.data = bytesOf(next);
        ASSERT_TRUE(current.UpdateSignV2(path_, static_cast<int64_t>(elfbuild::ReadBytes(path_).size()),
                                         static_cast<int64_t>(old.text.size())));
        f = elfbuild::ReadBytes(path_);
        // The old signature is cut away from size - old length = 1001 and the separating line feed
        // at 1000 is reused. An exact size shows that no second line feed was added and no tail of
        // a longer old signature is left.
        ASSERT_EQ(f.size(), 1001 + next.size());
        EXPECT_TRUE(std::equal(elfBytes_.begin(), elfBytes_.end(), f.begin()));
        EXPECT_EQ(f[1000], '\n');
        EXPECT_EQ(std::string(f.begin() + 1001, f.end()), next);
    }
}

TEST_F(UpdateSign, BadArgumentsAndMissingFile) {
    elf::ELFBlock b = blockFor();
    b.data = bytesOf(kPem);
    // An old signature of 1001 bytes cannot fit in a file of 1000, and a negative length has no
    // meaning. Both are refused before the file is changed, as the last check confirms.
    EXPECT_FALSE(b.UpdateSignV2(path_, 1000, 1001));
    EXPECT_FALSE(b.UpdateSignV2(path_, 1000, -1));
    auto missing = b.UpdateSignV2(dir_ / "nothere", 1000, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + (dir_ / "nothere") + ": no such file or directory");
    EXPECT_TRUE(elfbuild::ReadBytes(path_) == elfBytes_);
}

// Writes fail past a file-size limit; the file must keep its ELF bytes, and
// its old signature.
class FileSizeLimit {
public:
    // SIGXFSZ ends the process by default. Once it is ignored, a write past the limit fails with
    // EFBIG, which the caller can report.
    explicit FileSizeLimit(rlim_t limit) {
        old_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit r = saved_;
        // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the
        // soft one again without privileges.
        r.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    // The limit goes back before the signal handler, so the default action is never in force while
    // the file size is still restricted. The limit holds for the whole process, so the object
    // should live only around the call under test.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_);
    }

private:
    rlimit saved_{};
    sighandler_t old_;
};

TEST_F(UpdateSign, FailedWriteLeavesTheFileIntact) {
    elf::ELFBlock first = blockFor();
    first.data = bytesOf(kPem);
    {
        // The file has 1000 bytes, so the limit leaves room for ten more. The write can begin but
        // not finish, and what was added has to be removed again.
        FileSizeLimit limit(1010);
        auto failed = first.UpdateSignV2(path_, 1000, 0);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "write " + path_ + ": file too large");
    }
    EXPECT_TRUE(elfbuild::ReadBytes(path_) == elfBytes_);

    // The same block is used again after the failure, so its data must have survived the failed
    // attempt.
    ASSERT_TRUE(first.UpdateSignV2(path_, 1000, 0));
    const auto signedBytes = elfbuild::ReadBytes(path_);
    elf::ELFBlock second = blockFor();
    second.data = bytesOf(kPem + std::string(500, 'Z'));
    {
        // The new signature is 500 bytes longer than the old one and the limit allows growth by
        // ten. This fails partway through a replacement, after which the signed file must be back
        // byte for byte, with no extra bytes at its end.
        FileSizeLimit limit(signedBytes.size() + 10);
        auto failed = second.UpdateSignV2(path_, static_cast<int64_t>(signedBytes.size()),
                                          static_cast<int64_t>(kPem.size()));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "write " + path_ + ": file too large");
    }
    EXPECT_TRUE(elfbuild::ReadBytes(path_) == signedBytes);
}

}  // namespace
