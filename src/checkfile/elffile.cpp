// Verifying one ELF file.
#include <span>
#include <utility>

#include "base/fileat.h"
#include "checkfile/internal.h"
#include "der/der.h"
#include "der/pem.h"
#include "elf/elf.h"
#include "log/log.h"
#include "verify/dump.h"
#include "verify/verdict.h"
#include "verify/verify.h"

namespace checkfile {

namespace {

// Finds which kind of signature an ELF file carries, verifies it and reports the result twice: as
// a status for the caller and in words through `details`. VerifyElf and VerifyElfAt differ in how
// they open the file and in the options they pass; both end in verifyOpened. There the code data
// layout is settled first, then the signature version picks the source of the signature.
// First-version signatures are decided on the spot, while the other two kinds yield PEM text that
// goes through one shared decoding and verification step.
base::Status verifyOpened(elf::Opened opened, bool dump, Details* details, bool requireImage) {
    auto& logger = logging::ToolLogger();
    if (opened.code != 0) {
        logger.Debug("new elf error code : ", opened.code);
        tell(details, Outcome::kFailed, "ELF file cannot be read: " + opened.cause.message());
        return base::Error("new elf error");
    }
    // The block is dereferenced only after the code was found to be 0. The callbacks below capture
    // this reference and `layout`, so `codeData` must not outlive either of them.
    const elf::ELFBlock& block = *opened.block;

    // The code data is read from the file as the digests need it, never
    // held whole; its layout is checked against the file here.
    auto layout = block.CodeDataLayout();
    if (!layout) {
        tell(details, Outcome::kFailed, "ELF file cannot be read: " + layout.error().message());
        return layout.error();
    }
    if (details != nullptr) details->codeSize = layout->size;
    verify::CodeData codeData(
        layout->size,
        [&block, &layout](uint64_t pos, std::span<uint8_t> out) { return block.ReadCodeData(*layout, pos, out); },
        layout->ranges.empty() ? 0 : layout->ranges.front().offset);
    // Only a callback is handed over here; the image digest is computed if and when it is called.
    codeData.SetImage([&block] { return block.ImageDigest(); });

    std::vector<uint8_t> signatureText;
    switch (block.CheckSignVersion()) {
        case 0: {
            auto section = block.ExtractSectionData(".sig");
            if (!section) {
                tell(details, Outcome::kFailed, kUnreadableSignature + std::string(": ") + section.error().message());
                return section.error();
            }
            signatureText = std::move(*section);
            break;
        }
        case 1: {
            auto signature = block.ExtractSectionData(".brimor.sig");
            // When the signature section cannot be read, its error is carried over into
            // `certificate`, so the single test below covers both sections and `*signature` is
            // valid after it.
            auto certificate = signature ? block.ExtractSectionData(".brimor.cert") : signature;
            if (!certificate) {
                tell(details, Outcome::kFailed, kUnreadableSignature + std::string(": ") + certificate.error().message());
                return certificate.error();
            }
            base::Status checked = verify::VerifyFinalUsedSign(codeData, *signature, *certificate);
            // A first-version signature covers the code data only.
            if (checked && requireImage) {
                tell(details, Outcome::kFailed, verify::kImageMissingReason);
                // This refusal applies only to a signature that was otherwise accepted; one that
                // failed keeps its own reason below.
                if (details != nullptr) details->refusal = verify::Refusal::kImageMissing;
                return base::Error(verify::kVerifyFailed);
            }
            tell(details, checked ? Outcome::kVerified : Outcome::kFailed,
                 checked ? std::string() : "first-version signature refused: " + checked.error().message());
            return checked;
        }
        case 2: {
            elf::AppendedSignature appended = block.ExtraSignatureV2();
            // Only when there is neither text nor an end mark does the file count as unsigned. An
            // end mark with empty text goes on to the PEM step and is refused there as unreadable.
            if (appended.text.empty() && !appended.endFound) {
                tell(details, Outcome::kUnsigned, kNotSigned);
                return base::Error("no signature data");
            }
            signatureText = std::move(appended.text);
            break;
        }
        default: tell(details, Outcome::kUnsigned, kNotSigned); return base::Error("check elf sign version failed");
    }

    auto pem = der::PemDecode(der::ByteView(signatureText));
    if (!pem || pem->bytes.empty()) {
        tell(details, Outcome::kFailed, kUnreadableSignature);
        return base::Error("extract sign file failed!");
    }
    if (dump) {
        // The dump comes before the verdict and a failure in it is only logged, so it cannot
        // change the result.
        if (base::Status dumped = verify::CertsPrintfWitchP7(pem->bytes); !dumped)
            logging::ToolLogger().Warning(dumped.error());
    }
    verify::VerifyOptions options;
    options.listSigners = details != nullptr;
    options.requireImage = requireImage;
    verify::SignatureVerdict verdict = verify::VerifySignature(pem->bytes, codeData, options);
    // Both flags are copied out before the verdict is moved into tell, because the returned error
    // depends on them.
    const bool accepted = verdict.accepted;
    const bool readable = verdict.readable;
    tell(details, std::move(verdict));
    if (!accepted) return base::Error(readable ? verify::kVerifyFailed : verify::kVerifyUnparsable);
    return {};
}

}  // namespace

base::Status VerifyElf(const std::string& elfPath, bool dump, Details* details) {
    elf::Opened opened = elf::NewELFObject(elfPath);
    // Tested before verifyOpened, which would turn this code into the general "new elf error".
    if (opened.code == elf::kNotRegularFile) {
        tell(details, Outcome::kFailed, "ELF file cannot be read: not a regular file");
        return elf::NotRegularFileError(elfPath);
    }
    return verifyOpened(std::move(opened), dump, details, false);
}

base::Status VerifyElfAt(int fd, Details* details, bool requireImage) {
    // The ELF object takes over a duplicate, so the caller's descriptor stays its own.
    auto own = base::DupFd(fd);
    if (!own) {
        tell(details, Outcome::kFailed, "ELF file cannot be read: " + own.error().message());
        return own.error();
    }
    return verifyOpened(elf::NewELFObject(std::move(*own)), false, details, requireImage);
}

}  // namespace checkfile
