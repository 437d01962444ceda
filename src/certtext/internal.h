// Pieces shared by the files of the certificate text.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include "base/result.h"
#include "der/der.h"

namespace certtext {

// Appends printf-style formatted text.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Dotted text of an object identifier ("2.5.29.15").
std::string oidText(const ASN1_OBJECT* obj);
// The identifier as its arcs; empty when OpenSSL holds no encoding.
der::Oid oidOf(const ASN1_OBJECT* obj);

// The bytes of an ASN1_STRING as they are.
std::string stringBytes(const ASN1_STRING* s);

// Text taken from a certificate, safe to show on a terminal or in a log:
// control characters (C0, DEL and the C1 range in UTF-8) and NUL are written
// as "\xNN" instead of being passed on.
std::string displayText(std::string_view text);

// "%d" and "%#x" of a number of any size: "-12", "-0xc", "0x0".
std::string decimalText(const BIGNUM* n);
std::string hexText(const BIGNUM* n);

// The extension block: "X509v3 extensions:", every extension, a blank line.
base::Status printExtensions(std::string& out, const X509* cert);

// The issuer and subject unique identifiers, read again from the
// to-be-signed part with our own DER reader.
base::Status certUniqueIDs(std::string& out, const X509* cert);

}  // namespace certtext
