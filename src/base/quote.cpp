/*
 * Turns text into a printable form in one pass over its bytes. Quote builds a double-quoted
 * literal in which bytes outside printable ASCII survive only as part of a multi-byte sequence
 * that passes its checks. DisplayText adds no quotes and replaces only control characters, leaving
 * other bytes, malformed ones included, as they were.
 */
#include "base/quote.h"

namespace base {

std::string Quote(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            // Each `continue` here advances the for loop, so an escaped character skips the tests
            // below.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // Keep well-formed multi-byte UTF-8 sequences; escape anything else.
        size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        // Bytes from 0xf5 up also match the `c >= 0xe0` test and got length 3, though no UTF-8
        // sequence starts with them.
        if (c >= 0xf5) len = 0;
        // A sequence cut off by the end of the text fails here: a final e2 82 needs three bytes,
        // so it comes out as \xe2\x82, one byte per round.
        bool valid = len > 0 && i + len <= text.size();
        for (size_t k = 1; valid && k < len; k++)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        if (valid) {
            out.append(text, i, len);
            // The loop's own increment accounts for the remaining byte.
            i += len - 1;
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    out.push_back('"');
    return out;
}

std::string DisplayText(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Zero stands in past the end, so a trailing 0xc2 does not match the C1 test and is kept.
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        if (c < 0x20 || c == 0x7f) {
            escape(c);
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            // U+0085, stored as c2 85, becomes \xc2\x85, while U+00A0, stored as c2 a0, is outside
            // the range and kept.
            escape(c);
            escape(next);
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace base
