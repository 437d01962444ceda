// OpenSSL handles owned by std::unique_ptr: OsslPtr<X509> frees with
// X509_free, and so on for every handle type the project uses. Add a line to
// the list below for a new type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ossl {

template <class T>
struct Free;

#define BRIMOR_OSSL_FREE(type, function)                     \
    template <>                                              \
    struct Free<type> {                                      \
        void operator()(type* p) const { function(p); }      \
    }

BRIMOR_OSSL_FREE(ASN1_OBJECT, ASN1_OBJECT_free);
// ASN1_INTEGER, ASN1_OCTET_STRING, ASN1_TIME... are all ASN1_STRING.
BRIMOR_OSSL_FREE(ASN1_STRING, ASN1_STRING_free);
BRIMOR_OSSL_FREE(BIGNUM, BN_free);
BRIMOR_OSSL_FREE(BIO, BIO_free_all);
BRIMOR_OSSL_FREE(BN_CTX, BN_CTX_free);
BRIMOR_OSSL_FREE(EC_GROUP, EC_GROUP_free);
BRIMOR_OSSL_FREE(EC_POINT, EC_POINT_free);
BRIMOR_OSSL_FREE(ECDSA_SIG, ECDSA_SIG_free);
BRIMOR_OSSL_FREE(EVP_MD, EVP_MD_free);
BRIMOR_OSSL_FREE(EVP_MD_CTX, EVP_MD_CTX_free);
BRIMOR_OSSL_FREE(EVP_PKEY, EVP_PKEY_free);
BRIMOR_OSSL_FREE(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
BRIMOR_OSSL_FREE(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free);
BRIMOR_OSSL_FREE(X509, X509_free);
BRIMOR_OSSL_FREE(X509_CRL, X509_CRL_free);
BRIMOR_OSSL_FREE(X509_EXTENSION, X509_EXTENSION_free);
BRIMOR_OSSL_FREE(X509_NAME, X509_NAME_free);
BRIMOR_OSSL_FREE(X509_REQ, X509_REQ_free);
BRIMOR_OSSL_FREE(X509_STORE, X509_STORE_free);
BRIMOR_OSSL_FREE(X509_STORE_CTX, X509_STORE_CTX_free);
BRIMOR_OSSL_FREE(CERTIFICATEPOLICIES, CERTIFICATEPOLICIES_free);
BRIMOR_OSSL_FREE(OSSL_PARAM, OSSL_PARAM_free);

#undef BRIMOR_OSSL_FREE

template <>
struct Free<STACK_OF(X509)> {
    void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); }
};

template <class T>
using OsslPtr = std::unique_ptr<T, Free<T>>;

// The DER encoding `i2d` makes of `object`; empty when there is no object or
// it cannot be encoded.
template <class T>
std::vector<uint8_t> EncodeDer(int (*i2d)(const T*, unsigned char**), const T* object) {
    unsigned char* buffer = nullptr;
    const int length = object != nullptr ? i2d(object, &buffer) : -1;
    std::vector<uint8_t> out;
    if (length > 0 && buffer != nullptr) out.assign(buffer, buffer + length);
    OPENSSL_free(buffer);
    return out;
}

// A text OpenSSL made for the caller (BN_bn2dec, BN_bn2hex), copied and
// freed; "" for none.
std::string TakeText(char* text);

// A string value in UTF-8, whatever its string type; nothing when it cannot
// be converted.
std::optional<std::string> Utf8Text(const ASN1_STRING* value);

// The texts of the errors queued in this thread, joined by "; " (empty when
// none); the queue is cleared.
std::string LastError();

}  // namespace ossl

// Short form used across the project.
template <class T>
using OsslPtr = ossl::OsslPtr<T>;
