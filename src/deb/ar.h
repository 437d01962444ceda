// A reader of ar archives (the container of Debian packages): member headers
// one after another, each checked against what is left of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace deb {

struct ArHeader {
    std::string name;   // trailing blanks removed, at least one character kept
    int64_t modTime = 0;
    int64_t uid = 0;
    int64_t gid = 0;
    int64_t mode = 0;
    int64_t size = 0;   // data length in bytes; unparsable or negative reads as 0
};

inline constexpr size_t kArGlobalHeaderSize = 8;
inline constexpr size_t kArHeaderSize = 60;

// Decodes one 60-byte member header.
ArHeader ParseArHeader(const uint8_t* header);

// The name a member is looked up by: one trailing "/" removed.
std::string MemberName(const ArHeader& header);

// Finds the first member called `name` in the archive open on `fd` (whose
// size is `fileSize`) and returns its data; nothing when the archive ends, a
// header cannot be read, or the member's data runs past the end of the file.
// Never allocates more than the file holds.
std::optional<std::vector<uint8_t>> FindArMember(int fd, uint64_t fileSize, const std::string& name);

}  // namespace deb
