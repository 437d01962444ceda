/*
 * Turns OpenSSL's error queue, heap texts and ASN.1 strings into C++ strings, freeing each buffer
 * OpenSSL allocated once it is copied.
 */
#include "ossl/ossl.h"

#include <openssl/err.h>

namespace ossl {

std::string LastError() {
    std::string text;
    unsigned long code;
    // ERR_get_error removes the oldest error it returns, so the loop ends at 0 with the queue
    // empty.
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof(buf));
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

std::string TakeText(char* text) {
    if (text == nullptr) return "";
    std::string out(text);
    OPENSSL_free(text);
    return out;
}

std::optional<std::string> Utf8Text(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

}  // namespace ossl
