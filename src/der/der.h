// DER: a bounds-checked reader over bytes and a writer of nested elements.
//
// The reader is a non-owning cursor: every read either consumes one whole
// element or fails and leaves the cursor where it was. It accepts only the
// distinguished encoding of identifiers and lengths (no indefinite lengths, no
// long forms where a short one fits, no leading zero octets) and never reads
// past the bytes it was given. Trailing bytes are checked explicitly
// (`ExpectEnd`, `ParseElement`).
//
// The writer appends elements; constructed elements are filled through a
// nested writer, and a SET OF has its elements sorted by their encodings
// (byte by byte, a prefix before the longer encoding). Its few failures (an
// invalid object identifier, raw bytes that are not DER where they must be
// split) stick and are reported by `Finish`.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace der {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The view of a text's bytes, and the text of some bytes.
ByteView AsBytes(std::string_view text);
std::string AsText(ByteView bytes);

enum class Class : uint8_t { kUniversal = 0, kApplication = 1, kContextSpecific = 2, kPrivate = 3 };

// An identifier: class, constructed bit and tag number.
struct Tag {
    Class cls = Class::kUniversal;
    bool constructed = false;
    uint32_t number = 0;
    constexpr bool operator==(const Tag&) const = default;
};

constexpr Tag UniversalTag(uint32_t number, bool constructed = false) {
    return Tag{Class::kUniversal, constructed, number};
}
// [n] in a record description: constructed for EXPLICIT tags and for IMPLICIT
// tags over constructed types (SEQUENCE, SET OF).
constexpr Tag ContextTag(uint32_t number, bool constructed) {
    return Tag{Class::kContextSpecific, constructed, number};
}

inline constexpr Tag kBoolean = UniversalTag(1);
inline constexpr Tag kInteger = UniversalTag(2);
inline constexpr Tag kBitString = UniversalTag(3);
inline constexpr Tag kOctetString = UniversalTag(4);
inline constexpr Tag kNull = UniversalTag(5);
inline constexpr Tag kOid = UniversalTag(6);
inline constexpr Tag kEnumerated = UniversalTag(10);
inline constexpr Tag kUtf8String = UniversalTag(12);
inline constexpr Tag kPrintableString = UniversalTag(19);
inline constexpr Tag kIa5String = UniversalTag(22);
inline constexpr Tag kUtcTime = UniversalTag(23);
inline constexpr Tag kGeneralizedTime = UniversalTag(24);
inline constexpr Tag kSequence = UniversalTag(16, true);
inline constexpr Tag kSet = UniversalTag(17, true);

// "[0] constructed" style text of a tag, for messages.
std::string TagText(Tag tag);

// An OBJECT IDENTIFIER as its arcs.
class Oid {
public:
    Oid() = default;
    Oid(std::initializer_list<uint64_t> arcs) : arcs_(arcs) {}
    explicit Oid(std::vector<uint64_t> arcs) : arcs_(std::move(arcs)) {}

    // "1.2.840.113549.1.7.2"; an error unless every arc is a decimal number.
    static base::Result<Oid> FromString(std::string_view dotted);
    // The content octets of an OBJECT IDENTIFIER element.
    static base::Result<Oid> FromContents(ByteView contents);

    // Dotted decimal text; empty for an empty identifier.
    std::string ToString() const;
    // The content octets; an error for an identifier that cannot be encoded
    // (fewer than two arcs, first arc above 2, second above 39 under 0 or 1).
    base::Result<Bytes> Contents() const;
    // The complete element (06, length, contents).
    base::Result<Bytes> Encode() const;

    const std::vector<uint64_t>& arcs() const { return arcs_; }
    bool empty() const { return arcs_.empty(); }
    bool operator==(const Oid&) const = default;
    auto operator<=>(const Oid&) const = default;

private:
    std::vector<uint64_t> arcs_;
};

// One element as it sits in the input.
struct Element {
    Tag tag;
    ByteView contents;  // the content octets
    ByteView encoding;  // identifier, length and contents
};

class Reader {
public:
    Reader() = default;
    explicit Reader(ByteView data) : data_(data) {}

    bool empty() const { return data_.empty(); }
    size_t remaining() const { return data_.size(); }
    ByteView rest() const { return data_; }

    // The tag of the next element, or nothing when there is none or its
    // identifier is malformed.
    std::optional<Tag> PeekTag() const;
    bool Peek(Tag tag) const;

    // The next element, whatever its tag.
    base::Result<Element> ReadElement();
    // The next element, which must carry `tag`.
    base::Result<Element> ReadElement(Tag tag);
    // The next element when it carries `tag`; nothing (and nothing consumed)
    // when the input is at its end or the next tag differs. A malformed
    // element with that tag is an error.
    base::Result<std::optional<Element>> ReadOptionalElement(Tag tag);

    // A reader over the contents of the next element, which must carry `tag`.
    base::Result<Reader> ReadConstructed(Tag tag);
    base::Result<Reader> ReadSequence() { return ReadConstructed(kSequence); }
    base::Result<Reader> ReadSet() { return ReadConstructed(kSet); }

    base::Result<Oid> ReadOid();
    base::Result<ByteView> ReadOctetString();
    base::Result<bool> ReadBoolean();
    base::Status ReadNull();
    // An INTEGER that fits 64 bits.
    base::Result<int64_t> ReadInt64();
    // The content octets of an INTEGER (two's complement, minimal).
    base::Result<ByteView> ReadIntegerBytes();

    // An error ("der: trailing data") unless everything was read.
    base::Status ExpectEnd() const;

private:
    ByteView data_;
};

// Exactly one element with nothing after it.
base::Result<Element> ParseElement(ByteView data);
// Every element of `data`, in order (a concatenation of elements).
base::Result<std::vector<Element>> ParseElements(ByteView data);

// INTEGER content octets: validation and conversion.
base::Status CheckInteger(ByteView contents);
base::Result<int64_t> IntegerToInt64(ByteView contents);
// The magnitude of a non-negative INTEGER, without leading zero octets
// (empty for zero); an error for a negative one.
base::Result<Bytes> IntegerToUnsigned(ByteView contents);

// The complete encoding of one element.
Bytes EncodeElement(Tag tag, ByteView contents);
// The identifier and length octets of an element with `length` content octets.
Bytes EncodeHeader(Tag tag, size_t length);

class Writer {
public:
    using Body = std::function<void(Writer&)>;

    // One element with the given contents.
    void AddElement(Tag tag, ByteView contents);
    // Bytes that are already encoded, written as they are.
    void AddRaw(ByteView encoded);
    void AddBoolean(bool value);
    void AddNull();
    void AddInteger(int64_t value);
    // An INTEGER from content octets (two's complement, written as given).
    void AddIntegerBytes(ByteView contents);
    // A non-negative INTEGER from a big-endian magnitude (leading zeros may be
    // present; a zero octet is put in front when the top bit is set).
    void AddUnsignedInteger(ByteView magnitude);
    void AddOid(const Oid& oid);
    void AddOctetString(ByteView value);
    void AddString(Tag tag, std::string_view value);

    // A constructed element whose contents the body writes.
    void AddConstructed(Tag tag, const Body& body);
    void AddSequence(const Body& body) { AddConstructed(kSequence, body); }
    // A constructed element whose contents are the body's elements sorted by
    // their encodings (DER SET OF). `tag` defaults to SET.
    void AddSetOf(const Body& body) { AddSortedConstructed(kSet, body); }
    void AddSortedConstructed(Tag tag, const Body& body);

    bool ok() const { return !error_.has_value(); }
    const Bytes& bytes() const { return out_; }
    // The encoding, or the first failure.
    base::Result<Bytes> Finish() &&;
    base::Result<Bytes> Finish() const&;

private:
    void fail(std::string message);

    Bytes out_;
    std::optional<base::Error> error_;
};

// Sorts encoded elements as DER sorts a SET OF: byte by byte, a prefix first.
void SortEncodings(std::vector<Bytes>& encodings);
bool EncodingLess(ByteView a, ByteView b);

}  // namespace der
