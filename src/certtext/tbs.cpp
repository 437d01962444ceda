// The unique identifiers of a certificate. OpenSSL keeps them, but the
// to-be-signed part is read again here with our own DER reader so that a
// certificate OpenSSL accepted in a form that is not DER is reported rather
// than shown.
#include <optional>
#include <vector>

#include "certtext/internal.h"
#include "ossl/ossl.h"

namespace certtext {

using base::Error;
using base::Result;
using base::Status;

namespace {

// Re-encodes a certificate, walks its to-be-signed part field by field and appends the two unique
// identifiers to a text as colon-separated hex. certUniqueIDs takes the bytes from rawTbs, passes
// them to readTbs and prints only after the whole walk has succeeded, so a parse failure leaves
// the output untouched. The read helpers advance the reader they are given, so they have to be
// called in the order in which the fields are encoded. Bit strings hold their own copy of the
// bytes and do not depend on the encoding they were read from.
struct BitString {
    der::Bytes bytes;  // the bits, left-aligned as encoded
    unsigned unusedBits = 0;

    // The bits with the unused ones dropped from the end, as a number of
    // the same byte length.
    der::Bytes RightAlign() const {
        // The empty case has to leave here, because the first byte is read unconditionally below.
        if (unusedBits == 0 || bytes.empty()) return bytes;
        der::Bytes out(bytes.size());
        out[0] = static_cast<uint8_t>(bytes[0] >> unusedBits);
        for (size_t i = 1; i < bytes.size(); ++i) {
            // Each byte takes its high bits from the tail of the one before: ab c0 with 4 unused
            // bits becomes 0a bc. The cast drops what was shifted above the byte.
            out[i] = static_cast<uint8_t>((bytes[i - 1] << (8 - unusedBits)) | (bytes[i] >> unusedBits));
        }
        return out;
    }
};

Result<BitString> bitStringFrom(der::ByteView contents) {
    if (contents.empty()) return Error("der: empty bit string");
    unsigned unused = contents[0];
    // The first octet counts the unused bits, 0 to 7, and must be 0 when nothing follows it. The
    // unused bits themselves must be zero: a count of 4 gives the mask 0x0f, so a last byte of c0
    // passes and c1 is refused.
    if (unused > 7 || (contents.size() == 1 && unused != 0) ||
        (unused != 0 && (contents.back() & ((1u << unused) - 1)) != 0))
        return Error("der: invalid padding bits in bit string");
    BitString out;
    out.bytes.assign(contents.begin() + 1, contents.end());
    out.unusedBits = unused;
    return out;
}

Status readAlgorithmIdentifier(der::Reader& in) {
    ASSIGN_OR_RETURN(der::Reader alg, in.ReadSequence());
    ASSIGN_OR_RETURN(der::Oid oid, alg.ReadOid());
    (void)oid;
    // The parameters may be absent or a single element; a second one fails at ExpectEnd.
    if (!alg.empty()) RETURN_IF_ERROR(alg.ReadElement());
    return alg.ExpectEnd();
}

Status readTime(der::Reader& in) {
    if (in.Peek(der::kUtcTime)) {
        RETURN_IF_ERROR(in.ReadElement(der::kUtcTime));
    } else {
        RETURN_IF_ERROR(in.ReadElement(der::kGeneralizedTime));
    }
    return {};
}

Status readExtension(der::Reader& list) {
    ASSIGN_OR_RETURN(der::Reader ext, list.ReadSequence());
    ASSIGN_OR_RETURN(der::Oid oid, ext.ReadOid());
    (void)oid;
    // The critical flag is optional, so it is read only when its tag comes next.
    if (ext.Peek(der::kBoolean)) RETURN_IF_ERROR(ext.ReadBoolean());
    RETURN_IF_ERROR(ext.ReadOctetString());
    return ext.ExpectEnd();
}

struct UniqueIds {
    std::optional<BitString> issuer;
    std::optional<BitString> subject;
};

Result<std::optional<BitString>> readUniqueId(der::Reader& in, uint32_t number) {
    // The tag is implicit: it replaces the bit string's own tag, so the contents start directly
    // with the count of unused bits.
    ASSIGN_OR_RETURN(std::optional<der::Element> e, in.ReadOptionalElement(der::ContextTag(number, false)));
    if (!e) return std::optional<BitString>();
    ASSIGN_OR_RETURN(BitString bits, bitStringFrom(e->contents));
    return std::optional<BitString>(std::move(bits));
}

// tbsCertificate: version, serial number, signature algorithm, issuer,
// validity, subject, public key, issuer and subject unique identifiers,
// extensions; nothing may follow it.
Result<UniqueIds> readTbs(der::ByteView raw) {
    der::Reader outer(raw);
    ASSIGN_OR_RETURN(der::Reader tbs, outer.ReadSequence());
    RETURN_IF_ERROR(outer.ExpectEnd());

    // The version sits inside an explicit tag, so its integer needs a reader of its own. When it
    // is absent the walk goes straight on to the serial number.
    ASSIGN_OR_RETURN(std::optional<der::Element> version, tbs.ReadOptionalElement(der::ContextTag(0, true)));
    if (version) {
        der::Reader v(version->contents);
        RETURN_IF_ERROR(v.ReadInt64());
        RETURN_IF_ERROR(v.ExpectEnd());
    }
    RETURN_IF_ERROR(tbs.ReadIntegerBytes());
    RETURN_IF_ERROR(readAlgorithmIdentifier(tbs));
    RETURN_IF_ERROR(tbs.ReadElement());  // issuer
    {
        ASSIGN_OR_RETURN(der::Reader validity, tbs.ReadSequence());
        RETURN_IF_ERROR(readTime(validity));
        RETURN_IF_ERROR(readTime(validity));
        RETURN_IF_ERROR(validity.ExpectEnd());
    }
    RETURN_IF_ERROR(tbs.ReadElement());  // subject
    {
        ASSIGN_OR_RETURN(der::Reader key, tbs.ReadSequence());
        RETURN_IF_ERROR(readAlgorithmIdentifier(key));
        ASSIGN_OR_RETURN(der::Element bits, key.ReadElement(der::kBitString));
        RETURN_IF_ERROR(bitStringFrom(bits.contents));
        RETURN_IF_ERROR(key.ExpectEnd());
    }
    UniqueIds ids;
    // The issuer's identifier has to come before the subject's. In the reverse order the issuer's
    // would be taken as absent here and then be left over for ExpectEnd to refuse.
    ASSIGN_OR_RETURN(ids.issuer, readUniqueId(tbs, 1));
    ASSIGN_OR_RETURN(ids.subject, readUniqueId(tbs, 2));
    ASSIGN_OR_RETURN(std::optional<der::Element> extensions, tbs.ReadOptionalElement(der::ContextTag(3, true)));
    if (extensions) {
        der::Reader field(extensions->contents);
        ASSIGN_OR_RETURN(der::Reader list, field.ReadSequence());
        RETURN_IF_ERROR(field.ExpectEnd());
        while (!list.empty()) RETURN_IF_ERROR(readExtension(list));
    }
    RETURN_IF_ERROR(tbs.ExpectEnd());
    return ids;
}

// The encoding of the to-be-signed part as the certificate carries it.
Result<der::Bytes> rawTbs(const X509* cert) {
    const der::Bytes whole = ossl::EncodeDer(i2d_X509, cert);
    if (whole.empty()) return Error("cannot encode the certificate");
    der::Reader in(whole);
    ASSIGN_OR_RETURN(der::Reader certificate, in.ReadSequence());
    ASSIGN_OR_RETURN(der::Element tbs, certificate.ReadElement());
    // Copied into an owning buffer, because the encoding in `whole` ends with this function.
    return der::Bytes(tbs.encoding.begin(), tbs.encoding.end());
}

void printUniqueId(std::string& out, const char* label, const std::optional<BitString>& id) {
    if (!id) return;
    der::Bytes bytes = id->RightAlign();
    // An identifier of zero bits prints nothing, just like an absent one.
    if (bytes.empty()) return;
    // The first byte is written apart from the rest so that colons stand only between bytes, as in
    // "0a:bc".
    appendf(out, "%8s%s: %02x", "", label, bytes[0]);
    for (size_t i = 1; i < bytes.size(); ++i) appendf(out, ":%02x", bytes[i]);
    out += "\n";
}

}  // namespace

Status certUniqueIDs(std::string& out, const X509* cert) {
    auto fail = [](const Error& e) {
        return Error("certinfo: Error parsing TBS unique attributes: " + e.message() + "\n");
    };
    auto raw = rawTbs(cert);
    if (!raw) return fail(raw.error());
    auto ids = readTbs(*raw);
    if (!ids) return fail(ids.error());
    printUniqueId(out, "Issuer Unique ID", ids->issuer);
    printUniqueId(out, "Subject Unique ID", ids->subject);
    return {};
}

}  // namespace certtext
