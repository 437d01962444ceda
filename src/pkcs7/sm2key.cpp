// SM2 private keys: reading the scalar of a PKCS#8 key and signing a
// pre-hashed value.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "pkcs7/sm2key.h"

namespace pkcs7 {

using base::Error;
using base::Result;

namespace {

const der::Oid kOidEcPublicKey{1, 2, 840, 10045, 2, 1};
// The width of the private scalar, of each public point coordinate, and of r and s in a signature.
constexpr size_t kSm2ScalarBytes = 32;

}  // namespace

// Until the algorithm is known to be id-ecPublicKey, a mismatch gives an empty optional, so the
// caller can try another key type. After that, each failure is an error.
Result<std::optional<der::Bytes>> readSm2Scalar(der::ByteView pkcs8) {
    const std::optional<der::Bytes> notEc;
    der::Reader top(pkcs8);
    auto info = top.ReadSequence();
    if (!info || !top.ExpectEnd()) return notEc;
    // The version has to be an integer, but its value is not checked.
    if (!info->ReadInt64()) return notEc;
    auto alg = info->ReadSequence();
    if (!alg) return notEc;
    auto algOid = alg->ReadOid();
    if (!algOid || !(*algOid == kOidEcPublicKey)) return notEc;

    const Error invalid("invalid SM2 private key");
    // The curve is not examined: the parameters, when present, are one
    // element of any kind (a named curve, explicit parameters, NULL).
    if (!alg->empty() && !alg->ReadElement()) return invalid;
    if (!alg->ExpectEnd()) return invalid;
    // What follows the key octets in the outer SEQUENCE, such as PKCS#8 attributes, is left
    // unread.
    auto privateKey = info->ReadOctetString();
    if (!privateKey) return invalid;

    // ECPrivateKey ::= SEQUENCE { version 1, privateKey OCTET STRING,
    //   [0] parameters OPTIONAL, [1] publicKey OPTIONAL }
    der::Reader inner(*privateKey);
    auto ec = inner.ReadSequence();
    if (!ec || !inner.ExpectEnd()) return invalid;
    auto version = ec->ReadInt64();
    if (!version || *version != 1) return invalid;
    auto scalar = ec->ReadOctetString();
    if (!scalar) return invalid;
    // Two levels: a false `params` is a read failure, while a good one without a value means the
    // optional field is absent.
    auto params = ec->ReadOptionalElement(der::ContextTag(0, true));
    if (!params) return invalid;
    if (params->has_value()) {
        der::Reader p((*params)->contents);
        if (!p.ReadElement() || !p.ExpectEnd()) return invalid;
    }

    // Leading zeros are dropped and the rest is padded back to 32 bytes: a 33-byte scalar starting
    // with 00 loses that byte, and a 30-byte one gains two zeros. An all-zero scalar becomes 32
    // zeros and fails the range check.
    size_t first = 0;
    while (first < scalar->size() && (*scalar)[first] == 0) ++first;
    der::ByteView d = scalar->subspan(first);
    // Must come before the subtraction below, which would wrap around for a longer scalar.
    if (d.size() > kSm2ScalarBytes) return invalid;
    der::Bytes padded(kSm2ScalarBytes - d.size(), 0);
    padded.insert(padded.end(), d.begin(), d.end());
    // 1 <= d <= n - 2: zero is no key, and SM2 needs 1 + d invertible.
    OsslPtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    OsslPtr<BIGNUM> value(BN_bin2bn(padded.data(), static_cast<int>(padded.size()), nullptr));
    // BN_dup returns null for null, so a failed group lookup ends in the range check as a refusal.
    OsslPtr<BIGNUM> limit(BN_dup(group ? EC_GROUP_get0_order(group.get()) : nullptr));
    // `limit` drops to n - 1, and the strict comparison then admits d up to n - 2. The pointer
    // tests come first because the BN calls need valid numbers.
    bool inRange = group && value && limit && BN_sub_word(limit.get(), 1) == 1 && !BN_is_zero(value.get()) &&
                   BN_cmp(value.get(), limit.get()) < 0;
    if (!inRange) {
        OPENSSL_cleanse(padded.data(), padded.size());
        return invalid;
    }
    // Moved, so no second copy of the scalar stays behind; wiping it is now up to the caller.
    return std::optional<der::Bytes>(std::move(padded));
}

// Computes the public point as d times the generator, since readSm2Scalar does not read the key
// file's optional public key. The range of d is not checked here: the caller must pass a scalar
// within readSm2Scalar's bounds.
Result<OsslPtr<EVP_PKEY>> sm2KeyFromScalar(der::ByteView scalar) {
    OsslPtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    OsslPtr<BN_CTX> bn(BN_CTX_new());
    OsslPtr<BIGNUM> d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (!group || !bn || !d) return Error("SM2: " + ossl::LastError());
    OsslPtr<EC_POINT> pub(EC_POINT_new(group.get()));
    if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, bn.get()) != 1)
        return Error("SM2: " + ossl::LastError());
    // Uncompressed form: the byte 04, then x and y of 32 bytes each, 65 in all.
    unsigned char pubOctets[1 + 2 * kSm2ScalarBytes];
    size_t pubLen = EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pubOctets,
                                       sizeof pubOctets, bn.get());
    if (pubLen == 0) return Error("SM2: " + ossl::LastError());

    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (bld == nullptr) return Error("SM2: out of memory");
    char group_name[] = "SM2";
    bool ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get()) == 1 &&
              OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pubOctets, pubLen) == 1;
    // The builder refers to `d`, `group_name` and `pubOctets` until this call copies them, so they
    // must live until here. After it the builder can be freed, whether or not the pushes worked.
    OsslPtr<OSSL_PARAM> params(ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr);
    OSSL_PARAM_BLD_free(bld);
    if (!params) return Error("SM2: " + ossl::LastError());

    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return Error("SM2: " + ossl::LastError());
    return OsslPtr<EVP_PKEY>(key);
}

// Signs `e` as it stands: no message digest is set on the context, so nothing more is hashed.
Result<der::Bytes> sm2SignDigest(EVP_PKEY* key, der::ByteView e) {
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &len, e.data(), e.size()) != 1)
        return Error("SM2 signing: " + ossl::LastError());
    der::Bytes sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, e.data(), e.size()) != 1)
        return Error("SM2 signing: " + ossl::LastError());
    // The first call gave the largest DER size, 72 bytes when r and s each need a leading zero
    // byte; a shorter signature is cut to its real length so the parser sees no spare bytes.
    sig.resize(len);

    // The DER SEQUENCE { r, s } becomes the 64-byte r || s.
    const unsigned char* p = sig.data();
    OsslPtr<ECDSA_SIG> rs(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    if (!rs) return Error("SM2 signing: " + ossl::LastError());
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s still belong to `rs`, so they are not freed here and `rs` must outlive their use.
    ECDSA_SIG_get0(rs.get(), &r, &s);
    der::Bytes out(2 * kSm2ScalarBytes);
    // Pads on the left, so a 31-byte r gets one leading zero and s still starts at offset 32.
    if (BN_bn2binpad(r, out.data(), kSm2ScalarBytes) < 0 ||
        BN_bn2binpad(s, out.data() + kSm2ScalarBytes, kSm2ScalarBytes) < 0)
        return Error("SM2 signing: value out of range");
    return out;
}

}  // namespace pkcs7
