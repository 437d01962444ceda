// Signing with a private-key file: the first PEM block, an unencrypted
// PKCS#8 key, SM2 (id-ecPublicKey) or RSA.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/files.h"
#include "der/pem.h"
#include "ossl/ossl.h"
#include "pkcs11/pkcs11.h"
#include "pkcs7/hardware.h"
#include "pkcs7/pkcs7.h"
#include "pkcs7/signer.h"
#include "pkcs7/sm2key.h"
#include "wosign/wosign.h"

namespace pkcs7 {

using base::Error;
using base::Result;

namespace {

// Of the buffer, sized for the longest digest, only the `len` bytes written are returned: 32 for
// both SHA-256 and SM3.
Result<der::Bytes> digest(const EVP_MD* md, der::ByteView data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
        return Error("digest: " + ossl::LastError());
    return der::Bytes(out, out + len);
}

// ---- RSA ----

Result<OsslPtr<EVP_PKEY>> parsePkcs8(der::ByteView block) {
    // Keeps the cast to long below exact where long has 32 bits.
    if (block.size() > static_cast<size_t>(INT32_MAX)) return Error("failed to parse PKCS#8 private key");
    const unsigned char* p = block.data();
    OsslPtr<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block.size())));
    // d2i moves `p` past what it parsed, so a `p` short of the end means bytes trail the key, and
    // the block is refused.
    if (!info || p != block.data() + block.size()) {
        ossl::LastError();
        return Error("failed to parse PKCS#8 private key");
    }
    OsslPtr<EVP_PKEY> key(EVP_PKCS82PKEY(info.get()));
    if (!key) {
        ossl::LastError();
        return Error("failed to parse PKCS#8 private key");
    }
    return key;
}

// EVP_PKEY_sign takes a finished digest, so the data is hashed first. Naming SHA-256 on the
// context makes the padding carry the hash's identifier, as PKCS#1 v1.5 verifiers expect.
Result<der::Bytes> signRsa(EVP_PKEY* key, der::ByteView data) {
    ASSIGN_OR_RETURN(der::Bytes hash, digest(EVP_sha256(), data));
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, hash.data(), hash.size()) != 1)
        return Error("RSA signing: " + ossl::LastError());
    // The call with a null buffer only gave the size needed, 256 bytes for a 2048-bit key; the
    // next call signs and sets `len` to the bytes written.
    der::Bytes sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, hash.data(), hash.size()) != 1)
        return Error("RSA signing: " + ossl::LastError());
    sig.resize(len);
    return sig;
}


// A key read from a key file: an SM2 key (from its scalar) or an RSA key.
struct LoadedKey {
    OsslPtr<EVP_PKEY> key;
    // Chooses the digest and the signing routine in signWith.
    bool sm2 = false;
};

// Tries the block as an SM2 key first. An empty result there leads on to the general PKCS#8
// parser, while an error, such as a scalar out of range, ends the load.
Result<LoadedKey> loadKey(const std::string& keyPath) {
    ASSIGN_OR_RETURN(der::Bytes file, base::ReadFile(keyPath, base::kMaxKeyFileBytes));
    auto block = der::PemDecode(file);
    // The key's copies are wiped when they go.
    struct Wipe {
        // A reference, so the buffer itself is wiped and not a copy. Each Wipe is declared after
        // its buffer and so runs before that memory is freed, on the error returns too.
        der::Bytes& b;
        ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
    } wipeFile{file};
    if (!block) return Error("failed to decode private key");
    Wipe wipeBlock{block->bytes};

    ASSIGN_OR_RETURN(std::optional<der::Bytes> scalar, readSm2Scalar(block->bytes));
    if (scalar) {
        Wipe wipeScalar{*scalar};
        ASSIGN_OR_RETURN(OsslPtr<EVP_PKEY> key, sm2KeyFromScalar(*scalar));
        return LoadedKey{std::move(key), true};
    }
    ASSIGN_OR_RETURN(OsslPtr<EVP_PKEY> key, parsePkcs8(block->bytes));
    // Compares the base type, so an RSA-PSS key, which has a type of its own, is refused here
    // along with the other kinds.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return Error(std::string("unsupported private key type ") + EVP_PKEY_get0_type_name(key.get()) +
                     ": only SM2 and RSA keys can sign");
    return LoadedKey{std::move(key), false};
}

// signRsa hashes the data itself, while sm2SignDigest expects the SM3 value. Both make a new
// context per call, so concurrent calls share only the loaded key.
Result<der::Bytes> signWith(const LoadedKey& loaded, der::ByteView data) {
    if (!loaded.sm2) return signRsa(loaded.key.get(), data);
    ASSIGN_OR_RETURN(der::Bytes e, digest(EVP_sm3(), data));
    return sm2SignDigest(loaded.key.get(), e);
}

class KeyFileSigner : public ValueSigner {
public:
    explicit KeyFileSigner(LoadedKey key) : key_(std::move(key)) {}
    Result<der::Bytes> Sign(der::ByteView data) override { return signWith(key_, data); }

private:
    LoadedKey key_;
};

class HardwareSigner : public ValueSigner {
public:
    explicit HardwareSigner(std::unique_ptr<wosign::TokenSession> session) : session_(std::move(session)) {}
    Result<der::Bytes> Sign(der::ByteView data) override { return session_->Sign(data); }

private:
    std::unique_ptr<wosign::TokenSession> session_;
};

class Pkcs11Signer : public ValueSigner {
public:
    explicit Pkcs11Signer(std::unique_ptr<pkcs11::UriSigner> signer) : signer_(std::move(signer)) {}
    Result<der::Bytes> Sign(der::ByteView data) override { return signer_->Sign(data); }

private:
    std::unique_ptr<pkcs11::UriSigner> signer_;
};

}  // namespace

// An empty `keyPath` selects the hardware key, which is set up again before each value because
// signatureWT needs that. Otherwise the key file is read and parsed on each call and `configPath`
// is unused; for many values, OpenKeyFileSigner loads the key once.
Result<der::Bytes> signature(der::ByteView data, const std::string& keyPath, const std::string& configPath) {
    if (keyPath.empty()) {
        RETURN_IF_ERROR(initWTCrypto(configPath));
        return signatureWT(data);
    }
    ASSIGN_OR_RETURN(LoadedKey key, loadKey(keyPath));
    return signWith(key, data);
}

// Loads the key now, so a bad file fails here and not at the first Sign.
Result<std::unique_ptr<ValueSigner>> OpenKeyFileSigner(const std::string& keyPath) {
    ASSIGN_OR_RETURN(LoadedKey key, loadKey(keyPath));
    return std::unique_ptr<ValueSigner>(new KeyFileSigner(std::move(key)));
}

Result<std::unique_ptr<ValueSigner>> OpenHardwareSigner(const std::string& configPath) {
    ASSIGN_OR_RETURN(std::unique_ptr<wosign::TokenSession> session, wosign::TokenSession::Open(configPath));
    return std::unique_ptr<ValueSigner>(new HardwareSigner(std::move(session)));
}

Result<std::unique_ptr<ValueSigner>> OpenPkcs11Signer(const std::string& uri) {
    ASSIGN_OR_RETURN(std::unique_ptr<pkcs11::UriSigner> signer, pkcs11::UriSigner::Open(uri));
    return std::unique_ptr<ValueSigner>(new Pkcs11Signer(std::move(signer)));
}

}  // namespace pkcs7
