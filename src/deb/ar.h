// A reader of ar archives (the container of Debian packages): member headers
// one after another, each checked against what is left of the file.
#pragma once

#include <cstdint>
#include <functional>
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

// Where one member lies in the archive.
struct ArMemberSpan {
    std::string name;        // as MemberName gives it
    uint64_t header = 0;     // offset of its 60-byte header
    uint64_t data = 0;       // offset of its data
    uint64_t size = 0;       // length of its data
    uint64_t end = 0;        // offset just past its data and pad byte
};

// Walks every member of the archive open on `fd`, strictly: the file must
// begin with "!<arch>\n", every header must end with "`\n" and hold a plain
// decimal size (blanks around it allowed), and every member must lie within
// the file, up to its very end (only the last member's pad byte may be
// missing). `visit` sees the members in order; its error ends the walk and
// is returned. Any other fault fails with a text that says what and where.
// Reads one header at a time and allocates nothing per member beyond its
// name, whatever the headers claim.
base::Status WalkArMembers(int fd, uint64_t fileSize, const std::function<base::Status(const ArMemberSpan&)>& visit);

// The 60-byte header the system's `ar` gives a member it adds: the name
// followed by "/", zero time, owner and group, mode 644 and the size. The
// name must be 1 to 15 characters without "/" or blanks.
base::Result<std::string> NewArHeader(const std::string& name, uint64_t size);

}  // namespace deb
