// The ELF reader and everything the signing tool asks of a parsed file.
#include "elf_fuzz_common.h"

// Every answer is discarded, so an input fails only by a crash or a sanitizer report, not by an
// error returned.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    elf::ELFBlock block;
    if (!LoadIntoBlock(data, size, block)) return 0;
    auto parsed = elf::File::Parse(block.ELFFd.get());
    if (!parsed) return 0;
    // The loops below take sections and segments from this member, so it must be filled first.
    block.ELFObj = std::move(parsed).value();
    (void)block.CheckSignVersion();
    (void)block.TakesAppendedSignature();
    (void)block.CheckBundleELF();
    (void)block.ExtractCodeData();
    (void)block.ImageDigest();
    (void)block.readEhdr();
    // Reads by header and then by name, since names in arbitrary input may repeat.
    for (const auto& section : block.ELFObj.sections()) {
        (void)block.ELFObj.SectionData(section);
        (void)block.ExtractSectionData(section.name);
    }
    for (const auto& segment : block.ELFObj.segments()) (void)block.ELFObj.SegmentData(segment);
    return 0;
}
