// The certificate text of any input that OpenSSL decodes as a certificate:
// it must come back as a text or an error, never crash or over-read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "certtext/certtext.h"
#include "ossl/ossl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)certtext::CertificateTextFromDer(der::ByteView(data, size));
    // Trailing bytes after the certificate do not matter to the text itself.
    const unsigned char* p = data;
    OsslPtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
    if (cert) {
        auto text = certtext::CertificateText(cert.get());
        if (text && text->rfind("Certificate:\n    Data:\n", 0) != 0) std::abort();
    }
    ERR_clear_error();
    return 0;
}
