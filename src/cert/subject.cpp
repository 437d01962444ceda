/*
 * Renders a certificate's subject for display: OpenSSL prints it into a memory buffer, and
 * DisplayText makes the returned string from that. Failures give an empty string.
 */
#include <openssl/bio.h>
#include <openssl/x509.h>

#include "base/quote.h"
#include "cert/cert.h"
#include "ossl/ossl.h"

namespace cert {

std::string SubjectText(const CertInfo& certificate) {
    X509_NAME* name = X509_get_subject_name(certificate.GetCertificate());
    OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
    if (name == nullptr || !bio) return std::string();
    // Clearing ASN1_STRFLGS_ESC_MSB leaves UTF-8 letters readable instead of escaped.
    if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return std::string();
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || data == nullptr) return std::string();
    return base::DisplayText(std::string_view(data, static_cast<size_t>(length)));
}

}  // namespace cert
