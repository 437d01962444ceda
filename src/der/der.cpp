/*
 * Turns DER bytes into elements, integers and object identifiers, and back again. On the reading
 * side `parseHeader` checks the identifier and length octets, and `Reader` cuts views out of its
 * input and moves its cursor only after a check has passed. Those views borrow the input, so it
 * must outlive them. On the writing side `Writer` appends to one buffer, and nested elements are
 * built in a child writer first, because the length goes in front of the contents. The first
 * writer failure is kept while later calls go on, so the result counts only once `Finish` has
 * returned it.
 */
#include "der/der.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace der {

using base::Error;
using base::Result;
using base::Status;

// Borrows the characters without copying, so the view is valid only as long as the text behind it.
ByteView AsBytes(std::string_view text) {
    return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string AsText(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string TagText(Tag tag) {
    std::string text;
    switch (tag.cls) {
    case Class::kUniversal: text = "universal " + std::to_string(tag.number); break;
    case Class::kApplication: text = "[APPLICATION " + std::to_string(tag.number) + "]"; break;
    case Class::kContextSpecific: text = "[" + std::to_string(tag.number) + "]"; break;
    case Class::kPrivate: text = "[PRIVATE " + std::to_string(tag.number) + "]"; break;
    }
    if (tag.constructed) text += " constructed";
    return text;
}

namespace {

// Reads a base-128 number (OID arcs, high tag numbers) at `pos`; minimal form
// only (no leading 0x80 octet), at most 64 bits.
Result<uint64_t> readBase128(ByteView data, size_t& pos) {
    // Each octet adds seven bits, highest group first, and a clear top bit ends the number: 86 48
    // gives 6 * 128 + 72 = 840. On success `pos` is just past the last octet.
    uint64_t value = 0;
    size_t start = pos;
    while (true) {
        if (pos >= data.size()) return Error("der: truncated base-128 number");
        uint8_t b = data[pos++];
        // A leading 0x80 would add only zero bits, giving one number several encodings. Later 0x80
        // octets are ordinary zero groups.
        if (pos - 1 == start && b == 0x80) return Error("der: base-128 number not minimally encoded");
        // Tested before the shift, since the top seven bits would otherwise drop out silently.
        if (value > (std::numeric_limits<uint64_t>::max() >> 7)) return Error("der: base-128 number too large");
        value = (value << 7) | (b & 0x7f);
        if ((b & 0x80) == 0) return value;
    }
}

void appendBase128(Bytes& out, uint64_t value) {
    // Ten groups of seven bits are enough for 64 bits. The groups are collected lowest first and
    // written out in reverse, with the top bit set on all but the final octet; `do` makes zero
    // come out as a single 00.
    uint8_t buf[10];
    size_t n = 0;
    do {
        buf[n++] = static_cast<uint8_t>(value & 0x7f);
        value >>= 7;
    } while (value != 0);
    while (n > 0) {
        --n;
        out.push_back(static_cast<uint8_t>(buf[n] | (n > 0 ? 0x80 : 0)));
    }
}

struct Header {
    Tag tag;
    size_t headerLength = 0;
    size_t contentLength = 0;
};

// Parses identifier and length octets at the start of `data`; the contents
// must lie within `data`.
Result<Header> parseHeader(ByteView data) {
    if (data.empty()) return Error("der: no element");
    Header h;
    size_t pos = 0;
    uint8_t id = data[pos++];
    h.tag.cls = static_cast<Class>(id >> 6);
    h.tag.constructed = (id & 0x20) != 0;
    // The low five bits hold numbers up to 30; 31 announces that the number follows in base 128.
    // So 0x30 is universal, constructed, number 16.
    uint32_t number = id & 0x1f;
    if (number == 0x1f) {
        auto n = readBase128(data, pos);
        if (!n) return Error("der: malformed tag");
        // Numbers below 31 have to use the one-octet form, or a tag would have two encodings.
        if (*n < 0x1f) return Error("der: tag number not minimally encoded");
        if (*n > std::numeric_limits<uint32_t>::max()) return Error("der: tag number too large");
        number = static_cast<uint32_t>(*n);
    }
    h.tag.number = number;

    if (pos >= data.size()) return Error("der: truncated length");
    uint8_t first = data[pos++];
    size_t length = 0;
    if (first < 0x80) {
        length = first;
    } else if (first == 0x80) {
        return Error("der: indefinite length");
    } else {
        // In the long form the low seven bits count the length octets that follow, so 82 01 00
        // means 256 content octets.
        size_t count = first & 0x7f;
        if (count == 0x7f) return Error("der: reserved length form");
        // Keeps the shifts in the loop below from pushing bits out of `length`.
        if (count > sizeof(size_t)) return Error("der: length too large");
        if (count > data.size() - pos) return Error("der: truncated length");
        // `count` is at least 1 here and the octets are known to be present, so this index is in
        // range.
        if (data[pos] == 0) return Error("der: non-minimal length");
        for (size_t i = 0; i < count; ++i) length = (length << 8) | data[pos++];
        if (length < 0x80) return Error("der: non-minimal length");
    }
    h.headerLength = pos;
    // `pos` never exceeds the size, so the subtraction cannot wrap, whereas `pos + length` could.
    // It also means that header plus content length never overflows for callers.
    if (length > data.size() - pos) return Error("der: truncated element");
    h.contentLength = length;
    return h;
}

}  // namespace

// ---- Oid ----

Result<Oid> Oid::FromString(std::string_view dotted) {
    // Only the text form is checked here; whether the arcs can be encoded, such as a first arc
    // above 2, is left to `Contents`.
    std::vector<uint64_t> arcs;
    size_t start = 0;
    if (dotted.empty()) return Error("der: empty object identifier");
    while (true) {
        size_t end = dotted.find('.', start);
        std::string_view part = dotted.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Catches leading, trailing and doubled dots, each of which leaves an empty part.
        if (part.empty()) return Error("der: malformed object identifier \"" + std::string(dotted) + "\"");
        uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // `from_chars` stops at the first non-digit, so the end pointer must be compared too:
        // "12x" parses as 12 but ends early. A value above 64 bits sets `ec`.
        if (ec != std::errc() || ptr != part.data() + part.size())
            return Error("der: malformed object identifier \"" + std::string(dotted) + "\"");
        arcs.push_back(value);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return Oid(std::move(arcs));
}

Result<Oid> Oid::FromContents(ByteView contents) {
    if (contents.empty()) return Error("der: empty object identifier");
    std::vector<uint64_t> arcs;
    size_t pos = 0;
    auto first = readBase128(contents, pos);
    if (!first) return first.error();
    // The first number packs two arcs as 40 * first + second. The second is below 40 under 0 and
    // 1, so everything from 80 up belongs to 2: 0x2a is 42 and gives 1.2, while 88 37 is 1079 and
    // gives 2.999.
    if (*first < 80) {
        arcs.push_back(*first / 40);
        arcs.push_back(*first % 40);
    } else {
        arcs.push_back(2);
        arcs.push_back(*first - 80);
    }
    while (pos < contents.size()) {
        auto arc = readBase128(contents, pos);
        if (!arc) return arc.error();
        arcs.push_back(*arc);
    }
    return Oid(std::move(arcs));
}

std::string Oid::ToString() const {
    std::string text;
    for (size_t i = 0; i < arcs_.size(); ++i) {
        if (i > 0) text.push_back('.');
        text += std::to_string(arcs_[i]);
    }
    return text;
}

Result<Bytes> Oid::Contents() const {
    // The order matters: the size test guards the indexing. The last test keeps 2 * 40 + second
    // arc within 64 bits.
    if (arcs_.size() < 2 || arcs_[0] > 2 || (arcs_[0] < 2 && arcs_[1] >= 40) ||
        arcs_[1] > std::numeric_limits<uint64_t>::max() - 80)
        return Error("der: invalid object identifier \"" + ToString() + "\"");
    Bytes out;
    // Inverse of the split in `FromContents`: 1.2.840 becomes 2a 86 48.
    appendBase128(out, arcs_[0] * 40 + arcs_[1]);
    for (size_t i = 2; i < arcs_.size(); ++i) appendBase128(out, arcs_[i]);
    return out;
}

Result<Bytes> Oid::Encode() const {
    ASSIGN_OR_RETURN(Bytes contents, Contents());
    return EncodeElement(kOid, contents);
}

// ---- Reader ----

std::optional<Tag> Reader::PeekTag() const {
    // The whole header is checked, so a bad length or contents running past the input give nothing
    // as well.
    auto h = parseHeader(data_);
    if (!h) return std::nullopt;
    return h->tag;
}

bool Reader::Peek(Tag tag) const {
    auto t = PeekTag();
    return t.has_value() && *t == tag;
}

Result<Element> Reader::ReadElement() {
    ASSIGN_OR_RETURN(Header h, parseHeader(data_));
    size_t total = h.headerLength + h.contentLength;
    Element e{h.tag, data_.subspan(h.headerLength, h.contentLength), data_.first(total)};
    // Comes last, after the header was accepted, so a failed read leaves the cursor alone.
    data_ = data_.subspan(total);
    return e;
}

Result<Element> Reader::ReadElement(Tag tag) {
    // Looks at the header without consuming it, so a wrong tag leaves the element for another
    // read; the call below parses it again and advances.
    ASSIGN_OR_RETURN(Header h, parseHeader(data_));
    if (!(h.tag == tag)) return Error("der: expected " + TagText(tag) + ", found " + TagText(h.tag));
    return ReadElement();
}

Result<std::optional<Element>> Reader::ReadOptionalElement(Tag tag) {
    if (data_.empty()) return std::optional<Element>();
    // Only the identifier decides whether the element is present.
    uint8_t id = data_[0];
    // Works on the identifier alone instead of `PeekTag`, which would make an element with the
    // right tag but a broken length look absent.
    bool constructed = (id & 0x20) != 0;
    Class cls = static_cast<Class>(id >> 6);
    if (cls != tag.cls || constructed != tag.constructed) return std::optional<Element>();
    uint32_t low = id & 0x1f;
    if (low != 0x1f) {
        if (low != tag.number) return std::optional<Element>();
    } else {
        size_t pos = 1;
        auto n = readBase128(data_, pos);
        // A tag number that cannot be read does not count as a different tag: it falls through to
        // `ReadElement`, which reports the error.
        if (n && *n != tag.number) return std::optional<Element>();
    }
    ASSIGN_OR_RETURN(Element e, ReadElement(tag));
    return std::optional<Element>(e);
}

Result<Reader> Reader::ReadConstructed(Tag tag) {
    ASSIGN_OR_RETURN(Element e, ReadElement(tag));
    // This cursor is already past the whole element. The returned reader is confined to the
    // contents, and its user has to call `ExpectEnd` on it to notice leftovers.
    return Reader(e.contents);
}

Result<Oid> Reader::ReadOid() {
    // Reads through a copy and assigns it back only once the contents are accepted too, so an
    // element with the right tag but bad contents is not consumed. The other typed reads that
    // check contents do the same.
    Reader copy = *this;
    ASSIGN_OR_RETURN(Element e, copy.ReadElement(kOid));
    ASSIGN_OR_RETURN(Oid oid, Oid::FromContents(e.contents));
    *this = copy;
    return oid;
}

Result<ByteView> Reader::ReadOctetString() {
    // Needs no copy of the cursor, as nothing can fail after `ReadElement`.
    ASSIGN_OR_RETURN(Element e, ReadElement(kOctetString));
    return e.contents;
}

Result<bool> Reader::ReadBoolean() {
    Reader copy = *this;
    ASSIGN_OR_RETURN(Element e, copy.ReadElement(kBoolean));
    // DER allows only 00 and ff, although BER takes any nonzero octet as true.
    if (e.contents.size() != 1 || (e.contents[0] != 0 && e.contents[0] != 0xff))
        return Error("der: invalid boolean");
    *this = copy;
    return e.contents[0] != 0;
}

Status Reader::ReadNull() {
    Reader copy = *this;
    ASSIGN_OR_RETURN(Element e, copy.ReadElement(kNull));
    if (!e.contents.empty()) return Error("der: invalid null");
    *this = copy;
    return {};
}

Result<int64_t> Reader::ReadInt64() {
    Reader copy = *this;
    ASSIGN_OR_RETURN(Element e, copy.ReadElement(kInteger));
    ASSIGN_OR_RETURN(int64_t v, IntegerToInt64(e.contents));
    *this = copy;
    return v;
}

Result<ByteView> Reader::ReadIntegerBytes() {
    Reader copy = *this;
    ASSIGN_OR_RETURN(Element e, copy.ReadElement(kInteger));
    RETURN_IF_ERROR(CheckInteger(e.contents));
    *this = copy;
    return e.contents;
}

Status Reader::ExpectEnd() const {
    if (!data_.empty()) return Error("der: trailing data");
    return {};
}

Result<Element> ParseElement(ByteView data) {
    Reader r(data);
    ASSIGN_OR_RETURN(Element e, r.ReadElement());
    RETURN_IF_ERROR(r.ExpectEnd());
    return e;
}

Result<std::vector<Element>> ParseElements(ByteView data) {
    std::vector<Element> out;
    Reader r(data);
    // Terminates because each element takes at least its identifier and length octets. Empty input
    // gives an empty list; one malformed element fails the whole call.
    while (!r.empty()) {
        ASSIGN_OR_RETURN(Element e, r.ReadElement());
        out.push_back(e);
    }
    return out;
}

Status CheckInteger(ByteView contents) {
    if (contents.empty()) return Error("der: empty integer");
    // The first octet is redundant when it merely repeats the sign bit of the second: 00 7f and ff
    // 80 are rejected, but 00 80 (128) needs its zero to stay positive.
    if (contents.size() > 1 && ((contents[0] == 0x00 && (contents[1] & 0x80) == 0) ||
                                (contents[0] == 0xff && (contents[1] & 0x80) != 0)))
        return Error("der: integer not minimally encoded");
    return {};
}

Result<int64_t> IntegerToInt64(ByteView contents) {
    RETURN_IF_ERROR(CheckInteger(contents));
    // Sufficient as a range test because the encoding is minimal: nine octets never fit 64 signed
    // bits.
    if (contents.size() > 8) return Error("der: integer too large");
    // Starting from all ones extends the sign of short negative values: ff 7f becomes -129.
    uint64_t v = (contents[0] & 0x80) ? ~uint64_t{0} : 0;
    for (uint8_t b : contents) v = (v << 8) | b;
    return static_cast<int64_t>(v);
}

Result<Bytes> IntegerToUnsigned(ByteView contents) {
    RETURN_IF_ERROR(CheckInteger(contents));
    // Indexing is fine as `CheckInteger` has refused empty contents.
    if (contents[0] & 0x80) return Error("der: negative integer");
    size_t i = 0;
    while (i < contents.size() && contents[i] == 0) ++i;
    return Bytes(contents.begin() + static_cast<ptrdiff_t>(i), contents.end());
}

// ---- Writer ----

Bytes EncodeHeader(Tag tag, size_t length) {
    Bytes out;
    uint8_t id = static_cast<uint8_t>(static_cast<uint8_t>(tag.cls) << 6) | (tag.constructed ? 0x20 : 0);
    if (tag.number < 0x1f) {
        out.push_back(static_cast<uint8_t>(id | tag.number));
    } else {
        out.push_back(static_cast<uint8_t>(id | 0x1f));
        appendBase128(out, tag.number);
    }
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
    } else {
        // Filled lowest octet first, then written in reverse behind the count: 300 gives 82 01 2c.
        uint8_t buf[sizeof(size_t)];
        size_t n = 0;
        while (length != 0) {
            buf[n++] = static_cast<uint8_t>(length & 0xff);
            length >>= 8;
        }
        out.push_back(static_cast<uint8_t>(0x80 | n));
        while (n > 0) out.push_back(buf[--n]);
    }
    return out;
}

Bytes EncodeElement(Tag tag, ByteView contents) {
    Bytes out = EncodeHeader(tag, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

bool EncodingLess(ByteView a, ByteView b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

void SortEncodings(std::vector<Bytes>& encodings) {
    std::stable_sort(encodings.begin(), encodings.end(),
                     [](const Bytes& a, const Bytes& b) { return EncodingLess(a, b); });
}

void Writer::fail(std::string message) {
    // Later failures often follow from the first, so only the first message is kept.
    if (!error_) error_ = Error(std::move(message));
}

void Writer::AddElement(Tag tag, ByteView contents) {
    Bytes header = EncodeHeader(tag, contents.size());
    // `contents` must not view this writer's own buffer, as the insertions may move it.
    out_.insert(out_.end(), header.begin(), header.end());
    out_.insert(out_.end(), contents.begin(), contents.end());
}

// Nothing is checked here, but inside an `AddSortedConstructed` body the bytes must form whole
// elements, since they are split again for sorting.
void Writer::AddRaw(ByteView encoded) { out_.insert(out_.end(), encoded.begin(), encoded.end()); }

void Writer::AddBoolean(bool value) {
    const uint8_t v = value ? 0xff : 0x00;
    AddElement(kBoolean, ByteView(&v, 1));
}

void Writer::AddNull() { AddElement(kNull, {}); }

void Writer::AddInteger(int64_t value) {
    uint8_t buf[8];
    uint64_t u = static_cast<uint64_t>(value);
    for (int i = 7; i >= 0; --i) {
        buf[i] = static_cast<uint8_t>(u & 0xff);
        u >>= 8;
    }
    size_t start = 0;
    // Drops leading octets by the rule of `CheckInteger`; stopping at 7 leaves one octet for 0 and
    // -1. For 128 it stops at 00 80.
    while (start < 7 && ((buf[start] == 0x00 && (buf[start + 1] & 0x80) == 0) ||
                         (buf[start] == 0xff && (buf[start + 1] & 0x80) != 0)))
        ++start;
    AddElement(kInteger, ByteView(buf + start, 8 - start));
}

void Writer::AddIntegerBytes(ByteView contents) {
    // The element is appended even so; the recorded error makes `Finish` withhold the bytes.
    if (!CheckInteger(contents)) fail("der: invalid integer");
    AddElement(kInteger, contents);
}

void Writer::AddUnsignedInteger(ByteView magnitude) {
    size_t i = 0;
    while (i < magnitude.size() && magnitude[i] == 0) ++i;
    Bytes contents;
    // The zero octet keeps a set top bit from reading as a minus sign, so 80 becomes 00 80. An
    // empty or all-zero magnitude becomes the single octet 00.
    if (i == magnitude.size() || (magnitude[i] & 0x80) != 0) contents.push_back(0);
    contents.insert(contents.end(), magnitude.begin() + static_cast<ptrdiff_t>(i), magnitude.end());
    AddElement(kInteger, contents);
}

void Writer::AddOid(const Oid& oid) {
    auto contents = oid.Contents();
    if (!contents) {
        fail(contents.error().message());
        return;
    }
    AddElement(kOid, *contents);
}

void Writer::AddOctetString(ByteView value) { AddElement(kOctetString, value); }

void Writer::AddString(Tag tag, std::string_view value) { AddElement(tag, AsBytes(value)); }

void Writer::AddConstructed(Tag tag, const Body& body) {
    Writer child;
    body(child);
    // The child's error has to be handed up, because the child is dropped here and `Finish` looks
    // only at its own writer.
    if (child.error_) fail(child.error_->message());
    AddElement(tag, child.out_);
}

void Writer::AddSortedConstructed(Tag tag, const Body& body) {
    Writer child;
    body(child);
    if (child.error_) fail(child.error_->message());
    // The body writes one flat run of bytes, so it is parsed again to find the element borders.
    auto elements = ParseElements(child.out_);
    if (!elements) {
        fail("der: malformed element in SET OF: " + elements.error().message());
        AddElement(tag, child.out_);
        return;
    }
    // These views point into `child.out_`, which must stay unchanged until the sorted copy is
    // made.
    std::vector<ByteView> views;
    for (const Element& e : *elements) views.push_back(e.encoding);
    std::stable_sort(views.begin(), views.end(), EncodingLess);
    Bytes contents;
    contents.reserve(child.out_.size());
    for (ByteView v : views) contents.insert(contents.end(), v.begin(), v.end());
    AddElement(tag, contents);
}

Result<Bytes> Writer::Finish() && {
    if (error_) return *error_;
    // Empties the writer, hence the rvalue qualifier; the const overload copies and leaves it
    // usable.
    return std::move(out_);
}

Result<Bytes> Writer::Finish() const& {
    if (error_) return *error_;
    return out_;
}

}  // namespace der
