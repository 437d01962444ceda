// A reader of ar archives (the container of Debian packages): member headers
// one after another, each checked against what is left of the file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace deb {

struct ArHeader {
    std::string name;              // trailing blanks removed, at least one character kept
    std::optional<uint64_t> size;  // data length in bytes; nothing when the field is malformed
};

inline constexpr size_t kArGlobalHeaderSize = 8;
inline constexpr size_t kArHeaderSize = 60;

// The size field of a member header, the one way every reader here takes
// it: decimal digits from the field's first character, then blanks to its
// end, as ar and dpkg-deb write it. Anything else (blanks before the
// digits, a sign, letters, no digits at all) is malformed: readers that
// took such a field in different ways would each find other members.
std::optional<uint64_t> ParseArSize(std::string_view field);

// Decodes the name and the size of one 60-byte member header. The other
// fields (time, owner, group, mode) play no part in reading a package and
// are not read.
ArHeader ParseArHeader(const uint8_t* header);

// The name a member is looked up by: one trailing "/" removed.
std::string MemberName(const ArHeader& header);

// Why a walk of the archive failed.
enum class ArFault {
    kNone,
    kArchive,    // not an ar archive, a header cut short or malformed, a member past the end
    kSizeField,  // a size field ParseArSize does not take
    kVisitor,    // the visitor's own error
};

// Where one member lies in the archive.
struct ArMemberSpan {
    std::string name;        // as MemberName gives it
    uint64_t header = 0;     // offset of its 60-byte header
    uint64_t data = 0;       // offset of its data
    uint64_t size = 0;       // length of its data
    uint64_t end = 0;        // offset just past its data and pad byte
};

// Walks every member of the archive open on `fd`, strictly: the file must
// begin with "!<arch>\n", every header must end with "`\n" and hold a size
// field ParseArSize takes, and every member must lie within the file, up
// to its very end (only the last member's pad byte may be missing). `visit`
// sees the members in order; its error ends the walk and is returned. Any
// other fault fails with a text that says what and where; `fault`, when
// given, tells which kind it was. Reads one header at a time and allocates
// nothing per member beyond its name, whatever the headers claim.
base::Status WalkArMembers(int fd, uint64_t fileSize, const std::function<base::Status(const ArMemberSpan&)>& visit,
                           ArFault* fault = nullptr);

// Finds the first member called `name` in the archive open on `fd` (whose
// size is `fileSize`) and returns its data, or nothing when the archive
// holds no such member. The archive is walked as WalkArMembers walks it, up
// to that member: a fault on the way is the walk's error, and `fault`
// tells its kind. Never allocates more than the file holds.
base::Result<std::optional<std::vector<uint8_t>>> FindArMember(int fd, uint64_t fileSize, const std::string& name,
                                                               ArFault* fault = nullptr);

// The 60-byte header the system's `ar` gives a member it adds: the name
// followed by "/", zero time, owner and group, mode 644 and the size. The
// name must be 1 to 15 characters without "/" or blanks.
base::Result<std::string> NewArHeader(const std::string& name, uint64_t size);

}  // namespace deb
