#include "deb/ar.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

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

bool preadAll(int fd, uint8_t* buffer, size_t length, uint64_t offset) {
    while (length > 0) {
        ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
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
        if (!preadAll(fd, raw, kArHeaderSize, offset)) return std::nullopt;
        offset += kArHeaderSize;
        const ArHeader header = ParseArHeader(raw);
        const uint64_t size = static_cast<uint64_t>(header.size);
        if (MemberName(header) == name) {
            // The header may lie about the size: never trust it beyond the file.
            if (size > fileSize - offset) return std::nullopt;
            std::vector<uint8_t> data(size);
            if (size > 0 && !preadAll(fd, data.data(), size, offset)) return std::nullopt;
            return data;
        }
        if (size > fileSize - offset) return std::nullopt;
        offset += size + (size & 1);
    }
    return std::nullopt;
}

}  // namespace deb
