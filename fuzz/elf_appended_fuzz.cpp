// The backward scan for a signature appended at the end of a file.
#include "elf_fuzz_common.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    elf::ELFBlock block;
    if (!LoadIntoBlock(data, size, block)) return 0;
    elf::AppendedSignature found = block.ExtraSignatureV2();
    if (!found.text.empty()) {
        // What is found is a tail of the input that starts with the begin line.
        if (found.text.size() > size || !found.endFound ||
            std::memcmp(found.text.data(), data + size - found.text.size(), found.text.size()) != 0 ||
            std::memcmp(found.text.data(), elf::kPemBegin.data(), elf::kPemBegin.size()) != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
