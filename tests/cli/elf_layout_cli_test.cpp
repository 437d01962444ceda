// Signing ELF files of the layouts real programs and crafted files have,
// keeping every byte the loader reads; the same file from the start of a
// run to its end; and files rewritten in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <future>
#include <optional>

#include "der/pem.h"
#include "elf/elf.h"
#include "elf/reader.h"
#include "fixtures/elfbuild/elfbuild.h"
#include "fixtures/pki/pki.h"
#include "fixtures/tsa/tsa.h"
#include "support/testsupport.h"

namespace {

using testsupport::RunResult;

std::string lastLine(const RunResult& r) {
    auto lines = testsupport::Lines(testsupport::WithoutSites(r.out));
    return lines.empty() ? std::string() : lines.back();
}

std::vector<uint8_t> bytesOf(const std::string& path) { return elfbuild::ReadBytes(path); }

void put64(std::vector<uint8_t>& f, uint64_t at, uint64_t v) { elfbuild::Put(f, at, v, 8, false); }
uint64_t get64(const std::vector<uint8_t>& f, uint64_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | f[at + static_cast<uint64_t>(i)];
    return v;
}

// What the loader reads of the file `original`, taken from `path`: the
// program header table and each PT_LOAD segment's bytes after the ELF
// header, at the offsets `original` gives them.
std::vector<std::vector<uint8_t>> loadedBytes(const std::string& original, const std::string& path) {
    const int fd = ::open(original.c_str(), O_RDONLY | O_CLOEXEC);
    auto file = elf::File::Parse(fd);
    ::close(fd);
    EXPECT_TRUE(file) << original;
    if (!file) return {};
    const auto bytes = bytesOf(path);
    auto slice = [&](uint64_t from, uint64_t to) {
        to = std::min<uint64_t>(to, bytes.size());
        return from < to ? std::vector<uint8_t>(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to))
                         : std::vector<uint8_t>{};
    };
    const auto& h = file->header();
    std::vector<std::vector<uint8_t>> loaded{slice(h.phoff, h.phoff + h.phnum * h.phentsize)};
    for (const auto& seg : file->segments()) {
        if (seg.type == elf::PT_LOAD) loaded.push_back(slice(std::max<uint64_t>(seg.offset, h.ehsize), seg.offset + seg.filesz));
    }
    return loaded;
}

// Index, name, type and size of every section but the two a signature
// changes (".sig" and the name table).
std::vector<std::string> sectionShapes(const std::string& path) {
    std::vector<std::string> shapes;
    for (const auto& s : elfbuild::SectionsByReadelf(path)) {
        if (s.name == ".sig" || s.name == ".shstrtab") continue;
        shapes.push_back(std::to_string(s.index) + " " + s.name + " " + s.type + " " + std::to_string(s.size));
    }
    return shapes;
}

uint64_t shstrtabSize(const std::string& path) {
    for (const auto& s : elfbuild::SectionsByReadelf(path))
        if (s.name == ".shstrtab") return s.size;
    return 0;
}

class ElfLayoutCli : public ::testing::Test {
protected:
    ElfLayoutCli() {
        env.env["BRIMOR_TSA_URL"] = tsa.Url();
        env.env["TMPDIR"] = tmp.path();
        auto& pki = pki::Pki::Get();
        first = write("first", pki.Signer(pki::Algorithm::kRsa, 2));
        second = write("second", pki.Signer(pki::Algorithm::kSm2, 2, 2));
        third = write("third", pki.Signer(pki::Algorithm::kRsa, 3));
        for (auto algorithm : {pki::Algorithm::kRsa, pki::Algorithm::kSm2}) {
            const std::string name = algorithm == pki::Algorithm::kRsa ? "rsa" : "sm2";
            pki.Root(algorithm).WriteCert(env.env["BRIMOR_CERT_DIR"] + "/" + name + "-root.crt");
            pki.Intermediate(algorithm).WriteCert(env.env["BRIMOR_CERT_DIR"] + "/" + name + "-intermediate.crt");
        }
    }

    using Files = pki::Files;
    Files write(const std::string& name, const pki::Credential& c) { return pki::WriteFiles(c, env.dir.path(), name); }

    std::string gccProgram(const std::string& name) {
        elfbuild::Recipe recipe{name, "gcc", {"-O1"}, true, false};
        return elfbuild::Build(recipe, elfbuild::HelloSource(name), env.dir.path(), name);
    }

    RunResult sign(const std::string& elf, const Files& who, std::vector<std::string> extra = {"-no-timestamp"}) {
        std::vector<std::string> argv{BRIMOR_ELF_SIGN, "-f", elf, "-c", who.cert, "-k", who.key};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return env.Run(argv, env.dir.path());
    }
    RunResult verify(const std::string& elf) { return env.Run({BRIMOR_ELF_SIGN, "-f", elf}, env.dir.path()); }

    size_t temporaries() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
            (void)e;
            n++;
        }
        return n;
    }

    fixtures::tsa::TestTsa tsa;
    testsupport::ProgramEnv env;
    testsupport::TestDir tmp;
    Files first, second, third;
};

// A Go program from Debian's Go compiler, when it is installed: its linker
// puts the last SHT_NOBITS section past the end of the file.
std::string goProgram(const testsupport::TestDir& dir) {
    if (::access("/usr/bin/go", X_OK) != 0) return "";
    const std::string source = dir.Write("main.go",
                                         "package main\n"
                                         "import \"fmt\"\n"
                                         "var big [1 << 20]byte\n"
                                         "func main() { big[7] = 1; fmt.Println(\"hello from go\", big[7]) }\n");
    const std::string out = dir / "goprog";
    elfbuild::Output built = elfbuild::RunCapture(
        {"/usr/bin/env", "HOME=" + dir.path(), "GOCACHE=" + (dir / "gocache"), "GOPATH=" + (dir / "gopath"),
         "GO111MODULE=off", "GOFLAGS=", "CGO_ENABLED=0", "/usr/bin/go", "build", "-ldflags=-s -w", "-o", out, source});
    EXPECT_EQ(built.status, 0) << built.text;
    return built.status == 0 ? out : "";
}

// A minimal file with one executable segment over ".text" and whatever
// else `segmentEnd` takes in, sections ".text" and ".comment".
std::vector<uint8_t> miniProgram(bool segmentPastText, elfbuild::MiniElf* layout) {
    elfbuild::MiniElf m;
    m.sections.push_back({".text", 1, 6, std::vector<uint8_t>(256, 0x90), 16});
    m.sections.push_back({".comment", 1, 0, std::vector<uint8_t>(300, 'c'), 1});
    m.segments.push_back({1, 5, 0, 0});
    m.Build();  // for the offsets
    m.segments[0].offset = m.offsets[0];
    m.segments[0].filesz = segmentPastText ? m.shstrtabOffset - m.offsets[0] : 256;
    auto bytes = m.Build();
    *layout = m;
    return bytes;
}

// Every layout is signed by three signers in turn; each time the file
// verifies, the loader's bytes and every section's size stay as they were,
// the name table grows by the five bytes of ".sig" and its zero, and a
// program still runs as before.
TEST_F(ElfLayoutCli, LayoutsSignVerifyAndKeepWhatTheLoaderReads) {
    struct Layout {
        std::string name;
        std::function<std::string()> make;  // "" when it cannot be made here
        bool runs = false;
    };
    const std::vector<Layout> layouts = {
        {"gcc program", [&] { return gccProgram("plain"); }, true},
        {"Go program with its last SHT_NOBITS section past the end", [&] { return goProgram(env.dir); }, true},
        {"gcc program with .bss placed past the end",
         [&] {
             const std::string path = gccProgram("bsspast");
             auto f = bytesOf(path);
             for (const auto& s : elfbuild::SectionsByReadelf(path)) {
                 if (s.name != ".bss") continue;
                 put64(f, get64(f, 0x28) + 64 * static_cast<uint64_t>(s.index) + 24, f.size() + 0x10000);
             }
             elfbuild::WriteBytes(path, f);
             return path;
         },
         true},
        {"gcc program whose sections after .init have their allocation flags cleared",
         [&] {
             const std::string path = gccProgram("flagless");
             auto f = bytesOf(path);
             bool after = false;
             for (const auto& s : elfbuild::SectionsByReadelf(path)) {
                 const uint64_t flags = get64(f, 0x28) + 64 * static_cast<uint64_t>(s.index) + 8;
                 if (after) put64(f, flags, get64(f, flags) & ~uint64_t{7});
                 after = after || s.name == ".init";
             }
             elfbuild::WriteBytes(path, f);
             return path;
         },
         true},
        {"executable segment larger than its .text",
         [&] {
             elfbuild::MiniElf m;
             const std::string path = env.dir / "wide-segment";
             elfbuild::WriteBytes(path, miniProgram(true, &m));
             return path;
         }},
        {"empty loadable section at the offset of the section header table",
         [&] {
             elfbuild::MiniElf m;
             m.sections.push_back({".text", 1, 6, std::vector<uint8_t>(256, 0x90), 16});
             m.sections.push_back({".empty", 1, 2, {}, 1});
             m.segments.push_back({1, 5, 0, 0});
             m.Build();
             m.segments[0].offset = m.offsets[0];
             m.segments[0].filesz = 256;
             auto f = m.Build();
             const std::string path = env.dir / "empty-at-shoff";
             elfbuild::WriteBytes(path, f);
             for (const auto& s : elfbuild::SectionsByReadelf(path))
                 if (s.name == ".empty") put64(f, m.shoff + 64 * static_cast<uint64_t>(s.index) + 24, m.shoff);
             elfbuild::WriteBytes(path, f);
             return path;
         }},
        {"program header table after the section header table",
         [&] {
             elfbuild::MiniElf m;
             auto f = miniProgram(false, &m);
             const uint64_t phoff = get64(f, 0x20);
             const std::vector<uint8_t> table(f.begin() + static_cast<long>(phoff),
                                              f.begin() + static_cast<long>(phoff + 56));
             const uint64_t moved = (f.size() + 7) / 8 * 8;
             f.resize(moved, 0);
             f.insert(f.end(), table.begin(), table.end());
             put64(f, 0x20, moved);
             const std::string path = env.dir / "late-phdrs";
             elfbuild::WriteBytes(path, f);
             return path;
         }},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string path = layout.make();
        if (path.empty()) {
            std::cout << "not made here: " << layout.name << "\n";
            continue;
        }
        const std::string original = path + ".original";
        std::filesystem::copy_file(path, original);
        const auto shapes = sectionShapes(original);
        const auto loaded = loadedBytes(original, original);
        const auto ran = layout.runs ? elfbuild::RunCapture({original}) : elfbuild::Output{};
        uint64_t names = shstrtabSize(original);
        for (const Files* who : {&first, &second, &third}) {
            RunResult r = sign(path, *who);
            EXPECT_EQ(r.status, 0) << r.out;
            if (r.status != 0) break;
            EXPECT_EQ(lastLine(r), "<warning> @ Signed successfully!");
            RunResult v = verify(path);
            EXPECT_EQ(v.status, 0) << v.out;
            EXPECT_TRUE(loadedBytes(original, path) == loaded) << "the loader's bytes changed";
            EXPECT_EQ(sectionShapes(path), shapes);
            names += 5;
            EXPECT_EQ(shstrtabSize(path), names);
            if (layout.runs) {
                auto now = elfbuild::RunCapture({path});
                EXPECT_EQ(now.status, ran.status);
                EXPECT_EQ(now.text, ran.text);
            }
        }
    }
    EXPECT_EQ(temporaries(), 0u);
}

// The offset of the section header entry of the section `name` of the
// 64-bit little-endian file at `path`, whose bytes are `f`.
uint64_t entryOf(const std::string& path, const std::vector<uint8_t>& f, const std::string& name) {
    for (const auto& s : elfbuild::SectionsByReadelf(path))
        if (s.name == name) return get64(f, 0x28) + 64 * static_cast<uint64_t>(s.index);
    ADD_FAILURE() << "no section " << name << " in " << path;
    return 0;
}

// Standard error without the notes about an unreachable system log.
std::string withoutLogNotes(const std::string& err) {
    std::string kept;
    for (const auto& line : testsupport::Lines(err))
        if (line.rfind("log.cpp:", 0) != 0) kept += line + "\n";
    if (!err.empty() && err.back() != '\n' && !kept.empty()) kept.pop_back();
    return kept;
}

std::string hexOf(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// A ".sig" section that is there but cannot be read is no missing
// signature: the signer refuses before anything is signed or asked of the
// timestamp authority, the file is left as it is, and the verifier and
// the split workflow refuse it too. Otherwise a second ".sig" would be
// added that no verifier ever reads.
TEST_F(ElfLayoutCli, UnreadableSigSectionIsRefused) {
    struct Case {
        std::string name;
        std::function<std::string(std::vector<uint8_t>&, uint64_t entry)> spoil;  // returns the reason
    };
    const std::vector<Case> cases = {
        {"SHT_NOBITS",
         [](std::vector<uint8_t>& f, uint64_t entry) {
             elfbuild::Put(f, entry + 4, 8, 4, false);
             return std::string("section has no contents in the file (SHT_NOBITS)");
         }},
        {"SHF_COMPRESSED over plain text",
         [](std::vector<uint8_t>& f, uint64_t entry) {
             put64(f, entry + 8, get64(f, entry + 8) | 0x800);
             // The compression header's ch_size is read from the PEM text.
             return "compressed section claims an implausible size " + hexOf(get64(f, get64(f, entry + 24) + 8));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = gccProgram("unreadable");
        ASSERT_EQ(sign(path, first).status, 0);
        auto f = bytesOf(path);
        const std::string reason = c.spoil(f, entryOf(path, f, ".sig"));
        elfbuild::WriteBytes(path, f);
        const std::string refusal = "the file's \".sig\" section cannot be read: " + reason;

        const int asked = tsa.Requests();
        RunResult r = sign(path, second, {});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(lastLine(r), "<warning> @ " + refusal);
        EXPECT_EQ(tsa.Requests(), asked);
        EXPECT_TRUE(bytesOf(path) == f);

        RunResult v = verify(path);
        EXPECT_EQ(v.status, 1) << v.out;
        EXPECT_EQ(lastLine(v), "<warning> @ failed to switch []byte");

        RunResult h = env.Run({BRIMOR_ELF_SIGN, "hash", "-e", path, "-H", env.dir / "digest", "-s", env.dir / "existing"},
                              env.dir.path());
        EXPECT_EQ(h.status, 1) << h.out;
        EXPECT_EQ(withoutLogNotes(h.err), refusal);

        const std::string pem = env.dir.Write("detached.pem", "-----BEGIN PKCS7-----\nMAA=\n-----END PKCS7-----\n");
        RunResult attach = env.Run({BRIMOR_ELF_SIGN, "attach-sign", "-e", path, "-s", pem}, env.dir.path());
        EXPECT_EQ(attach.status, 1) << attach.out;
        EXPECT_EQ(withoutLogNotes(attach.err), "insert sign file error");
        EXPECT_TRUE(bytesOf(path) == f);
    }
    EXPECT_EQ(temporaries(), 0u);
}

// A ".sig" stored compressed (SHF_COMPRESSED, zlib) reads as its PEM text
// and verifies; signing the file again stores the merged signature as
// plain text, which verifies too.
TEST_F(ElfLayoutCli, CompressedSigSectionIsReplacedByPlainText) {
    const std::string path = gccProgram("packedsig");
    ASSERT_EQ(sign(path, first).status, 0);
    std::vector<uint8_t> text;
    {
        elf::Opened opened = elf::NewELFObject(path);
        ASSERT_EQ(opened.code, 0);
        auto sig = opened.block->ExtractSectionData(".sig");
        ASSERT_TRUE(sig);
        text = *sig;
        // Compression header (ELFCLASS64): ch_type 1 (zlib), ch_size, ch_addralign 1.
        std::vector<uint8_t> packed(24, 0);
        elfbuild::Put(packed, 0, 1, 4, false);
        elfbuild::Put(packed, 8, text.size(), 8, false);
        elfbuild::Put(packed, 16, 1, 8, false);
        uLongf length = compressBound(text.size());
        std::vector<uint8_t> stream(length);
        ASSERT_EQ(compress2(stream.data(), &length, text.data(), text.size(), 9), Z_OK);
        packed.insert(packed.end(), stream.begin(), stream.begin() + static_cast<long>(length));
        opened.block->data = packed;
        auto written = opened.block->ELFUpdateSection(path, path + ".packed", std::string(".sig") + '\0');
        ASSERT_TRUE(written) << written.error().message();
    }
    auto f = bytesOf(path + ".packed");
    const uint64_t entry = entryOf(path + ".packed", f, ".sig");
    put64(f, entry + 8, get64(f, entry + 8) | 0x800);
    elfbuild::WriteBytes(path, f);
    RunResult before = verify(path);
    ASSERT_EQ(before.status, 0) << before.out;

    RunResult r = sign(path, second);
    EXPECT_EQ(r.status, 0) << r.out;
    RunResult v = verify(path);
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_EQ(lastLine(v), "<warning> @ Verified successfully!");
    for (const auto& s : elfbuild::SectionsByReadelf(path)) {
        if (s.name == ".sig") {
            EXPECT_EQ(s.flags.find('C'), std::string::npos) << s.flags;
        }
    }
}

// An object file made by clang keeps its section names in ".strtab", which
// e_shstrndx names (there is no ".shstrtab"): it is signed, with a
// timestamp, and verifies; a second signer is merged in.
TEST_F(ElfLayoutCli, ClangObjectWithCombinedStringTableIsSigned) {
    if (::access("/usr/bin/clang", X_OK) != 0) GTEST_SKIP() << "clang is not installed";
    const std::string source = env.dir.Write("hello.c", elfbuild::HelloSource("clang"));
    const std::string object = env.dir / "hello.o";
    elfbuild::Output built = elfbuild::RunCapture({"/usr/bin/clang", "-c", "-O1", "-o", object, source});
    ASSERT_EQ(built.status, 0) << built.text;
    ASSERT_EQ(shstrtabSize(object), 0u) << "the names are expected in .strtab";
    const auto shapes = sectionShapes(object);

    for (const Files* who : {&first, &second}) {
        RunResult r = sign(object, *who, {});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(lastLine(r), "<warning> @ Signed successfully!");
        RunResult v = verify(object);
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_EQ(lastLine(v), "<warning> @ Verified successfully!");
        EXPECT_EQ(sectionShapes(object).size(), shapes.size());
    }
    // The object still links into a program that runs.
    const std::string program = env.dir / "hello-linked";
    elfbuild::Output linked = elfbuild::RunCapture({"/usr/bin/clang", "-o", program, object});
    ASSERT_EQ(linked.status, 0) << linked.text;
    EXPECT_EQ(elfbuild::RunCapture({program}).text, "hello from clang\n");
    EXPECT_EQ(temporaries(), 0u);
}

// A file the section writer cannot lay out is refused before a timestamp
// is asked for: the authority sees no request, and the file is left as it
// is.
TEST_F(ElfLayoutCli, FileThatCannotBeLaidOutIsRefusedBeforeTheTimestamp) {
    // No section counts as loadable: there is nothing to place the new
    // section header table after.
    elfbuild::MiniElf m;
    m.sections.push_back({".text", 1, 0, std::vector<uint8_t>(256, 0x90), 16});
    m.segments.push_back({1, 5, 0, 0});
    m.Build();
    m.segments[0].offset = m.offsets[0];
    m.segments[0].filesz = 256;
    const std::string path = env.dir / "no-loadable-section";
    const auto f = m.Build();
    elfbuild::WriteBytes(path, f);

    RunResult r = sign(path, first, {});
    EXPECT_EQ(r.status, 1) << r.out;
    const auto lines = testsupport::Lines(testsupport::WithoutSites(r.out));
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], "<warning> @ there no fixed section node");
    EXPECT_EQ(lines.back(), "<warning> @ insert sign file error");
    EXPECT_EQ(tsa.Requests(), 0);
    EXPECT_TRUE(bytesOf(path) == f);
    EXPECT_EQ(temporaries(), 0u);
}

// A loadable segment that claims more bytes than the file holds: the first
// signing keeps every byte of the file where it was, and signing again (by
// force, or nesting another signer) does not make the file grow beyond
// what the larger signature takes.
TEST_F(ElfLayoutCli, SegmentPastTheEndDoesNotGrowOnEachSigning) {
    const std::string path = gccProgram("segpast");
    auto f = bytesOf(path);
    const uint64_t phoff = get64(f, 0x20);
    const uint64_t phnum = static_cast<uint64_t>(f[0x38] | f[0x39] << 8);
    bool stretched = false;
    for (uint64_t i = 0; i < phnum && !stretched; ++i) {
        const uint64_t at = phoff + 56 * i;
        // The writable data segment (PT_LOAD, PF_R | PF_W) reaches 64 KiB
        // past the end of the file.
        if (f[at] != 1 || (f[at + 4] & 7) != 6) continue;
        const uint64_t offset = get64(f, at + 8);
        const uint64_t filesz = f.size() + 0x10000 - offset;
        put64(f, at + 32, filesz);
        put64(f, at + 40, std::max(get64(f, at + 40), filesz));
        stretched = true;
    }
    ASSERT_TRUE(stretched);
    elfbuild::WriteBytes(path, f);
    const std::string original = path + ".original";
    std::filesystem::copy_file(path, original);
    const auto loaded = loadedBytes(original, original);
    // What the file holds of the loader's bytes: all of them up to the
    // original end, and zero bytes from there to the segment's end.
    auto loadedKept = [&] {
        auto now = loadedBytes(original, path);
        if (now.size() != loaded.size()) return false;
        for (size_t i = 0; i < now.size(); ++i) {
            if (now[i].size() < loaded[i].size() || !std::equal(loaded[i].begin(), loaded[i].end(), now[i].begin()) ||
                std::any_of(now[i].begin() + static_cast<long>(loaded[i].size()), now[i].end(),
                            [](uint8_t b) { return b != 0; }))
                return false;
        }
        return true;
    };

    // The size of the file without its signature and name table.
    auto bare = [&] {
        uint64_t size = bytesOf(path).size();
        for (const auto& s : elfbuild::SectionsByReadelf(path))
            if (s.name == ".sig" || s.name == ".shstrtab") size -= s.size;
        return size;
    };
    struct Step {
        const Files* who;
        std::vector<std::string> extra;
    };
    const std::vector<Step> steps = {{&first, {"-no-timestamp"}},
                                     {&first, {"-no-timestamp", "-force"}},
                                     {&second, {"-no-timestamp"}},
                                     {&third, {"-no-timestamp"}}};
    std::optional<uint64_t> firstSize;
    for (const auto& step : steps) {
        RunResult r = sign(path, *step.who, step.extra);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(verify(path).status, 0);
        EXPECT_TRUE(loadedKept()) << "the loader's bytes changed";
        if (!firstSize) firstSize = bare();
        EXPECT_EQ(bare(), *firstSize);
    }

    // A segment that claims a terabyte would have the new file that large:
    // it is refused before anything is signed.
    auto huge = bytesOf(original);
    uint64_t claimedEnd = 0;
    for (uint64_t i = 0; i < phnum; ++i) {
        const uint64_t at = phoff + 56 * i;
        if (huge[at] != 1 || (huge[at + 4] & 7) != 6) continue;
        put64(huge, at + 32, uint64_t{1} << 40);
        claimedEnd = get64(huge, at + 8) + (uint64_t{1} << 40);
    }
    elfbuild::WriteBytes(path, huge);
    RunResult r = sign(path, first, {});
    EXPECT_EQ(r.status, 1) << r.out;
    const auto lines = testsupport::Lines(testsupport::WithoutSites(r.out));
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], "<warning> @ a loadable segment reaches " + hexOf(claimedEnd - huge.size()) +
                                           " bytes past the end of the file; the file is left as it is");
    EXPECT_EQ(lines.back(), "<warning> @ insert sign file error");
    EXPECT_TRUE(bytesOf(path) == huge);
    EXPECT_EQ(tsa.Requests(), 0);
}

// A path that names no regular file (a FIFO nobody writes to, a character
// device, a directory) is refused at once, by the sign and the verify
// command: nothing waits for a writer or reads without end.
TEST_F(ElfLayoutCli, NonRegularFilesAreRefusedWithoutWaiting) {
    const std::string fifo = env.dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), env.dir.path()}) {
        SCOPED_TRACE(path);
        for (const bool signing : {true, false}) {
            SCOPED_TRACE(signing ? "sign" : "verify");
            std::vector<std::string> argv{"/usr/bin/timeout", "20", BRIMOR_ELF_SIGN, "-f", path};
            if (signing) argv.insert(argv.end(), {"-c", first.cert, "-k", first.key});
            RunResult r = env.Run(argv, env.dir.path());
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(lastLine(r), "<warning> @ ELF file " + path + " is not a regular file");
        }
    }
    EXPECT_EQ(tsa.Requests(), 0);
    EXPECT_EQ(temporaries(), 0u);
}

// A file with two ".sig" sections would be merged from the first and
// written to the last: it is refused, by the sign command before anything
// is signed, and by attach-sign, and left as it is.
TEST_F(ElfLayoutCli, TwoSigSectionsAreRefused) {
    const std::string path = gccProgram("twosig");
    ASSERT_EQ(sign(path, first).status, 0);
    // ".comment" takes the name of ".sig".
    auto f = bytesOf(path);
    const uint64_t shoff = get64(f, 0x28);
    uint32_t sigName = 0;
    int comment = -1;
    for (const auto& s : elfbuild::SectionsByReadelf(path)) {
        const uint64_t entry = shoff + 64 * static_cast<uint64_t>(s.index);
        if (s.name == ".sig") sigName = static_cast<uint32_t>(f[entry] | f[entry + 1] << 8 | f[entry + 2] << 16 | f[entry + 3] << 24);
        if (s.name == ".comment") comment = s.index;
    }
    ASSERT_GE(comment, 0);
    elfbuild::Put(f, shoff + 64 * static_cast<uint64_t>(comment), sigName, 4, false);
    elfbuild::WriteBytes(path, f);

    RunResult r = sign(path, second);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(lastLine(r), "<warning> @ the file has more than one \".sig\" section");
    EXPECT_TRUE(bytesOf(path) == f);

    const std::string pem = env.dir.Write("detached.pem", "-----BEGIN PKCS7-----\nMAA=\n-----END PKCS7-----\n");
    RunResult attach = env.Run({BRIMOR_ELF_SIGN, "attach-sign", "-e", path, "-s", pem}, env.dir.path());
    EXPECT_NE(attach.status, 0) << attach.out;
    EXPECT_TRUE(bytesOf(path) == f);
}

// The path is given another file while the signer waits for its
// timestamp, by a rename or by turning a symbolic link: the signer refuses,
// and both files are left as they are (a set-user-ID program keeps its bit).
TEST_F(ElfLayoutCli, FileSwappedDuringSigningIsLeftAlone) {
    const std::string victim = gccProgram("victim");
    ASSERT_EQ(::chmod(victim.c_str(), 04755), 0);
    const auto victimBytes = bytesOf(victim);
    for (const bool bySymlink : {false, true}) {
        SCOPED_TRACE(bySymlink ? "symbolic link turned" : "file renamed");
        const std::string signedPath = gccProgram(bySymlink ? "linked" : "renamed");
        const auto originalBytes = bytesOf(signedPath);
        const std::string staged = env.dir / "staged";
        std::string path = signedPath;
        if (bySymlink) {
            path = env.dir / "link";
            std::filesystem::remove(path);
            std::filesystem::create_symlink(signedPath, path);
            std::filesystem::create_symlink(victim, staged);
        } else {
            std::filesystem::copy_file(victim, staged);
            ASSERT_EQ(::chmod(staged.c_str(), 04755), 0);
        }
        tsa.Hold(true);
        auto signing = std::async(std::launch::async, [&] { return sign(path, first, {}); });
        const bool asked = tsa.WaitForRequests(bySymlink ? 2 : 1, std::chrono::seconds(30));
        bool swapped = bySymlink || ::rename(path.c_str(), (path + ".moved").c_str()) == 0;
        swapped = swapped && ::rename(staged.c_str(), path.c_str()) == 0;
        tsa.Hold(false);
        RunResult r = signing.get();
        ASSERT_TRUE(asked);
        ASSERT_TRUE(swapped);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(lastLine(r),
                  "<warning> @ ELF file " + path + " was replaced by another file during signing; it is left as it is");
        EXPECT_TRUE(bytesOf(bySymlink ? signedPath : path + ".moved") == originalBytes);
        EXPECT_TRUE(bytesOf(bySymlink ? victim : path) == victimBytes);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 04755u);
    }
    EXPECT_EQ(temporaries(), 0u);
}

// Two signers started at once on one file: the second waits for the first
// and merges with its signature, so that both are in the file.
TEST_F(ElfLayoutCli, ConcurrentSignersBothEndUpInTheSignature) {
    const std::string path = gccProgram("race");
    bool bothWait = false;
    const auto results = testsupport::RunAllAfterLock(
        path, {[&] { return sign(path, first); }, [&] { return sign(path, second); }}, &bothWait);
    ASSERT_TRUE(bothWait);
    const RunResult& ra = results[0];
    const RunResult& rb = results[1];
    EXPECT_EQ(ra.status, 0) << ra.out;
    EXPECT_EQ(rb.status, 0) << rb.out;
    const std::string both = ra.out + rb.out;
    const auto merged = both.find("attach sign success");
    ASSERT_NE(merged, std::string::npos) << both;
    EXPECT_EQ(both.find("attach sign success", merged + 1), std::string::npos) << both;

    elf::Opened opened = elf::NewELFObject(path);
    ASSERT_EQ(opened.code, 0);
    auto sig = opened.block->ExtractSectionData(".sig");
    ASSERT_TRUE(sig);
    auto block = der::PemDecode(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
    ASSERT_TRUE(block);
    const std::string der(block->bytes.begin(), block->bytes.end());
    auto& p = pki::Pki::Get();
    for (const auto* c : {&p.Signer(pki::Algorithm::kRsa, 2), &p.Signer(pki::Algorithm::kSm2, 2, 2)})
        EXPECT_NE(der.find(std::string(c->certDer.begin(), c->certDer.end())), std::string::npos);
    EXPECT_EQ(verify(path).status, 0);
}

// A file with another hard link is rewritten in place: both names see the
// signed file, and it keeps its file capabilities.
// A program is signed in the file itself: the same inode, both hard links
// signed, its mode, owner and extended attributes as they were, and the
// bytes those of the file a new-file signing makes (a set-user-ID copy is
// signed that way), through two signers in turn; a C program, and a Go
// program whose last SHT_NOBITS section lies past the end of the file.
TEST_F(ElfLayoutCli, SignedInTheFileItself) {
    std::vector<std::string> programs = {gccProgram("in-place")};
    if (std::string go = goProgram(env.dir); !go.empty()) programs.push_back(go);
    for (const std::string& path : programs) {
        SCOPED_TRACE(path);
        ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
        const std::string link = path + "-link";
        const std::string marker = "kept";
        ASSERT_EQ(::setxattr(path.c_str(), "user.brimor-test", marker.data(), marker.size(), 0), 0);
        const std::string copy = path + "-setid";
        std::filesystem::copy_file(path, copy);
        ASSERT_EQ(::chmod(copy.c_str(), 04750), 0);
        struct stat was {};
        ASSERT_EQ(::stat(path.c_str(), &was), 0);
        // RSA signers: their signatures are the same for the same digest.
        // The first signs the file alone (a new file would have another
        // inode), the second with a second name linked to it.
        for (const Files* who : {&first, &third}) {
            SCOPED_TRACE(who->cert);
            const bool linked = who == &third;
            if (linked) {
                ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
            }
            ASSERT_EQ(sign(path, *who).status, 0);
            ASSERT_EQ(sign(copy, *who).status, 0);
            EXPECT_EQ(verify(linked ? link : path).status, 0);
            struct stat now {}, copied {};
            ASSERT_EQ(::stat(path.c_str(), &now), 0);
            ASSERT_EQ(::stat(copy.c_str(), &copied), 0);
            EXPECT_EQ(now.st_ino, was.st_ino);
            EXPECT_EQ(now.st_nlink, linked ? 2u : 1u);
            EXPECT_EQ(now.st_mode, was.st_mode);
            EXPECT_EQ(copied.st_mode & 07777, 04750u);
            char value[16] = {};
            EXPECT_EQ(::getxattr(path.c_str(), "user.brimor-test", value, sizeof value),
                      static_cast<ssize_t>(marker.size()));
            EXPECT_EQ(std::string(value), marker);
            EXPECT_TRUE(elfbuild::ReadBytes(path) == elfbuild::ReadBytes(copy)) << "signed in place differently";
        }
    }
    EXPECT_EQ(temporaries(), 0u);
}

TEST_F(ElfLayoutCli, HardLinkedFileKeepsItsCapabilities) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting file capabilities takes root";
    const std::string path = gccProgram("capable");
    const std::string other = env.dir / "capable-link";
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    // Version 2 capabilities: cap_net_bind_service (10), permitted and effective.
    const uint8_t caps[20] = {0x01, 0, 0, 0x02, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (::setxattr(path.c_str(), "security.capability", caps, sizeof caps, 0) != 0)
        GTEST_SKIP() << "no file capabilities here";

    RunResult r = sign(path, first);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(verify(other).status, 0);
    struct stat a {}, b {};
    ASSERT_EQ(::stat(path.c_str(), &a), 0);
    ASSERT_EQ(::stat(other.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
    uint8_t now[64];
    const ssize_t size = ::getxattr(path.c_str(), "security.capability", now, sizeof now);
    ASSERT_EQ(size, static_cast<ssize_t>(sizeof caps));
    EXPECT_EQ(std::memcmp(now, caps, sizeof caps), 0);
}

// A file of another user that this one may write is rewritten in place.
// When the write would clear a set-user-ID bit that this user cannot put
// back, nothing is written.
TEST_F(ElfLayoutCli, AnotherUsersFileIsSignedInPlaceOrLeftWhole) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "running as another user takes root and setpriv";
    // A tree the unprivileged user can use.
    char templ[] = "/tmp/brimor-other-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const std::string shared = templ;
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const std::string cert = shared + "/cert.pem", key = shared + "/key.pem";
    std::filesystem::copy_file(first.cert, cert);
    std::filesystem::copy_file(first.key, key);
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    std::filesystem::copy_file(env.env["BRIMOR_ENTROPY_FILE"], shared + "/entropy_avail");
    const std::string built = gccProgram("others");

    struct Case {
        mode_t mode;
        int status;
        std::string last;
    };
    const std::string target = shared + "/prog";
    const std::vector<Case> cases = {
        {0666, 0, "<warning> @ Signed successfully!"},
        {04777, 1, "<warning> @ chmod " + target + ": operation not permitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::filesystem::remove(target);
        std::filesystem::copy_file(built, target);
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        const auto before = bytesOf(target);
        testsupport::Environment e = env.env;
        e["TMPDIR"] = shared;
        e["HOME"] = shared;
        e["BRIMOR_ENTROPY_FILE"] = shared + "/entropy_avail";
        RunResult r = testsupport::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        BRIMOR_ELF_SIGN, "-f", target, "-c", cert, "-k", key, "-no-timestamp"},
                                       e, shared);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(lastLine(r), c.last);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (c.status == 0) {
            EXPECT_EQ(verify(target).status, 0);
        } else {
            EXPECT_TRUE(bytesOf(target) == before);
        }
    }
    std::filesystem::remove_all(shared);
}

}  // namespace
