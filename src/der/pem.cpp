/*
 * Reads and writes PEM, the text form that wraps Base64 between BEGIN and END lines. `PemDecode`
 * tries each BEGIN marker at the start of a line, and `decodeAt` either accepts the whole block or
 * rejects it, in which case the search moves on. After a success `rest` begins behind the END
 * line, so callers can loop over several blocks, as `PemCertificates` does.
 */
#include "der/pem.h"

#include <array>

namespace der {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

constexpr std::array<int8_t, 256> decodeTable() {
    std::array<int8_t, 256> t{};
    // -1 marks characters outside the alphabet. That includes '=', which is why `isBase64Char` and
    // `Base64Decode` test for it separately.
    for (auto& v : t) v = -1;
    for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kDecode = decodeTable();

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The cast matters where `char` is signed: a byte above 0x7f would otherwise give a negative
// index.
bool isBase64Char(char c) { return c == '=' || kDecode[static_cast<uint8_t>(c)] >= 0; }

std::string_view trimRight(std::string_view s) {
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    return trimRight(s);
}

// Splits off the first line (without its line feed); `s` keeps the rest.
std::string_view takeLine(std::string_view& s) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    // Without a line feed the whole text was the line and nothing remains. A carriage return stays
    // in the line for callers to trim.
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    return line;
}

// Position of the next BEGIN marker at the start of a line, from `from`.
size_t findBegin(std::string_view text, size_t from) {
    while (from < text.size()) {
        size_t p = text.find(kBegin, from);
        if (p == std::string_view::npos) return p;
        // A marker in the middle of a line is skipped, and the search resumes one character on.
        if (p == 0 || text[p - 1] == '\n') return p;
        from = p + 1;
    }
    return std::string_view::npos;
}

// Tries to decode the block whose BEGIN marker starts `s`.
std::optional<PemBlock> decodeAt(std::string_view s, std::string_view* rest) {
    std::string_view line = trimRight(takeLine(s));
    // Trimming may have eaten the blank of the marker ("-----BEGIN \n").
    if (line.size() < kBegin.size()) return std::nullopt;
    line.remove_prefix(kBegin.size());
    if (line.size() < kDashes.size() || line.substr(line.size() - kDashes.size()) != kDashes) return std::nullopt;
    PemBlock block;
    block.type = std::string(line.substr(0, line.size() - kDashes.size()));

    // Headers: "Key: value" lines, ended by a blank line.
    std::string_view body = s;
    while (true) {
        // `probe` looks one line ahead; `body` moves only when that line is taken as a header. A
        // Base64 line has no colon and so ends the loop.
        std::string_view probe = body;
        std::string_view l = takeLine(probe);
        size_t colon = l.find(':');
        // A line of dashes (indented or not) is never a header: written back
        // out, its key would start a line with them and end the block.
        if (colon == std::string_view::npos || trim(l).substr(0, kDashes.size()) == kDashes) break;
        // Splits at the first colon, so a value may contain more of them.
        block.headers.emplace_back(std::string(trim(l.substr(0, colon))), std::string(trim(l.substr(colon + 1))));
        body = probe;
    }
    if (!block.headers.empty()) {
        std::string_view probe = body;
        // The blank line is skipped if present but not required. Without headers it needs no care,
        // since the scan below passes over white space.
        if (trim(takeLine(probe)).empty()) body = probe;
    }

    // The body is Base64 and white space up to the END line, which starts a
    // line and names the same label. The first other character must begin
    // that line; looking no further keeps the search linear in the text
    // however many BEGIN lines it holds.
    const std::string endLine = std::string(kEnd) + block.type + std::string(kDashes);
    // '-' is neither Base64 nor white space, so the scan stops at the END line at the latest. An
    // `endPos` of 0 is an empty body, with the END line coming first.
    size_t endPos = 0;
    while (endPos < body.size() && (isSpace(body[endPos]) || isBase64Char(body[endPos]))) ++endPos;
    if (endPos == body.size() || (endPos > 0 && body[endPos - 1] != '\n') ||
        body.substr(endPos, endLine.size()) != endLine)
        return std::nullopt;
    std::string_view after = body.substr(endPos + endLine.size());
    std::string_view endRest = after;
    std::string_view tail = takeLine(endRest);
    // Only white space may follow the marker on the END line.
    if (!trim(tail).empty()) return std::nullopt;

    std::string base64;
    base64.reserve(endPos);
    for (char c : body.substr(0, endPos))
        if (!isSpace(c)) base64.push_back(c);
    auto bytes = Base64Decode(base64);
    if (!bytes) return std::nullopt;
    block.bytes = std::move(*bytes);
    // Written only on success, so a rejected candidate leaves the caller's `rest` untouched.
    if (rest != nullptr) *rest = endRest;
    return block;
}

}  // namespace

std::string Base64Encode(ByteView data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three octets make 24 bits, cut into four groups of six, highest first.
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    size_t left = data.size() - i;
    if (left == 1) {
        // One octet fills two characters, the second padded with four zero bits: 4d becomes
        // "TQ==".
        uint32_t v = uint32_t{data[i]} << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (left == 2) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<Bytes> Base64Decode(std::string_view text) {
    // White space has to be stripped beforehand. Empty text is valid and gives no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int8_t v[4];
        size_t pad = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            if (c == '=') {
                // Padding may stand only in the last two places of the final group, as two
                // characters are the least that carry an octet.
                if (!last || j < 2) return std::nullopt;
                ++pad;
                v[j] = 0;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[j] = kDecode[static_cast<uint8_t>(c)];
            if (v[j] < 0) return std::nullopt;
        }
        uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        // Bits that padding leaves over must be zero.
        if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    }
    return out;
}

std::optional<PemBlock> PemDecode(std::string_view text, std::string_view* rest) {
    size_t from = 0;
    while (true) {
        size_t p = findBegin(text, from);
        if (p == std::string_view::npos) break;
        if (auto block = decodeAt(text.substr(p), rest)) return block;
        // Goes on just behind the failed marker, not behind its block, so a good block starting
        // inside a broken one is still found.
        from = p + 1;
    }
    // With no block found, the caller gets the entire text back.
    if (rest != nullptr) *rest = text;
    return std::nullopt;
}

std::vector<Bytes> PemCertificates(ByteView data) {
    std::vector<Bytes> out;
    ByteView rest = data;
    // Ends because each decoded block shortens `rest`. Blocks of other types are passed over.
    while (auto block = PemDecode(rest, &rest)) {
        if (block->type == "CERTIFICATE") out.push_back(std::move(block->bytes));
    }
    return out;
}

std::optional<PemBlock> PemDecode(ByteView data, ByteView* rest) {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // A separate view is needed as the text overload reports characters; it sets `r` whether or
    // not a block is found.
    std::string_view r;
    auto block = PemDecode(text, &r);
    if (rest != nullptr) *rest = AsBytes(r);
    return block;
}

std::string PemEncode(const PemBlock& block) {
    std::string out = std::string(kBegin) + block.type + std::string(kDashes) + "\n";
    for (const auto& [key, value] : block.headers) out += key + ": " + value + "\n";
    if (!block.headers.empty()) out += "\n";
    std::string b64 = Base64Encode(block.bytes);
    // 64 characters a line hold 48 octets, and `append` cuts the last line short. Empty bytes
    // write no body line, which `decodeAt` accepts.
    for (size_t i = 0; i < b64.size(); i += 64) {
        out.append(b64, i, 64);
        out.push_back('\n');
    }
    out += std::string(kEnd) + block.type + std::string(kDashes) + "\n";
    return out;
}

std::string PemEncode(std::string_view type, ByteView bytes) {
    PemBlock block;
    block.type = std::string(type);
    block.bytes.assign(bytes.begin(), bytes.end());
    return PemEncode(block);
}

}  // namespace der
