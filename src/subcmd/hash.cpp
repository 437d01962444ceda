// The hash subcommand: on the machine that holds an ELF file, compute the
// digests a remote signer needs and save the signature the file already
// carries.

#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/replace.h"
#include "base/settings.h"
#include "cli/optparse.h"
#include "elf/elf.h"
#include "sha256/sha256.h"
#include "subcmd/report.h"
#include "subcmd/subcmd.h"

namespace subcmd {

namespace {

constexpr const char* kHashUsage =
    "Usage: brimor-elf-sign hash -e elf_file -H hash_file -C chunkHash_file -s sign_file\n"
    "-e or --elf-file     : the elf file to do hash alogrithm\n"
    "-H or --outhash      : the file to save result of hash\n"
    "-s or --extract-sign : the file to save signinfo of signed yet\n"
    "-C or --outchunkhash : the file to save result of chunk hash\n";

// Code data from this size on also gets the chunked digest.
constexpr size_t kChunkThreshold = 4194304;

struct hashOption {
    std::string ElfFile;
    std::string OutHash;
    std::string ExtractSign;
    std::string OutChunkHash;
};


}  // namespace

bool HashSubcmd(const std::vector<std::string>& args) {
    hashOption opt;
    cli::OptionParser parser;
    parser.String(&opt.ElfFile, 'e', "elf-file");
    parser.String(&opt.OutHash, 'H', "outhash");
    parser.String(&opt.ExtractSign, 's', "extract-sign");
    parser.String(&opt.OutChunkHash, 'C', "outchunkhash");
    const std::vector<std::string> rest(args.size() > 2 ? args.begin() + 2 : args.end(), args.end());
    if (auto parsed = parser.Parse(rest); !parsed) {
        std::fputs(kHashUsage, stdout);
        std::fflush(stdout);
        return false;
    }
    if (opt.ElfFile.empty() || opt.OutHash.empty() || opt.ExtractSign.empty()) {
        std::fputs(kHashUsage, stderr);
        return false;
    }

    elf::Opened opened = elf::NewELFObject(opt.ElfFile);
    if (opened.code != 0) {
        std::fputs("failed to open the elf\n", stderr);
        return false;
    }
    const elf::ELFBlock& block = *opened.block;

    // The code data is streamed from the file through both digests rather
    // than held in memory whole.
    auto layout = block.CodeDataLayout();
    if (!layout) return fail(layout.error());

    const bool appended = block.TakesAppendedSignature();
    const bool chunked = !opt.OutChunkHash.empty() && !appended && layout->size >= kChunkThreshold;
    auto digests = sha256::DigestStream(
        layout->size,
        [&](uint64_t pos, std::span<uint8_t> out) { return block.ReadCodeData(*layout, pos, out); }, chunked,
        layout->ranges.empty() ? 0 : layout->ranges.front().offset);
    if (!digests) return fail(digests.error());
    // With the setting on, the image digest goes beside the digest, in
    // HASH_FILE.image, for a signature that covers the whole program.
    std::string imagePath;
    std::vector<uint8_t> image;
    if (base::settings::CoverImage()) {
        auto computed = block.ImageDigest();
        if (!computed) return fail(computed.error());
        image = std::move(*computed);
        imagePath = opt.OutHash + kImageSuffix;
    }
    // No output is written unless every one named may be: a symbolic link
    // in place of any of them is refused first.
    for (const std::string* out : {&opt.OutHash, &opt.OutChunkHash, &imagePath, &opt.ExtractSign}) {
        if (out->empty()) continue;
        if (auto allowed = base::CheckOutputPath(*out); !allowed) return fail(allowed.error());
    }
    if (auto written = base::WriteOutputFile(opt.OutHash, digests->whole); !written) return fail(written.error());
    if (!imagePath.empty()) {
        if (auto written = base::WriteOutputFile(imagePath, image); !written) return fail(written.error());
    }
    if (chunked) {
        if (auto written = base::WriteOutputFile(opt.OutChunkHash, digests->chunked); !written) return fail(written.error());
    }

    std::vector<uint8_t> signature;
    if (appended) {
        elf::AppendedSignature found = block.ExtraSignatureV2();
        if (found.endFound) signature = std::move(found.text);
    } else {
        // A ".sig" that cannot be read is no missing signature: a signature
        // made without it could not be stored beside it.
        auto section = block.ExistingSection(".sig");
        if (!section) return fail(section.error());
        if (*section) signature = std::move(**section);
    }
    if (signature.empty()) return true;
    if (auto written = base::WriteOutputFile(opt.ExtractSign, signature); !written) return fail(written.error());
    return true;
}

}  // namespace subcmd
