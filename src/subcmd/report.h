// How the subcommands report: straight to standard output and standard
// error, without the logger, and without a line feed unless the text has one.
#pragma once

#include <cstdio>
#include <string_view>

#include "base/result.h"

namespace subcmd {

inline void writeTo(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Writes `text` to standard error and answers false, the subcommands' failure.
inline bool fail(std::string_view text) {
    writeTo(stderr, text);
    return false;
}
inline bool fail(const base::Error& error) { return fail(error.message()); }

}  // namespace subcmd
