// The black and white list files: any content gives a list of words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "acl/acl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    for (const std::string& entry : acl::parseList(content)) {
        if (entry.empty() || entry.find_first_of(" \t\n\v\f\r") != std::string::npos) std::abort();
        if (content.find(entry) == std::string_view::npos) std::abort();
    }
    return 0;
}
