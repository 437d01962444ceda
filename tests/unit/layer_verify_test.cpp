// The check of one signer's signature value (VerifyFinal).
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "fixtures/logcapture/logcapture.h"
#include "fixtures/pki/pki.h"
#include "layer/layer.h"
#include "ossl/ossl.h"

namespace {

using der::Bytes;
using pki::Algorithm;

// A certificate that cannot be parsed throws, which fails the running test at once instead of
// letting it dereference an empty result.
cert::CertInfo load(const pki::Credential& c) {
    auto info = cert::NewCertInfoWithData(der::AsBytes(c.certPem));
    if (!info) throw std::runtime_error(info.error().message());
    return std::move(*info);
}

Bytes digestOf(const EVP_MD* md, der::ByteView data) {
    // The buffer starts at the largest digest size OpenSSL knows and is cut to the length actually
    // written, 32 bytes for both SHA-256 and SM3.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    out.resize(len);
    return out;
}

// RSASSA-PKCS1-v1_5 with SHA-256 over `data`.
Bytes rsaSign(EVP_PKEY* key, der::ByteView data) {
    OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), 1);
    // The call with a null buffer only reports the largest possible size. The second call writes
    // the signature and sets len to its real size, so the resize must follow it.
    EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()), 1);
    Bytes sig(len);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()), 1);
    sig.resize(len);
    return sig;
}

// The raw SM2 operation on e, as DER r, s.
Bytes sm2SignRaw(EVP_PKEY* key, der::ByteView e) {
    // EVP_PKEY_sign takes e as a finished digest, so no signer identity is hashed in. That is the
    // difference from the EVP_DigestSign route used in Sm2WithSignerIdentityIsNotThisForm.
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, e.data(), e.size()), 1);
    Bytes sig(len);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, e.data(), e.size()), 1);
    // DER integers drop leading zero bytes, so the encoding may be shorter than the size first
    // reported. Without the cut, stray zeros would trail the value.
    sig.resize(len);
    return sig;
}

// DER r, s to the 64-byte r || s.
Bytes toRs(const Bytes& derSig) {
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy rather than the vector's
    // own data pointer.
    const unsigned char* p = derSig.data();
    OsslPtr<ECDSA_SIG> rs(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSig.size())));
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s are borrowed from rs and must not be freed here; they are valid only while rs lives.
    ECDSA_SIG_get0(rs.get(), &r, &s);
    Bytes out(64);
    // Padding to a fixed width keeps s at offset 32. An r that needs only 31 bytes gets one
    // leading zero instead of shifting s forward.
    BN_bn2binpad(r, out.data(), 32);
    BN_bn2binpad(s, out.data() + 32, 32);
    return out;
}

// The check of GB/T 32918.2 computed here with plain curve arithmetic, to
// pin down what the signature value means.
bool sm2CheckByHand(EVP_PKEY* key, der::ByteView e, const Bytes& rs) {
    OsslPtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    OsslPtr<BN_CTX> bn(BN_CTX_new());
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    OsslPtr<BIGNUM> r(BN_bin2bn(rs.data(), 32, nullptr));
    // s takes everything after the first 32 bytes, the same split that the padded case in
    // Sm2RsWithoutZ relies on.
    OsslPtr<BIGNUM> s(BN_bin2bn(rs.data() + 32, static_cast<int>(rs.size() - 32), nullptr));
    OsslPtr<BIGNUM> t(BN_new());
    BN_mod_add(t.get(), r.get(), s.get(), n, bn.get());
    // An uncompressed point takes 65 bytes: the 0x04 prefix, 32 bytes of x and 32 bytes of y.
    unsigned char point[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, "pub", point, sizeof point, &len);
    OsslPtr<EC_POINT> p(EC_POINT_new(group.get()));
    EC_POINT_oct2point(group.get(), p.get(), point, len, bn.get());
    OsslPtr<EC_POINT> sum(EC_POINT_new(group.get()));
    // Computes s*G + t*P, where G is the generator, P the public key and t = (r + s) mod n. The
    // scalar for G comes before the point in the argument list and the scalar for P after it, so
    // swapping s and t would compute a different point.
    EC_POINT_mul(group.get(), sum.get(), s.get(), p.get(), t.get(), bn.get());
    OsslPtr<BIGNUM> x1(BN_new());
    EC_POINT_get_affine_coordinates(group.get(), sum.get(), x1.get(), nullptr, bn.get());
    OsslPtr<BIGNUM> ev(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    OsslPtr<BIGNUM> check(BN_new());
    BN_mod_add(check.get(), ev.get(), x1.get(), n, bn.get());
    // The signature holds when (e + x1) mod n equals r. The left side is already reduced, so an r
    // of n or more can never match.
    return BN_cmp(check.get(), r.get()) == 0;
}

// The values belong together: md is the SHA-256 of the content, and signedBytes are the attribute
// bytes built from md. A test that changes one of them alone gets a signature over a different
// message. Only EncryptedDigest has to be filled in before VerifyFinal.
struct Fixture {
    layer::ContentInfo content;
    Bytes md;
    Bytes signedBytes;
    layer::SignerInfo si;
};

// A content info over a fixed digest, its message digest and signed bytes.
Fixture makeFixture() {
    Fixture f;
    Bytes codeDigest(32, 0x5A);
    auto esd = layer::MarshalElfSignDescription(codeDigest);
    layer::SetContentInfo(*esd, &f.content);
    f.md = digestOf(EVP_sha256(), *esd);
    // addAttribute returns a pair, and its second part is the encoded attributes, which are what a
    // signer signs. They are not the content and not md itself.
    f.signedBytes = f.content.addAttribute(f.md)->second;
    return f;
}

TEST(VerifyFinal, RsaSignatureAndOneFlippedBit) {
    auto& p = pki::Pki::Get();
    const auto& signer = p.Signer(Algorithm::kRsa, 2);
    Fixture f = makeFixture();
    f.si.EncryptedDigest = rsaSign(signer.pkey(), f.signedBytes);
    {
        // The inner scope ends this capture before the next one starts, so the record count
        // further down covers the failing call alone.
        logcapture::ToolLog log;
        EXPECT_TRUE(f.content.VerifyFinal(f.md, load(signer), f.si));
        EXPECT_TRUE(log.Records().empty());
    }
    // Flipping a bit keeps the length, so the rejection comes from the signature's value and not
    // from a size check.
    f.si.EncryptedDigest[17] ^= 0x08;
    logcapture::ToolLog log;
    auto bad = f.content.VerifyFinal(f.md, load(signer), f.si);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "RSA 签名验证失败");
    EXPECT_EQ(log.Messages(logging::LevelWarning), std::vector<std::string>{"RSA 签名验证失败"});
    EXPECT_EQ(log.Records().size(), 1u);
}

TEST(VerifyFinal, Sm2RsWithoutZ) {
    auto& p = pki::Pki::Get();
    const auto& signer = p.Signer(Algorithm::kSm2, 2);
    Fixture f = makeFixture();
    // SM3 is applied to the signed bytes directly, while md stays a SHA-256 digest. The two hashes
    // serve different steps and are not interchangeable.
    const Bytes e = digestOf(EVP_sm3(), f.signedBytes);
    f.si.EncryptedDigest = toRs(sm2SignRaw(signer.pkey(), e));
    ASSERT_EQ(f.si.EncryptedDigest.size(), 64u);
    // The hand calculation must accept the value first. If VerifyFinal then refuses it, the
    // disagreement lies in VerifyFinal and not in how the test built the signature.
    ASSERT_TRUE(sm2CheckByHand(signer.pkey(), e, f.si.EncryptedDigest));
    logcapture::ToolLog log;
    EXPECT_TRUE(f.content.VerifyFinal(f.md, load(signer), f.si));
    EXPECT_TRUE(log.Records().empty());

    // s is every byte after the first 32: a leading zero changes nothing.
    layer::SignerInfo padded = f.si;
    // The value grows to 65 bytes, with s now 33 bytes long but numerically the same.
    padded.EncryptedDigest.insert(padded.EncryptedDigest.begin() + 32, 0x00);
    EXPECT_TRUE(f.content.VerifyFinal(f.md, load(signer), padded));
}

TEST(VerifyFinal, Sm2RangeChecks) {
    auto& p = pki::Pki::Get();
    const auto& signer = p.Signer(Algorithm::kSm2, 2);
    Fixture f = makeFixture();
    // SM2 signing draws a fresh random number each time, so one signature is kept and the r and s
    // variants are derived from it.
    const Bytes good = toRs(sm2SignRaw(signer.pkey(), digestOf(EVP_sm3(), f.signedBytes)));

    OsslPtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    Bytes n(32);
    BN_bn2binpad(EC_GROUP_get0_order(group.get()), n.data(), 32);
    // The replacement r must be exactly 32 bytes. Any other length would move the start of s and
    // test something else.
    auto withR = [&](Bytes r) {
        Bytes v = r;
        v.insert(v.end(), good.begin() + 32, good.end());
        return v;
    };
    auto withS = [&](Bytes s) {
        Bytes v(good.begin(), good.begin() + 32);
        v.insert(v.end(), s.begin(), s.end());
        return v;
    };
    // s = n - r makes t = 0.
    OsslPtr<BIGNUM> r(BN_bin2bn(good.data(), 32, nullptr));
    OsslPtr<BIGNUM> nMinusR(BN_new());
    // A valid r lies in 1 to n - 1, so n - r does too. Both numbers pass their own range checks
    // and only t is wrong: with n = 13 and r = 5, s = 8 gives t = 13 mod 13 = 0.
    BN_sub(nMinusR.get(), EC_GROUP_get0_order(group.get()), r.get());
    Bytes sForZeroT(32);
    BN_bn2binpad(nMinusR.get(), sForZeroT.data(), 32);
    // n is just below 2^256, so s + n can need a 33rd byte. The sum equals s modulo n and would
    // satisfy the curve equation, so only the range check on s can refuse it.
    Bytes sPlusN(33);
    {
        OsslPtr<BIGNUM> s(BN_bin2bn(good.data() + 32, 32, nullptr));
        BN_add(s.get(), s.get(), EC_GROUP_get0_order(group.get()));
        BN_bn2binpad(s.get(), sPlusN.data(), 33);
    }

    // Each value but the DER one is cut or altered from the good signature. The swapped pair has
    // both numbers in range, so it has to fail the equation itself.
    struct Case {
        const char* name;
        Bytes value;
    } cases[] = {
        {"exactly 32 bytes (s = 0)", Bytes(good.begin(), good.begin() + 32)},
        {"shorter than 32 bytes", Bytes(good.begin(), good.begin() + 31)},
        {"empty", Bytes()},
        {"r = 0", withR(Bytes(32, 0))},
        {"r = n", withR(n)},
        {"r = 2^256 - 1", withR(Bytes(32, 0xFF))},
        {"s = 0", withS(Bytes(32, 0))},
        {"s = n", withS(n)},
        {"s + n", withS(sPlusN)},
        {"t = 0", withS(sForZeroT)},
        {"r and s swapped", withR(Bytes(good.begin() + 32, good.end()))},
        {"DER r, s", sm2SignRaw(signer.pkey(), digestOf(EVP_sm3(), f.signedBytes))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.si.EncryptedDigest = c.value;
        // A new capture per case means the expected list holds exactly one warning, whichever
        // check refused the value.
        logcapture::ToolLog log;
        auto result = f.content.VerifyFinal(f.md, load(signer), f.si);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "SM2 签名验证失败");
        EXPECT_EQ(log.Messages(logging::LevelWarning), std::vector<std::string>{"SM2 签名验证失败"});
    }
}

TEST(VerifyFinal, Sm2WithSignerIdentityIsNotThisForm) {
    // SM2 as OpenSSL signs messages by default: SM3(Z || signed bytes) with
    // the default identity, DER r, s. Neither the encoding nor the digest
    // is what the container carries.
    auto& p = pki::Pki::Get();
    const auto& signer = p.Signer(Algorithm::kSm2, 2);
    Fixture f = makeFixture();
    OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    ASSERT_EQ(EVP_DigestSignInit(ctx.get(), &pctx, EVP_sm3(), nullptr, signer.pkey()), 1);
    // The identity goes into Z, which is hashed ahead of the message, so it must be set after the
    // init call and before any data is signed. pctx belongs to ctx and is not freed separately.
    ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, pki::kSm2Id, 16), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, f.signedBytes.data(), f.signedBytes.size()), 1);
    Bytes sig(len);
    ASSERT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len, f.signedBytes.data(), f.signedBytes.size()), 1);
    sig.resize(len);
    // The DER value has the wrong encoding as well as the wrong digest. Converting it to r || s
    // removes the first difference, so the second round shows that the digest alone is enough to
    // fail.
    for (const Bytes& value : {sig, toRs(sig)}) {
        f.si.EncryptedDigest = value;
        auto result = f.content.VerifyFinal(f.md, load(signer), f.si);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "SM2 签名验证失败");
    }
}

TEST(VerifyFinal, UnsupportedCertificateBeforeAnySignatureWork) {
    auto& p = pki::Pki::Get();
    pki::CertSpec spec;
    spec.key = p.LeafKey(Algorithm::kRsa);
    spec.issuer = &p.Intermediate(Algorithm::kRsa);
    // The key is an ordinary RSA leaf key; what differs is the SHA-384 signature on the
    // certificate.
    spec.signing = pki::Signing::kRsaSha384;
    auto sha384 = pki::Issue(spec);
    Fixture f = makeFixture();
    // This signature is good for the certificate's key, so the error can only come from the
    // certificate's algorithm.
    f.si.EncryptedDigest = rsaSign(sha384.pkey(), f.signedBytes);
    logcapture::ToolLog log;
    auto result = f.content.VerifyFinal(f.md, load(sha384), f.si);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "unsupported encryption algorithm");
    EXPECT_TRUE(log.Records().empty());

    // The record still holds the RSA signature. The error names the algorithm and not a failed
    // signature, so the certificate is judged first.
    auto ecdsa = f.content.VerifyFinal(f.md, load(p.Signer(Algorithm::kEcdsa, 2)), f.si);
    ASSERT_FALSE(ecdsa);
    EXPECT_EQ(ecdsa.error().message(), "unsupported encryption algorithm");
}

TEST(VerifyFinal, SignedBytesAreRebuiltFromTwoAttributes) {
    auto& p = pki::Pki::Get();
    const auto& signer = p.Signer(Algorithm::kRsa, 2);
    Fixture f = makeFixture();

    // A signer that signed three attributes (a signing time as well).
    layer::attributes builder = layer::NewAttributes();
    builder.Add(layer::kOidAttributeContentType, f.content.ContentType);
    builder.Add(layer::kOidAttributeMessageDigest, f.md);
    // The raw value is a complete DER UTCTime: tag 0x17, length 0x0D, then 13 characters. If the
    // text changes length, the second byte must change with it.
    builder.Add(der::Oid{1, 2, 840, 113549, 1, 9, 5}, layer::RawValue{{0x17, 0x0D, '2', '4', '0', '1', '0', '1', '0',
                                                                        '0', '0', '0', '0', '0', 'Z'}});
    auto three = builder.Marshal();
    ASSERT_TRUE(three);
    auto threeBytes = layer::marshalAttributes(*three);
    ASSERT_TRUE(threeBytes);
    // Stored attributes and signature agree with each other here, yet the check fails, because
    // VerifyFinal rebuilds the content type and message digest attributes and ignores the stored
    // three.
    f.si.AuthenticatedAttributes = *three;
    f.si.EncryptedDigest = rsaSign(signer.pkey(), *threeBytes);
    auto result = f.content.VerifyFinal(f.md, load(signer), f.si);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "RSA 签名验证失败");

    // The stored attributes do not matter: a signature over the two
    // rebuilt ones verifies whatever the record says.
    f.si.EncryptedDigest = rsaSign(signer.pkey(), f.signedBytes);
    EXPECT_TRUE(f.content.VerifyFinal(f.md, load(signer), f.si));

    // Another digest or another content type is another message.
    Bytes otherMd = f.md;
    otherMd[0] ^= 1;
    EXPECT_FALSE(f.content.VerifyFinal(otherMd, load(signer), f.si));
    // The copy keeps the original content type intact in f. Changing the type alters the rebuilt
    // attributes, so the same signature no longer fits.
    layer::ContentInfo otherType = f.content;
    otherType.ContentType = layer::kOidSignedData;
    EXPECT_FALSE(otherType.VerifyFinal(f.md, load(signer), f.si));
}

}  // namespace
