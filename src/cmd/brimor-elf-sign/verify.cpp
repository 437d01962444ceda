// The verify command: check the signature of one ELF file.
#include <string_view>

#include "cmd/brimor-elf-sign/commands.h"
#include "der/pem.h"
#include "elf/elf.h"
#include "log/log.h"
#include "verify/dump.h"
#include "verify/verify.h"

namespace elfsign {

base::Status verify(const std::string& elfPath, bool dump) {
    auto& logger = logging::ToolLogger();
    elf::Opened opened = elf::NewELFObject(elfPath);
    if (opened.code != 0) {
        logger.Debug("new elf error code : ", opened.code);
        return base::Error("new elf error");
    }
    const elf::ELFBlock& block = *opened.block;

    // The code data is read from the file as the digests need it, never
    // held whole; its layout is checked against the file here.
    ASSIGN_OR_RETURN(elf::CodeLayout layout, block.CodeDataLayout());
    verify::CodeData codeData(layout.size, [&block, &layout](uint64_t pos, std::span<uint8_t> out) {
        return block.ReadCodeData(layout, pos, out);
    });

    std::vector<uint8_t> signatureText;
    switch (block.CheckSignVersion()) {
        case 0: {
            ASSIGN_OR_RETURN(signatureText, block.ExtractSectionData(".sig"));
            break;
        }
        case 1: {
            ASSIGN_OR_RETURN(std::vector<uint8_t> signature, block.ExtractSectionData(".brimor.sig"));
            ASSIGN_OR_RETURN(std::vector<uint8_t> certificate, block.ExtractSectionData(".brimor.cert"));
            return verify::VerifyFinalUsedSign(codeData, signature, certificate);
        }
        case 2: {
            elf::AppendedSignature appended = block.ExtraSignatureV2();
            if (appended.text.empty() && !appended.endFound) return base::Error("no signature data");
            signatureText = std::move(appended.text);
            break;
        }
        default: return base::Error("check elf sign version failed");
    }

    auto pem = der::PemDecode(der::ByteView(signatureText));
    if (!pem || pem->bytes.empty()) return base::Error("extract sign file failed!");
    if (dump) {
        if (base::Status dumped = verify::CertsPrintfWitchP7(pem->bytes); !dumped)
            logging::ToolLogger().Warning(dumped.error());
    }
    base::Error outcome = verify::Pkcs7VerifyWithP7(pem->bytes, codeData);
    if (outcome.message().find("success") == std::string::npos) return outcome;
    return {};
}

}  // namespace elfsign
