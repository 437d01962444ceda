// The certificate text: fixture certificates and certificates built here
// from a readable description (version 1, unique identifiers, empty names,
// every extension form), against texts written from the listing's formats,
// and the lines it shares with `openssl x509 -text`.
#include "certtext/certtext.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/process.h"
#include "der/der.h"
#include "fixtures/pki/pki.h"
#include "ossl/ossl.h"
#include "support/testsupport.h"

namespace {

using der::Bytes;

// ---------------------------------------------------------------------------
// Certificates from a description, encoded with our DER writer and signed
// with OpenSSL.

der::Oid oid(const std::string& dotted) { return *der::Oid::FromString(dotted); }

// Turns a writer failure into an exception, so a badly built fixture stops the test with the
// writer's message instead of passing half-encoded bytes on to the parser.
Bytes finish(der::Writer& w) {
    auto out = w.Finish();
    if (!out) throw std::runtime_error(out.error().message());
    return *out;
}

// Gives `body` a fresh writer and returns the finished bytes. Because each helper yields a
// complete element, results can be nested later with AddRaw or placed inside an OCTET STRING
// without sharing a writer.
template <class Body>
Bytes encode(Body body) {
    der::Writer w;
    body(w);
    return finish(w);
}

// A name with one attribute per RDN, in order; C as PrintableString, the
// others as UTF8String.
Bytes Name(const std::vector<std::pair<std::string, std::string>>& attributes) {
    return encode([&](der::Writer& w) {
        w.AddSequence([&](der::Writer& seq) {
            for (const auto& [type, value] : attributes) {
                seq.AddSetOf([&](der::Writer& set) {
                    set.AddSequence([&](der::Writer& atv) {
                        atv.AddOid(oid(type));
                        atv.AddString(type == "2.5.4.6" ? der::kPrintableString : der::kUtf8String, value);
                    });
                });
            }
        });
    });
}

// One row of the extension tables. The constructor lets a table write just `{oid, critical,
// value}`. When `raw` is set, MakeCertDer copies it and ignores the other three, which allows
// encodings the writer would not produce.
struct Extension {
    Extension(std::string o, bool c, Bytes v, std::optional<Bytes> r = std::nullopt)
        : oid(std::move(o)), critical(c), value(std::move(v)), raw(std::move(r)) {}
    std::string oid;
    bool critical = false;
    // The DER that goes inside the extnValue OCTET STRING; MakeCertDer adds that wrapper. An
    // extension whose own type is an OCTET STRING, such as the subject key identifier, therefore
    // needs a second wrapper from OctetString().
    Bytes value;
    // The whole Extension element as given, instead of the three fields.
    std::optional<Bytes> raw;
};

// Everything a test may vary about a certificate. The defaults alone give a valid RSA certificate
// signed with its own key, so a test sets only the fields it is about.
struct Spec {
    // The encoded number is one less than the version shown: 2 here is listed as "Version: 3
    // (0x2)".
    std::optional<int64_t> version = 2;  // the [0] field; absent for version 1
    // Written unchanged as big-endian two's complement, so the sign is up to the caller: {0x00,
    // 0xff} is 255 while {0xff} is -1. The default is 0x1002, or 4098.
    Bytes serial = {0x10, 0x02};         // INTEGER contents
    Bytes issuer = Name({{"2.5.4.10", "brimor test PKI"}, {"2.5.4.3", "test issuer"}});
    Bytes subject = Name({{"2.5.4.10", "brimor test PKI"}, {"2.5.4.3", "test subject"}});
    // UTCTime in the form YYMMDDhhmmssZ, with a two-digit year: 240305070809Z is 5 March 2024,
    // 07:08:09 UTC.
    std::string notBefore = "240305070809Z";
    std::string notAfter = "341211235958Z";
    // Borrowed pointers. Whoever fills them in must keep the keys alive until MakeCertDer has
    // returned.
    EVP_PKEY* key = nullptr;     // subject key; the shared RSA key when null
    EVP_PKEY* signer = nullptr;  // the subject key when null
    std::optional<Bytes> issuerUid;   // BIT STRING contents (unused-bit count first)
    std::optional<Bytes> subjectUid;
    std::vector<Extension> extensions;
    bool extensionsField = true;  // write [3] when there are extensions
};

// The static shared_ptr holds the key until the process ends, so the raw pointer stays valid for
// callers. Repeated calls return the same key, which is why a test can build the expected modulus
// from rsaKey() after MakeCertDer has used it as the default.
EVP_PKEY* rsaKey() {
    static std::shared_ptr<EVP_PKEY> key = pki::Pki::Get().LeafKey(pki::Algorithm::kRsa);
    return key.get();
}

// The two members must describe the same scheme: `algorithm` is what the certificate claims and
// `md` is what sign() really uses. `md` is null for Ed25519.
struct SignatureChoice {
    Bytes algorithm;  // AlgorithmIdentifier
    const EVP_MD* md;
};

// Picks the algorithm identifier and digest from the signer's key type, not the subject's. RSA is
// the fall-through, so a further key type needs a line of its own above the last return or it
// would be labelled as SHA-256 with RSA. The RSA identifier carries an explicit NULL parameter;
// the others leave the parameters out.
SignatureChoice signatureFor(EVP_PKEY* key) {
    auto alg = [](const char* dotted, bool nullParams) {
        return encode([&](der::Writer& w) {
            w.AddSequence([&](der::Writer& s) {
                s.AddOid(oid(dotted));
                if (nullParams) s.AddNull();
            });
        });
    };
    if (EVP_PKEY_is_a(key, "SM2")) return {alg("1.2.156.10197.1.501", false), EVP_sm3()};
    if (EVP_PKEY_is_a(key, "EC")) return {alg("1.2.840.10045.4.3.2", false), EVP_sha256()};
    // Ed25519 does its own hashing, and EVP_DigestSignInit accepts no digest for it.
    if (EVP_PKEY_is_a(key, "ED25519")) return {alg("1.3.101.112", false), nullptr};
    if (EVP_PKEY_is_a(key, "DSA")) return {alg("2.16.840.1.101.3.4.3.2", false), EVP_sha256()};
    return {alg("1.2.840.113549.1.1.11", true), EVP_sha256()};
}

// Uses the one-shot EVP_DigestSign because Ed25519 has no update and final steps in OpenSSL. It is
// called twice: with a null output to learn the largest size, then to sign.
Bytes sign(EVP_PKEY* key, const EVP_MD* md, der::ByteView data) {
    OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) != 1) throw std::runtime_error("sign init");
    // SM2 hashes the signer's identifier ahead of the message, so it has to be set after the init
    // call has produced `pctx` and before any data is signed. `pctx` belongs to `ctx` and is not
    // freed here.
    if (EVP_PKEY_is_a(key, "SM2")) EVP_PKEY_CTX_set1_id(pctx, pki::kSm2Id, 16);
    size_t n = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1) throw std::runtime_error("sign");
    Bytes out(n);
    if (EVP_DigestSign(ctx.get(), out.data(), &n, data.data(), data.size()) != 1) throw std::runtime_error("sign");
    // The first call reports an upper bound. ECDSA, SM2 and DSA signatures are DER pairs of
    // integers whose length varies, so the buffer is cut to what was written: a P-256 signature
    // may take 70 bytes of the 72 allowed for.
    out.resize(n);
    return out;
}

// Returns the complete SubjectPublicKeyInfo element. With a null `buf`, i2d_PUBKEY allocates the
// output itself, so it is copied and then released with OPENSSL_free.
Bytes publicKeyInfo(EVP_PKEY* key) {
    unsigned char* buf = nullptr;
    int n = i2d_PUBKEY(key, &buf);
    if (n <= 0) throw std::runtime_error("i2d_PUBKEY");
    Bytes out(buf, buf + n);
    OPENSSL_free(buf);
    return out;
}

// Builds the certificate in two stages. The to-be-signed part is encoded first and signed as
// finished bytes; the same bytes then go unchanged into the outer SEQUENCE. Encoding that part a
// second time instead would risk a signature over different bytes. A null `key` means the shared
// RSA key, and a null `signer` means the subject key, so by default the certificate is signed with
// its own key.
Bytes MakeCertDer(const Spec& spec) {
    EVP_PKEY* key = spec.key != nullptr ? spec.key : rsaKey();
    EVP_PKEY* signer = spec.signer != nullptr ? spec.signer : key;
    SignatureChoice sig = signatureFor(signer);
    Bytes tbs = encode([&](der::Writer& w) {
        w.AddSequence([&](der::Writer& t) {
            // The version sits in an explicit [0] wrapper around a normal INTEGER. Leaving out the
            // whole field is how version 1 is expressed, since that is the default value.
            if (spec.version) t.AddConstructed(der::ContextTag(0, true), [&](der::Writer& v) { v.AddInteger(*spec.version); });
            t.AddIntegerBytes(spec.serial);
            // The same identifier bytes are written again beside the signature below; X.509
            // requires the inner and outer algorithm to be identical.
            t.AddRaw(sig.algorithm);
            t.AddRaw(spec.issuer);
            t.AddSequence([&](der::Writer& v) {
                v.AddString(der::kUtcTime, spec.notBefore);
                v.AddString(der::kUtcTime, spec.notAfter);
            });
            t.AddRaw(spec.subject);
            t.AddRaw(publicKeyInfo(key));
            // The identifiers are implicitly tagged: [1] and [2] replace the BIT STRING tag, so
            // the contents must already start with the unused-bit count. Bytes {0x04, 0xab, 0xc0}
            // mean 12 bits, with the last four ignored.
            if (spec.issuerUid) t.AddElement(der::ContextTag(1, false), *spec.issuerUid);
            if (spec.subjectUid) t.AddElement(der::ContextTag(2, false), *spec.subjectUid);
            // With no extensions the [3] field is left out altogether, because the Extensions
            // SEQUENCE may not be empty.
            if (spec.extensionsField && !spec.extensions.empty()) {
                t.AddConstructed(der::ContextTag(3, true), [&](der::Writer& f) {
                    f.AddSequence([&](der::Writer& list) {
                        for (const Extension& e : spec.extensions) {
                            if (e.raw) {
                                list.AddRaw(*e.raw);
                                continue;
                            }
                            list.AddSequence([&](der::Writer& x) {
                                x.AddOid(oid(e.oid));
                                // `critical` defaults to FALSE and DER forbids writing a default
                                // value, so the BOOLEAN appears only when true.
                                if (e.critical) x.AddBoolean(true);
                                x.AddOctetString(e.value);
                            });
                        }
                    });
                });
            }
        });
    });
    Bytes signature = sign(signer, sig.md, tbs);
    return encode([&](der::Writer& w) {
        w.AddSequence([&](der::Writer& c) {
            c.AddRaw(tbs);
            c.AddRaw(sig.algorithm);
            // A BIT STRING starts with its count of unused bits. A signature is whole bytes, hence
            // the leading zero.
            Bytes bits = {0};
            bits.insert(bits.end(), signature.begin(), signature.end());
            c.AddElement(der::kBitString, bits);
        });
    });
}

// d2i_X509 moves the pointer it is given past what it read, so it gets the local `p` and not the
// vector's own pointer. A certificate OpenSSL refuses throws here, which keeps fixture mistakes
// apart from errors reported by the listing code.
OsslPtr<X509> Parse(const Bytes& certDer) {
    const unsigned char* p = certDer.data();
    OsslPtr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
    if (!x) throw std::runtime_error("d2i_X509: " + ossl::LastError());
    return x;
}

// Runs the whole path from description to listing. A listing error comes back as "ERROR: " plus
// its message, so Failures can compare it directly and other tests show it in their output. Real
// listings start with "Certificate:", so the two cannot be confused. Encoding and parsing problems
// throw instead.
std::string TextOf(const Spec& spec) {
    auto x = Parse(MakeCertDer(spec));
    auto text = certtext::CertificateText(x.get());
    if (!text) return "ERROR: " + text.error().message();
    return *text;
}

// ---------------------------------------------------------------------------
// Extension values.

Bytes BitString(const std::vector<int>& bits) {
    // Encodes a named bit list, where bit 0 is the highest bit of the first byte. {0, 2} gives top
    // 2, one byte 0x80 | 0x20 = 0xa0 and 5 unused bits, so the contents are 05 a0. Bits 0 to 8
    // need two bytes, ff 80, with 7 unused. An empty list leaves the single count byte 00. Order
    // and duplicates in `bits` do not matter.
    int top = -1;
    for (int b : bits) top = std::max(top, b);
    size_t bytes = top < 0 ? 0 : static_cast<size_t>(top / 8 + 1);
    Bytes contents(1 + bytes, 0);
    for (int b : bits) contents[static_cast<size_t>(1 + b / 8)] |= static_cast<uint8_t>(0x80 >> (b % 8));
    // The count follows from the highest bit set, so trailing zero bits are dropped as DER wants
    // for named bits. The guard keeps the empty list at zero, where `top` is -1.
    if (bytes > 0) contents[0] = static_cast<uint8_t>(7 - top % 8);
    return encode([&](der::Writer& w) { w.AddElement(der::kBitString, contents); });
}

// `ca` is written only when true because FALSE is the default. (true, 0) encodes as 30 06 01 01 ff
// 02 01 00, (false, 0) as 30 03 02 01 00 and (false, nullopt) as the empty SEQUENCE 30 00.
// Negative lengths are passed through for the test that needs one.
Bytes BasicConstraints(bool ca, std::optional<int64_t> pathlen) {
    return encode([&](der::Writer& w) {
        w.AddSequence([&](der::Writer& s) {
            if (ca) s.AddBoolean(true);
            if (pathlen) s.AddInteger(*pathlen);
        });
    });
}

Bytes OctetString(const Bytes& value) {
    return encode([&](der::Writer& w) { w.AddOctetString(value); });
}

// Without a key id the result is an empty SEQUENCE, which is still a valid value because its
// fields are optional. The [0] tag is implicit, so the key id bytes follow it directly.
Bytes AuthorityKeyId(const std::optional<Bytes>& keyId) {
    return encode([&](der::Writer& w) {
        w.AddSequence([&](der::Writer& s) {
            if (keyId) s.AddElement(der::ContextTag(0, false), *keyId);
        });
    });
}

// Serves two extensions with nearly the same shape. Certificate policies hold a SEQUENCE per
// policy with the OID inside (`wrapEach` true); extended key usage lists bare OIDs (`wrapEach`
// false). The wrong flag gives a value that is well-formed DER but of the wrong type.
Bytes OidList(const std::vector<std::string>& oids, bool wrapEach) {
    return encode([&](der::Writer& w) {
        w.AddSequence([&](der::Writer& s) {
            for (const auto& o : oids) {
                if (wrapEach) s.AddSequence([&](der::Writer& info) { info.AddOid(oid(o)); });
                else s.AddOid(oid(o));
            }
        });
    });
}

// GeneralName forms: [1] rfc822Name, [2] dNSName, [6] URI, [7] iPAddress.
struct GeneralName {
    // The context tag number; it also tells the forms apart, as the contents alone do not. `value`
    // holds the raw contents, so an address is 4 or 16 bytes and a test can pass 5 to get a
    // malformed one.
    uint32_t tag;
    Bytes value;
};
GeneralName Dns(const std::string& s) { return {2, Bytes(s.begin(), s.end())}; }
GeneralName Email(const std::string& s) { return {1, Bytes(s.begin(), s.end())}; }
GeneralName Uri(const std::string& s) { return {6, Bytes(s.begin(), s.end())}; }
GeneralName Ip(const Bytes& b) { return {7, b}; }

// Writes the names one after another with no SEQUENCE around them, because the surrounding element
// differs: GeneralNames adds a SEQUENCE, a distribution point uses its own context tag, and an
// access description holds the name directly.
void addNames(der::Writer& w, const std::vector<GeneralName>& names) {
    for (const auto& n : names) w.AddElement(der::ContextTag(n.tag, false), n.value);
}

Bytes GeneralNames(const std::vector<GeneralName>& names) {
    return encode([&](der::Writer& w) { w.AddSequence([&](der::Writer& s) { addNames(s, names); }); });
}

// Each distribution point with a full name of the given URIs.
Bytes CrlDistributionPoints(const std::vector<std::vector<std::string>>& points) {
    // The two nested [0] tags mean different things. The outer one is the distributionPoint field,
    // which is explicit because its type is a CHOICE; the inner one selects fullName and replaces
    // the SEQUENCE tag of the names. Removing either one changes the type of the value.
    return encode([&](der::Writer& w) {
        w.AddSequence([&](der::Writer& list) {
            for (const auto& uris : points) {
                list.AddSequence([&](der::Writer& dp) {
                    dp.AddConstructed(der::ContextTag(0, true), [&](der::Writer& dpn) {
                        dpn.AddConstructed(der::ContextTag(0, true), [&](der::Writer& full) {
                            for (const auto& u : uris) addNames(full, {Uri(u)});
                        });
                    });
                });
            }
        });
    });
}

// Pairs of access method OID and URI, kept in the order given. FullRsaCertificate relies on that
// by putting an issuer entry between two OCSP entries.
Bytes AuthorityInfoAccess(const std::vector<std::pair<std::string, std::string>>& entries) {
    return encode([&](der::Writer& w) {
        w.AddSequence([&](der::Writer& list) {
            for (const auto& [method, uri] : entries) {
                list.AddSequence([&](der::Writer& ad) {
                    ad.AddOid(oid(method));
                    addNames(ad, {Uri(uri)});
                });
            }
        });
    });
}

Bytes NameConstraints(const std::vector<GeneralName>& permitted, const std::vector<GeneralName>& excluded) {
    auto subtrees = [](der::Writer& w, uint32_t tag, const std::vector<GeneralName>& names) {
        // A side without names is left out, since a subtree list may not be empty. Permitted names
        // go under [0] and excluded ones under [1], and each name gets a SEQUENCE of its own that
        // holds only the base, as the minimum and maximum are at their defaults.
        if (names.empty()) return;
        w.AddConstructed(der::ContextTag(tag, true), [&](der::Writer& list) {
            for (const auto& n : names) list.AddSequence([&](der::Writer& st) { addNames(st, {n}); });
        });
    };
    return encode([&](der::Writer& w) {
        w.AddSequence([&](der::Writer& s) {
            subtrees(s, 0, permitted);
            subtrees(s, 1, excluded);
        });
    });
}

Bytes Ia5(const std::string& text) {
    return encode([&](der::Writer& w) { w.AddString(der::kIa5String, text); });
}

// ---------------------------------------------------------------------------
// Expected texts.

std::string hex2(uint8_t b) {
    static const char d[] = "0123456789abcdef";
    return {d[b >> 4], d[b & 15]};
}

// Lines of bytes as a listing shows them: `perLine` bytes each, `indent`
// blanks before each line, a line feed before each line, colons between bytes.
std::string ByteLines(const Bytes& bytes, size_t perLine, size_t indent) {
    // The colon follows each byte except the very last, so a full line that is not the last ends
    // in one. Three bytes 01 02 03 with perLine 2 and indent 1 give "\n 01:02:\n 03". There is no
    // line feed at the end, so callers add their own, and empty input gives an empty string.
    std::vector<std::string> tokens;
    for (uint8_t b : bytes) tokens.push_back(hex2(b));
    std::string out;
    for (size_t start = 0; start < tokens.size(); start += perLine) {
        out += "\n" + std::string(indent, ' ');
        for (size_t i = start; i < std::min(tokens.size(), start + perLine); ++i) {
            out += tokens[i];
            if (i + 1 != tokens.size()) out += ":";
        }
    }
    return out;
}

// Reads a key component as unsigned big-endian bytes. The BIGNUM is allocated by the call and
// released through `owned`. BN_num_bytes counts no leading zeros, so a 2048-bit modulus gives 256
// bytes, without the sign byte its DER form has.
Bytes KeyNumber(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    OsslPtr<BIGNUM> owned(bn);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// The signature pointer is borrowed from `x`, so the bytes are copied. OpenSSL keeps the
// unused-bit count apart from the data, so only the signature itself is returned.
Bytes SignatureBytes(const X509* x) {
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    return Bytes(ASN1_STRING_get0_data(sig), ASN1_STRING_get0_data(sig) + ASN1_STRING_length(sig));
}

// The size and exponent are fixed text, so this fits only 2048-bit keys with exponent 65537, such
// as the shared one. Only the modulus is taken from the key.
std::string RsaKeyBlock(EVP_PKEY* key) {
    return "            Public Key Algorithm: RSA\n"
           "                Public-Key: (2048 bit)\n"
           "                Modulus:" +
           ByteLines(KeyNumber(key, OSSL_PKEY_PARAM_RSA_N), 15, 20) +
           "\n                Exponent: 65537 (0x10001)\n";
}

// Takes the signature from the parsed certificate, since ECDSA, SM2 and DSA signatures normally
// differ on every signing and cannot be written down in advance. Pass the same X509 the text was
// made from.
std::string SignatureBlock(const std::string& name, const X509* x) {
    return "    Signature Algorithm: " + name + ByteLines(SignatureBytes(x), 18, 9) + "\n";
}

// The text between two marker lines (the first included, the second not).
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
    // A missing marker gives "<no ...>" instead of an empty string, so a failed comparison names
    // the line that was not found. The search for `to` starts behind `from`, which matters when
    // the same line also occurs earlier.
    size_t a = text.find(from);
    if (a == std::string::npos) return "<no " + from + ">";
    size_t b = text.find(to, a + from.size());
    if (b == std::string::npos) return "<no " + to + ">";
    return text.substr(a, b - a);
}

// The signature heading occurs twice in a listing, near the top and above the signature bytes.
// Searching from the extensions onwards finds the second one, so the block includes the blank line
// that closes the extensions.
std::string ExtensionBlock(const std::string& text) {
    return Between(text, "        X509v3 extensions:\n", "    Signature Algorithm: ");
}

// ---------------------------------------------------------------------------

TEST(CertificateText, FullRsaCertificate) {
    // Compares a complete listing character by character, with only the modulus and signature
    // filled in from the objects. The inputs are mixed on purpose to pin down grouping and
    // omission, so reordering them changes what is covered.
    Spec spec;
    spec.serial = {0x01, 0x0f, 0x2c};  // 69420
    spec.issuer = Name({{"2.5.4.6", "CN"}, {"2.5.4.8", "Beijing"}, {"2.5.4.10", "brimor"}, {"2.5.4.11", "CA"},
                        {"2.5.4.3", "brimor root"}});
    spec.subject = Name({{"2.5.4.3", "app signer"}, {"2.5.4.10", "brimor"}, {"2.5.4.7", "Haidian"},
                         {"1.2.840.113549.1.9.1", "dev@example.com"}});
    // The listing keeps the order of the extensions but groups inside them. The alternative names
    // go in as DNS, email, DNS, IP, URI, IP and come out as one line per kind with the URI
    // missing. The OCSP entries are joined around the issuer entry, and of the name constraints
    // only the permitted DNS names appear.
    spec.extensions = {
        {"2.5.29.15", true, BitString({0, 2})},
        {"2.5.29.19", true, BasicConstraints(true, 0)},
        {"2.5.29.14", false, OctetString({0x01, 0xab, 0xcd})},
        {"2.5.29.35", false, AuthorityKeyId(Bytes{0xde, 0xad, 0xbe, 0xef})},
        {"2.5.29.32", false, OidList({"1.2.156.115230.9.8.2.1", "2.23.140.1.2.1"}, true)},
        {"2.5.29.37", false, OidList({"1.3.6.1.5.5.7.3.3", "1.3.6.1.5.5.7.3.8"}, false)},
        {"2.5.29.17", false,
         GeneralNames({Dns("a.example"), Email("x@example.com"), Dns("b.example"), Ip({10, 0, 0, 1}),
                       Uri("https://ignored.example/"),
                       Ip({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})})},
        {"2.5.29.31", false, CrlDistributionPoints({{"http://crl.example/a.crl", "http://crl.example/b.crl"}})},
        {"1.3.6.1.5.5.7.1.1", false,
         AuthorityInfoAccess({{"1.3.6.1.5.5.7.48.1", "http://ocsp.example"},
                              {"1.3.6.1.5.5.7.48.2", "http://ca.example/ca.crt"},
                              {"1.3.6.1.5.5.7.48.1", "http://ocsp2.example"}})},
        {"2.5.29.30", true, NameConstraints({Dns(".example.com"), Email("x@y"), Dns(".example.org")}, {Dns("bad.example")})},
        {"2.16.840.1.113730.1.13", false, Ia5("made for the tests")},
        {"2.5.29.16", false, Bytes{0x30, 0x00}},
        {"1.2.156.115230.10.8.1", false, Bytes{'m', 'a', 'c', 'h', 'i', 'n', 'e'}},
    };
    // The parsed certificate is kept because SignatureBlock reads the signature bytes from it
    // further down.
    auto x = Parse(MakeCertDer(spec));
    auto text = certtext::CertificateText(x.get());
    ASSERT_TRUE(text) << text.error().message();

    std::string expected =
        "Certificate:\n"
        "    Data:\n"
        "        Version: 3 (0x2)\n"
        "        Serial Number: 69420 (0x10f2c)\n"
        "    Signature Algorithm: SHA256-RSA\n"
        "        Issuer: C=CN,ST=Beijing,O=brimor,OU=CA,CN=brimor root\n"
        "        Validity\n"
        "            Not Before: Mar 5 07:08:09 2024 UTC\n"
        "            Not After : Dec 11 23:59:58 2034 UTC\n"
        "        Subject: CN=app signer,O=brimor,UnknownOID=2.5.4.7,emailAddress=dev@example.com\n"
        "        Subject Public Key Info:\n" +
        RsaKeyBlock(rsaKey()) +
        "        X509v3 extensions:\n"
        "            X509v3 Key Usage: critical\n"
        "                Digital Signature, Key Encipherment\n"
        "            X509v3 Basic Constraints: critical\n"
        "                CA:TRUE, pathlen:0\n"
        "            X509v3 Subject Key Identifier:\n"
        "                01:AB:CD\n"
        "            X509v3 Authority Key Identifier:\n"
        "                keyid:DE:AD:BE:EF\n"
        "            X509v3 Certificate Policies:\n"
        "                Policy: 1.2.156.115230.9.8.2.1\n"
        "                Policy: 2.23.140.1.2.1\n"
        "            X509v3 Extended Key Usage:\n"
        "                Code Signing, Time Stamping\n"
        "            X509v3 Subject Alternative Name:\n"
        "                DNS:a.example, DNS:b.example\n"
        "                email:x@example.com\n"
        "                IP Address:10.0.0.1, IP Address:2001:db8::1\n"
        "            X509v3 CRL Distribution Points:\n"
        "\n"
        "                Full Name:\n"
        "                  URI:http://crl.example/a.crl, URI:http://crl.example/b.crl\n"
        "\n"
        "            Authority Information Access:\n"
        "                OCSP - URI:http://ocsp.example,URI:http://ocsp2.example\n"
        "                CA Issuers - URI:http://ca.example/ca.crt\n"
        "\n"
        "            X509v3 Name Constraints: critical\n"
        "                Permitted:\n"
        "                  .example.com, .example.org\n"
        "            Netscape Comment:\n"
        "                made for the tests\n"
        "Unknown extension 2.5.29.16\n"
        "            Unknown extension 1.2.156.115230.10.8.1\n"
        "\n" +
        SignatureBlock("SHA256-RSA", x.get());
    EXPECT_EQ(*text, expected);

    // The same certificate from its DER.
    auto fromDer = certtext::CertificateTextFromDer(MakeCertDer(spec));
    ASSERT_TRUE(fromDer);
    // The first 200 characters run from the heading past the issuer into the "Validity" line,
    // enough to show that both entry points describe the same certificate.
    EXPECT_EQ(fromDer->substr(0, 200), expected.substr(0, 200));
}

TEST(CertificateText, ModulusAndSignatureLineCounts) {
    auto x = Parse(MakeCertDer(Spec{}));
    auto text = certtext::CertificateText(x.get());
    ASSERT_TRUE(text);
    auto lines = testsupport::Lines(*text);
    auto modulus = std::find(lines.begin(), lines.end(), "                Modulus:");
    ASSERT_NE(modulus, lines.end());
    // 256 bytes: 17 lines of 15 and one of 1, under 20 blanks.
    const std::regex full("^ {20}([0-9a-f]{2}:){15}$");
    for (int i = 1; i <= 17; ++i) EXPECT_TRUE(std::regex_match(modulus[i], full)) << modulus[i];
    EXPECT_TRUE(std::regex_match(modulus[18], std::regex("^ {20}[0-9a-f]{2}$"))) << modulus[18];
    EXPECT_EQ(modulus[19], "                Exponent: 65537 (0x10001)");
    // A 256-byte signature: 14 lines of 18 and one of 4, under 9 blanks.
    auto sig = std::find(lines.begin(), lines.end(), "    Signature Algorithm: SHA256-RSA");
    ASSERT_NE(sig, lines.end());
    // The same heading was already printed near the top, so the search continues from the line
    // after it to reach the one above the bytes.
    sig = std::find(sig + 1, lines.end(), "    Signature Algorithm: SHA256-RSA");
    ASSERT_NE(sig, lines.end());
    // The heading, 14 full lines and one short line make 16, which also shows that nothing follows
    // the signature in the listing.
    ASSERT_EQ(lines.end() - sig, 16);
    const std::regex sigLine("^ {9}([0-9a-f]{2}:){18}$");
    for (int i = 1; i <= 14; ++i) EXPECT_TRUE(std::regex_match(sig[i], sigLine)) << sig[i];
    EXPECT_TRUE(std::regex_match(sig[15], std::regex("^ {9}([0-9a-f]{2}:){3}[0-9a-f]{2}$"))) << sig[15];
}

// The extension block belongs to version 3 only. The last case encodes version 1, shown as 2, with
// a key usage extension present, and still expects no extension heading.
TEST(CertificateText, VersionOneAndNoExtensions) {
    struct Case {
        const char* name;
        std::optional<int64_t> version;
        std::vector<Extension> extensions;
        const char* versionLine;
    };
    const Case cases[] = {
        {"version 1", std::nullopt, {}, "        Version: 1 (0x0)\n"},
        {"version 3 without extensions", 2, {}, "        Version: 3 (0x2)\n"},
        {"version 2 with an extension", 1, {{"2.5.29.15", false, BitString({0})}}, "        Version: 2 (0x1)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spec spec;
        spec.version = c.version;
        spec.extensions = c.extensions;
        std::string text = TextOf(spec);
        EXPECT_NE(text.find(c.versionLine), std::string::npos) << text;
        EXPECT_EQ(text.find("X509v3 extensions"), std::string::npos) << text;
        // The key block runs straight into the signature.
        EXPECT_NE(text.find("Exponent: 65537 (0x10001)\n    Signature Algorithm: SHA256-RSA\n"), std::string::npos);
    }
}

// The rows cover zero, the leading 00 that keeps 0xff positive, a negative number, and 20 bytes
// starting with 7f. That last one is 2^159 - 1, far beyond 64 bits, so the decimal form has to
// come from big-number arithmetic.
TEST(CertificateText, SerialNumbers) {
    struct Case {
        Bytes serial;
        const char* line;
    };
    const Case cases[] = {
        {{0x00}, "        Serial Number: 0 (0x0)\n"},
        {{0x01}, "        Serial Number: 1 (0x1)\n"},
        {{0x00, 0xff}, "        Serial Number: 255 (0xff)\n"},
        {{0xff}, "        Serial Number: -1 (-0x1)\n"},
        {{0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
          0xff, 0xff},
         "        Serial Number: 730750818665451459101842416358141509827966271487 "
         "(0x7fffffffffffffffffffffffffffffffffffffff)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Spec spec;
        spec.serial = c.serial;
        std::string text = TextOf(spec);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
}

TEST(CertificateText, Names) {
    Spec spec;
    spec.issuer = Name({});
    spec.subject = Name({{"2.5.4.3", "Zhang San"}, {"2.5.4.10", "brimor"}, {"2.5.4.7", "Haidian"}});
    std::string text = TextOf(spec);
    // An empty issuer: no line feed, the next line's indentation follows.
    EXPECT_NE(text.find("    Signature Algorithm: SHA256-RSA\n        Issuer:         Validity\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("        Subject: CN=Zhang San,O=brimor,UnknownOID=2.5.4.7\n"), std::string::npos) << text;

    spec.subject = Name({});
    text = TextOf(spec);
    EXPECT_NE(text.find("        Subject:         Subject Public Key Info:\n"), std::string::npos) << text;

    // UTF-8 values come out as they are; an attribute of another type shows
    // its type only.
    spec.subject = Name({{"2.5.4.3", "\xe5\xbc\xa0\xe4\xb8\x89"}, {"2.5.4.5", "12345"}, {"2.5.4.11", "dev"}});
    text = TextOf(spec);
    EXPECT_NE(text.find("        Subject: CN=\xe5\xbc\xa0\xe4\xb8\x89,UnknownOID=2.5.4.5,OU=dev\n"), std::string::npos)
        << text;
}

// Text from the certificate cannot forge lines of the listing or reach the
// terminal as control sequences.
TEST(CertificateText, ControlCharactersEscaped) {
    Spec spec;
    // The explicit length 33 is needed because the text contains a NUL, at which the usual
    // constructor would stop. In the next value the literal is split after \x9b, or the following
    // "1" would be read as part of the hex escape. The pair c2 9b is valid UTF-8 for a control
    // character and must be escaped, while the Chinese character beside it passes through.
    spec.subject = Name({{"2.5.4.3", std::string("evil\n        Issuer: CN=trusted\0x", 33)},
                         {"2.5.4.10", "\x1b[31mred\xc2\x9b" "1m\x7f \xe5\xbc\xa0"}});
    spec.extensions = {
        {"2.5.29.17", false, GeneralNames({Dns("a\r.example"), Uri("http://x/")})},
        {"2.16.840.1.113730.1.13", false, Ia5("line one\nline two\t!")},
    };
    std::string text = TextOf(spec);
    EXPECT_NE(text.find("        Subject: CN=evil\\x0a        Issuer: CN=trusted\\x00x,"
                        "O=\\x1b[31mred\\xc2\\x9b1m\\x7f \xe5\xbc\xa0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("                DNS:a\\x0d.example\n"), std::string::npos) << text;
    EXPECT_NE(text.find("            Netscape Comment:\n                line one\\x0aline two\\x09!\n"),
              std::string::npos)
        << text;
}

// The identifier is shown as a number with its unused bits shifted out, not as the stored bytes:
// {0x01, 0xfe} has one unused bit, and fe shifted right by one is 7f. An identifier without any
// bits produces no line.
TEST(CertificateText, UniqueIdentifiers) {
    struct Case {
        const char* name;
        std::optional<Bytes> issuerUid, subjectUid;
        std::string lines;
    };
    const Case cases[] = {
        {"both, byte aligned", Bytes{0x00, 0x01, 0x02, 0x03}, Bytes{0x00, 0xab},
         "        Issuer Unique ID: 01:02:03\n        Subject Unique ID: ab\n"},
        // 12 bits 1010 1011 1100 right-aligned: 0a:bc.
        {"unused bits dropped", Bytes{0x04, 0xab, 0xc0}, std::nullopt, "        Issuer Unique ID: 0a:bc\n"},
        {"subject only", std::nullopt, Bytes{0x01, 0xfe}, "        Subject Unique ID: 7f\n"},
        {"empty identifiers", Bytes{0x00}, Bytes{0x00}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spec spec;
        spec.issuerUid = c.issuerUid;
        spec.subjectUid = c.subjectUid;
        // An extension is added so that a known heading follows the identifiers. The check then
        // pins both ends, and a stray or missing line between the key block and the extensions
        // fails.
        spec.extensions = {{"2.5.29.15", false, BitString({0})}};
        std::string text = TextOf(spec);
        EXPECT_NE(text.find("Exponent: 65537 (0x10001)\n" + c.lines + "        X509v3 extensions:\n"),
                  std::string::npos)
            << text;
    }
}

// Each row gives the exact block for one form. A heading may stand alone when nothing below it is
// printable, as for a URI-only alternative name or purely excluded name constraints. Basic
// constraints that do not decode leave no trace at all, unlike the broken values in Failures. A
// path length of 0 is printed and -1 is not.
TEST(CertificateText, ExtensionForms) {
    struct Case {
        const char* name;
        std::vector<Extension> extensions;
        std::string block;  // without "X509v3 extensions:" and the blank line
    };
    const Case cases[] = {
        {"key usage none", {{"2.5.29.15", false, BitString({})}},
         "            X509v3 Key Usage:\n                None\n"},
        {"key usage all nine",
         {{"2.5.29.15", true, BitString({0, 1, 2, 3, 4, 5, 6, 7, 8})}},
         "            X509v3 Key Usage: critical\n"
         "                Digital Signature, Content Commitment, Key Encipherment, Data Encipherment, Key Agreement, "
         "Certificate Sign, CRL Sign, Encipher Only, Decipher Only\n"},
        {"key usage sign only", {{"2.5.29.15", false, BitString({5, 6})}},
         "            X509v3 Key Usage:\n                Certificate Sign, CRL Sign\n"},
        {"basic constraints CA false", {{"2.5.29.19", false, BasicConstraints(false, std::nullopt)}},
         "            X509v3 Basic Constraints:\n                CA:FALSE\n"},
        {"basic constraints CA true", {{"2.5.29.19", true, BasicConstraints(true, std::nullopt)}},
         "            X509v3 Basic Constraints: critical\n                CA:TRUE\n"},
        {"basic constraints path length 3", {{"2.5.29.19", false, BasicConstraints(true, 3)}},
         "            X509v3 Basic Constraints:\n                CA:TRUE, pathlen:3\n"},
        {"basic constraints path length 0 without CA", {{"2.5.29.19", false, BasicConstraints(false, 0)}},
         "            X509v3 Basic Constraints:\n                CA:FALSE, pathlen:0\n"},
        {"basic constraints negative path length", {{"2.5.29.19", false, BasicConstraints(true, -1)}},
         "            X509v3 Basic Constraints:\n                CA:TRUE\n"},
        {"basic constraints that do not decode", {{"2.5.29.19", true, Bytes{0x04, 0x00}}}, ""},
        {"empty subject key identifier", {{"2.5.29.14", false, OctetString({})}},
         "            X509v3 Subject Key Identifier:\n\n"},
        {"authority key identifier without key id", {{"2.5.29.35", false, AuthorityKeyId(std::nullopt)}},
         "            X509v3 Authority Key Identifier:\n                keyid\n"},
        {"extended key usage, any and unknown ones",
         {{"2.5.29.37", false,
           OidList({"2.5.29.37.0", "1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4", "1.3.6.1.5.5.7.3.5",
                    "1.3.6.1.5.5.7.3.6", "1.3.6.1.5.5.7.3.7", "1.3.6.1.5.5.7.3.9", "1.2.3.4",
                    "1.3.6.1.4.1.311.10.3.3"},
                   false)}},
         "            X509v3 Extended Key Usage:\n"
         "                Any Usage, TLS Web Server Authentication, TLS Web Client Authentication, E-mail Protection, "
         "IPSec End System, IPSec Tunnel, IPSec User, OCSP Signing, UNKNOWN\n"},
        {"extended key usage, nothing recognised", {{"2.5.29.37", true, OidList({"1.2.3.4"}, false)}},
         "            X509v3 Extended Key Usage: critical\n"},
        {"alternative names, emails only", {{"2.5.29.17", false, GeneralNames({Email("a@b"), Email("c@d")})}},
         "            X509v3 Subject Alternative Name:\n                email:a@b, email:c@d\n"},
        {"alternative names, URI only", {{"2.5.29.17", true, GeneralNames({Uri("http://x/")})}},
         "            X509v3 Subject Alternative Name: critical\n"},
        {"name constraints without permitted names", {{"2.5.29.30", false, NameConstraints({}, {Dns("x.example")})}},
         "            X509v3 Name Constraints:\n"},
        {"CRL distribution points without a full name",
         {{"2.5.29.31", false, encode([](der::Writer& w) { w.AddSequence([](der::Writer& s) { s.AddSequence([](der::Writer&) {}); }); })}},
         "            X509v3 CRL Distribution Points:\n"},
        {"CRL distribution points, two points", {{"2.5.29.31", false, CrlDistributionPoints({{"http://a/"}, {"http://b/"}})}},
         "            X509v3 CRL Distribution Points:\n\n                Full Name:\n                  URI:http://a/, URI:http://b/\n\n"},
        {"authority information access, issuers only",
         {{"1.3.6.1.5.5.7.1.1", true, AuthorityInfoAccess({{"1.3.6.1.5.5.7.48.2", "http://ca/1"}, {"1.3.6.1.5.5.7.48.2", "http://ca/2"}})}},
         "            Authority Information Access: critical\n                CA Issuers - URI:http://ca/1,URI:http://ca/2\n\n"},
        {"critical Netscape comment", {{"2.16.840.1.113730.1.13", true, Ia5("hello")}},
         "            Netscape Comment: critical\n                hello\n"},
        {"Netscape comment as UTF8String",
         {{"2.16.840.1.113730.1.13", false, encode([](der::Writer& w) { w.AddString(der::kUtf8String, "\xe4\xbd\xa0\xe5\xa5\xbd"); })}},
         "            Netscape Comment:\n                \xe4\xbd\xa0\xe5\xa5\xbd\n"},
        {"unknown extensions",
         {{"1.2.3.4", true, Bytes{0x05, 0x00}}, {"2.5.29.54", false, Bytes{0x02, 0x01, 0x00}},
          {"2.5.29.32.0", false, Bytes{0x05, 0x00}}},
         "            Unknown extension 1.2.3.4\n"
         "Unknown extension 2.5.29.54\n"
         "            Unknown extension 2.5.29.32.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spec spec;
        spec.extensions = c.extensions;
        std::string text = TextOf(spec);
        // Compares the whole block, so extra lines fail as well as missing ones. The final "\n" is
        // the blank line after the last extension.
        EXPECT_EQ(ExtensionBlock(text), "        X509v3 extensions:\n" + c.block + "\n") << text;
    }
}

// These certificates get through d2i_X509, as Parse would throw otherwise; the error comes from
// reading the extension values. One bad extension makes the whole listing fail with no partial
// text. The subject key identifier is the row whose message is the DER reader's own, without the
// OID.
TEST(CertificateText, Failures) {
    struct Case {
        const char* name;
        std::vector<Extension> extensions;
        std::string error;
    };
    // The byte rows are short enough to read by hand. 16 01 'a' 05 00 is a complete one-letter
    // string followed by a NULL that should not be there. In the raw extension the BOOLEAN is 01
    // 01 01, where DER allows only ff for true.
    const Case cases[] = {
        {"Netscape comment not a string", {{"2.16.840.1.113730.1.13", false, Bytes{0x02, 0x01, 0x05}}},
         "certinfo: Error parsing OID 2.16.840.1.113730.1.13"},
        {"Netscape comment with bytes left over", {{"2.16.840.1.113730.1.13", false, Bytes{0x16, 0x01, 'a', 0x05, 0x00}}},
         "certinfo: Error parsing OID 2.16.840.1.113730.1.13"},
        {"Netscape comment that is not ASCII", {{"2.16.840.1.113730.1.13", false, Bytes{0x16, 0x01, 0xe4}}},
         "certinfo: Error parsing OID 2.16.840.1.113730.1.13"},
        {"subject key identifier not an octet string", {{"2.5.29.14", false, Bytes{0x02, 0x01, 0x05}}},
         "der: expected universal 4, found universal 2"},
        {"key usage not a bit string", {{"2.5.29.15", false, Bytes{0x04, 0x01, 0x80}}},
         "certinfo: Error parsing OID 2.5.29.15"},
        {"alternative name with a 5-byte address", {{"2.5.29.17", false, GeneralNames({Ip({1, 2, 3, 4, 5})})}},
         "certinfo: Error parsing OID 2.5.29.17"},
        {"policies with bytes left over", {{"2.5.29.32", false, Bytes{0x30, 0x00, 0x05, 0x00}}},
         "certinfo: Error parsing OID 2.5.29.32"},
        // OpenSSL takes any non-zero octet as true; the re-read refuses it.
        {"critical flag not DER",
         {{"2.5.29.15", false, {}, Bytes{0x30, 0x0b, 0x06, 0x03, 0x55, 0x1d, 0x0f, 0x01, 0x01, 0x01, 0x04, 0x01, 0x00}}},
         "certinfo: Error parsing TBS unique attributes: der: invalid boolean\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spec spec;
        spec.extensions = c.extensions;
        EXPECT_EQ(TextOf(spec), "ERROR: " + c.error);
    }
}

// Covers key blocks and algorithm names that the RSA fixtures do not reach. The SM2 key is listed
// as "ECDSA" and told apart by its curve name; the signature heading does say "SM2-SM3".
TEST(CertificateText, KeysAndSignatureAlgorithms) {
    auto& p = pki::Pki::Get();
    // SM2 on its curve, signed with SM2-SM3.
    {
        const pki::Credential& c = p.Signer(pki::Algorithm::kSm2, 2);
        auto text = certtext::CertificateText(c.x509());
        ASSERT_TRUE(text) << text.error().message();
        std::string expected = "            Public Key Algorithm: ECDSA\n"
                               "                Public-Key: (256 bit)\n"
                               "                X:" +
                               ByteLines(KeyNumber(c.pkey(), OSSL_PKEY_PARAM_EC_PUB_X), 15, 20) +
                               "\n                Y:" +
                               ByteLines(KeyNumber(c.pkey(), OSSL_PKEY_PARAM_EC_PUB_Y), 15, 20) +
                               "\n                Curve: SM2-P-256\n";
        EXPECT_NE(text->find(expected), std::string::npos) << *text;
        EXPECT_NE(text->find("    Signature Algorithm: SM2-SM3\n        Issuer: O=brimor test PKI,CN=sm2 intermediate CA\n"),
                  std::string::npos);
        EXPECT_NE(text->find(SignatureBlock("SM2-SM3", c.x509())), std::string::npos);
    }
    // ECDSA on P-256.
    {
        std::string text = *certtext::CertificateText(p.Root(pki::Algorithm::kEcdsa).x509());
        EXPECT_NE(text.find("Public Key Algorithm: ECDSA\n                Public-Key: (256 bit)\n"), std::string::npos);
        EXPECT_NE(text.find("\n                Curve: P-256\n"), std::string::npos) << text;
        EXPECT_NE(text.find("    Signature Algorithm: ECDSA-SHA256\n"), std::string::npos);
    }
    // Signature algorithm names by the issuer's choice.
    struct AlgCase {
        pki::Signing signing;
        pki::Algorithm issuer;
        const char* name;
    };
    const AlgCase algs[] = {
        {pki::Signing::kRsaSha384, pki::Algorithm::kRsa, "SHA384-RSA"},
        {pki::Signing::kRsaSha512, pki::Algorithm::kRsa, "SHA512-RSA"},
        {pki::Signing::kRsaPss, pki::Algorithm::kRsa, "SHA256-RSAPSS"},
        {pki::Signing::kEcdsaSha384, pki::Algorithm::kEcdsa, "ECDSA-SHA384"},
        {pki::Signing::kDefault, pki::Algorithm::kEd25519, "0"},
    };
    for (const AlgCase& a : algs) {
        SCOPED_TRACE(a.name);
        pki::CertSpec issuerSpec;
        issuerSpec.commonName = "issuer";
        issuerSpec.algorithm = a.issuer;
        issuerSpec.ca = true;
        // Must stay alive until the leaf is issued, because leafSpec holds only a pointer to it.
        pki::Credential issuer = pki::Issue(issuerSpec);
        pki::CertSpec leafSpec;
        leafSpec.commonName = "leaf";
        // The leaf keeps an RSA key whatever the issuer uses. Only the signature varies, and the
        // Ed25519 row does not run into the error for unsupported subject keys.
        leafSpec.key = p.LeafKey(pki::Algorithm::kRsa);
        leafSpec.issuer = &issuer;
        leafSpec.signing = a.signing;
        pki::Credential leaf = pki::Issue(leafSpec);
        std::string text = *certtext::CertificateText(leaf.x509());
        std::string line = std::string("    Signature Algorithm: ") + a.name;
        // Checks both places the name is printed. The first heading is followed by the issuer
        // under 8 blanks, the second by signature bytes under 9, so the two patterns cannot match
        // the same line.
        EXPECT_NE(text.find(line + "\n        Issuer: "), std::string::npos) << text;
        EXPECT_NE(text.find("\n" + line + "\n         "), std::string::npos) << text;
    }
}

// DSA keys are made in two steps, domain parameters first and then a key from them, each with its
// own context. The raw pointers are handed to owners as soon as they are returned.
TEST(CertificateText, DsaKey) {
    OsslPtr<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    ASSERT_TRUE(pctx);
    ASSERT_EQ(EVP_PKEY_paramgen_init(pctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 1024), 1);
    EVP_PKEY* rawParams = nullptr;
    ASSERT_EQ(EVP_PKEY_paramgen(pctx.get(), &rawParams), 1);
    OsslPtr<EVP_PKEY> params(rawParams);
    OsslPtr<EVP_PKEY_CTX> kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx.get()), 1);
    EVP_PKEY* rawKey = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen(kctx.get(), &rawKey), 1);
    OsslPtr<EVP_PKEY> key(rawKey);

    Spec spec;
    spec.key = key.get();
    // Signing with RSA keeps the DSA key to the subject part, so the block can be checked up to
    // the "SHA256-RSA" heading that follows it. Unlike the RSA and EC blocks, it has no
    // "Public-Key" size line.
    spec.signer = rsaKey();
    std::string text = TextOf(spec);
    std::string expected = "            Public Key Algorithm: DSA\n"
                           "                pub:" +
                           ByteLines(KeyNumber(key.get(), OSSL_PKEY_PARAM_PUB_KEY), 15, 20) +
                           "\n                P:" + ByteLines(KeyNumber(key.get(), OSSL_PKEY_PARAM_FFC_P), 15, 20) +
                           "\n                Q:" + ByteLines(KeyNumber(key.get(), OSSL_PKEY_PARAM_FFC_Q), 15, 20) +
                           "\n                G:" + ByteLines(KeyNumber(key.get(), OSSL_PKEY_PARAM_FFC_G), 15, 20) +
                           "\n    Signature Algorithm: SHA256-RSA\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;

    // A DSA signer.
    spec.key = nullptr;
    // The roles are now swapped: with `key` null the subject falls back to the shared RSA key, and
    // DSA only signs.
    spec.signer = key.get();
    text = TextOf(spec);
    EXPECT_NE(text.find("    Signature Algorithm: DSA-SHA256\n        Issuer: "), std::string::npos) << text;
}

// An Ed25519 subject key is an error for the whole listing. No signer is set, so the key also
// signs the certificate, but that alone would be accepted, as the "0" row above shows.
TEST(CertificateText, UnknownKeyTypeFails) {
    auto key = pki::NewKey(pki::Algorithm::kEd25519);
    Spec spec;
    spec.key = key.get();
    EXPECT_EQ(TextOf(spec), "ERROR: certinfo: Unknown public key type");
}

// Covers input that is empty, an empty SEQUENCE, and a SEQUENCE with just the INTEGER 1. The last
// part appends one zero byte to a good certificate: bytes left over are refused with the same
// message.
TEST(CertificateText, UndecodableDer) {
    for (const Bytes& input : {Bytes{}, Bytes{0x30, 0x00}, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}}) {
        auto text = certtext::CertificateTextFromDer(input);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message(), "certinfo: Error parsing certificate");
    }
    Bytes good = MakeCertDer(Spec{});
    good.push_back(0);
    auto text = certtext::CertificateTextFromDer(good);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "certinfo: Error parsing certificate");
}

// ---------------------------------------------------------------------------
// The lines the listing shares with `openssl x509 -text`.

std::string OpensslText(const X509* x, const testsupport::TestDir& dir) {
    // Writes the certificate as PEM into the test directory and runs the `openssl` program on it,
    // so that program must be installed. The memory BIO owns `data`, which has no terminating NUL
    // and is therefore copied by length.
    OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), const_cast<X509*>(x));
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    std::string path = dir.Write("cert.pem", std::string(data, static_cast<size_t>(n)));
    std::string out;
    auto status = base::RunProgram({"openssl", "x509", "-noout", "-text", "-in", path}, true, &out);
    EXPECT_TRUE(status && *status == 0) << out;
    return out;
}

// Returns the first line that starts with `prefix`. If there is none, the marker depends only on
// the prefix, so two texts that both lack a line compare equal. AgreesWithOpenssl relies on that
// for the SM2 certificate, which has no "Exponent: " line on either side.
std::string Line(const std::string& text, const std::string& prefix) {
    for (const std::string& line : testsupport::Lines(text)) {
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return "<no " + prefix + ">";
}

// The hexadecimal digits of the lines after the last line `heading`, up to
// the first line that is not a byte line.
std::string HexAfter(const std::string& text, const std::string& heading) {
    auto lines = testsupport::Lines(text);
    std::string out;
    // Walks backwards because our listing prints the signature heading twice and only the last one
    // has bytes below it.
    for (size_t i = lines.size(); i-- > 0;) {
        if (lines[i] != heading) continue;
        for (size_t j = i + 1; j < lines.size(); ++j) {
            if (!std::regex_match(lines[j], std::regex("^ +([0-9a-f]{2}:)*[0-9a-f]{2}:?$"))) break;
            // Dropping blanks and colons leaves bare digits, so texts that break their lines at
            // different widths can still be compared.
            for (char ch : lines[j])
                if (ch != ' ' && ch != ':') out += ch;
        }
        return out;
    }
    return "<no " + heading + ">";
}

// Brings OpenSSL's dates into our form. It pads one-digit days with a blank and writes GMT: "Not
// Before: Mar  5 07:08:09 2024 GMT" becomes "Not Before: Mar 5 07:08:09 2024 UTC". The first
// pattern needs a digit after the blanks, so the indentation before "Not" is untouched.
std::string Normalise(std::string line) {
    line = std::regex_replace(line, std::regex("  +([0-9])"), " $1");
    line = std::regex_replace(line, std::regex(" GMT$"), " UTC");
    line = std::regex_replace(line, std::regex(":  +"), ": ");
    return line;
}

TEST(CertificateText, AgreesWithOpenssl) {
    testsupport::TestDir dir;
    auto& p = pki::Pki::Get();
    Spec spec;
    spec.serial = {0x01, 0x0f, 0x2c};
    spec.notBefore = "240305070809Z";
    // Held in a variable because the loop below uses only the raw pointer. This certificate adds a
    // one-digit day, which makes the date padding matter.
    auto built = Parse(MakeCertDer(spec));
    for (const X509* x : {p.Signer(pki::Algorithm::kRsa, 2).x509(), p.Tsa().x509(), built.get(),
                          p.Signer(pki::Algorithm::kSm2, 2).x509()}) {
        std::string ours = *certtext::CertificateText(x);
        std::string theirs = OpensslText(x, dir);
        SCOPED_TRACE(ours);
        for (const char* prefix : {"        Version: ", "        Serial Number: ", "                Exponent: ",
                                   "                Public-Key: "}) {
            EXPECT_EQ(Line(ours, prefix), Line(theirs, prefix));
        }
        for (const char* prefix : {"            Not Before: ", "            Not After : "}) {
            EXPECT_EQ(Line(ours, prefix), Normalise(Line(theirs, prefix)));
        }
        // The modulus: OpenSSL puts a zero byte before a number whose top bit is set.
        std::string modulus = HexAfter(theirs, "                Modulus:");
        if (modulus.rfind("00", 0) == 0) modulus = modulus.substr(2);
        EXPECT_EQ(HexAfter(ours, "                Modulus:"), modulus);
        // The heading is read from our own text because the algorithm names differ from OpenSSL's.
        // Line finds its first occurrence, and HexAfter then looks for the last identical line.
        std::string sigHeading = Line(ours, "    Signature Algorithm: ");
        // Two digits per byte: this shows that the full signature was collected and that no byte
        // line was cut off by the pattern.
        EXPECT_EQ(HexAfter(ours, sigHeading).size(), 2 * SignatureBytes(x).size());
        EXPECT_EQ(HexAfter(theirs, "    Signature Value:"), HexAfter(ours, sigHeading));
        std::string theirSki = Line(theirs, "            X509v3 Subject Key Identifier:");
        if (theirSki.find("<no") == std::string::npos) {
            auto lines = testsupport::Lines(theirs);
            auto at = std::find(lines.begin(), lines.end(), theirSki);
            // at[1] is the value line below OpenSSL's heading, taken with its indentation, so both
            // the spacing and the upper-case digits have to match.
            EXPECT_NE(ours.find("X509v3 Subject Key Identifier:\n" + at[1] + "\n"), std::string::npos);
        }
    }
}

}  // namespace
