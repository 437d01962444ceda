// brimor-elf-sign hash, run as a user would.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "elf/elf.h"
#include "fixtures/elfbuild/elfbuild.h"
#include "support/testsupport.h"

namespace {

using elfbuild::MiniElf;

// Runs the hash subcommand on real compiler output and on hand-made ELF files, and compares its
// exit status, messages and output files with values worked out here. The fixture's withCode makes
// a file with a chosen amount of code, hash runs the command, and codeOf gives the code bytes
// whose SHA-256 the digest file must hold. Output names such as h, s and c are reused within a
// test, so a leftover file is removed wherever its mere presence would decide a check. The usage
// text and messages are compared in full, so a change of wording in the program has to be made
// here too.
const std::string kUsage =
    "Usage: brimor-elf-sign hash -e elf_file -H hash_file -C chunkHash_file -s sign_file\n"
    "-e or --elf-file     : the elf file to do hash alogrithm\n"
    "-H or --outhash      : the file to save result of hash\n"
    "-s or --extract-sign : the file to save signinfo of signed yet\n"
    "-C or --outchunkhash : the file to save result of chunk hash\n";

// The command only copies this text out and nothing here verifies it as a signature. Its final
// line feed matters: one case below cuts it off, and the block then no longer counts as a
// signature.
const std::string kPem =
    "-----BEGIN PKCS7-----\nMIIBkQYJKoZIhvcNAQcCoIIBgjCCAX4CAQExDzANBglghkgBZQMEAgEFADAL\n-----END PKCS7-----\n";

// Standard error without the logger's own reports about the system log.
std::string ownStderr(const std::string& err) {
    // Drops the lines that begin with "log.cpp:" and puts the others together again, each with a
    // line feed.
    std::string out;
    for (const auto& line : testsupport::Lines(err)) {
        if (line.rfind("log.cpp:", 0) == 0) continue;
        out += line + "\n";
    }
    // Some messages end without a line feed, and the loop has added one. It is taken off again so
    // that "failed to extract codeData" compares equal, while "failed to open the elf\n" keeps its
    // own. The check for an empty result keeps pop_back off an empty string when only logger lines
    // were there.
    if (!err.empty() && err.back() != '\n' && !out.empty()) out.pop_back();
    return out;
}

// Computes the expected chunk digest: SHA-256 of each 1 MiB piece, then SHA-256 of those 32-byte
// digests in order. The last piece may be short. For 5242887 bytes there are five full pieces and
// one of 7 bytes, so the outer hash runs over 6 * 32 = 192 bytes.
std::vector<uint8_t> chunkedOf(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> concat;
    for (size_t at = 0; at < data.size(); at += 1048576) {
        const size_t end = std::min(data.size(), at + 1048576);
        auto d = elfbuild::Sha256Of(
            std::vector<uint8_t>(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(end)));
        concat.insert(concat.end(), d.begin(), d.end());
    }
    return elfbuild::Sha256Of(concat);
}

class Hash : public ::testing::Test {
protected:
    // Passes no working directory, so the tests give file names through path(). The dash test
    // needs a relative name and calls env_.Run itself.
    testsupport::RunResult hash(const std::vector<std::string>& options) {
        std::vector<std::string> argv{BRIMOR_ELF_SIGN, "hash"};
        argv.insert(argv.end(), options.begin(), options.end());
        return env_.Run(argv);
    }
    std::string path(const std::string& name) const { return env_.dir / name; }
    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

    // A 64-bit file whose only executable segment holds `codeSize` bytes at
    // offset 0x1000.
    std::string withCode(size_t codeSize, const std::string& name, bool bundle = false) {
        MiniElf m;
        // Makes the gap reach to the end of the code, so that the bytes written below fall inside
        // the built file.
        m.gap = 0x1000 + codeSize;
        // Type 1 is PT_LOAD and flags 5 are read plus execute, which makes this the code segment.
        // The .data section below is writable and not executable, so it adds nothing to the code.
        m.segments.push_back({1, 5, 0x1000, codeSize});
        std::vector<uint8_t> data(80, 0x11);
        // The marker in .data is what turns the file into the appended form, where the signature
        // stands at the end of the file.
        if (bundle) std::copy(std::begin(elf::kBundleMarker), std::end(elf::kBundleMarker), data.begin() + 40);
        m.sections.push_back({".data", 1, 3, data, 8});
        auto bytes = m.Build();
        // The product is shifted before it is cut to a byte, so byte 0 is 0x00 and byte 1 is 0xbb.
        // Going 1 MiB further flips the top bit of the byte, so neighbouring chunks differ and
        // swapping them would change the chunk digest.
        for (size_t i = 0; i < codeSize; ++i) bytes[0x1000 + i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        elfbuild::WriteBytes(path(name), bytes);
        return path(name);
    }
    std::vector<uint8_t> codeOf(const std::string& file) { return elfbuild::CodeDataByReadelf(file); }

    testsupport::ProgramEnv env_;
};

TEST_F(Hash, MissingRequiredOptionPrintsUsageOnStderr) {
    const std::string elf = withCode(64, "f");
    // The sets lack -s, then -e, then everything, then -H. Since -C is absent from them too and is
    // not needed elsewhere, only the other three are required.
    for (const auto& options : std::vector<std::vector<std::string>>{
             {"-e", elf, "-H", path("h")}, {"-H", path("h"), "-s", path("s")}, {}, {"-e", elf, "-s", path("s")}}) {
        auto r = hash(options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(ownStderr(r.err), kUsage);
        EXPECT_EQ(r.out, "<warning> main.cpp:68: hash execute failed!\n");
        EXPECT_FALSE(exists("h"));
    }
}

TEST_F(Hash, ParseErrorPrintsUsageOnStdout) {
    const std::string elf = withCode(64, "f");
    // Asking for help takes the same path as an unknown option or a missing value: usage on
    // standard output and status 1. A required option left out sends the usage to standard error
    // instead.
    for (const auto& options : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"-e", elf, "-H", path("h"), "-s", path("s"), "-x"}, {"-e"}}) {
        auto r = hash(options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kUsage + "<warning> main.cpp:68: hash execute failed!\n");
        EXPECT_EQ(ownStderr(r.err), "");
    }
}

TEST_F(Hash, NotAnElf) {
    const std::string text = env_.dir.Write("notelf", "just text\n");
    // A text file, a name that does not exist and a directory all end in the same message.
    for (const std::string& file : {text, path("missing"), env_.dir.path()}) {
        auto r = hash({"-e", file, "-H", path("h"), "-s", path("s")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(ownStderr(r.err), "failed to open the elf\n");
        EXPECT_FALSE(exists("h"));
    }
}

TEST_F(Hash, UnsignedRealFiles) {
    for (const auto& recipe : elfbuild::RealFileRecipes()) {
        SCOPED_TRACE(recipe.name);
        const std::string elf =
            elfbuild::Build(recipe, elfbuild::HelloSource(recipe.name), env_.dir.path(), "prog-" + recipe.name);
        // Without this a digest left by the previous recipe could hide a run that wrote none.
        std::filesystem::remove(path("h"));
        auto r = hash({"-e", elf, "-H", path("h"), "-s", path("s"), "-C", path("c")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "<warning> main.cpp:67: hash execute success!\n");
        const auto digest = elfbuild::ReadBytes(path("h"));
        EXPECT_EQ(digest.size(), 32u);
        EXPECT_EQ(digest, elfbuild::Sha256Of(codeOf(elf)));
        // An unsigned file is no error. The command succeeds and creates no signature file.
        EXPECT_FALSE(exists("s"));
        EXPECT_FALSE(exists("c"));  // far below 4 MiB of code
    }
}

TEST_F(Hash, SectionSignatureIsExtracted) {
    const auto recipes = elfbuild::RealFileRecipes();
    const std::string plain = elfbuild::Build(recipes[0], elfbuild::HelloSource("sig"), env_.dir.path());
    const std::string pem = env_.dir.Write("pem", kPem);
    auto added = elfbuild::RunCapture({"objcopy", "--add-section", ".sig=" + pem, plain, path("signed")});
    ASSERT_EQ(added.status, 0) << added.text;
    // The old file is longer than the signature, so an output opened without truncation would
    // leave its tail behind and fail the comparison below.
    env_.dir.Write("s", "old contents that must go away, longer than the signature itself........");
    // Uses the long option names, with the value both as the next argument and after an equals
    // sign.
    auto r = hash({"--elf-file", path("signed"), "--outhash=" + path("h"), "--extract-sign", path("s")});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto extracted = elfbuild::ReadBytes(path("s"));
    EXPECT_EQ(std::string(extracted.begin(), extracted.end()), kPem);
    // The expected digest comes from the file before objcopy added .sig, which shows that storing
    // a signature does not change the code digest.
    EXPECT_EQ(elfbuild::ReadBytes(path("h")), elfbuild::Sha256Of(codeOf(plain)));
}

TEST_F(Hash, ChunkDigestFromFourMebibytes) {
    struct Case {
        size_t size;
        // One byte below 4 MiB gives no chunk digest and exactly 4 MiB does. The third size,
        // 5242887, ends in a piece of 7 bytes and so tests the short last chunk.
        bool chunk;
    } cases[] = {{4194303, false}, {4194304, true}, {4194304 + 1048576 + 7, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string elf = withCode(c.size, "big");
        std::filesystem::remove(path("c"));
        auto r = hash({"-e", elf, "-H", path("h"), "-s", path("s"), "-C", path("c")});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto code = codeOf(elf);
        // Checks the built file first, since a wrong code size would make the threshold checks
        // below meaningless.
        ASSERT_EQ(code.size(), c.size);
        EXPECT_EQ(elfbuild::ReadBytes(path("h")), elfbuild::Sha256Of(code));
        EXPECT_EQ(exists("c"), c.chunk);
        if (c.chunk) {
            EXPECT_EQ(elfbuild::ReadBytes(path("c")), chunkedOf(code));
        }
    }
    // Without -C there is no chunk digest whatever the size.
    std::filesystem::remove(path("c"));
    // Uses the file of the last case, which is above the threshold, so only the missing option can
    // be the reason for no output.
    auto r = hash({"-e", path("big"), "-H", path("h"), "-s", path("s")});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists("c"));
}

TEST_F(Hash, AppendedFormNeverGetsAChunkDigest) {
    // With 4 MiB and 100 bytes of code, a file without the marker would get a chunk digest. Its
    // absence here therefore comes from the appended form.
    const std::string elf = withCode(4194304 + 100, "bundle", true);
    // An appended signature at the end.
    auto bytes = elfbuild::ReadBytes(elf);
    // The line feed in front separates the signature from the file's content and is not part of
    // what is extracted.
    const std::string tail = "\n" + kPem;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    elfbuild::WriteBytes(elf, bytes);
    auto r = hash({"-e", elf, "-H", path("h"), "-s", path("s"), "-C", path("c")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists("c"));
    EXPECT_EQ(elfbuild::ReadBytes(path("h")), elfbuild::Sha256Of(codeOf(elf)));
    const auto extracted = elfbuild::ReadBytes(path("s"));
    EXPECT_EQ(std::string(extracted.begin(), extracted.end()), kPem);
}

TEST_F(Hash, AppendedSignatureOfAFileWithoutSectionHeaders) {
    MiniElf m;
    m.sectionHeaders = false;
    m.gap = 0x200;
    // The code segment starts at offset 0, so the ELF header and program headers are hashed as
    // part of the code.
    m.segments.push_back({1, 5, 0, 0x200});
    auto bytes = m.Build();
    for (const auto& [tail, expected] : std::vector<std::pair<std::string, std::string>>{
             {"\n" + kPem, kPem},
             {"\n" + kPem.substr(0, kPem.size() - 1), ""},  // no final line feed: no signature
             {"", ""}}) {
        SCOPED_TRACE(expected.size());
        auto f = bytes;
        f.insert(f.end(), tail.begin(), tail.end());
        elfbuild::WriteBytes(path("nosh"), f);
        // The first case writes s and the next two must not, so the file has to go before each
        // run.
        std::filesystem::remove(path("s"));
        auto r = hash({"-e", path("nosh"), "-H", path("h"), "-s", path("s")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(exists("s"), !expected.empty());
        if (!expected.empty()) {
            const auto extracted = elfbuild::ReadBytes(path("s"));
            EXPECT_EQ(std::string(extracted.begin(), extracted.end()), expected);
        }
    }
}

TEST_F(Hash, OutputFailuresReportTheErrorText) {
    const std::string elf = withCode(64, "f");
    auto r = hash({"-e", elf, "-H", path("no/such/dir/h"), "-s", path("s")});
    EXPECT_EQ(r.status, 1);
    // This message ends without a line feed, and ownStderr keeps it that way.
    EXPECT_EQ(ownStderr(r.err), "open " + path("no/such/dir/h") + ": no such file or directory");

    // A code segment that runs past the end of the file.
    MiniElf m;
    // Claims 0x100000 bytes, or 1 MiB, from a file that holds little more than headers. The
    // failure must come before the digest file is created.
    m.segments.push_back({1, 5, 0, 0x100000});
    elfbuild::WriteBytes(path("cut"), m.Build());
    r = hash({"-e", path("cut"), "-H", path("h"), "-s", path("s")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ownStderr(r.err), "failed to extract codeData");
    EXPECT_FALSE(exists("h"));
}

// An option's value is the next argument even when it begins with "-": the
// output named "-dash.bin" is written in the working directory.
TEST_F(Hash, ValuesBeginningWithADash) {
    const std::string elf = withCode(64, "f");
    // Runs in the test directory because the output names are relative. A leading "./" would avoid
    // the dash and defeat the test.
    auto r = env_.Run({BRIMOR_ELF_SIGN, "hash", "-e", elf, "-H", "-dash.bin", "--extract-sign", "-s.pem"},
                      env_.dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(elfbuild::ReadBytes(path("-dash.bin")), elfbuild::Sha256Of(codeOf(elf)));
}

TEST_F(Hash, OutputFileModeFollowsTheUmask) {
    const std::string elf = withCode(64, "f");
    auto r = hash({"-e", elf, "-H", path("h"), "-s", path("s")});
    ASSERT_EQ(r.status, 0);
    const auto perms = std::filesystem::status(path("h")).permissions();
    // The umask can be read only by setting it, so it is set to 0 and put back at once. The
    // command has already finished and is not affected.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 the expected mode is 0666 & ~022 = 0644.
    EXPECT_EQ(static_cast<mode_t>(perms), 0666 & ~mask);
}

}  // namespace
