// The subcommands of the split signing workflow (hash, sign, attach-sign).
// Each receives the whole argument vector, program name first, and returns
// true for success.
#pragma once

#include <string>
#include <vector>

namespace subcmd {

// The file beside the hash file that holds the image digest, when the
// whole program is to be covered: HASH_FILE followed by this.
inline constexpr char kImageSuffix[] = ".image";

bool HashSubcmd(const std::vector<std::string>& args);
bool SignSubcmd(const std::vector<std::string>& args);
bool AttachSignSubcmd(const std::vector<std::string>& args);

// The package signer's store-side form: control_hash data_hash signInfo_file
// cert_file [key_file] followed by its double-dash options. Reports on
// standard output and standard error.
bool DebSignWithHash(const std::vector<std::string>& args);

}  // namespace subcmd
