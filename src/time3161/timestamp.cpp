/*
 * Converts timestamp requests, responses and the token records inside them between DER bytes and
 * C++ structs. Decoding enters through the Unmarshal overloads, which hand a read function to
 * unmarshalWith; the read functions call one another from the outer record inward and copy what
 * they keep. Encoding goes through Marshal and the write functions, which pass one Writer down the
 * same nesting. For a new request, NewTsRequest sets the imprint, TsRandom may add a nonce, and
 * Marshal then produces the bytes. Malformed input comes back as an error, while a hash function
 * the registry cannot serve ends the program.
 */
#include "time3161/timestamp.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "time3161/errors.h"

namespace time3161 {

using base::Error;
using base::Result;
using base::Status;
using der::ByteView;
using der::Bytes;
using der::Reader;
using der::Writer;

namespace {

// The second argument is the constructed bit, which is part of the tag a reader must match. The
// constructed pair wraps nested elements; the primitive pair serves the implicitly tagged integers
// of the accuracy field.
constexpr der::Tag kContext0 = der::ContextTag(0, true);
constexpr der::Tag kContext1 = der::ContextTag(1, true);
constexpr der::Tag kContext0Primitive = der::ContextTag(0, false);
constexpr der::Tag kContext1Primitive = der::ContextTag(1, false);

// For mistakes in the program itself, such as a hash function without a registry row. Bad input
// must not come here, because the process ends.
[[noreturn]] void programmingError(const char* message) {
    std::fprintf(stderr, "panic: %s\n", message);
    std::abort();
}

// Copies the view, so that a decoded record stays valid after the input buffer is gone.
Bytes toBytes(ByteView view) { return Bytes(view.begin(), view.end()); }

Result<int64_t> readInt(Reader& r) { return r.ReadInt64(); }

// Keeps the content octets instead of converting to int64_t, because serial numbers and nonces can
// be longer than eight bytes.
Result<Bytes> readIntegerBytes(Reader& r) {
    ASSIGN_OR_RETURN(ByteView contents, r.ReadIntegerBytes());
    return toBytes(contents);
}

Result<AlgorithmIdentifier> readAlgorithmIdentifier(Reader& r) {
    ASSIGN_OR_RETURN(Reader seq, r.ReadSequence());
    AlgorithmIdentifier out;
    ASSIGN_OR_RETURN(out.Algorithm, seq.ReadOid());
    // Whatever element follows the identifier is kept raw, an explicit NULL included, so that
    // absent and NULL parameters stay distinct when written back.
    if (!seq.empty()) {
        ASSIGN_OR_RETURN(der::Element parameters, seq.ReadElement());
        out.Parameters = RawValue::From(parameters);
    }
    return out;
}

Result<MsHash> readMsHash(Reader& r) {
    ASSIGN_OR_RETURN(Reader seq, r.ReadSequence());
    MsHash out;
    ASSIGN_OR_RETURN(out.HashAlgorithm, readAlgorithmIdentifier(seq));
    ASSIGN_OR_RETURN(ByteView hashed, seq.ReadOctetString());
    out.HashedMessage = toBytes(hashed);
    return out;
}

// Extensions ::= SEQUENCE OF Extension, given a reader over the contents.
Result<std::vector<Extension>> readExtensions(Reader contents) {
    std::vector<Extension> out;
    while (!contents.empty()) {
        ASSIGN_OR_RETURN(Reader seq, contents.ReadSequence());
        Extension ext;
        ASSIGN_OR_RETURN(ext.Id, seq.ReadOid());
        // Critical defaults to false in the standard, so an absent BOOLEAN leaves the initial
        // value in place.
        if (seq.Peek(der::kBoolean)) {
            ASSIGN_OR_RETURN(ext.Critical, seq.ReadBoolean());
        }
        ASSIGN_OR_RETURN(ByteView value, seq.ReadOctetString());
        ext.Value = toBytes(value);
        out.push_back(std::move(ext));
    }
    return out;
}

// SET OF Attribute, given a reader over the contents.
Result<std::vector<Attribute>> readAttributes(Reader contents) {
    std::vector<Attribute> out;
    while (!contents.empty()) {
        ASSIGN_OR_RETURN(Reader seq, contents.ReadSequence());
        Attribute attribute;
        ASSIGN_OR_RETURN(attribute.Type, seq.ReadOid());
        // The SET is kept whole with its header and its values are not decoded here;
        // WriteAttributes puts the same bytes back.
        ASSIGN_OR_RETURN(der::Element value, seq.ReadElement(der::kSet));
        attribute.Value = RawValue::From(value);
        out.push_back(std::move(attribute));
    }
    return out;
}

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Days from 1970-01-01 to the given date in the Gregorian calendar. The caller must pass a valid
// month and day. For 1970-01-01 the parts are era 4, yoe 369, doy 306 and doe 135080, and 4 *
// 146097 + 135080 - 719468 is 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February are counted with the year before, which puts the leap day at the end of
    // the counted year, where it shifts no later month.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are moved down first. January of year 0
    // becomes y = -1, which gives era -1 and yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Counts days from 1 March; (153 * n + 2) / 5 is the number of days before the n-th month
    // after March. For April n is 1, and 155 / 5 gives the 31 days of March.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// GeneralizedTime "YYYYMMDDHHMMSS[.fraction](Z|+hhmm|-hhmm)" as seconds
// since the epoch and nanoseconds.
Result<std::pair<int64_t, uint32_t>> parseGeneralizedTime(ByteView text) {
    const Error bad("asn1: time did not serialize back to the original value");
    // Fourteen digits and at least one zone character are needed; this also makes the read of
    // text[14] below stay inside the view.
    if (text.size() < 15) return bad;
    for (size_t i = 0; i < 14; i++)
        if (!isDigit(text[i])) return bad;
    // Does no checking of its own: the characters must already be known to be digits and to lie
    // inside the text.
    auto num = [&](size_t pos, size_t n) {
        unsigned v = 0;
        for (size_t i = 0; i < n; i++) v = v * 10 + (text[pos + i] - '0');
        return v;
    };
    const unsigned year = num(0, 4), month = num(4, 2), day = num(6, 2);
    const unsigned hour = num(8, 2), minute = num(10, 2), second = num(12, 2);
    static const unsigned monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be checked before it is used as an index into monthDays.
    if (month < 1 || month > 12 || day < 1) return bad;
    // Century years are leap years only when divisible by 400: 2000 has 29 February, 1900 does
    // not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned maxDay = monthDays[month - 1] + (month == 2 && leap ? 1 : 0);
    // A seconds value of 60 is refused, so a leap second cannot be expressed.
    if (day > maxDay || hour > 23 || minute > 59 || second > 59) return bad;
    size_t pos = 14;
    uint32_t nanos = 0;
    if (text[pos] == '.') {
        pos++;
        size_t digits = 0;
        while (pos < text.size() && isDigit(text[pos])) {
            // Digits past the ninth are counted but not added, so nanos stays at or below
            // 999999999 and cannot overflow; the count then makes the check below refuse the text.
            if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
            digits++;
            pos++;
        }
        if (digits == 0 || digits > 9) return bad;
        // Scales a short fraction up to nanoseconds: ".5" leaves nanos at 5 after one digit, and
        // eight multiplications make it 500000000.
        for (size_t i = digits; i < 9; i++) nanos *= 10;
    }
    // The fraction may have used up the text, so the end is tested before the zone character is
    // read.
    if (pos >= text.size()) return bad;
    int64_t offset = 0;
    if (text[pos] == 'Z') {
        pos++;
    } else if (text[pos] == '+' || text[pos] == '-') {
        // Exactly a sign and four digits must remain, which keeps the num calls below inside the
        // text.
        if (text.size() - pos != 5) return bad;
        for (size_t i = 1; i < 5; i++)
            if (!isDigit(text[pos + i])) return bad;
        const unsigned oh = num(pos + 1, 2), om = num(pos + 3, 2);
        if (oh > 23 || om > 59) return bad;
        // Positive means local time is ahead of UTC, so the offset is subtracted at the end: 12:00
        // with +0200 has an offset of 7200 and becomes 10:00 UTC.
        offset = (text[pos] == '+' ? 1 : -1) * static_cast<int64_t>(oh * 3600 + om * 60);
        pos += 5;
    } else {
        return bad;
    }
    // Refuses text after "Z"; the numeric zone has already had its length checked.
    if (pos != text.size()) return bad;
    const int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    return std::make_pair(seconds, nanos);
}

// The lowest bit set in a BIT STRING; 0 when none is set.
Result<int64_t> lowestBit(ByteView contents) {
    // The first content octet holds the number of unused trailing bits, so even an empty bit
    // string has one octet.
    if (contents.empty()) return Error("asn1: syntax error: zero length BIT STRING");
    const uint8_t unused = contents[0];
    // At most seven bits of the last byte can be unused, and with no data bytes there is nothing
    // to leave unused.
    if (unused > 7 || (contents.size() == 1 && unused != 0))
        return Error("asn1: syntax error: invalid padding bits in BIT STRING");
    for (size_t i = 1; i < contents.size(); i++) {
        for (int bit = 0; bit < 8; bit++) {
            // Bit 0 is the most significant bit of the first data byte. For the contents 01 00 02
            // the hit is at i = 2, bit 6, which gives 8 + 6 = 14.
            if (contents[i] & (0x80 >> bit)) return static_cast<int64_t>((i - 1) * 8 + static_cast<size_t>(bit));
        }
    }
    return int64_t{0};
}

// Accepts more than one shape: the text may be a sequence of strings or a single bare string, and
// the failure code a BIT STRING or an INTEGER. Each part after the status is optional and
// recognized by its tag.
Result<PKIStatusInfo> readStatusInfo(Reader& r) {
    ASSIGN_OR_RETURN(Reader seq, r.ReadSequence());
    PKIStatusInfo out;
    ASSIGN_OR_RETURN(out.Status.value, seq.ReadInt64());
    if (seq.Peek(der::kSequence)) {
        // PKIFreeText: SEQUENCE OF UTF8String, joined.
        ASSIGN_OR_RETURN(Reader texts, seq.ReadSequence());
        while (!texts.empty()) {
            ASSIGN_OR_RETURN(der::Element text, texts.ReadElement(der::kUtf8String));
            // The separator depends on text already collected, so "a" and "b" become "a; b" and
            // empty strings at the front add nothing.
            if (!out.StatusString.empty()) out.StatusString += "; ";
            out.StatusString += der::AsText(text.contents);
        }
    } else if (seq.Peek(der::kUtf8String)) {
        ASSIGN_OR_RETURN(der::Element text, seq.ReadElement(der::kUtf8String));
        out.StatusString = der::AsText(text.contents);
    }
    if (seq.Peek(der::kBitString)) {
        ASSIGN_OR_RETURN(der::Element bits, seq.ReadElement(der::kBitString));
        ASSIGN_OR_RETURN(out.FailInfo.value, lowestBit(bits.contents));
    } else if (seq.Peek(der::kInteger)) {
        // Marshal writes a failure code outside 0 to 255 as an INTEGER, and this branch reads it
        // back.
        ASSIGN_OR_RETURN(out.FailInfo.value, seq.ReadInt64());
    }
    return out;
}

Result<SignerInfo> readSignerInfo(Reader& r) {
    ASSIGN_OR_RETURN(Reader seq, r.ReadSequence());
    SignerInfo out;
    ASSIGN_OR_RETURN(out.Version, readInt(seq));
    // The identifier may be a sequence or a [0] element depending on the version, so any element
    // is taken raw; GetSID interprets it later.
    ASSIGN_OR_RETURN(der::Element sid, seq.ReadElement());
    out.SID = RawValue::From(sid);
    ASSIGN_OR_RETURN(out.DigestAlgorithm, readAlgorithmIdentifier(seq));
    // There is no Peek here, unlike for the unsigned attributes below: a signer without signed
    // attributes fails to decode.
    ASSIGN_OR_RETURN(Reader signedAttrs, seq.ReadConstructed(kContext0));
    ASSIGN_OR_RETURN(out.SignedAttrs, readAttributes(signedAttrs));
    ASSIGN_OR_RETURN(out.SignatureAlgorithm, readAlgorithmIdentifier(seq));
    ASSIGN_OR_RETURN(ByteView signature, seq.ReadOctetString());
    out.Signature = toBytes(signature);
    if (seq.Peek(kContext1)) {
        ASSIGN_OR_RETURN(Reader unsignedAttrs, seq.ReadConstructed(kContext1));
        ASSIGN_OR_RETURN(out.UnsignedAtrributes, readAttributes(unsignedAttrs));
    }
    return out;
}

Result<SignedData> readSignedData(Reader& r) {
    ASSIGN_OR_RETURN(Reader seq, r.ReadSequence());
    SignedData out;
    ASSIGN_OR_RETURN(out.Version, readInt(seq));
    ASSIGN_OR_RETURN(Reader digestAlgorithms, seq.ReadSet());
    while (!digestAlgorithms.empty()) {
        ASSIGN_OR_RETURN(AlgorithmIdentifier id, readAlgorithmIdentifier(digestAlgorithms));
        out.DigestAlgorithms.push_back(std::move(id));
    }
    // The encapsulated content: its type, then optionally a [0] wrapper around one OCTET STRING.
    ASSIGN_OR_RETURN(Reader eci, seq.ReadSequence());
    ASSIGN_OR_RETURN(out.EncapsulatedContentInfo.EContentType, eci.ReadOid());
    if (eci.Peek(kContext0)) {
        ASSIGN_OR_RETURN(Reader explicitContent, eci.ReadConstructed(kContext0));
        ASSIGN_OR_RETURN(ByteView content, explicitContent.ReadOctetString());
        // An explicit tag wraps exactly one element, so anything after the OCTET STRING is an
        // error, although extra elements at the end of a SEQUENCE are ignored.
        RETURN_IF_ERROR(explicitContent.ExpectEnd());
        out.EncapsulatedContentInfo.EContent = toBytes(content);
        // Separates an empty OCTET STRING from one that is absent, since EContent is empty in both
        // cases and writeSignedData must know which to write.
        out.EncapsulatedContentInfo.EContentPresent = true;
    }
    if (seq.Peek(kContext0)) {
        // Kept with its [0] header and without looking at the certificates inside, so that the
        // element can be written back byte for byte.
        ASSIGN_OR_RETURN(der::Element certs, seq.ReadElement(kContext0));
        out.Certificates = RawValue::From(certs);
    }
    if (seq.Peek(kContext1)) {
        ASSIGN_OR_RETURN(der::Element crls, seq.ReadElement(kContext1));
        out.CRLs = RawValue::From(crls);
    }
    ASSIGN_OR_RETURN(Reader signerInfos, seq.ReadSet());
    while (!signerInfos.empty()) {
        // readSignerInfo consumes one element from signerInfos per call, which is what ends the
        // loop. The number of signers is not limited here.
        ASSIGN_OR_RETURN(SignerInfo si, readSignerInfo(signerInfos));
        out.SignerInfos.push_back(std::move(si));
    }
    return out;
}

Result<TimeStampToken> readToken(Reader& r) {
    ASSIGN_OR_RETURN(Reader seq, r.ReadSequence());
    TimeStampToken out;
    ASSIGN_OR_RETURN(out.ContentType, seq.ReadOid());
    if (seq.Peek(kContext0)) {
        ASSIGN_OR_RETURN(Reader explicitContent, seq.ReadConstructed(kContext0));
        // The [0] content is read as SignedData whatever ContentType says; the identifier is only
        // stored here.
        ASSIGN_OR_RETURN(out.SignedData, readSignedData(explicitContent));
        RETURN_IF_ERROR(explicitContent.ExpectEnd());
        out.SignedDataPresent = true;
    }
    return out;
}

Result<TSTInfo> readTSTInfo(Reader& r) {
    ASSIGN_OR_RETURN(Reader seq, r.ReadSequence());
    TSTInfo out;
    ASSIGN_OR_RETURN(out.Version, readInt(seq));
    ASSIGN_OR_RETURN(out.Policy, seq.ReadOid());
    ASSIGN_OR_RETURN(out.MsHash, readMsHash(seq));
    ASSIGN_OR_RETURN(out.SerialNumber, readIntegerBytes(seq));
    ASSIGN_OR_RETURN(der::Element genTime, seq.ReadElement(der::kGeneralizedTime));
    ASSIGN_OR_RETURN(auto when, parseGeneralizedTime(genTime.contents));
    out.GenTime = when.first;
    out.GenTimeNanos = when.second;
    // The optional fields are tested in the order of the standard. A field that arrives out of
    // order matches no later test and is ignored as a leftover element.
    if (seq.Peek(der::kSequence)) {
        ASSIGN_OR_RETURN(Reader accuracy, seq.ReadSequence());
        if (accuracy.Peek(der::kInteger)) {
            ASSIGN_OR_RETURN(out.Accuracy.Seconds, accuracy.ReadInt64());
        }
        // The [0] and [1] tags replace the INTEGER tag, so the elements are fetched by context tag
        // and their contents decoded as integers directly. Absent parts stay 0.
        ASSIGN_OR_RETURN(std::optional<der::Element> millis, accuracy.ReadOptionalElement(kContext0Primitive));
        if (millis) {
            ASSIGN_OR_RETURN(out.Accuracy.Millis, der::IntegerToInt64(millis->contents));
        }
        ASSIGN_OR_RETURN(std::optional<der::Element> micros, accuracy.ReadOptionalElement(kContext1Primitive));
        if (micros) {
            ASSIGN_OR_RETURN(out.Accuracy.Micros, der::IntegerToInt64(micros->contents));
        }
    }
    if (seq.Peek(der::kBoolean)) {
        ASSIGN_OR_RETURN(out.Ordering, seq.ReadBoolean());
    }
    // The serial number was read above without a test because it is required, so an INTEGER at
    // this point can only be the nonce.
    if (seq.Peek(der::kInteger)) {
        ASSIGN_OR_RETURN(out.Nonce, readIntegerBytes(seq));
    }
    if (seq.Peek(kContext0)) {
        ASSIGN_OR_RETURN(der::Element tsa, seq.ReadElement(kContext0));
        out.TSA = RawValue::From(tsa);
    }
    if (seq.Peek(kContext1)) {
        ASSIGN_OR_RETURN(Reader extensions, seq.ReadConstructed(kContext1));
        ASSIGN_OR_RETURN(out.Extensions, readExtensions(extensions));
    }
    return out;
}

// An X.501 Name: SEQUENCE OF SET OF SEQUENCE { type, value }.
Status checkName(ByteView encoding) {
    // Walks the nesting and discards what it reads. The aim is to refuse a malformed name, since
    // the caller keeps only its raw encoding.
    Reader outer(encoding);
    ASSIGN_OR_RETURN(Reader rdns, outer.ReadSequence());
    while (!rdns.empty()) {
        ASSIGN_OR_RETURN(Reader rdn, rdns.ReadSet());
        while (!rdn.empty()) {
            ASSIGN_OR_RETURN(Reader atv, rdn.ReadSequence());
            RETURN_IF_ERROR(atv.ReadOid());
            RETURN_IF_ERROR(atv.ReadElement());
        }
    }
    return {};
}

// The tag takes the place of the outer SEQUENCE tag, so the extensions sit directly inside it,
// which is the layout readExtensions expects.
void writeExtensions(Writer& w, der::Tag tag, const std::vector<Extension>& extensions) {
    w.AddConstructed(tag, [&](Writer& list) {
        for (const auto& ext : extensions) {
            list.AddSequence([&](Writer& e) {
                e.AddOid(ext.Id);
                // DER leaves out a field that equals its default, so a false value is not written.
                if (ext.Critical) e.AddBoolean(true);
                e.AddOctetString(ext.Value);
            });
        }
    });
}

void writeMsHash(Writer& w, const MsHash& hash) {
    w.AddSequence([&](Writer& m) {
        WriteAlgorithmIdentifier(m, hash.HashAlgorithm);
        m.AddOctetString(hash.HashedMessage);
    });
}

// Must write the fields in the order readSignerInfo takes them, as most are recognized by position
// alone.
void writeSignerInfo(Writer& w, const SignerInfo& si) {
    w.AddSequence([&](Writer& s) {
        s.AddInteger(si.Version);
        s.AddRaw(si.SID.FullBytes);
        WriteAlgorithmIdentifier(s, si.DigestAlgorithm);
        // Written even when the list is empty, because readSignerInfo requires the [0] element;
        // the unsigned attributes are left out when there are none.
        WriteAttributes(s, kContext0, si.SignedAttrs);
        WriteAlgorithmIdentifier(s, si.SignatureAlgorithm);
        s.AddOctetString(si.Signature);
        if (!si.UnsignedAtrributes.empty()) WriteAttributes(s, kContext1, si.UnsignedAtrributes);
    });
}

void writeSignedData(Writer& w, const SignedData& sd) {
    w.AddSequence([&](Writer& s) {
        s.AddInteger(sd.Version);
        s.AddConstructed(der::kSet, [&](Writer& set) {
            for (const auto& id : sd.DigestAlgorithms) WriteAlgorithmIdentifier(set, id);
        });
        s.AddSequence([&](Writer& eci) {
            eci.AddOid(sd.EncapsulatedContentInfo.EContentType);
            if (sd.EncapsulatedContentInfo.EContentPresent) {
                eci.AddConstructed(kContext0, [&](Writer& c) { c.AddOctetString(sd.EncapsulatedContentInfo.EContent); });
            }
        });
        // FullBytes already begins with the [0] or [1] header, so wrapping these again would nest
        // the tag twice.
        if (sd.Certificates) s.AddRaw(sd.Certificates->FullBytes);
        if (sd.CRLs) s.AddRaw(sd.CRLs->FullBytes);
        s.AddConstructed(der::kSet, [&](Writer& set) {
            for (const auto& si : sd.SignerInfos) writeSignerInfo(set, si);
        });
    });
}

void writeToken(Writer& w, const TimeStampToken& token) {
    w.AddSequence([&](Writer& t) {
        t.AddOid(token.ContentType);
        if (token.SignedDataPresent) t.AddConstructed(kContext0, [&](Writer& c) { writeSignedData(c, token.SignedData); });
    });
}

// Shared frame of the Unmarshal overloads. The value is decoded into a local and moved to `out`
// only on success, so a failed decode leaves `out` as it was. The returned view refers to the
// caller's data, not to a copy.
template <class T, class ReadFn>
Result<ByteView> unmarshalWith(ByteView data, T& out, ReadFn read) {
    Reader r(data);
    ASSIGN_OR_RETURN(T value, read(r));
    out = std::move(value);
    return r.rest();
}

}  // namespace

RawValue RawValue::From(const der::Element& element) {
    RawValue out;
    out.Tag = element.tag;
    out.FullBytes = toBytes(element.encoding);
    // The element carries both its whole encoding and its contents; the difference is the header.
    // For 30 03 02 01 05 that is 5 - 3 = 2, and Contents() skips those two bytes.
    out.HeaderLength = element.encoding.size() - element.contents.size();
    return out;
}

void WriteAlgorithmIdentifier(Writer& w, const AlgorithmIdentifier& id) {
    w.AddSequence([&](Writer& a) {
        a.AddOid(id.Algorithm);
        if (id.Parameters) a.AddRaw(id.Parameters->FullBytes);
    });
}

// The tag is a parameter because CMS carries signed attributes under [0] but computes the
// signature over them under the SET tag.
void WriteAttributes(Writer& w, der::Tag tag, const std::vector<Attribute>& attributes) {
    w.AddConstructed(tag, [&](Writer& set) {
        for (const auto& attribute : attributes) {
            set.AddSequence([&](Writer& a) {
                a.AddOid(attribute.Type);
                a.AddRaw(attribute.Value.FullBytes);
            });
        }
    });
}

// ---- requests ----

Status TsRequest::TsSetOidDigest(CryptoHash hash, std::span<const uint8_t> digest) {
    // The new imprint is built in a local and assigned last, so a wrong digest length leaves the
    // request untouched. SHA-256, for example, needs exactly 32 bytes.
    std::optional<size_t> size = HashSize(hash);
    if (!size) programmingError("crypto: requested hash function is unavailable");
    if (digest.size() != *size) return ErrInvalidDigest;
    const HashAlgorithm* row = HashAlgorithmByCrypto(hash);
    if (row == nullptr) programmingError("timesign: hash function has no object identifier");
    auto oid = der::Oid::FromString(row->OID);
    if (!oid) programmingError("timesign: malformed object identifier in the registry");
    // The qualified name is needed because inside TsRequest the plain name MsHash means the
    // member, not the type.
    time3161::MsHash replacement;
    replacement.HashAlgorithm.Algorithm = std::move(*oid);
    replacement.HashedMessage.assign(digest.begin(), digest.end());
    MsHash = std::move(replacement);
    return {};
}

Status TsRequest::TsRandom() {
    uint8_t bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return Error("crypto/rand: " + ossl::LastError());
    // Random holds no leading zero bytes, so they are skipped: a draw that starts 00 00 7f is
    // stored as 14 bytes. Random is assigned only after the random source has succeeded.
    size_t start = 0;
    while (start < sizeof bytes && bytes[start] == 0) start++;
    Random = Bytes(bytes + start, bytes + sizeof bytes);
    return {};
}

Result<Bytes> TsRequest::Marshal() const {
    Writer w;
    w.AddSequence([&](Writer& s) {
        s.AddInteger(Version);
        writeMsHash(s, MsHash);
        if (ReqPolicy) s.AddOid(*ReqPolicy);
        // The nonce is an unsigned number, while a DER INTEGER is signed: a first byte of 0x80 or
        // more written as it stands would read as negative.
        if (Random) s.AddUnsignedInteger(*Random);
        if (CertReq) s.AddBoolean(true);
        if (!Extensions.empty()) writeExtensions(s, kContext0, Extensions);
    });
    // Finish gives the Result for the whole encoding, so a failure reaches the caller here; the
    // writer is used up by the move.
    return std::move(w).Finish();
}

Result<TsRequest> NewTsRequest(CryptoHash hash, std::span<const uint8_t> digest) {
    // Nonce, policy and certificate request keep their defaults; a caller who wants them sets them
    // before Marshal.
    TsRequest request;
    RETURN_IF_ERROR(request.TsSetOidDigest(hash, digest));
    return request;
}

// ---- decoding ----

Result<ByteView> Unmarshal(ByteView data, TsResponse& out) {
    return unmarshalWith(data, out, [](Reader& r) -> Result<TsResponse> {
        ASSIGN_OR_RETURN(Reader seq, r.ReadSequence());
        TsResponse response;
        ASSIGN_OR_RETURN(response.Status, readStatusInfo(seq));
        // A response may end after its status, as a rejection normally does; Token then stays
        // unset.
        if (seq.Peek(der::kSequence)) {
            ASSIGN_OR_RETURN(response.Token, readToken(seq));
        }
        return response;
    });
}

Result<ByteView> Unmarshal(ByteView data, TimeStampToken& out) { return unmarshalWith(data, out, readToken); }
Result<ByteView> Unmarshal(ByteView data, SignedData& out) { return unmarshalWith(data, out, readSignedData); }
Result<ByteView> Unmarshal(ByteView data, SignerInfo& out) { return unmarshalWith(data, out, readSignerInfo); }
Result<ByteView> Unmarshal(ByteView data, TSTInfo& out) { return unmarshalWith(data, out, readTSTInfo); }

Result<ByteView> Unmarshal(ByteView data, IssuerAndSerialNumber& out) {
    return unmarshalWith(data, out, [](Reader& r) -> Result<IssuerAndSerialNumber> {
        ASSIGN_OR_RETURN(Reader seq, r.ReadSequence());
        IssuerAndSerialNumber value;
        ASSIGN_OR_RETURN(der::Element name, seq.ReadElement(der::kSequence));
        // Checked before the name is stored, so that an IssuerName decoded here has the structure
        // of an X.501 name.
        RETURN_IF_ERROR(checkName(name.encoding));
        value.IssuerName = RawValue::From(name);
        ASSIGN_OR_RETURN(value.SerialNumber, readIntegerBytes(seq));
        return value;
    });
}

// Takes the fields in the order TsRequest::Marshal writes them; the two must change together.
Result<ByteView> Unmarshal(ByteView data, TsRequest& out) {
    return unmarshalWith(data, out, [](Reader& r) -> Result<TsRequest> {
        ASSIGN_OR_RETURN(Reader seq, r.ReadSequence());
        TsRequest request;
        ASSIGN_OR_RETURN(request.Version, seq.ReadInt64());
        ASSIGN_OR_RETURN(request.MsHash, readMsHash(seq));
        if (seq.Peek(der::kOid)) {
            ASSIGN_OR_RETURN(request.ReqPolicy, seq.ReadOid());
        }
        if (seq.Peek(der::kInteger)) {
            ASSIGN_OR_RETURN(ByteView nonce, seq.ReadIntegerBytes());
            // Converts the signed content octets to the unsigned form Random holds, which
            // AddUnsignedInteger expects when the request is encoded again.
            ASSIGN_OR_RETURN(request.Random, der::IntegerToUnsigned(nonce));
        }
        if (seq.Peek(der::kBoolean)) {
            ASSIGN_OR_RETURN(request.CertReq, seq.ReadBoolean());
        }
        if (seq.Peek(kContext0)) {
            ASSIGN_OR_RETURN(Reader extensions, seq.ReadConstructed(kContext0));
            ASSIGN_OR_RETURN(request.Extensions, readExtensions(extensions));
        }
        return request;
    });
}

// ---- encoding ----

Result<Bytes> Marshal(const TimeStampToken& token) {
    Writer w;
    writeToken(w, token);
    return std::move(w).Finish();
}

Result<Bytes> Marshal(const SignedData& signedData) {
    Writer w;
    writeSignedData(w, signedData);
    return std::move(w).Finish();
}

Result<Bytes> Marshal(const SignerInfo& signerInfo) {
    Writer w;
    writeSignerInfo(w, signerInfo);
    return std::move(w).Finish();
}

Result<Bytes> Marshal(const TsResponse& response) {
    Writer w;
    w.AddSequence([&](Writer& s) {
        s.AddSequence([&](Writer& status) {
            status.AddInteger(response.Status.Status.value);
            if (!response.Status.StatusString.empty()) {
                // StatusString is already the joined text, so it goes out as a single string
                // inside the sequence.
                status.AddSequence([&](Writer& texts) { texts.AddString(der::kUtf8String, response.Status.StatusString); });
            }
            // Zero stands for no failure code, so the field is left out.
            if (response.Status.FailInfo.value != 0) {
                // One bit set: the failure code.
                const int64_t bit = response.Status.FailInfo.value;
                // The range keeps the bit string at 33 bytes or fewer and a negative number out of
                // the size computation below.
                if (bit < 0 || bit > 255) {
                    status.AddInteger(bit);
                } else {
                    // One byte for the unused-bit count, then data up to the byte holding the bit.
                    // Code 14 gives three bytes, 01 00 02: one unused bit, and 0x80 >> 6 in the
                    // second data byte. lowestBit turns this back into 14.
                    Bytes bits(2 + static_cast<size_t>(bit) / 8, 0);
                    bits[0] = static_cast<uint8_t>(7 - bit % 8);
                    bits[1 + static_cast<size_t>(bit) / 8] = static_cast<uint8_t>(0x80 >> (bit % 8));
                    status.AddElement(der::kBitString, bits);
                }
            }
        });
        if (response.Token) writeToken(s, *response.Token);
    });
    return std::move(w).Finish();
}

// ---- the response's token ----

const SignedData& TsResponse::SignedData() const {
    // A shared constant object lets the method return a reference even without a token. With a
    // token, the reference is valid only as long as the response holds that token.
    static const time3161::SignedData empty;
    return Token ? Token->SignedData : empty;
}

const der::Oid& TsResponse::ContentType() const {
    // Serves the same purpose as in SignedData(): a missing token yields an empty identifier
    // instead of a dangling reference.
    static const der::Oid empty;
    return Token ? Token->ContentType : empty;
}

}  // namespace time3161
