// Signatures that cover the whole program: with BRIMOR_COVER_IMAGE=1 (and by
// default in brimor-batch sign) the loader's view of an ELF file (its
// header, program headers, interpreter and data) is covered besides its
// code, and a change there is refused; without the setting the signature is
// the code-only one it always was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "deb_cli_support.h"
#include "elf/elf.h"
#include "fixtures/elfbuild/elfbuild.h"
#include "fixtures/pki/pki.h"
#include "layer/layer.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Lines;
using testsupport::RunResult;

// Signs copies of one small program with and without image coverage, changes single bits outside
// its code, and checks whether verification notices. The fixture builds the program and the two
// signers, sign passes the setting through the environment, and verdict runs the verifier without
// it. Two helpers look inside the files: coversImage tells which kind of signature was made, and
// placesIn finds the offsets that flip then changes. The tests go through the single-file signer,
// the split hash, sign and attach-sign steps, and brimor-batch with its report.
constexpr char kVerified[] = "<warning> @ Verified successfully!";
constexpr char kFailed[] = "<warning> @ verify failed";

// A program with an interpreter, read-only data and initialized data.
constexpr char kSource[] =
    "#include <stdio.h>\n"
    "int value = 42;\n"
    "static const char greeting[] = \"covered greeting\";\n"
    "int main(void) { printf(\"%s %d\\n\", greeting, value); return 0; }\n";

// Tests work on copies, and program itself stays unsigned, so any copy made from it starts from
// the same bytes.
class ImageDigest : public debcli::DebCli {
protected:
    ImageDigest() {
        auto& p = pki::Pki::Get();
        rsa = writeSigner(p.Signer(pki::Algorithm::kRsa, 2), "rsa");
        sm2 = writeSigner(p.Signer(pki::Algorithm::kSm2, 2), "sm2");
        elfbuild::Recipe recipe{"covered", "gcc", {"-O1"}, true, false};
        program = elfbuild::Build(recipe, kSource, env.dir.path(), "covered");
    }

    // A copy of the program named `name`.
    std::string copy(const std::string& name, const std::string& from = "") {
        const std::string to = env.dir / name;
        // An empty `from` means the unsigned program. Overwriting lets loops use one name again
        // and start afresh.
        fs::copy_file(from.empty() ? program : from, to, fs::copy_options::overwrite_existing);
        return to;
    }

    RunResult runWith(std::vector<std::string> argv, bool cover) {
        // Changes a copy of the variables, so the setting holds for this run alone and later calls
        // of run do not see it.
        auto variables = env.env;
        if (cover) variables["BRIMOR_COVER_IMAGE"] = "1";
        return testsupport::Run(argv, variables, env.dir.path());
    }

    // The default leaves the timestamp out. Callers that pass an empty list get one, and those
    // that pass options of their own have to repeat -no-timestamp if they want none.
    RunResult sign(const std::string& elf, const std::pair<std::string, std::string>& who, bool cover,
                   std::vector<std::string> extra = {"-no-timestamp"}) {
        std::vector<std::string> argv{BRIMOR_ELF_SIGN, "-f", elf, "-c", who.first, "-k", who.second};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runWith(argv, cover);
    }

    // Runs without BRIMOR_COVER_IMAGE, so whether the image is checked has to follow from the
    // signature itself. Only the last output line counts as the verdict.
    std::string verdict(const std::string& elf) {
        return Lines(debcli::withoutSites(run(BRIMOR_ELF_SIGN, {"-f", elf}).out)).back();
    }

    // Gives an empty string both when the file cannot be opened and when it has no .sig section. A
    // signature in the appended form is not found this way.
    std::string sigOf(const std::string& elf) {
        elf::Opened opened = elf::NewELFObject(elf);
        if (opened.code != 0) return "";
        auto data = opened.block->ExtractSectionData(".sig");
        return data ? std::string(data->begin(), data->end()) : "";
    }

    std::pair<std::string, std::string> rsa, sm2;
    std::string program;
};

// Whether the PEM signature carries the image signer information.
bool coversImage(const std::string& pem) {
    // Looks for the DER encoding of the object identifier anywhere in the decoded signature,
    // without parsing its structure. Text that is not PEM counts as not covering.
    auto encoded = layer::kOidImageSignerInfo.Encode();
    auto block = der::PemDecode(pem);
    if (!block) return false;
    const std::string text(block->bytes.begin(), block->bytes.end());
    return text.find(std::string(encoded->begin(), encoded->end())) != std::string::npos;
}

// The file offset of what each attack changes.
struct Where {
    // Zero stands for "not found" in these fields, which placesIn relies on in its check.
    uint64_t interp = 0;      // the interpreter path
    uint64_t stackFlags = 0;  // p_flags of PT_GNU_STACK
    uint64_t rodata = 0;
    uint64_t data = 0;
};

// Reads the offsets from the file it is given. Pass the signed file and not the original, because
// storing a signature may move things.
Where placesIn(const std::string& path) {
    Where w;
    elf::Opened opened = elf::NewELFObject(path);
    EXPECT_EQ(opened.code, 0);
    const elf::File& file = opened.block->ELFObj;
    for (size_t i = 0; i < file.segments().size(); ++i) {
        const elf::Segment& s = file.segments()[i];
        // Type 3 is PT_INTERP. The second byte of the path is taken, past the leading slash, so
        // that mask 0x20 changes the case of a letter: "/lib" becomes "/Lib".
        if (s.type == 3) w.interp = s.offset + 1;
        // The type is PT_GNU_STACK, and p_flags lies 4 bytes into a 64-bit program header. With
        // headers at 64, 56 bytes each, entry 10 gives 64 + 560 + 4 = 628. Mask 0x01 is the
        // execute bit, so read and write, 6, becomes 7.
        if (s.type == 0x6474e551) w.stackFlags = file.header().phoff + i * file.programHeaderSize() + 4;
    }
    const elf::Section* rodata = file.FindSection(".rodata");
    const elf::Section* data = file.FindSection(".data");
    EXPECT_TRUE(w.interp != 0 && w.stackFlags != 0 && rodata != nullptr && data != nullptr);
    // The last byte of the section, which exists whatever the section's length.
    if (rodata != nullptr) w.rodata = rodata->offset + rodata->fileSize - 1;
    // Four bytes before the end, the size of the initialized int in the test programs.
    if (data != nullptr) w.data = data->offset + data->fileSize - 4;
    return w;
}

// Flips the bits of `mask` in one byte and leaves the file's length alone. The assertion on the
// offset ends only this helper when it fails, and the calling test goes on with the file
// unchanged.
void flip(const std::string& path, uint64_t at, uint8_t mask) {
    std::vector<uint8_t> bytes = elfbuild::ReadBytes(path);
    ASSERT_LT(at, bytes.size());
    bytes[at] ^= mask;
    elfbuild::WriteBytes(path, bytes);
}

// Each change the loader obeys is refused once the signature covers the
// whole program, and passes a code-only signature (the hole this closes).
TEST_F(ImageDigest, ChangesOutsideTheCodeAreRefused) {
    const std::string covered = copy("covered-signed"), codeOnly = copy("code-only-signed");
    ASSERT_EQ(sign(covered, rsa, true).status, 0);
    ASSERT_EQ(sign(codeOnly, rsa, false).status, 0);
    EXPECT_TRUE(coversImage(sigOf(covered)));
    EXPECT_FALSE(coversImage(sigOf(codeOnly)));
    EXPECT_EQ(verdict(covered), kVerified);
    // Running the signed program shows that storing the signature has not damaged it.
    EXPECT_EQ(elfbuild::RunCapture({covered}).text, "covered greeting 42\n");

    const Where w = placesIn(covered);
    const struct {
        const char* what;
        uint64_t at;
        uint8_t mask;
    } attacks[] = {
        {"interpreter path", w.interp, 0x20},
        {"executable stack in a program header", w.stackFlags, 0x01},
        {".rodata byte", w.rodata, 0x01},
        {".data byte", w.data, 0x01},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.what);
        for (const std::string* signedCopy : {&covered, &codeOnly}) {
            // Starts again from the signed copy for each change, so a refusal can be put down to
            // this one bit.
            const std::string changed = copy("changed", *signedCopy);
            flip(changed, attack.at, attack.mask);
            // The same bit must fail the covering signature and pass the code-only one. The second
            // half proves that the changed byte really lies outside the code.
            EXPECT_EQ(verdict(changed), signedCopy == &covered ? kFailed : kVerified);
        }
    }
}

// Without the setting the signature is the code-only one, byte for byte as
// before; with it, brimor-batch and brimor-elf-sign make the same file.
TEST_F(ImageDigest, SameBytesFromEverySigner) {
    const struct {
        const char* what;
        bool cover;
        std::vector<std::string> batchOption;
    } cases[] = {{"code only", false, {"--no-cover-image"}}, {"whole program", true, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string single = copy("single"), otherSetting = copy("other-setting");
        fs::create_directories(env.dir / "tree");
        const std::string inTree = copy("tree/covered");
        ASSERT_EQ(sign(single, rsa, c.cover).status, 0);
        auto variables = env.env;
        // Set to the opposite of what the batch is expected to do. If brimor-batch obeyed the
        // variable, its file would differ from the single signer's.
        variables["BRIMOR_COVER_IMAGE"] = c.cover ? "0" : "1";
        // The setting of the single-file signers is no option of brimor-batch.
        std::vector<std::string> argv{BRIMOR_BATCH, "sign", "--cert", rsa.first, "--key", rsa.second,
                                      "--no-timestamp", "--quiet", env.dir / "tree"};
        argv.insert(argv.end(), c.batchOption.begin(), c.batchOption.end());
        RunResult batch = testsupport::Run(argv, variables, env.dir.path());
        ASSERT_EQ(batch.status, 0) << batch.out << batch.err;
        // Equal bytes are possible only because both runs leave the timestamp out.
        EXPECT_EQ(elfbuild::ReadBytes(inTree), elfbuild::ReadBytes(single));
        EXPECT_EQ(coversImage(sigOf(single)), c.cover);
        if (!c.cover) {
            ASSERT_EQ(runWith({BRIMOR_ELF_SIGN, "-f", otherSetting, "-c", rsa.first, "-k", rsa.second, "-no-timestamp"},
                              false)
                          .status,
                      0);
            // A second signing of a fresh copy must give the same bytes, so the code-only result
            // does not vary from run to run.
            EXPECT_EQ(elfbuild::ReadBytes(otherSetting), elfbuild::ReadBytes(single));
        }
        fs::remove_all(env.dir / "tree");
    }
}

// Re-signing, nesting, timestamps, the chunk signer information and the
// appended form keep the covering signature valid.
TEST_F(ImageDigest, NestedTimestampedChunkedAndAppended) {
    const std::string twice = copy("twice");
    // The empty list asks for a timestamp. The SM2 signature is then added to the RSA one, and
    // -force signs with RSA once more, with the image still covered after each step.
    ASSERT_EQ(sign(twice, rsa, true, {}).status, 0);
    ASSERT_EQ(sign(twice, sm2, true, {}).status, 0);
    ASSERT_EQ(sign(twice, rsa, true, {"-force"}).status, 0);
    EXPECT_EQ(verdict(twice), kVerified);
    flip(twice, placesIn(twice).data, 0x01);
    EXPECT_EQ(verdict(twice), kFailed);

    const std::string big = env.dir / "big";
    {
        elfbuild::Recipe recipe{"big", "gcc", {"-O0"}, true, false};
        // 5 << 20 is 5242880 bytes of code, above the 4 MiB from which chunk signer information is
        // added. The int gives .data a value that can be changed below.
        const std::string source = "__asm__(\".pushsection .text\\n.fill " + std::to_string(5 << 20) +
                                   ",1,0xc3\\n.popsection\");\nint value = 42;\nint main(void) { return 0; }\n";
        fs::copy_file(elfbuild::Build(recipe, source, env.dir.path(), "big-built"), big);
    }
    ASSERT_EQ(sign(big, sm2, true).status, 0);
    EXPECT_TRUE(coversImage(sigOf(big)));
    EXPECT_EQ(verdict(big), kVerified);
    flip(big, placesIn(big).data, 0x01);
    EXPECT_EQ(verdict(big), kFailed);

    for (bool bundle : {true, false}) {
        SCOPED_TRACE(bundle ? "bundle" : "no section headers");
        const std::string appended = env.dir / "appended";
        std::vector<uint8_t> original = elfbuild::AppendedFormFile(bundle);
        // Writes the unsigned file again in each pass, then signs it twice, so the second signing
        // meets a signature already at the end of the file.
        elfbuild::WriteBytes(appended, original);
        ASSERT_EQ(sign(appended, rsa, true).status, 0);
        ASSERT_EQ(sign(appended, sm2, true).status, 0);
        EXPECT_EQ(verdict(appended), kVerified);
        // The ELF header's machine field.
        flip(appended, 18, 0x01);
        // The machine field lies in the ELF header at offset 18, after 16 identification bytes and
        // the 2-byte type. No section is needed to find it, so the check also works for the file
        // without section headers.
        EXPECT_EQ(verdict(appended), kFailed);
    }
}

// The split workflow: hash writes HASH_FILE.image with the setting on, sign
// takes it, attach-sign stores the signature.
TEST_F(ImageDigest, SplitWorkflowCarriesTheImageDigest) {
    for (bool cover : {false, true}) {
        SCOPED_TRACE(cover ? "whole program" : "code only");
        const std::string elf = copy("split");
        const std::string hash = env.dir / "split.hash", chunk = env.dir / "split.chunk", sig = env.dir / "split.sig";
        // Both passes share these names. A signature file left by the code-only pass would still
        // be there when the second pass signs.
        fs::remove(hash + ".image");
        fs::remove(sig);
        // The program has far less than 4 MiB of code, so no chunk file is written, and the sign
        // step has to accept the name of a file that does not exist.
        ASSERT_EQ(runWith({BRIMOR_ELF_SIGN, "hash", "-e", elf, "-H", hash, "-C", chunk, "-s", sig}, cover).status, 0);
        EXPECT_EQ(fs::exists(hash + ".image"), cover);
        // The command line does not mention the image digest. It is found beside the hash file,
        // under the same name with ".image" added.
        RunResult signing = runWith({BRIMOR_ELF_SIGN, "sign", "-H", hash, "-C", chunk, "-s", sig, "-c", rsa.first,
                                     "-k", rsa.second, "--no-timestamp"},
                                    cover);
        ASSERT_EQ(signing.status, 0) << signing.out << signing.err;
        EXPECT_EQ(coversImage(debcli::readFile(sig)), cover);
        // Runs without the setting, since by now the choice is fixed in the signature file.
        ASSERT_EQ(run(BRIMOR_ELF_SIGN, {"attach-sign", "-e", elf, "-s", sig}).status, 0);
        EXPECT_EQ(verdict(elf), kVerified);
        flip(elf, placesIn(elf).interp, 0x20);
        EXPECT_EQ(verdict(elf), cover ? kFailed : kVerified);
    }
}

// The report of brimor-batch verify by file name.
std::map<std::string, nlohmann::json> byName(const std::string& report) {
    // Keys are bare file names, so two files of the same name in different directories would
    // overwrite each other. Lines without a "path" are skipped, and a line that is not JSON throws
    // and fails the test.
    std::map<std::string, nlohmann::json> out;
    for (const std::string& line : Lines(report)) {
        nlohmann::json object = nlohmann::json::parse(line);
        if (object.contains("path")) out[fs::path(object["path"].get<std::string>()).filename()] = object;
    }
    return out;
}

// brimor-batch verify says for each ELF signature whether it covers the whole
// program, and with --require-image refuses those that do not: a code-only
// signature, and a package's signature placed in a crafted ELF file whose
// code is that package's digest text.
TEST_F(ImageDigest, BatchRequiresTheWholeProgram) {
    const std::string tree = env.dir / "tree";
    fs::create_directories(tree);
    copy("tree/covered");
    ASSERT_EQ(run(BRIMOR_BATCH, {"sign", "--cert", rsa.first, "--key", rsa.second, "--no-timestamp", "--quiet", tree})
                  .status,
              0);
    // Copied in only after the batch has signed the tree, otherwise the batch would have given
    // this file a covering signature too.
    ASSERT_EQ(sign(copy("tree/code-only"), rsa, false).status, 0);

    const std::string deb = build("pkg");
    ASSERT_EQ(run(BRIMOR_DEB_SIGN, {"-f", deb, "-c", rsa.first, "-k", rsa.second, "-no-timestamp"}).status, 0);
    const debcli::MemberDigests digests = debcli::memberDigests(deb);
    // The package's signature is made over these two digests joined in this order, so an ELF file
    // with exactly this text as its code matches it.
    const std::string text = digests.control + digests.data;
    const std::string pem = debcli::member(deb, "sign");
    elfbuild::MiniElf m;
    // Flags 6 mark the section as allocated and executable, which makes the digest text the code.
    // The .sig section below has no flags and carries the package's signature unchanged.
    m.sections.push_back({".text", 1, 6, std::vector<uint8_t>(text.begin(), text.end()), 16});
    m.sections.push_back({".sig", 1, 0, std::vector<uint8_t>(pem.begin(), pem.end()), 1});
    // The segment is added before the first Build so that the program header already takes up its
    // room. That Build yields the offset of .text, the segment is pointed at it, and the second
    // Build writes the final file.
    m.segments.push_back({});
    m.Build();
    m.segments[0].offset = m.offsets[0];
    m.segments[0].filesz = text.size();
    elfbuild::WriteBytes(tree + "/crafted", m.Build());

    // Verification leaves the files alone, so both passes look at the same three signatures and
    // only the option differs.
    for (bool required : {false, true}) {
        SCOPED_TRACE(required ? "--require-image" : "no option");
        std::vector<std::string> args{"verify", "--quiet", "--report", "-", tree};
        if (required) args.push_back("--require-image");
        RunResult r = run(BRIMOR_BATCH, args);
        EXPECT_EQ(r.status, required ? 1 : 0) << r.out << r.err;
        auto report = byName(r.out);
        // Stops here if a file is missing, because indexing the map below would quietly create an
        // empty entry for it.
        ASSERT_EQ(report.size(), 3u) << r.out;
        EXPECT_EQ(report["covered"]["outcome"], "verified");
        EXPECT_EQ(report["covered"]["covers_image"], true);
        EXPECT_EQ(report["covered"]["signers"][0]["covers_image"], true);
        EXPECT_EQ(report["code-only"]["signers"][0]["covers_image"], false);
        for (const char* name : {"code-only", "crafted"}) {
            SCOPED_TRACE(name);
            if (required) {
                EXPECT_EQ(report[name]["outcome"], "failed");
                EXPECT_EQ(report[name]["reason"], "signature does not cover the whole program");
                // Indexing a JSON object by an absent key yields null, so this holds whether the
                // report writes null or leaves the member out.
                EXPECT_EQ(report[name]["covers_image"], nullptr);
            } else {
                EXPECT_EQ(report[name]["outcome"], "verified");
                EXPECT_EQ(report[name]["covers_image"], false);
            }
        }
    }

    // A changed program header is named as such.
    flip(tree + "/covered", placesIn(tree + "/covered").stackFlags, 0x01);
    // No --require-image here: the covering signature alone is enough to have the changed stack
    // flags refused.
    RunResult r = run(BRIMOR_BATCH, {"verify", "--quiet", "--report", "-", tree + "/covered"});
    EXPECT_EQ(r.status, 1);
    // The reason differs from the one for a signature without coverage, so a report tells a
    // changed file from one that was signed for its code only.
    EXPECT_EQ(byName(r.out)["covered"]["reason"], "program headers or data changed since it was signed");
}

}  // namespace
