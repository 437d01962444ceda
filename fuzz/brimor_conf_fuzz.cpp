// Feeds arbitrary bytes to the reader of the configuration file: every line
// is a value or a problem, and what is kept is a known key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const base::settings::Config config =
        base::settings::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& [key, value] : config.values) {
        if (key.empty() || value.find('\n') != std::string::npos) __builtin_trap();
        if (config.Find(key) == nullptr) __builtin_trap();
    }
    return 0;
}
