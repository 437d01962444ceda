#include "ossl/ossl.h"

#include <openssl/err.h>

namespace ossl {

std::string LastError() {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof(buf));
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

}  // namespace ossl
