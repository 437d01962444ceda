// Running external programs without a shell.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace base {

// Runs `argv[0]` (an absolute path, or a name looked up in PATH when
// `searchPath` is set) with the argument vector as given, waits for it and
// returns its exit status. A program killed by a signal is an error, as is
// one that cannot be started. Standard output and standard error are the
// caller's unless `output` is given, in which case both are collected there.
// `workDir`, when not empty, is the program's working directory.
Result<int> RunProgram(const std::vector<std::string>& argv, bool searchPath = false,
                       std::string* output = nullptr, const std::string& workDir = "");

}  // namespace base
