// Feeds arbitrary bytes to the reader of the hardware key's configuration
// file, as an open file.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "wosign/wosign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;  // fmemopen refuses an empty buffer
    std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (file == nullptr) return 0;
    auto config = wosign::ParseWosignConfig(file);
    std::fclose(file);
    if (config != nullptr && (!config->pin.present() || !config->container.present() || !config->id.present())) {
        __builtin_trap();
    }
    if (config != nullptr && config->algorithm > 0xFFFFFFFFu) __builtin_trap();
    return 0;
}
