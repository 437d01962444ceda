// PEM: text blocks "-----BEGIN <label>-----" ... "-----END <label>-----"
// holding Base64 of binary data, with optional "Key: value" headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "der/der.h"

namespace der {

struct PemBlock {
    std::string type;  // the label, e.g. "PKCS7", "CERTIFICATE"
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes bytes;
};

// The first well-formed block of any label in `text`. Text before it is
// skipped, as are blocks that are not well formed (bad Base64, a missing or
// mismatched END line). `rest`, when given, receives the text after the
// block's END line (or all of `text` when there is no block).
std::optional<PemBlock> PemDecode(std::string_view text, std::string_view* rest = nullptr);
std::optional<PemBlock> PemDecode(ByteView data, ByteView* rest = nullptr);

// The contents (DER) of every well-formed "CERTIFICATE" block of `data`, in
// order; blocks of other labels are skipped.
std::vector<Bytes> PemCertificates(ByteView data);

// The block as text: BEGIN line, headers and a blank line when there are
// any, standard Base64 with padding in lines of 64 characters, END line, each
// line ended by a line feed.
std::string PemEncode(const PemBlock& block);
std::string PemEncode(std::string_view type, ByteView bytes);

// Standard Base64 with padding.
std::string Base64Encode(ByteView data);
// Strict: standard alphabet, length a multiple of four, correct padding, no
// other characters (whitespace included).
std::optional<Bytes> Base64Decode(std::string_view text);

}  // namespace der
