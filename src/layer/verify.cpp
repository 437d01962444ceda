// The check of one signer's signature value.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include "layer/layer.h"
#include "log/log.h"
#include "ossl/ossl.h"

namespace layer {

using base::Error;
using base::Status;

namespace {

constexpr size_t kSm2HalfBytes = 32;
constexpr char kRsaFailed[] = "RSA 签名验证失败";
constexpr char kSm2Failed[] = "SM2 签名验证失败";

// Set on a thread while it checks a value it has just made (no warning
// line for a failure: the caller reports it in its own words).
thread_local bool quietFailures = false;

Status rsaFailure() {
    (void)ossl::LastError();
    if (!quietFailures) logging::ToolLogger().Warning(kRsaFailed);
    return Error(kRsaFailed);
}

Status sm2Failure() {
    (void)ossl::LastError();
    if (!quietFailures) logging::ToolLogger().Warning(kSm2Failed);
    return Error(kSm2Failed);
}

Status verifyRsa(EVP_PKEY* key, der::ByteView signedBytes, der::ByteView signature) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(signedBytes.data(), signedBytes.size(), digest, &digestLen, EVP_sha256(), nullptr) != 1) {
        (void)ossl::LastError();
        return Error("failed to sha256 attrBytes");
    }
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
        return rsaFailure();
    if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest, digestLen) != 1) return rsaFailure();
    return {};
}

// 1 <= v < n.
bool inRange(const BIGNUM* v, const BIGNUM* n) { return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, n) < 0; }

Status verifySm2(EVP_PKEY* key, der::ByteView signedBytes, der::ByteView value) {
    // The value is r || s: r the first 32 bytes, s everything after them.
    if (value.size() < kSm2HalfBytes) return sm2Failure();
    OsslPtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    OsslPtr<BIGNUM> r(BN_bin2bn(value.data(), static_cast<int>(kSm2HalfBytes), nullptr));
    const size_t sLen = value.size() - kSm2HalfBytes;
    if (sLen > static_cast<size_t>(INT32_MAX)) return sm2Failure();
    OsslPtr<BIGNUM> s(BN_bin2bn(value.data() + kSm2HalfBytes, static_cast<int>(sLen), nullptr));
    if (!group || !r || !s) return sm2Failure();
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    if (!inRange(r.get(), n) || !inRange(s.get(), n)) return sm2Failure();
    // t = (r + s) mod n must not be zero.
    OsslPtr<BN_CTX> bn(BN_CTX_new());
    OsslPtr<BIGNUM> t(BN_new());
    if (!bn || !t || BN_mod_add(t.get(), r.get(), s.get(), n, bn.get()) != 1 || BN_is_zero(t.get()))
        return sm2Failure();

    // e = SM3(signed bytes), with no Z in front.
    unsigned char e[EVP_MAX_MD_SIZE];
    unsigned int eLen = 0;
    if (EVP_Digest(signedBytes.data(), signedBytes.size(), e, &eLen, EVP_sm3(), nullptr) != 1) return sm2Failure();

    // OpenSSL's SM2 operation on a 32-byte value is the check of GB/T
    // 32918.2 for a pre-hashed e: (x1, y1) = s·G + t·P, accept when
    // (e + x1) mod n = r. It takes r and s as a DER SEQUENCE.
    OsslPtr<ECDSA_SIG> rs(ECDSA_SIG_new());
    if (!rs || ECDSA_SIG_set0(rs.get(), r.get(), s.get()) != 1) return sm2Failure();
    (void)r.release();
    (void)s.release();
    const der::Bytes sig = ossl::EncodeDer(i2d_ECDSA_SIG, rs.get());
    if (sig.empty()) return sm2Failure();

    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return sm2Failure();
    if (EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), e, eLen) != 1) return sm2Failure();
    return {};
}

}  // namespace

Status ContentInfo::VerifyFinal(der::ByteView md, const cert::CertInfo& certificate, const SignerInfo& si) const {
    ASSIGN_OR_RETURN(cert::PublicKey key, certificate.GetPublicKey());
    auto attrs = addAttribute(md);
    if (!attrs) return Error("failed to add msgHashSum");
    const der::Bytes& signedBytes = attrs->second;
    if (key.kind == cert::KeyKind::kRsa) return verifyRsa(key.key.get(), signedBytes, si.EncryptedDigest);
    return verifySm2(key.key.get(), signedBytes, si.EncryptedDigest);
}

Status ContentInfo::CheckOwnSignerInfo(der::ByteView md, const cert::CertInfo& certificate,
                                       const SignerInfo& si) const {
    quietFailures = true;
    Status checked = VerifyFinal(md, certificate, si);
    quietFailures = false;
    return checked;
}

}  // namespace layer
