/*
 * Reads ar archives through positioned reads on an open descriptor, and builds the header text for
 * a member to be added. A single loop checks each header and hands a visitor the member's offsets;
 * the full walk and the lookup by name are both visitors over it, so they judge headers by the
 * same rules. The loop itself reads headers only, and the lookup reads the data of its one match
 * after the loop has stopped. A failure returns a text and, when the caller passed a pointer, a
 * fault kind set alongside it.
 */
#include "deb/ar.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string_view>

#include "base/fd.h"
#include "base/quote.h"
#include "overflow/overflow.h"

namespace deb {

std::optional<uint64_t> ParseArSize(std::string_view field) {
    size_t i = 0;
    uint64_t value = 0;
    // The field is 10 characters wide: at most 10 digits, no overflow.
    while (i < field.size() && i < 10 && field[i] >= '0' && field[i] <= '9') {
        value = value * 10 + static_cast<uint64_t>(field[i] - '0');
        i++;
    }
    // A field of blanks alone is refused here instead of passing as size 0; "0" followed by blanks
    // is a valid empty member.
    if (i == 0) return std::nullopt;
    // Only blanks may follow the digits: "12" and eight blanks gives 12, while "12 4" is refused.
    for (; i < field.size(); i++)
        if (field[i] != ' ') return std::nullopt;
    return value;
}

// Needs 60 readable bytes and does not look at the closing two; the walk checks those before it
// calls this.
ArHeader ParseArHeader(const uint8_t* header) {
    const std::string_view h(reinterpret_cast<const char*>(header), kArHeaderSize);
    ArHeader out;
    std::string_view name = h.substr(0, 16);
    size_t keep = name.size();
    while (keep > 1 && name[keep - 1] == ' ') keep--;
    out.name = std::string(name.substr(0, keep));
    out.size = ParseArSize(h.substr(48, 10));
    return out;
}

std::string MemberName(const ArHeader& header) {
    std::string name = header.name;
    // "sign/" becomes "sign", "//" becomes "/", and a lone "/" becomes an empty name.
    if (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

namespace {

// What a visitor tells the walk.
enum class Next { kGoOn, kStop };

// The one walk of an archive every reader goes through.
base::Status walk(int fd, uint64_t fileSize, const std::function<base::Result<Next>(const ArMemberSpan&)>& visit,
                  ArFault* fault) {
    auto failed = [fault](ArFault kind, std::string message) {
        if (fault != nullptr) *fault = kind;
        return base::Error(std::move(message));
    };
    if (fault != nullptr) *fault = ArFault::kNone;
    uint8_t raw[kArHeaderSize];
    if (fileSize < kArGlobalHeaderSize || !base::PreadFull(fd, std::span<uint8_t>(raw, kArGlobalHeaderSize), 0) ||
        std::string_view(reinterpret_cast<const char*>(raw), kArGlobalHeaderSize) != "!<arch>\n")
        return failed(ArFault::kArchive, "not an ar archive");
    uint64_t offset = kArGlobalHeaderSize;
    // The offset never passes the file size, so the subtraction below cannot wrap around.
    while (offset < fileSize) {
        const std::string where = " at offset " + std::to_string(offset);
        if (fileSize - offset < kArHeaderSize) return failed(ArFault::kArchive, "truncated member header" + where);
        if (!base::PreadFull(fd, std::span<uint8_t>(raw, kArHeaderSize), offset))
            return failed(ArFault::kArchive, "unreadable member header" + where);
        const std::string_view h(reinterpret_cast<const char*>(raw), kArHeaderSize);
        if (h.substr(58, 2) != "`\n") return failed(ArFault::kArchive, "malformed member header" + where);
        const ArHeader header = ParseArHeader(raw);
        ArMemberSpan span;
        span.name = MemberName(header);
        if (!header.size)
            return failed(ArFault::kSizeField, "malformed size field \"" + base::DisplayText(h.substr(48, 10)) +
                                                   "\" of member \"" + base::DisplayText(span.name) + "\"" + where);
        span.header = offset;
        span.data = offset + kArHeaderSize;
        span.size = *header.size;
        // Checked before the visitor sees the span, so visitors can use its offsets without
        // testing them against the file size again.
        if (!overflow::Within(span.data, span.size, fileSize))
            return failed(ArFault::kArchive,
                          "member \"" + base::DisplayText(span.name) + "\" runs past the end of the file");
        span.end = span.data + span.size;
        // Headers start at even offsets: 5 bytes of data at 68 end at 73, and the next header is
        // at 74. If the file ends at 73, the end stays 73.
        if ((span.size & 1) != 0 && span.end < fileSize) span.end++;
        base::Result<Next> next = visit(span);
        // Only the message survives here; a visitor that needs its error's code kept must store
        // the error itself.
        if (!next) return failed(ArFault::kVisitor, next.error().message());
        // Whatever follows the member that stopped the walk stays unchecked.
        if (*next == Next::kStop) return {};
        offset = span.end;
    }
    return {};
}

}  // namespace

base::Status WalkArMembers(int fd, uint64_t fileSize,
                           const std::function<base::Status(const ArMemberSpan&)>& visit, ArFault* fault) {
    return walk(
        fd, fileSize,
        [&visit](const ArMemberSpan& m) -> base::Result<Next> {
            RETURN_IF_ERROR(visit(m));
            return Next::kGoOn;
        },
        fault);
}

base::Result<std::optional<std::vector<uint8_t>>> FindArMember(int fd, uint64_t fileSize, const std::string& name,
                                                               ArFault* fault) {
    std::optional<ArMemberSpan> found;
    RETURN_IF_ERROR(walk(
        fd, fileSize,
        [&](const ArMemberSpan& m) -> base::Result<Next> {
            if (m.name != name) return Next::kGoOn;
            found = m;
            return Next::kStop;
        },
        fault));
    // No such member gives nothing, whereas a member without data gives an empty vector.
    if (!found) return std::optional<std::vector<uint8_t>>();
    // The walk checked the member against the file: no more is allocated
    // than the file holds.
    std::vector<uint8_t> data(found->size);
    if (!data.empty() && !base::PreadFull(fd, std::span<uint8_t>(data.data(), data.size()), found->data)) {
        // The walk succeeded and left the kind at none, so this later read failure must set it.
        if (fault != nullptr) *fault = ArFault::kArchive;
        return base::Error("unreadable member \"" + base::DisplayText(name) + "\" at offset " +
                           std::to_string(found->header));
    }
    return std::optional<std::vector<uint8_t>>(std::move(data));
}

base::Result<std::string> NewArHeader(const std::string& name, uint64_t size) {
    // At most 15 characters, because the added "/" has to fit in the 16-byte name field.
    if (name.empty() || name.size() > 15 || name.find_first_of("/ ") != std::string::npos)
        return base::Error("unusable member name \"" + base::DisplayText(name) + "\"");
    const std::string sizeText = std::to_string(size);
    if (sizeText.size() > 10) return base::Error("member too large");
    // Resizing would also cut a text that is too long, so the name and size lengths are checked
    // first.
    auto field = [](std::string text, size_t width) {
        text.resize(width, ' ');
        return text;
    };
    // The widths add up to 16 + 12 + 6 + 6 + 8 + 10 + 2 = 60. The pad byte after odd-length data
    // is left to the caller.
    return field(name + "/", 16) + field("0", 12) + field("0", 6) + field("0", 6) + field("644", 8) +
           field(sizeText, 10) + "`\n";
}

}  // namespace deb
