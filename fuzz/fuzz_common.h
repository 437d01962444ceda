// What several fuzz targets share: argument vectors made from the input,
// and a verifier that logs nothing and trusts no installed authority.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/log.h"

// The input split on zero bytes: "a\0b" is {"a", "b"}; no input, no arguments.
inline std::vector<std::string> SplitArgs(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) args.push_back(std::move(current));
    return args;
}

// Silences the loggers and points the trust list and the timestamp anchors
// away from the machine's own.
inline void QuietVerifier() {
    logging::ToolLogger().SetLogLevel(logging::LevelDisable);
    setenv("BRIMOR_CERT_DIR", "/nonexistent/brimor-fuzz", 1);
    unsetenv("BRIMOR_TSA_ROOTS");
}
