// The subcommands of the split signing workflow (hash, sign, attach-sign).
// Each receives the whole argument vector, program name first, and returns
// true for success.
#pragma once

#include <string>
#include <vector>

namespace subcmd {

bool HashSubcmd(const std::vector<std::string>& args);
bool SignSubcmd(const std::vector<std::string>& args);
bool AttachSignSubcmd(const std::vector<std::string>& args);

}  // namespace subcmd
