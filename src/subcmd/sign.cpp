// The remote-signing subcommands: `sign` makes a signature from the digests
// `hash` wrote, on the machine that holds the key; `attach-sign` stores it in
// the ELF file.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/replace.h"
#include "base/settings.h"
#include "cert/cert.h"
#include "cli/optparse.h"
#include "elf/elf.h"
#include "pkcs7/build.h"
#include "subcmd/report.h"
#include "signfile/elfstore.h"
#include "subcmd/storeside.h"
#include "subcmd/subcmd.h"

namespace subcmd {

namespace {

constexpr const char* kSignUsage =
    "Usage: brimor-elf-sign sign -H hash_file -C chunkhash_file -s sign_file -c cert_file "
    "[--wosing-conf=WOSIGN_CONF] [--timeout TIME] [-k key_file] [--no-timestamp] [--force]\n"
    "-H or --hash-file    : the file saving digest for signature\n"
    "-C or --chunkhash-file    : the file saving chunk digest for signature\n"
    "-s or --sign-file    : the file saving signature data signed yet\n"
    "-C or --chunkhash-file    : the file saving chunks signature data signed yet for >= 4M\n"
    "-c or --cert-file    : the file saving certificate for signature\n"
    "-k or --key-file     : the file saving key file for signature\n"
    "-w or --wosign-conf  : the file saving wosign configure file for signature\n"
    "                       if you configure -k or --key-file, the wosign-conf take no effective\n"
    "--force\t\t\t  : forced to replace signature, this argument can be absent if you need to force-sign\n"
    "--no-timestamp\t\t  : denote that signature without timestamp, this argument can be absent if you dont`t "
    "signature without timestamp\n"
    "--timeout            : timestamp request timed out\n";

constexpr const char* kAttachUsage =
    "Usage: brimor-elf-sign attach-sign -e elf_file -s sign_file\n"
    "-e or --elf-file     : the elf file to do hash alogrithm\n"
    "-s or --sign-file : the file saving signature data signed yet\n";

// An option left out keeps its default, and SignSubcmd reads an empty string as "not given".
struct signOption {
    std::string HashFile;
    std::string ChunkHashFile;
    std::string SignFile;
    std::string CertFile;
    std::string KeyFile;
    std::string WosignFile;
    bool NoSta = false;
    bool Force = false;
    // Timestamp timeout in seconds; the default 0 reaches SignIntoFile, which turns it into 15.
    int64_t To = 0;
};

struct attachSignOption {
    std::string ElfFile;
    std::string SignFile;
};

// Drops the program name and the subcommand word, so {"prog", "sign", "-H", "h"} gives {"-H",
// "h"}. With two arguments or fewer both iterators are end() and the result is empty, which avoids
// stepping past the end of a short vector.
std::vector<std::string> afterWord(const std::vector<std::string>& args) {
    return std::vector<std::string>(args.size() > 2 ? args.begin() + 2 : args.end(), args.end());
}

}  // namespace

// Checks the options, then reads every input before SignToFile is called, so a bad digest or
// certificate file ends the command before the signature file is touched. Each failure is reported
// here or by SignToFile, and the caller gets only true or false.
bool SignSubcmd(const std::vector<std::string>& args) {
    signOption opt;
    cli::OptionParser parser;
    parser.String(&opt.HashFile, 'H', "hash-file");
    parser.String(&opt.ChunkHashFile, 'C', "chunkhash-file");
    parser.String(&opt.SignFile, 's', "sign-file");
    parser.String(&opt.CertFile, 'c', "cert-file");
    parser.String(&opt.KeyFile, 'k', "key-file");
    parser.String(&opt.WosignFile, 'w', "wosign-conf");
    parser.Bool(&opt.NoSta, 0, "no-timestamp");
    parser.Bool(&opt.Force, 0, "force");
    parser.Int(&opt.To, 0, "timeout");
    if (!parser.Parse(afterWord(args))) {
        writeTo(stdout, kSignUsage);
        return false;
    }
    // Only the pair is refused; with neither given, both names go into request.key as empty
    // strings.
    if (!opt.WosignFile.empty() && !opt.KeyFile.empty())
        return fail("wosign-conf conflicts with key_file, you should take only one!\n");
    // The chunk digest file is not among the required ones, because ReadChunkDigestFile accepts
    // its absence.
    if (opt.HashFile.empty() || opt.SignFile.empty() || opt.CertFile.empty()) {
        writeTo(stdout, kSignUsage);
        return false;
    }

    auto digest = ReadDigestFile(opt.HashFile);
    if (!digest) return fail(digest.error());
    // Without -C the path is empty and cannot be opened, which counts as "no chunk digest". A file
    // that opens but does not hold exactly 32 bytes is still an error.
    auto chunk = ReadChunkDigestFile(opt.ChunkHashFile);
    if (!chunk) return fail(chunk.error());
    // The image digest the hash command wrote beside the digest, taken with
    // the setting on.
    std::optional<std::vector<uint8_t>> image;
    // The name is derived, not given as an option: with -H out.hash the image digest is read from
    // out.hash.image, under the same 32-byte rule.
    if (base::settings::CoverImage()) {
        auto read = ReadChunkDigestFile(opt.HashFile + kImageSuffix);
        if (!read) return fail(read.error());
        image = std::move(*read);
    }

    auto certificate = LoadStoreSideCertificate(opt.CertFile, "");
    if (!certificate) return fail(certificate.error());

    // The request takes the certificate by address and the chunk and image digests as views, so
    // these locals must stay alive and unchanged until SignToFile returns.
    pkcs7::SignatureRequest request;
    request.certificate = &*certificate;
    request.digest = *digest;
    // Two layers: the outer result was checked above, and the inner optional is empty when there
    // was no chunk file.
    if (*chunk) request.chunkDigest = der::ByteView(**chunk);
    if (image) request.imageDigest = der::ByteView(*image);
    request.key = {opt.KeyFile, opt.WosignFile};
    return SignToFile(std::move(request), opt.SignFile, opt.NoSta, opt.To, opt.Force, "");
}

// Loads the signature into the opened ELF block, then stores it in one of two ways: appended to
// the file when the block takes that form, otherwise as a section.
bool AttachSignSubcmd(const std::vector<std::string>& args) {
    attachSignOption opt;
    cli::OptionParser parser;
    parser.String(&opt.ElfFile, 'e', "elf-file");
    parser.String(&opt.SignFile, 's', "sign-file");
    if (!parser.Parse(afterWord(args))) {
        writeTo(stdout, kAttachUsage);
        return false;
    }
    // A missing name sends the usage text to standard error through fail, while a parse failure
    // sends it to standard output.
    if (opt.ElfFile.empty() || opt.SignFile.empty()) return fail(kAttachUsage);
    // The file is named in messages and replaced by its absolute path.
    auto elfPath = base::AbsolutePath(opt.ElfFile);
    if (!elfPath) return fail(elfPath.error());

    // The block may be dereferenced only after the code has been found to be 0.
    elf::Opened opened = signfile::OpenELFForSigning(*elfPath);
    if (opened.code != 0) return fail("failed to open the elf\n");
    elf::ELFBlock& block = *opened.block;
    // Taken from the open descriptor, not the path, so size and mode describe the very file that
    // was opened. The size is needed for the appended form, the mode for the section form.
    struct stat st {};
    if (::fstat(block.ELFFd.get(), &st) != 0) return false;

    auto signature = base::ReadFile(opt.SignFile, base::kMaxSignatureFileBytes);
    if (!signature) return fail(signature.error());
    // The signature travels inside the block: neither Prepare nor the store calls below receive it
    // as an argument, so it is set before them.
    block.data = std::move(*signature);

    // The result is tested inside each branch rather than here, because the two forms report a
    // failed preparation with different texts.
    auto signing = signfile::ElfSigning::Prepare(block, *elfPath, block.TakesAppendedSignature());
    if (block.TakesAppendedSignature()) {
        elf::AppendedSignature found = block.ExtraSignatureV2();
        // Length of the signature to be replaced, counted only when its end was found: a complete
        // text of 1800 bytes gives 1800, none or one without its end gives 0.
        const int64_t oldLength = found.endFound ? static_cast<int64_t>(found.text.size()) : 0;
        if (!signing || !signing->StoreAppended(st.st_size, oldLength)) return fail("insert sign file error V2");
        return true;
    }
    if (!signing) return fail("cp sign file error");
    signfile::StoreResult stored = signing->StoreSection(st.st_mode);
    switch (stored.step) {
        case signfile::StoreStep::Done: return true;
        case signfile::StoreStep::Insert: return fail("insert sign file error");
        case signfile::StoreStep::Copy: return fail("cp sign file error");
    }
    return false;
}

}  // namespace subcmd
