// The extension block of the certificate text.
#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "certtext/internal.h"
#include "ossl/ossl.h"

namespace certtext {

using base::Error;
using base::Result;
using base::Status;

namespace {

// A value decoded by OpenSSL from its ASN.1 description, freed the same way.
struct ItemFree {
    // Has to be the description the value was decoded with, because ASN1_item_free follows it to
    // release the nested parts.
    const ASN1_ITEM* item;
    void operator()(void* p) const { ASN1_item_free(static_cast<ASN1_VALUE*>(p), item); }
};
// The description travels inside the deleter, so it stays with the value when the pointer is moved
// out of a Result.
template <class T>
using Item = std::unique_ptr<T, ItemFree>;

Error oidError(const std::string& dotted) { return Error("certinfo: Error parsing OID " + dotted); }

// The whole extension value decoded as `item`; an error for a value that does
// not decode or leaves bytes over.
template <class T>
Result<Item<T>> decodeItem(const ASN1_ITEM* item, const std::string& value, const std::string& dotted) {
    // ASN1_item_d2i moves `p` forward as it reads, so the end is worked out beforehand for the
    // check on leftover bytes.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data());
    const unsigned char* end = p + value.size();
    ASN1_VALUE* decoded = ASN1_item_d2i(nullptr, &p, static_cast<long>(value.size()), item);
    // Ownership is taken before the check, so a value that decoded but left bytes over is still
    // freed on the error path.
    Item<T> out(reinterpret_cast<T*>(decoded), ItemFree{item});
    if (!out || p != end) {
        // A failed decode leaves entries in OpenSSL's error queue for the thread; clearing them
        // keeps a later call from reporting them as its own.
        ERR_clear_error();
        return oidError(dotted);
    }
    return out;
}

// The title brings its own colon, and the critical mark follows on the same line. The line is
// always ended, so the content starts on a new one.
void header(std::string& out, const char* title, bool critical) {
    appendf(out, "%12s%s", "", title);
    out += critical ? " critical\n" : "\n";
}

// A list: the first item indented by `indent` blanks after `first`, the
// further ones each after `further`, then a line feed; nothing for no items.
void printList(std::string& out, const std::vector<std::string>& items, size_t indent, const char* first,
               const char* further) {
    if (items.empty()) return;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i == 0) {
            out.append(indent, ' ');
            out += first;
        } else {
            // `further` holds both the separator and the repeated label: with "DNS:" and ", DNS:"
            // the names a and b become "DNS:a, DNS:b".
            out += further;
        }
        out += items[i];
    }
    out += "\n";
}

// Uses the DER reader in place of decodeItem, so a bad value returns the reader's own error and
// not the "Error parsing OID" text. The heading may already be in `out` by then, which does no
// harm because CertificateText drops its text on an error.
Status printSubjKeyId(std::string& out, const std::string& value, bool critical) {
    header(out, "X509v3 Subject Key Identifier:", critical);
    der::Reader in(der::AsBytes(value));
    ASSIGN_OR_RETURN(der::ByteView keyId, in.ReadOctetString());
    RETURN_IF_ERROR(in.ExpectEnd());
    for (size_t i = 0; i < keyId.size(); ++i) {
        // The first byte brings the indent and the later ones a colon, so 01 AB prints as "01:AB".
        // An empty identifier leaves an empty line.
        if (i == 0) appendf(out, "%16s%02X", "", keyId[i]);
        else appendf(out, ":%02X", keyId[i]);
    }
    out += "\n";
    return {};
}

Status printKeyUsage(std::string& out, const std::string& value, bool critical, const std::string& dotted) {
    // Indexed by bit number, where bit 0 is the top bit of the first byte. A first byte of A0 has
    // bits 0 and 2 set and gives "Digital Signature, Key Encipherment".
    static const char* const kNames[] = {
        "Digital Signature", "Content Commitment", "Key Encipherment", "Data Encipherment", "Key Agreement",
        "Certificate Sign",  "CRL Sign",           "Encipher Only",    "Decipher Only",
    };
    ASSIGN_OR_RETURN(auto bits, decodeItem<ASN1_BIT_STRING>(ASN1_ITEM_rptr(ASN1_BIT_STRING), value, dotted));
    header(out, "X509v3 Key Usage:", critical);
    std::vector<std::string> names;
    for (int bit = 0; bit < 9; ++bit) {
        // DER drops trailing zero bits, so the string is often shorter than nine bits; OpenSSL
        // reports a bit past the end as 0.
        if (ASN1_BIT_STRING_get_bit(bits.get(), bit) == 1) names.emplace_back(kNames[bit]);
    }
    // printList writes nothing for an empty list, so "None" is then the whole content of the
    // section.
    if (names.empty()) appendf(out, "%16sNone\n", "");
    printList(out, names, 16, "", ", ");
    return {};
}

// An address in its usual text form; nothing for a length that is neither
// IPv4 nor IPv6.
std::optional<std::string> ipText(const ASN1_OCTET_STRING* address) {
    std::string bytes = stringBytes(address);
    char text[INET6_ADDRSTRLEN] = {};
    // inet_ntop takes no length and reads 4 or 16 bytes according to the family, so the size has
    // to be tested before the call. The buffer is sized for the longer IPv6 form.
    if (bytes.size() == 4 && inet_ntop(AF_INET, bytes.data(), text, sizeof text) != nullptr) return std::string(text);
    if (bytes.size() == 16 && inet_ntop(AF_INET6, bytes.data(), text, sizeof text) != nullptr) return std::string(text);
    return std::nullopt;
}

Status printSubjAltNames(std::string& out, const std::string& value, bool critical, const std::string& dotted) {
    ASSIGN_OR_RETURN(auto names, decodeItem<GENERAL_NAMES>(ASN1_ITEM_rptr(GENERAL_NAMES), value, dotted));
    // Names are gathered by kind first, so the output has DNS names, then mail addresses, then IP
    // addresses, whatever their order in the certificate.
    std::vector<std::string> dns, email, ip;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        switch (name->type) {
        case GEN_DNS: dns.push_back(displayText(stringBytes(name->d.dNSName))); break;
        case GEN_EMAIL: email.push_back(displayText(stringBytes(name->d.rfc822Name))); break;
        case GEN_IPADD: {
            std::optional<std::string> text = ipText(name->d.iPAddress);
            // One address of a wrong length fails the whole certificate text, even if the other
            // names are fine.
            if (!text) return oidError(dotted);
            ip.push_back(*text);
            break;
        }
        // Other kinds, such as URIs and directory names, are passed over without a trace. If there
        // is nothing else, the heading stands alone.
        default: break;
        }
    }
    header(out, "X509v3 Subject Alternative Name:", critical);
    printList(out, dns, 16, "DNS:", ", DNS:");
    printList(out, email, 16, "email:", ", email:");
    printList(out, ip, 16, "IP Address:", ", IP Address:");
    return {};
}

// Shown only when the value decodes: "CA:TRUE" or "CA:FALSE" and the path
// length when one above zero, or zero itself, is set.
void printBasicConstraints(std::string& out, const std::string& value, bool critical, const std::string& dotted) {
    auto constraints = decodeItem<BASIC_CONSTRAINTS>(ASN1_ITEM_rptr(BASIC_CONSTRAINTS), value, dotted);
    // The decoding error ends here and goes no further, which is why this printer returns no
    // Status. The heading comes after the check, so a bad value leaves no sign in the text.
    if (!constraints) return;
    header(out, "X509v3 Basic Constraints:", critical);
    appendf(out, "%16sCA:%s", "", (*constraints)->ca ? "TRUE" : "FALSE");
    const ASN1_INTEGER* pathlen = (*constraints)->pathlen;
    // A missing path length stays a null pointer, which the tests below treat as "not set".
    OsslPtr<BIGNUM> n(pathlen != nullptr ? ASN1_INTEGER_to_BN(pathlen, nullptr) : nullptr);
    if (n && BN_is_zero(n.get())) {
        out += ", pathlen:0\n";
    } else if (!n || BN_is_negative(n.get())) {
        out += "\n";
    } else {
        appendf(out, ", pathlen:%s\n", decimalText(n.get()).c_str());
    }
}

Status printNameConstraints(std::string& out, const std::string& value, bool critical, const std::string& dotted) {
    ASSIGN_OR_RETURN(auto constraints, decodeItem<NAME_CONSTRAINTS>(ASN1_ITEM_rptr(NAME_CONSTRAINTS), value, dotted));
    header(out, "X509v3 Name Constraints:", critical);
    std::vector<std::string> permitted;
    const STACK_OF(GENERAL_SUBTREE)* subtrees = constraints->permittedSubtrees;
    // The permitted list is optional and may be null; OpenSSL then reports a count of -1 and the
    // loop does not run.
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(subtrees); ++i) {
        const GENERAL_SUBTREE* subtree = sk_GENERAL_SUBTREE_value(subtrees, i);
        // `base->d` is a union, so the type is checked before dNSName is read. Permitted subtrees
        // of other kinds are left out, and excluded subtrees are not looked at.
        if (subtree->base != nullptr && subtree->base->type == GEN_DNS)
            permitted.push_back(displayText(stringBytes(subtree->base->d.dNSName)));
    }
    // Needs its own test because printList would stay silent on an empty list and leave this label
    // with nothing under it.
    if (!permitted.empty()) appendf(out, "%16sPermitted:\n", "");
    printList(out, permitted, 18, "", ", ");
    return {};
}

Status printCrlDistributionPoints(std::string& out, const std::string& value, bool critical,
                                  const std::string& dotted) {
    ASSIGN_OR_RETURN(auto points, decodeItem<CRL_DIST_POINTS>(ASN1_ITEM_rptr(CRL_DIST_POINTS), value, dotted));
    header(out, "X509v3 CRL Distribution Points:", critical);
    std::vector<std::string> uris;
    for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
        // Type 0 is the full name form. The name is a union, so for a relative name, type 1,
        // reading `fullname` would misread the memory.
        if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            // URIs from all the points go into one list, so the text does not show which point a
            // URI came from.
            if (name->type == GEN_URI) uris.push_back(displayText(stringBytes(name->d.uniformResourceIdentifier)));
        }
    }
    if (uris.empty()) return {};
    for (size_t i = 0; i < uris.size(); ++i) {
        // The leading line feed puts a blank line under the heading, and the "Full Name:" label is
        // written once, before the first URI. Later URIs continue the same line.
        if (i == 0) appendf(out, "\n%16sFull Name:\n%18sURI:%s", "", "", uris[i].c_str());
        else appendf(out, ", URI:%s", uris[i].c_str());
    }
    out += "\n\n";
    return {};
}

Status printPolicies(std::string& out, const std::string& value, bool critical, const std::string& dotted) {
    ASSIGN_OR_RETURN(auto policies,
                     decodeItem<CERTIFICATEPOLICIES>(ASN1_ITEM_rptr(CERTIFICATEPOLICIES), value, dotted));
    header(out, "X509v3 Certificate Policies:", critical);
    for (int i = 0; i < sk_POLICYINFO_num(policies.get()); ++i) {
        const POLICYINFO* info = sk_POLICYINFO_value(policies.get(), i);
        // Just the policy identifier is shown; qualifiers, such as a link to a practice statement,
        // are not.
        appendf(out, "%16sPolicy: %s\n", "", oidText(info->policyid).c_str());
    }
    return {};
}

Status printAuthorityKeyId(std::string& out, const std::string& value, bool critical, const std::string& dotted) {
    ASSIGN_OR_RETURN(auto keyId, decodeItem<AUTHORITY_KEYID>(ASN1_ITEM_rptr(AUTHORITY_KEYID), value, dotted));
    header(out, "X509v3 Authority Key Identifier:", critical);
    appendf(out, "%16skeyid", "");
    // Every byte has a colon before it, the first one included, since it follows the label: 01 AB
    // gives "keyid:01:AB". A value that names the issuer and serial number instead of a key leaves
    // the bare label.
    for (char c : stringBytes(keyId->keyid)) appendf(out, ":%02X", static_cast<unsigned char>(c));
    out += "\n";
    return {};
}

// The purposes the certificate library knows by name; the four after the
// standard ten are recognised but shown as "UNKNOWN".
struct Purpose {
    // Compared as text with the result of oidText, so it must be written in plain dotted form.
    const char* oid;
    const char* name;
};
const Purpose kPurposes[] = {
    {"2.5.29.37.0", "Any Usage"},
    {"1.3.6.1.5.5.7.3.1", "TLS Web Server Authentication"},
    {"1.3.6.1.5.5.7.3.2", "TLS Web Client Authentication"},
    {"1.3.6.1.5.5.7.3.3", "Code Signing"},
    {"1.3.6.1.5.5.7.3.4", "E-mail Protection"},
    {"1.3.6.1.5.5.7.3.5", "IPSec End System"},
    {"1.3.6.1.5.5.7.3.6", "IPSec Tunnel"},
    {"1.3.6.1.5.5.7.3.7", "IPSec User"},
    {"1.3.6.1.5.5.7.3.8", "Time Stamping"},
    {"1.3.6.1.5.5.7.3.9", "OCSP Signing"},
    {"1.3.6.1.4.1.311.10.3.3", "UNKNOWN"},    // Microsoft server gated crypto
    {"2.16.840.1.113730.4.1", "UNKNOWN"},     // Netscape server gated crypto
    {"1.3.6.1.4.1.311.2.1.22", "UNKNOWN"},    // Microsoft commercial code signing
    {"1.3.6.1.4.1.311.61.1.1", "UNKNOWN"},    // Microsoft kernel code signing
};

Status printExtKeyUsage(std::string& out, const std::string& value, bool critical, const std::string& dotted) {
    ASSIGN_OR_RETURN(auto usages, decodeItem<EXTENDED_KEY_USAGE>(ASN1_ITEM_rptr(EXTENDED_KEY_USAGE), value, dotted));
    header(out, "X509v3 Extended Key Usage:", critical);
    std::vector<std::string> names;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
        std::string oid = oidText(sk_ASN1_OBJECT_value(usages.get(), i));
        // A purpose missing from the table is dropped from the list, unlike the entries marked
        // "UNKNOWN", which do appear. A certificate with nothing but unlisted purposes shows the
        // heading alone.
        for (const Purpose& p : kPurposes) {
            if (oid == p.oid) {
                names.emplace_back(p.name);
                break;
            }
        }
    }
    printList(out, names, 16, "", ", ");
    return {};
}

Status printAuthorityInfoAccess(std::string& out, const std::string& value, bool critical,
                                const std::string& dotted) {
    ASSIGN_OR_RETURN(auto access,
                     decodeItem<AUTHORITY_INFO_ACCESS>(ASN1_ITEM_rptr(AUTHORITY_INFO_ACCESS), value, dotted));
    header(out, "Authority Information Access:", critical);
    std::vector<std::string> ocsp, issuers;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
        const ACCESS_DESCRIPTION* d = sk_ACCESS_DESCRIPTION_value(access.get(), i);
        // The location is a union as well, so anything but a URI is skipped before its text is
        // read.
        if (d->location == nullptr || d->location->type != GEN_URI) continue;
        std::string method = oidText(d->method);
        std::string uri = displayText(stringBytes(d->location->d.uniformResourceIdentifier));
        if (method == "1.3.6.1.5.5.7.48.1") ocsp.push_back(uri);
        else if (method == "1.3.6.1.5.5.7.48.2") issuers.push_back(uri);
    }
    // The OCSP line comes before the issuer line whatever the order in the value. Two responders a
    // and b give "OCSP - URI:a,URI:b".
    printList(out, ocsp, 16, "OCSP - URI:", ",URI:");
    printList(out, issuers, 16, "CA Issuers - URI:", ",URI:");
    // Closes the section with a blank line, even when neither list had an entry.
    out += "\n";
    return {};
}

// Decodes each character to its code point and checks the number as well as the bit patterns. Here
// `n` is the count of continuation bytes, one less than the length of the sequence.
bool validUtf8(der::ByteView s) {
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = s[i];
        size_t n;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; }
        else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; }
        else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; }
        else return false;
        // `i` is below the size here, so the subtraction cannot wrap. A sequence cut off by the
        // end of the input is refused before its bytes are read.
        if (s.size() - i - 1 < n) return false;
        for (size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // The smallest code point that needs each length, indexed by `n`. It catches overlong
        // forms: C0 80 decodes to 0, which is below 0x80, while E2 82 AC gives 0x20ac and passes.
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // The four-byte pattern can reach past the end of Unicode: F4 90 80 80 gives 0x110000.
        // Surrogates are not characters and are refused too.
        if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n + 1;
    }
    return true;
}

// Has no four-byte form, so `cp` must not exceed 0xffff. The caller meets this because it passes
// single 16-bit units with surrogates already refused. 0xe9 becomes C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// One character string as text: the ASCII and UTF-8 forms as they are, a
// T61String byte for byte, a BMPString (UCS-2) converted to UTF-8.
Result<std::string> characterString(der::ByteView value) {
    der::Reader in(value);
    ASSIGN_OR_RETURN(der::Element e, in.ReadElement());
    RETURN_IF_ERROR(in.ExpectEnd());
    // The tag number means a string type just within the universal class, so the class is tested
    // before the switch. Strings in the constructed form, split into pieces, are refused as well.
    if (e.tag.cls != der::Class::kUniversal || e.tag.constructed) return Error("not a character string");
    auto ascii = [&] {
        for (uint8_t c : e.contents)
            if (c >= 0x80) return false;
        return true;
    };
    switch (e.tag.number) {
    case 12:  // UTF8String
        if (!validUtf8(e.contents)) return Error("invalid UTF-8");
        return der::AsText(e.contents);
    case 18:  // NumericString
    case 19:  // PrintableString
    case 22:  // IA5String
    case 26:  // VisibleString
        if (!ascii()) return Error("invalid character");
        return der::AsText(e.contents);
    case 20:  // T61String
        return der::AsText(e.contents);
    case 30: {  // BMPString
        // An even size is what keeps the read of `i + 1` below inside the contents.
        if (e.contents.size() % 2 != 0) return Error("invalid BMPString");
        std::string out;
        for (size_t i = 0; i < e.contents.size(); i += 2) {
            // The units are big-endian: 00 E9 gives 0xe9.
            uint32_t cp = (uint32_t{e.contents[i]} << 8) | e.contents[i + 1];
            // UCS-2 has no surrogate pairs, so half of one cannot stand for a character.
            if (cp >= 0xd800 && cp <= 0xdfff) return Error("invalid BMPString");
            appendUtf8(out, cp);
        }
        return out;
    }
    default: return Error("not a character string");
    }
}

Status printNetscapeComment(std::string& out, const std::string& value, bool critical, const std::string& dotted) {
    auto comment = characterString(der::AsBytes(value));
    // The particular reason from characterString is replaced by the common error for the
    // extension. Nothing has been written at this point.
    if (!comment) return oidError(dotted);
    appendf(out, "%12sNetscape Comment:%s\n%16s%s\n", "", critical ? " critical" : "", "", displayText(*comment).c_str());
    return {};
}

// Picks the printer by object identifier. The number form serves the switch over the standard
// 2.5.29 family, and the dotted text serves the comparisons for the others and the error messages.
Status printExtension(std::string& out, const X509_EXTENSION* ext) {
    const ASN1_OBJECT* obj = X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext));
    std::string dotted = oidText(obj);
    der::Oid oid = oidOf(obj);
    bool critical = X509_EXTENSION_get_critical(ext) > 0;
    // These are the contents of the OCTET STRING that wraps each extension, so the printers
    // receive the inner encoding.
    std::string value = stringBytes(X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext)));
    const std::vector<uint64_t>& arcs = oid.arcs();
    // The size is tested first, so a default Oid or a shorter one is not indexed out of range, and
    // a longer identifier below 2.5.29 does not match.
    if (arcs.size() == 4 && arcs[0] == 2 && arcs[1] == 5 && arcs[2] == 29) {
        switch (arcs[3]) {
        case 14: return printSubjKeyId(out, value, critical);
        case 15: return printKeyUsage(out, value, critical, dotted);
        case 17: return printSubjAltNames(out, value, critical, dotted);
        // The one case with no error to pass on, so success is returned separately.
        case 19: printBasicConstraints(out, value, critical, dotted); return {};
        case 30: return printNameConstraints(out, value, critical, dotted);
        case 31: return printCrlDistributionPoints(out, value, critical, dotted);
        case 32: return printPolicies(out, value, critical, dotted);
        case 35: return printAuthorityKeyId(out, value, critical, dotted);
        case 37: return printExtKeyUsage(out, value, critical, dotted);
        default:
            appendf(out, "Unknown extension 2.5.29.%llu\n", static_cast<unsigned long long>(arcs[3]));
            return {};
        }
    }
    if (dotted == "1.3.6.1.5.5.7.1.1") return printAuthorityInfoAccess(out, value, critical, dotted);
    if (dotted == "2.16.840.1.113730.1.13") return printNetscapeComment(out, value, critical, dotted);
    // An unrecognised extension is named and does not count as an error, even when it is marked
    // critical; the mark is not shown.
    appendf(out, "%12sUnknown extension %s\n", "", dotted.c_str());
    return {};
}

}  // namespace

Status printExtensions(std::string& out, const X509* cert) {
    appendf(out, "%8sX509v3 extensions:\n", "");
    int count = X509_get_ext_count(cert);
    // Keeps the order of the certificate and stops at the first extension that fails. The pointers
    // from X509_get_ext belong to the certificate and are not freed here.
    for (int i = 0; i < count; ++i) RETURN_IF_ERROR(printExtension(out, X509_get_ext(cert, i)));
    out += "\n";
    return {};
}

}  // namespace certtext
