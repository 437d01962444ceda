/*
 * Turns one X.509 certificate into an indented text listing by appending to a single std::string
 * from top to bottom. CertificateTextFromDer decodes the bytes and passes the result to
 * CertificateText, which calls a printer for each section; the order of those calls is the layout
 * of the text. Printers that can fail return a Status, and on an error the text gathered so far is
 * dropped with the local string. The helpers before the unnamed namespace convert OpenSSL objects,
 * strings and numbers to text, and the extension printers use several of them too.
 */
#include "certtext/certtext.h"

#include <cstdarg>
#include <ctime>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include "base/quote.h"
#include "certtext/internal.h"
#include "ossl/ossl.h"

namespace certtext {

using base::Error;
using base::Result;
using base::Status;

// Formats twice: the first pass has no buffer and just measures, the second writes straight into
// the end of the string. One pass uses up a va_list, so the copy for the second is taken before
// the first runs. An empty result or a formatting error leaves `out` as it was.
void appendf(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        size_t at = out.size();
        // The extra byte is room for the NUL that vsnprintf writes; the second resize cuts it off
        // again. Adding "ab" to a string of 3 grows it to 6 and ends at 5.
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// The last argument of 1 asks OBJ_obj2txt for digits and dots even when OpenSSL knows a name for
// the object. The comparisons with dotted literals in both the name and the algorithm code depend
// on that. A null or unprintable object gives an empty string.
std::string oidText(const ASN1_OBJECT* obj) {
    if (obj == nullptr) return "";
    char small[128];
    int n = OBJ_obj2txt(small, sizeof small, obj, 1);
    if (n <= 0) return "";
    // The return value is the full length of the text, even if the buffer was too short for it. A
    // length of 127 still fits with its NUL; from 128 on the text was cut, so it is made again in
    // a buffer of the right size.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    n = OBJ_obj2txt(big.data(), static_cast<int>(big.size()), obj, 1);
    big.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return big;
}

// Works on the content octets alone, without tag and length. Null, empty or unparsable contents
// give a default Oid instead of an error.
der::Oid oidOf(const ASN1_OBJECT* obj) {
    if (obj == nullptr) return {};
    const unsigned char* data = OBJ_get0_data(obj);
    size_t length = OBJ_length(obj);
    if (data == nullptr || length == 0) return {};
    auto oid = der::Oid::FromContents(der::ByteView(data, length));
    return oid ? *oid : der::Oid{};
}

// Copies by length, so zero bytes inside the value survive, and does no character set conversion.
// This also serves for values that are not text, such as signatures and key identifiers.
std::string stringBytes(const ASN1_STRING* s) {
    if (s == nullptr) return "";
    const unsigned char* data = ASN1_STRING_get0_data(s);
    int length = ASN1_STRING_length(s);
    if (data == nullptr || length <= 0) return "";
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
}

std::string displayText(std::string_view text) { return base::DisplayText(text); }

std::string decimalText(const BIGNUM* n) {
    return ossl::TakeText(BN_bn2dec(n));
}

// Writes the sign, then "0x", then the magnitude without leading zeros: 65537 has the bytes 01 00
// 01 and becomes 0x10001, and -255 becomes -0xff.
std::string hexText(const BIGNUM* n) {
    std::string out = BN_is_negative(n) ? "-0x" : "0x";
    int bytes = BN_num_bytes(n);
    std::vector<unsigned char> magnitude(static_cast<size_t>(bytes));
    if (bytes > 0) BN_bn2bin(n, magnitude.data());
    static const char digits[] = "0123456789abcdef";
    bool started = false;
    for (unsigned char b : magnitude) {
        for (int shift : {4, 0}) {
            int d = (b >> shift) & 0xf;
            // Zeros are dropped until the first other digit has been written; later ones count, so
            // 0a 05 gives a05.
            if (d == 0 && !started) continue;
            started = true;
            out.push_back(digits[d]);
        }
    }
    // Zero has no magnitude bytes, so the loop wrote nothing and the digit is added here.
    if (!started) out.push_back('0');
    return out;
}

namespace {

// The certificate library's signature algorithm codes, 1 to 18; 0 for
// anything else.
enum SignatureAlgorithm {
    kUnknownSignatureAlgorithm = 0,
    kMD2WithRSA, kMD5WithRSA, kSHA1WithRSA, kSHA256WithRSA, kSHA384WithRSA, kSHA512WithRSA,
    kDSAWithSHA1, kDSAWithSHA256,
    kECDSAWithSHA1, kECDSAWithSHA256, kECDSAWithSHA384, kECDSAWithSHA512,
    kSHA256WithRSAPSS, kSHA384WithRSAPSS, kSHA512WithRSAPSS,
    kSM2WithSM3, kSM2WithSHA1, kSM2WithSHA256,
};

// Indexed by code minus one, so the order must follow the enum: kECDSAWithSHA256 is 10 and finds
// "ECDSA-SHA256" at index 9.
const char* const kSignatureAlgorithmNames[] = {
    "MD2-RSA", "MD5-RSA", "SHA1-RSA", "SHA256-RSA", "SHA384-RSA", "SHA512-RSA",
    "DSA-SHA1", "DSA-SHA256",
    "ECDSA-SHA1", "ECDSA-SHA256", "ECDSA-SHA384", "ECDSA-SHA512",
    "SHA256-RSAPSS", "SHA384-RSAPSS", "SHA512-RSAPSS",
    "SM2-SM3", "SM2-SHA1", "SM2-SHA256",
};

struct AlgorithmOid {
    const char* oid;
    SignatureAlgorithm code;
};

// Two identifiers lead to SHA1-RSA. RSASSA-PSS has no row because its identifier does not tell the
// hash; signatureAlgorithm deals with it before searching here.
const AlgorithmOid kSignatureOids[] = {
    {"1.2.840.113549.1.1.2", kMD2WithRSA},
    {"1.2.840.113549.1.1.4", kMD5WithRSA},
    {"1.2.840.113549.1.1.5", kSHA1WithRSA},
    {"1.3.14.3.2.29", kSHA1WithRSA},
    {"1.2.840.113549.1.1.11", kSHA256WithRSA},
    {"1.2.840.113549.1.1.12", kSHA384WithRSA},
    {"1.2.840.113549.1.1.13", kSHA512WithRSA},
    {"1.2.840.10040.4.3", kDSAWithSHA1},
    {"2.16.840.1.101.3.4.3.2", kDSAWithSHA256},
    {"1.2.840.10045.4.1", kECDSAWithSHA1},
    {"1.2.840.10045.4.3.2", kECDSAWithSHA256},
    {"1.2.840.10045.4.3.3", kECDSAWithSHA384},
    {"1.2.840.10045.4.3.4", kECDSAWithSHA512},
    {"1.2.156.10197.1.501", kSM2WithSM3},
    {"1.2.156.10197.1.502", kSM2WithSHA1},
    {"1.2.156.10197.1.503", kSM2WithSHA256},
};

constexpr char kRsaPssOid[] = "1.2.840.113549.1.1.10";
constexpr char kMgf1Oid[] = "1.2.840.113549.1.1.8";

// An AlgorithmIdentifier whose parameters are absent or NULL; its algorithm.
Result<der::Oid> readHashIdentifier(der::Reader& in) {
    ASSIGN_OR_RETURN(der::Reader seq, in.ReadSequence());
    ASSIGN_OR_RETURN(der::Oid oid, seq.ReadOid());
    // Accepts both ways of writing "no parameters": nothing at all, or a NULL. Other content fails
    // here or at ExpectEnd.
    if (!seq.empty()) RETURN_IF_ERROR(seq.ReadNull());
    RETURN_IF_ERROR(seq.ExpectEnd());
    return oid;
}

// RSASSA-PSS counts as SHA-256, SHA-384 or SHA-512 with PSS only in the
// common form: MGF1 with the same hash, a salt as long as the hash and the
// standard trailer field.
SignatureAlgorithm pssAlgorithm(der::ByteView algorithmDer) {
    // The lambda gives the macros a Result to return from. Any parse failure becomes the unknown
    // code below, so odd parameters change one line of the listing and do not stop it.
    auto parse = [&]() -> Result<SignatureAlgorithm> {
        der::Reader in(algorithmDer);
        ASSIGN_OR_RETURN(der::Reader alg, in.ReadSequence());
        ASSIGN_OR_RETURN(der::Oid oid, alg.ReadOid());
        (void)oid;
        ASSIGN_OR_RETURN(der::Reader params, alg.ReadSequence());
        // The hash field may be left out of an encoding when it is SHA-1, the default. Requiring
        // it loses nothing, since SHA-1 is not among the accepted hashes.
        ASSIGN_OR_RETURN(der::Reader hashField, params.ReadConstructed(der::ContextTag(0, true)));
        ASSIGN_OR_RETURN(der::Oid hash, readHashIdentifier(hashField));
        RETURN_IF_ERROR(hashField.ExpectEnd());
        ASSIGN_OR_RETURN(der::Reader mgfField, params.ReadConstructed(der::ContextTag(1, true)));
        ASSIGN_OR_RETURN(der::Reader mgf, mgfField.ReadSequence());
        RETURN_IF_ERROR(mgfField.ExpectEnd());
        ASSIGN_OR_RETURN(der::Oid mgfOid, mgf.ReadOid());
        ASSIGN_OR_RETURN(der::Oid mgfHash, readHashIdentifier(mgf));
        RETURN_IF_ERROR(mgf.ExpectEnd());
        ASSIGN_OR_RETURN(der::Reader saltField, params.ReadConstructed(der::ContextTag(2, true)));
        ASSIGN_OR_RETURN(int64_t salt, saltField.ReadInt64());
        RETURN_IF_ERROR(saltField.ExpectEnd());
        // 1 is the default trailer, and DER omits defaults, so the field is usually absent. When
        // it is present it must hold 1 as well.
        int64_t trailer = 1;
        if (params.Peek(der::ContextTag(3, true))) {
            ASSIGN_OR_RETURN(der::Reader trailerField, params.ReadConstructed(der::ContextTag(3, true)));
            ASSIGN_OR_RETURN(trailer, trailerField.ReadInt64());
            RETURN_IF_ERROR(trailerField.ExpectEnd());
        }
        RETURN_IF_ERROR(params.ExpectEnd());
        if (mgfOid.ToString() != kMgf1Oid || mgfHash != hash || trailer != 1) return kUnknownSignatureAlgorithm;
        std::string h = hash.ToString();
        // The salt must be as long as the digest, so SHA-256 with a salt of 20 bytes falls through
        // to the unknown code.
        if (h == "2.16.840.1.101.3.4.2.1" && salt == 32) return kSHA256WithRSAPSS;
        if (h == "2.16.840.1.101.3.4.2.2" && salt == 48) return kSHA384WithRSAPSS;
        if (h == "2.16.840.1.101.3.4.2.3" && salt == 64) return kSHA512WithRSAPSS;
        return kUnknownSignatureAlgorithm;
    };
    auto code = parse();
    return code ? *code : kUnknownSignatureAlgorithm;
}

SignatureAlgorithm signatureAlgorithm(const X509_ALGOR* alg) {
    if (alg == nullptr) return kUnknownSignatureAlgorithm;
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    std::string oid = oidText(obj);
    if (oid == kRsaPssOid) {
        // The identifier is encoded again so that pssAlgorithm can walk its parameters with the
        // DER reader.
        const der::Bytes encoded = ossl::EncodeDer(i2d_X509_ALGOR, alg);
        if (encoded.empty()) return kUnknownSignatureAlgorithm;
        return pssAlgorithm(encoded);
    }
    for (const AlgorithmOid& a : kSignatureOids) {
        if (oid == a.oid) return a.code;
    }
    return kUnknownSignatureAlgorithm;
}

std::string signatureAlgorithmName(int code) {
    // A code without a name is shown as its number, so an unknown algorithm appears as "0".
    if (code >= 1 && code <= 18) return kSignatureAlgorithmNames[code - 1];
    return std::to_string(code);
}

void printVersion(std::string& out, const X509* cert) {
    // The stored number starts at zero: a version 3 certificate holds 2 and prints "Version: 3
    // (0x2)".
    long version = X509_get_version(cert) + 1;
    // Clamped at zero, because a negative number cast to unsigned would print as a huge
    // hexadecimal value.
    long minusOne = version - 1 < 0 ? 0 : version - 1;
    appendf(out, "%8sVersion: %ld (0x%lx)\n", "", version, static_cast<unsigned long>(minusOne));
}

// An attribute value as text: UTF-8 for the string types, the bytes as they
// are otherwise.
std::string attributeText(const ASN1_STRING* value) {
    std::optional<std::string> text = ossl::Utf8Text(value);
    return text ? std::move(*text) : stringBytes(value);
}

// Lists the entries in their encoded order, joined by commas, without marking which of them share
// one relative name. A null or empty name writes nothing, not even the line feed.
void printName(std::string& out, const X509_NAME* name) {
    int count = name != nullptr ? X509_NAME_entry_count(name) : 0;
    if (count <= 0) return;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        std::string type = oidText(X509_NAME_ENTRY_get_object(entry));
        const char* label = nullptr;
        if (type == "2.5.4.3") label = "CN";
        else if (type == "2.5.4.6") label = "C";
        else if (type == "2.5.4.8") label = "ST";
        else if (type == "2.5.4.10") label = "O";
        else if (type == "2.5.4.11") label = "OU";
        else if (type == "1.2.840.113549.1.9.1") label = "emailAddress";
        if (i > 0) out += ",";
        if (label != nullptr) {
            out += label;
            out += "=";
            out += displayText(attributeText(X509_NAME_ENTRY_get_data(entry)));
        } else {
            out += "UnknownOID=";
            out += type;
        }
    }
    out += "\n";
}

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mar 5 07:08:09 2024 UTC"; certificate times are in UTC.
std::string dateText(const ASN1_TIME* t) {
    struct tm tm {};
    // The month is checked before it indexes kMonths. A missing or unreadable time gives an empty
    // string, so its label stands alone on the line.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1 || tm.tm_mon < 0 || tm.tm_mon > 11) return "";
    std::string out;
    appendf(out, "%s %d %02d:%02d:%02d %04d UTC", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min,
            tm.tm_sec, tm.tm_year + 1900);
    return out;
}

// A number as its minimal big-endian bytes, 15 to a line, each line under
// 20 blanks.
void appendByteList(std::string& out, const BIGNUM* value) {
    // BN_num_bytes counts the magnitude, so no zero byte precedes a number whose top bit is set,
    // and zero adds nothing at all.
    size_t count = static_cast<size_t>(BN_num_bytes(value));
    std::vector<unsigned char> bytes(count);
    if (count > 0) BN_bn2bin(value, bytes.data());
    for (size_t i = 0; i < count; ++i) {
        // The line break comes before bytes 0, 15, 30 and so on, which leaves the last line open
        // for the caller to end. 16 bytes make a line of 15 closed by a colon and a line of one.
        if (i % 15 == 0) appendf(out, "\n%20s", "");
        appendf(out, "%02x", bytes[i]);
        if (i != count - 1) out += ":";
    }
}

// One named number of a key: its name, its bytes, a line feed.
void dsaKeyPrinter(std::string& out, const char* name, const BIGNUM* value) {
    appendf(out, "%16s%s:", "", name);
    appendByteList(out, value);
    out += "\n";
}

using BnPtr = OsslPtr<BIGNUM>;

// Starting from a null pointer makes OpenSSL allocate the number, which BnPtr then owns. A null
// result means the key has no such parameter.
BnPtr keyNumber(const EVP_PKEY* key, const char* param) {
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(key, param, &n) != 1) return nullptr;
    return BnPtr(n);
}

const Error kUnknownKey("certinfo: Unknown public key type");

Status printRsaKey(std::string& out, const EVP_PKEY* key) {
    BnPtr n = keyNumber(key, OSSL_PKEY_PARAM_RSA_N);
    BnPtr e = keyNumber(key, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return kUnknownKey;
    out += "RSA\n";
    appendf(out, "%16sPublic-Key: (%d bit)\n", "", BN_num_bits(n.get()));
    appendf(out, "%16sModulus:", "");
    appendByteList(out, n.get());
    // Starts with a line feed because appendByteList left the modulus line open. The usual
    // exponent reads "65537 (0x10001)".
    appendf(out, "\n%16sExponent: %s (%s)\n", "", decimalText(e.get()).c_str(), hexText(e.get()).c_str());
    return {};
}

Status printDsaKey(std::string& out, const EVP_PKEY* key) {
    BnPtr pub = keyNumber(key, OSSL_PKEY_PARAM_PUB_KEY);
    BnPtr p = keyNumber(key, OSSL_PKEY_PARAM_FFC_P);
    BnPtr q = keyNumber(key, OSSL_PKEY_PARAM_FFC_Q);
    BnPtr g = keyNumber(key, OSSL_PKEY_PARAM_FFC_G);
    // A DSA key may come without P, Q and G, which X.509 lets it inherit from the issuer; such a
    // key is reported as unknown.
    if (!pub || !p || !q || !g) return kUnknownKey;
    out += "DSA\n";
    dsaKeyPrinter(out, "pub", pub.get());
    dsaKeyPrinter(out, "P", p.get());
    dsaKeyPrinter(out, "Q", q.get());
    dsaKeyPrinter(out, "G", g.get());
    return {};
}

// Elliptic-curve keys, SM2 included, on a named curve.
Status printEcKey(std::string& out, const EVP_PKEY* key) {
    char group[80];
    size_t groupLength = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) != 1)
        return kUnknownKey;
    // The numeric id drives both the size and the curve name below, so a group name OpenSSL cannot
    // map to one ends as an unknown key.
    int nid = OBJ_txt2nid(group);
    if (nid == NID_undef) return kUnknownKey;
    BnPtr x = keyNumber(key, OSSL_PKEY_PARAM_EC_PUB_X);
    BnPtr y = keyNumber(key, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!x || !y) return kUnknownKey;
    int bits = 0;
    // The degree is the size of the field, 521 for P-521. The bit count of the key itself steps in
    // when no group can be built.
    if (OsslPtr<EC_GROUP> g{EC_GROUP_new_by_curve_name(nid)}) bits = EC_GROUP_get_degree(g.get());
    if (bits <= 0) bits = EVP_PKEY_get_bits(key);
    std::string curve;
    // SM2 is tested first because it has no NIST name. Then prime256v1 becomes "P-256", and a
    // curve outside the NIST list, such as secp256k1, keeps its OpenSSL short name.
    if (nid == NID_sm2) {
        curve = "SM2-P-256";
    } else if (const char* nist = EC_curve_nid2nist(nid)) {
        curve = nist;
    } else {
        curve = OBJ_nid2sn(nid);
    }
    out += "ECDSA\n";
    appendf(out, "%16sPublic-Key: (%d bit)\n", "", bits);
    // The coordinates are printed as numbers, so leading zero bytes are lost and X or Y can be
    // shorter than the field.
    dsaKeyPrinter(out, "X", x.get());
    dsaKeyPrinter(out, "Y", y.get());
    appendf(out, "%16sCurve: %s\n", "", curve.c_str());
    return {};
}

Status printSubjectInformation(std::string& out, const X509* cert) {
    appendf(out, "%8sSubject: ", "");
    printName(out, X509_get_subject_name(cert));
    // The last line is left open on purpose: each key printer starts by writing the algorithm name
    // that completes it.
    appendf(out, "%8sSubject Public Key Info:\n%12sPublic Key Algorithm: ", "", "");
    // The certificate keeps ownership of this key. It is null when the key could not be decoded.
    const EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr) return kUnknownKey;
    // Keys decoded by a provider may have no legacy type number: ask by name.
    if (EVP_PKEY_is_a(key, "RSA")) return printRsaKey(out, key);
    if (EVP_PKEY_is_a(key, "DSA")) return printDsaKey(out, key);
    if (EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "SM2")) return printEcKey(out, key);
    // Other key types, Ed25519 and RSA-PSS among them, make the whole listing fail.
    return kUnknownKey;
}

void printSignature(std::string& out, int algorithm, const ASN1_BIT_STRING* signature) {
    appendf(out, "%4sSignature Algorithm: %s", "", signatureAlgorithmName(algorithm).c_str());
    std::string bytes = stringBytes(signature);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // 18 bytes to a line, so a signature of 256 bytes takes 14 full lines and one of 4.
        if (i % 18 == 0) appendf(out, "\n%9s", "");
        // Without the cast a signed char of 0xff would be widened to an int and print as ffffffff.
        appendf(out, "%02x", static_cast<unsigned char>(bytes[i]));
        if (i != bytes.size() - 1) out += ":";
    }
    out += "\n";
}

}  // namespace

Result<std::string> CertificateText(const X509* cert) {
    if (cert == nullptr) return Error("certinfo: Error parsing certificate");
    std::string out;
    out.reserve(4096);
    out += "Certificate:\n";
    appendf(out, "%4sData:\n", "");
    printVersion(out, cert);

    BnPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    // A serial number that cannot be converted is shown as zero, the value of a new BIGNUM.
    if (!serial) serial.reset(BN_new());
    appendf(out, "%8sSerial Number: %s (%s)\n", "", decimalText(serial.get()).c_str(), hexText(serial.get()).c_str());

    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    // Both pointers belong to the certificate. The algorithm is the one beside the signature,
    // outside the signed part, and its code is kept to head the signature section as well.
    X509_get0_signature(&signature, &algorithm, cert);
    int code = signatureAlgorithm(algorithm);
    appendf(out, "%4sSignature Algorithm: %s\n", "", signatureAlgorithmName(code).c_str());

    appendf(out, "%8sIssuer: ", "");
    printName(out, X509_get_issuer_name(cert));
    appendf(out, "%8sValidity\n", "");
    appendf(out, "%12sNot Before: %s\n", "", dateText(X509_get0_notBefore(cert)).c_str());
    appendf(out, "%12sNot After : %s\n", "", dateText(X509_get0_notAfter(cert)).c_str());

    RETURN_IF_ERROR(printSubjectInformation(out, cert));
    RETURN_IF_ERROR(certUniqueIDs(out, cert));
    // X509_VERSION_3 is 2, the stored form. Without extensions the heading is left out too.
    if (X509_get_version(cert) == X509_VERSION_3 && X509_get_ext_count(cert) > 0)
        RETURN_IF_ERROR(printExtensions(out, cert));
    printSignature(out, code, signature);
    return out;
}

Result<std::string> CertificateTextFromDer(der::ByteView certDer) {
    const unsigned char* p = certDer.data();
    OsslPtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
    // d2i_X509 moves `p` past what it decoded, so anything short of the end of the input means
    // bytes follow the certificate, and these are refused.
    if (!cert || p != certDer.data() + certDer.size()) {
        ossl::LastError();
        return Error("certinfo: Error parsing certificate");
    }
    return CertificateText(cert.get());
}

}  // namespace certtext
