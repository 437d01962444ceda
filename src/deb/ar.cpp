#include "deb/ar.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/fd.h"
#include "base/quote.h"
#include "overflow/overflow.h"

namespace deb {

namespace {

std::string_view trimRight(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// A decimal or octal field; anything unparsable reads as 0.
int64_t number(std::string_view field, int base) {
    field = trimRight(field);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value, base);
    if (ec != std::errc() || end != field.data() + field.size()) return 0;
    return value;
}

}  // namespace

ArHeader ParseArHeader(const uint8_t* header) {
    const std::string_view h(reinterpret_cast<const char*>(header), kArHeaderSize);
    ArHeader out;
    std::string_view name = h.substr(0, 16);
    size_t keep = name.size();
    while (keep > 1 && name[keep - 1] == ' ') keep--;
    out.name = std::string(name.substr(0, keep));
    out.modTime = number(h.substr(16, 12), 10);
    out.uid = number(h.substr(28, 6), 10);
    out.gid = number(h.substr(34, 6), 10);
    out.mode = number(h.substr(43, 5), 8);
    out.size = number(h.substr(48, 10), 10);
    if (out.size < 0) out.size = 0;
    return out;
}

std::string MemberName(const ArHeader& header) {
    std::string name = header.name;
    if (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

std::optional<std::vector<uint8_t>> FindArMember(int fd, uint64_t fileSize, const std::string& name) {
    uint64_t offset = kArGlobalHeaderSize;
    uint8_t raw[kArHeaderSize];
    while (offset <= fileSize && fileSize - offset >= kArHeaderSize) {
        if (!base::PreadFull(fd, std::span<uint8_t>(raw, kArHeaderSize), offset)) return std::nullopt;
        offset += kArHeaderSize;
        const ArHeader header = ParseArHeader(raw);
        const uint64_t size = static_cast<uint64_t>(header.size);
        if (MemberName(header) == name) {
            // The header may lie about the size: never trust it beyond the file.
            if (!overflow::Within(offset, size, fileSize)) return std::nullopt;
            std::vector<uint8_t> data(size);
            if (size > 0 && !base::PreadFull(fd, std::span<uint8_t>(data.data(), size), offset))
                return std::nullopt;
            return data;
        }
        if (!overflow::Within(offset, size, fileSize)) return std::nullopt;
        offset += size + (size & 1);
    }
    return std::nullopt;
}

namespace {

// A size field as dpkg and ar read it: optional blanks, decimal digits,
// optional blanks; nothing else.
std::optional<uint64_t> strictSize(std::string_view field) {
    size_t i = 0;
    while (i < field.size() && field[i] == ' ') i++;
    const size_t start = i;
    uint64_t value = 0;
    while (i < field.size() && field[i] >= '0' && field[i] <= '9') {
        value = value * 10 + static_cast<uint64_t>(field[i] - '0');  // at most 10 digits: no overflow
        i++;
    }
    if (i == start) return std::nullopt;
    while (i < field.size() && field[i] == ' ') i++;
    if (i != field.size()) return std::nullopt;
    return value;
}

}  // namespace

base::Status WalkArMembers(int fd, uint64_t fileSize,
                           const std::function<base::Status(const ArMemberSpan&)>& visit) {
    uint8_t raw[kArHeaderSize];
    if (fileSize < kArGlobalHeaderSize || !base::PreadFull(fd, std::span<uint8_t>(raw, kArGlobalHeaderSize), 0) ||
        std::string_view(reinterpret_cast<const char*>(raw), kArGlobalHeaderSize) != "!<arch>\n")
        return base::Error("not an ar archive");
    uint64_t offset = kArGlobalHeaderSize;
    while (offset < fileSize) {
        const std::string where = " at offset " + std::to_string(offset);
        if (fileSize - offset < kArHeaderSize) return base::Error("truncated member header" + where);
        if (!base::PreadFull(fd, std::span<uint8_t>(raw, kArHeaderSize), offset))
            return base::Error("unreadable member header" + where);
        const std::string_view h(reinterpret_cast<const char*>(raw), kArHeaderSize);
        if (h.substr(58, 2) != "`\n") return base::Error("malformed member header" + where);
        const auto size = strictSize(h.substr(48, 10));
        if (!size) return base::Error("malformed member size" + where);
        ArMemberSpan span;
        span.name = MemberName(ParseArHeader(raw));
        span.header = offset;
        span.data = offset + kArHeaderSize;
        span.size = *size;
        if (!overflow::Within(span.data, span.size, fileSize))
            return base::Error("member \"" + base::DisplayText(span.name) + "\" runs past the end of the file");
        span.end = span.data + span.size;
        if ((span.size & 1) != 0 && span.end < fileSize) span.end++;
        RETURN_IF_ERROR(visit(span));
        offset = span.end;
    }
    return {};
}

base::Result<std::string> NewArHeader(const std::string& name, uint64_t size) {
    if (name.empty() || name.size() > 15 || name.find_first_of("/ ") != std::string::npos)
        return base::Error("unusable member name \"" + base::DisplayText(name) + "\"");
    const std::string sizeText = std::to_string(size);
    if (sizeText.size() > 10) return base::Error("member too large");
    auto field = [](std::string text, size_t width) {
        text.resize(width, ' ');
        return text;
    };
    return field(name + "/", 16) + field("0", 12) + field("0", 6) + field("0", 6) + field("644", 8) +
           field(sizeText, 10) + "`\n";
}

}  // namespace deb
