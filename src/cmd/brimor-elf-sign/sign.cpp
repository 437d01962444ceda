// The sign command: sign one ELF file in place.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/files.h"
#include "cert/cert.h"
#include "cmd/common/signer.h"
#include "cmd/brimor-elf-sign/commands.h"
#include "elf/elf.h"
#include "log/log.h"
#include "pkcs7/attach.h"
#include "pkcs7/build.h"
#include "sha256/sha256.h"
#include "subcmd/store.h"

namespace elfsign {

namespace {

// Code data from this size on gets the chunk signer information.
constexpr uint64_t kChunkThreshold = 4194304;

}  // namespace

base::Status sign(const std::string& certPath, const std::string& elfPath, const std::string& keyPath,
                  const std::string& wosignConfPath, bool force, bool noTimestamp, int64_t timeout) {
    auto& logger = logging::ToolLogger();
    ASSIGN_OR_RETURN(cert::CertInfo certificate, frontend::LoadSignerCertificate(certPath));

    // Locked until the command returns: a second signer waits, then merges.
    elf::Opened opened = subcmd::OpenELFForSigning(elfPath);
    if (opened.code != 0) {
        logger.Debug("new elf error code : ", opened.code);
        return base::Error("new elf error");
    }
    elf::ELFBlock& block = *opened.block;
    struct stat st {};
    if (::fstat(block.ELFFd.get(), &st) != 0) return base::Error("stat " + elfPath + ": " + base::ErrnoText(errno));

    const bool appended = block.TakesAppendedSignature();
    if (!appended) {
        const auto& all = block.ELFObj.sections();
        if (std::count_if(all.begin(), all.end(), [](const elf::Section& s) { return s.name == ".sig"; }) > 1)
            return base::Error("the file has more than one \".sig\" section");
    }
    std::string existing;
    if (appended) {
        elf::AppendedSignature found = block.ExtraSignatureV2();
        if (found.endFound) existing.assign(found.text.begin(), found.text.end());
    } else if (auto section = block.ExtractSectionData(".sig")) {
        existing.assign(section->begin(), section->end());
    }
    if (!existing.empty() && pkcs7::CheckCertPresentInPkcs7(existing, certificate) && !force)
        return base::Error("Here a same certificate present!");

    // The new file is made now: in the section form the code data goes
    // into it as it is streamed through both digests.
    auto prepared = subcmd::ElfSigning::Prepare(block, elfPath);
    if (!prepared) {
        if (!appended) return prepared.error();
        logger.Debug(prepared.error());
        return base::Error("insert sign file error V2");
    }
    subcmd::ElfSigning& signing = *prepared;
    ASSIGN_OR_RETURN(elf::CodeLayout layout, block.CodeDataLayout());
    const bool chunked = !appended && layout.size >= kChunkThreshold;
    ASSIGN_OR_RETURN(sha256::StreamDigests digests, signing.DigestCode(layout, chunked, !appended));

    pkcs7::SignatureRequest request;
    request.certificate = &certificate;
    request.digest = digests.whole;
    if (chunked) request.chunkDigest = der::ByteView(digests.chunked);
    request.key = {keyPath, wosignConfPath};
    if (!noTimestamp) request.timestampSeconds = timeout;
    if (!existing.empty()) request.existing = existing;
    ASSIGN_OR_RETURN(pkcs7::BuiltSignature built, pkcs7::BuildSignature(request));
    if (built.merged) logger.Warning("attach sign success");
    block.data.assign(built.pem.begin(), built.pem.end());

    if (appended) {
        if (auto stored = signing.StoreAppended(st.st_size, static_cast<int64_t>(existing.size())); !stored) {
            logger.Debug(stored.error());
            return base::Error("insert sign file error V2");
        }
        return {};
    }
    subcmd::StoreResult stored = signing.StoreSection(st.st_mode);
    switch (stored.step) {
        case subcmd::StoreStep::Done: return {};
        case subcmd::StoreStep::Insert:
            logger.Warning(stored.error);
            return base::Error("insert sign file error");
        case subcmd::StoreStep::Copy: return stored.error;
    }
    return {};
}

}  // namespace elfsign
