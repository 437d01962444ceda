/*
 * Signs digests with fixture credentials and reads the results back by separate means. Signer puts
 * a key on disk because the creators take a path, and SignDir removes the directory a successful
 * creation leaves, so it is set up once the result is known to be good. split and
 * layer::UnmarshalSignerInfo take a container apart, signedBytesFor rebuilds the bytes its
 * signature covers, and rsaVerifies or sm2Verifies checks the value against them. Later tests feed
 * key files of many kinds to `signature`, try CheckNewSignature on matching and mismatched inputs,
 * and run BuildSignature on two threads.
 */
#include "pkcs7/pkcs7.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "base/files.h"
#include "base/process.h"
#include "der/pem.h"
#include "fixtures/pki/pki.h"
#include "layer/layer.h"
#include "ossl/ossl.h"
#include "pkcs7/attach.h"
#include "pkcs7/build.h"
#include "pkcs7/signer.h"
#include "pkcs7/sm2key.h"
#include "support/testsupport.h"

namespace {

using der::Bytes;
using pki::Algorithm;

// Spaces are dropped first, then digits are taken in pairs, so "30 18" gives the bytes 0x30 and
// 0x18. A single digit left over at the end is ignored, and text that is not hexadecimal makes
// std::stoi throw.
Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Works on a copy of `a`, so calls can be nested to put a header, its fields and their contents
// together from left to right.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Makes an owned copy: the reader hands out views into its input, and a Container has to outlive
// that input.
Bytes view(der::ByteView v) { return Bytes(v.begin(), v.end()); }

// Removes the temporary directory of a returned "sign" file at the end.
struct SignDir {
    std::string dir;
    // Cuts the file name off, so "/tmp/signP7_x/sign" gives "/tmp/signP7_x". The whole directory
    // has to go, not just the file in it.
    explicit SignDir(const std::string& signPath) : dir(signPath.substr(0, signPath.rfind('/'))) {}
    ~SignDir() { (void)base::RemoveAll(dir); }
};

// The buffer has room for the largest digest OpenSSL knows; `len` gives the real size, 32 bytes
// for both SHA-256 and SM3.
Bytes digestOf(const EVP_MD* md, der::ByteView data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return Bytes(out, out + len);
}

// Byte i is seed * 7 + i, cut to eight bits: pattern(1) runs from 7 to 38 and pattern(2) from 14
// to 45. Different small seeds thus give different digests that are the same on every run.
Bytes pattern(uint8_t seed, size_t n = 32) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed * 7 + i);
    return d;
}

// The contentType attribute, 26 bytes in all. 0x18 counts 11 bytes for the attribute's OID and 13
// for the SET holding the content type 1.2.156.115230.10.9.1.
const Bytes kContentTypeAttr = hex("30 18 06 09 2A 86 48 86 F7 0D 01 09 03 31 0B 06 09 2A 81 1C 87 84 1E 0A 09 01");

// Rebuilds the authenticated attributes for a code digest without calling the code under test. A
// signature covers these bytes rather than the digest itself, which enters through messageDigest.
Bytes signedBytesFor(const Bytes& codeDigest) {
    // Version 1 and the digest as an octet string: 3 + 34 bytes make the 0x25 in the header. The
    // fixed lengths suit a 32-byte digest and no other.
    Bytes esd = cat(hex("30 25 02 01 01 04 20"), codeDigest);
    // The hash runs over the whole SEQUENCE, header included, and is SHA-256 for SM2 signers too;
    // SM3 comes in later, when these attributes are hashed for signing.
    Bytes md = digestOf(EVP_sha256(), esd);
    // The attributes are 26 and 49 bytes long, 75 or 0x4B together. They stand in DER order, 30 18
    // before 30 2F, and under the SET tag 0x31, which is the form that gets signed.
    return cat(cat(hex("31 4B"), kContentTypeAttr), cat(hex("30 2F 06 09 2A 86 48 86 F7 0D 01 09 04 31 22 04 20"), md));
}

// A signer's certificate and key written to files.
struct Signer {
    // A reference, so the credential has to outlive this object; a test that issues its own keeps
    // it in a local declared earlier.
    const pki::Credential& cred;
    // Has to be declared before keyPath: members are initialised in declaration order, and keyPath
    // is built from this directory.
    testsupport::TestDir dir;
    std::string keyPath;
    cert::CertInfo info;
    explicit Signer(const pki::Credential& c)
        : cred(c), keyPath(dir / "key.pem"), info(*cert::NewCertInfoWithData(der::AsBytes(c.certPem))) {
        c.WriteKey(keyPath);
    }
};

// The parts of a container, read with our DER reader.
struct Container {
    // outerType, digestAlgorithms and inner hold complete elements with tag and length.
    // `certificates` holds what is inside the [0] wrapper, that is, the certificates laid end to
    // end.
    Bytes outerType, digestAlgorithms, inner, certificates;
    std::vector<Bytes> signerInfos;
};

// Walks the container in its fixed field order and expects each level to be used up, so stray
// bytes after a field count as a failure. It expects the certificates field to be present and has
// no place for CRLs.
Container split(const Bytes& containerDer) {
    Container c;
    der::Reader top(containerDer);
    auto outer = top.ReadSequence();
    EXPECT_TRUE(outer && top.empty());
    c.outerType = view(outer->ReadElement(der::kOid)->encoding);
    auto explicitContent = outer->ReadConstructed(der::ContextTag(0, true));
    EXPECT_TRUE(explicitContent && outer->empty());
    auto sd = explicitContent->ReadSequence();
    EXPECT_TRUE(sd && explicitContent->empty());
    EXPECT_EQ(*sd->ReadInt64(), 1);
    c.digestAlgorithms = view(sd->ReadElement(der::kSet)->encoding);
    c.inner = view(sd->ReadElement(der::kSequence)->encoding);
    // Takes the contents rather than the encoding, so that with one certificate the bytes can be
    // compared directly with that certificate's DER.
    c.certificates = view(sd->ReadElement(der::ContextTag(0, true))->contents);
    auto infos = sd->ReadSet();
    // An empty `sd` shows that nothing follows the signer informations.
    EXPECT_TRUE(infos && sd->empty());
    while (!infos->empty()) c.signerInfos.push_back(view(infos->ReadElement(der::kSequence)->encoding));
    return c;
}

// Takes the signed bytes themselves, as OpenSSL hashes them with SHA-256 here; sm2Verifies below
// wants the finished hash instead. With no padding set, OpenSSL applies its RSA default, PKCS#1
// v1.5.
bool rsaVerifies(X509* cert, const Bytes& signedBytes, const Bytes& sig) {
    OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), signedBytes.data(), signedBytes.size()) == 1;
}

// The SM2 check of GB/T 32918.2 on a pre-hashed value, done step by step:
// 1 <= r, s < n; t = r + s mod n != 0; (x1, y1) = sG + tP; (e + x1) mod n == r.
bool sm2Verifies(EVP_PKEY* pub, const Bytes& e, const Bytes& rs) {
    // The value is r and s side by side, 32 big-endian bytes each, not the DER SEQUENCE that
    // OpenSSL's own functions use.
    if (rs.size() != 64) return false;
    OsslPtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    OsslPtr<BN_CTX> bn(BN_CTX_new());
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    OsslPtr<BIGNUM> r(BN_bin2bn(rs.data(), 32, nullptr)), s(BN_bin2bn(rs.data() + 32, 32, nullptr));
    if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n) >= 0 || BN_cmp(s.get(), n) >= 0) return false;
    OsslPtr<BIGNUM> t(BN_new());
    BN_mod_add(t.get(), r.get(), s.get(), n, bn.get());
    if (BN_is_zero(t.get())) return false;
    // An uncompressed point takes 65 bytes: the marker 0x04, then 32 bytes each for x and y.
    unsigned char pubOctets[65];
    size_t pubLen = 0;
    EVP_PKEY_get_octet_string_param(pub, "pub", pubOctets, sizeof pubOctets, &pubLen);
    OsslPtr<EC_POINT> P(EC_POINT_new(group.get())), sum(EC_POINT_new(group.get()));
    EC_POINT_oct2point(group.get(), P.get(), pubOctets, pubLen, bn.get());
    // EC_POINT_mul multiplies the generator by its third argument and the given point by the
    // fifth, so this is sG + tP. Swapping s and t would reject good signatures.
    EC_POINT_mul(group.get(), sum.get(), s.get(), P.get(), t.get(), bn.get());
    OsslPtr<BIGNUM> x1(BN_new()), ev(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr)), R(BN_new());
    // The equation uses just the x coordinate, so y isn't asked for.
    EC_POINT_get_affine_coordinates(group.get(), sum.get(), x1.get(), nullptr, bn.get());
    // A 256-bit hash can be larger than n, so the sum has to be reduced before it can equal r,
    // which is below n.
    BN_mod_add(R.get(), ev.get(), x1.get(), n, bn.get());
    return BN_cmp(R.get(), r.get()) == 0;
}

// The SM3 of Z || data with the standard identity, as a full SM2 signature
// would use it.
Bytes sm3WithZ(EVP_PKEY* pub, const Bytes& data) {
    // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
    OsslPtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    OsslPtr<BN_CTX> bn(BN_CTX_new());
    OsslPtr<BIGNUM> p(BN_new()), a(BN_new()), b(BN_new()), xG(BN_new()), yG(BN_new()), xA(BN_new()), yA(BN_new());
    EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), bn.get());
    EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), xG.get(), yG.get(), bn.get());
    unsigned char pubOctets[65];
    size_t pubLen = 0;
    EVP_PKEY_get_octet_string_param(pub, "pub", pubOctets, sizeof pubOctets, &pubLen);
    // ENTL is the length of the identity in bits as two bytes: 16 bytes are 128 bits, 0x0080.
    Bytes zInput = {0x00, 0x80};
    zInput.insert(zInput.end(), pki::kSm2Id, pki::kSm2Id + 16);
    for (BIGNUM* v : {a.get(), b.get(), xG.get(), yG.get()}) {
        Bytes buf(32);
        // Padding to 32 bytes matters: a coordinate with a leading zero byte would otherwise come
        // out shorter and shift all that follows in the hash input.
        BN_bn2binpad(v, buf.data(), 32);
        zInput = cat(zInput, buf);
    }
    // Skips the 0x04 marker; the 64 bytes after it already are xA || yA.
    zInput.insert(zInput.end(), pubOctets + 1, pubOctets + 65);
    Bytes z = digestOf(EVP_sm3(), zInput);
    return digestOf(EVP_sm3(), cat(z, data));
}

TEST(CreateChunkSign, RsaContainerLayout) {
    Signer s(pki::Pki::Get().Signer(Algorithm::kRsa, 2));
    Bytes code = pattern(1), chunk = pattern(2);
    // Starts with leftover bytes, so the comparisons with the PEM block show that the output is
    // replaced and not appended to.
    Bytes out = {9, 9, 9};
    auto made = pkcs7::CreateChunkSign(&out, &s.info, code, chunk, s.keyPath, "");
    ASSERT_TRUE(made) << made.error().message();
    SignDir cleanup(made->path);
    const std::string& dir = cleanup.dir;

    // PEM, file and DER agree.
    auto block = der::PemDecode(made->pem);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->type, "PKCS7");
    EXPECT_EQ(block->bytes, out);
    EXPECT_EQ(made->pem, der::PemEncode("PKCS7", out));
    EXPECT_EQ(*base::ReadFileText(made->path, base::kMaxSignatureFileBytes), made->pem);
    EXPECT_EQ(base::BaseName(made->path), "sign");
    // With a start position of 0, rfind can match at the front alone, so the result 0 means
    // "starts with signP7_".
    EXPECT_EQ(std::string(base::BaseName(dir)).rfind("signP7_", 0), 0u);
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The directory is open to its owner alone. The mask strips the file type bits that stat
    // returns along with the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Container c = split(out);
    EXPECT_EQ(c.outerType, hex("06 09 2A 86 48 86 F7 0D 01 07 02"));
    // Both digest algorithms are listed although this signer uses just SHA-256. The set has 12 +
    // 13 = 25 bytes, 0x19, with the shorter SM3 entry first.
    EXPECT_EQ(c.digestAlgorithms,
              hex("31 19 30 0A 06 08 2A 81 1C CF 55 01 83 11 30 0B 06 09 60 86 48 01 65 03 04 02 01"));
    // The code digest is stored in clear at the end of the content: 22 bytes of headers and
    // fields, then the 32 digest bytes, 54 together.
    EXPECT_EQ(c.inner, cat(hex("30 34 06 09 2A 81 1C 87 84 1E 0A 09 01 A0 27 30 25 02 01 01 04 20"), code));
    // Equality with a single certificate shows that the signer's own is included without its
    // chain.
    EXPECT_EQ(c.certificates, s.cred.certDer);
    ASSERT_EQ(c.signerInfos.size(), 1u);

    auto si = layer::UnmarshalSignerInfo(c.signerInfos[0]);
    ASSERT_TRUE(si) << si.error().message();
    EXPECT_EQ(si->DigestAlgorithm.Algorithm, layer::kOidDigestSha256);
    EXPECT_EQ(si->DigestEncryptionAlgorithm.Algorithm, layer::kOidSha256WithRsa);
    EXPECT_EQ(si->EncryptedDigest.size(), 256u);
    Bytes signedBytes = signedBytesFor(code);
    EXPECT_TRUE(rsaVerifies(s.cred.x509(), signedBytes, si->EncryptedDigest));
    // Skips the 31 4B header, because the container stores the attributes under another tag. Their
    // contents still have to appear unchanged, or a verifier would hash other bytes than the
    // signer did.
    EXPECT_NE(std::search(c.signerInfos[0].begin(), c.signerInfos[0].end(), signedBytes.begin() + 2, signedBytes.end()),
              c.signerInfos[0].end());
    // In the signer information the implicit tag [0], 0xA0, takes the place of the SET tag 0x31;
    // the length 0x4B stays. A verifier has to put 0x31 back before hashing.
    Bytes header = hex("A0 4B");
    EXPECT_NE(std::search(c.signerInfos[0].begin(), c.signerInfos[0].end(), header.begin(), header.end()),
              c.signerInfos[0].end());

    // The chunk signer information: a SEQUENCE as the attribute value.
    ASSERT_EQ(si->UnauthenticatedAttributes.size(), 1u);
    const auto& attr = si->UnauthenticatedAttributes[0];
    EXPECT_EQ(attr.Type, layer::kOidChunkSignerInfo);
    ASSERT_FALSE(attr.Value.empty());
    EXPECT_EQ(attr.Value[0], 0x30);
    Bytes attrDer = *layer::Marshal(attr);
    // The attribute is longer than 255 bytes, because its value contains a 256-byte signature, so
    // its header takes four bytes: 30 82 and two of length. The OID element follows in the next
    // 12.
    EXPECT_EQ(Bytes(attrDer.begin() + 4, attrDer.begin() + 16), hex("06 0A 2A 81 1C 87 84 1E 0A 01 03 01"));
    auto chunkSi = layer::UnmarshalSignerInfo(attr.Value);
    ASSERT_TRUE(chunkSi);
    EXPECT_TRUE(chunkSi->UnauthenticatedAttributes.empty());
    // The chunk signature names the same issuer as the outer one, and the next check verifies it
    // with the same certificate.
    EXPECT_EQ(chunkSi->IssuerAndSerialNumber.IssuerName, si->IssuerAndSerialNumber.IssuerName);
    EXPECT_TRUE(rsaVerifies(s.cred.x509(), signedBytesFor(chunk), chunkSi->EncryptedDigest));
    // The cross-check: the outer value must not verify over the chunk digest, which it would if
    // the two signatures had been mixed up.
    EXPECT_FALSE(rsaVerifies(s.cred.x509(), signedBytesFor(chunk), si->EncryptedDigest));

    // An independent DER dump reads it whole. (OpenSSL's PKCS#7 parser
    // refuses it: the chunk attribute's value is a SEQUENCE, not a SET.)
    testsupport::TestDir t;
    std::string derPath = t.Write("c.der", std::string(out.begin(), out.end()));
    std::string dump;
    auto status = base::RunProgram({"openssl", "asn1parse", "-inform", "DER", "-in", derPath, "-i"}, true, &dump);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << dump;
    for (const char* expected : {":pkcs7-signedData", ":1.2.156.115230.10.9.1", ":sm3", ":sha256",
                                 ":contentType", ":messageDigest", ":sha256WithRSAEncryption", ":1.2.156.115230.10.1.3.1"}) {
        EXPECT_NE(dump.find(expected), std::string::npos) << expected << "\n" << dump;
    }
    // No NULL algorithm parameters in the signer information (the
    // certificate has its own).
    std::string siPath = t.Write("si.der", std::string(c.signerInfos[0].begin(), c.signerInfos[0].end()));
    std::string siDump;
    status = base::RunProgram({"openssl", "asn1parse", "-inform", "DER", "-in", siPath}, true, &siDump);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << siDump;
    EXPECT_EQ(siDump.find("NULL"), std::string::npos) << siDump;
}

TEST(CreateChunkSign, Sm2ValueIsRsOverSm3WithoutZ) {
    Signer s(pki::Pki::Get().Signer(Algorithm::kSm2, 2));
    Bytes code = pattern(3), chunk = pattern(4);
    Bytes out;
    auto made = pkcs7::CreateChunkSign(&out, &s.info, code, chunk, s.keyPath, "");
    ASSERT_TRUE(made) << made.error().message();
    SignDir cleanup_made(made->path);

    Container c = split(out);
    auto si = layer::UnmarshalSignerInfo(c.signerInfos.at(0));
    ASSERT_TRUE(si);
    EXPECT_EQ(si->DigestAlgorithm.Algorithm, layer::kOidDigestSm3);
    EXPECT_EQ(si->DigestEncryptionAlgorithm.Algorithm, layer::kOidSm2WithSm3);
    // r and s at their full 32 bytes each, with no DER around them.
    ASSERT_EQ(si->EncryptedDigest.size(), 64u);
    // Borrowed from the certificate, so it isn't freed here and is usable as long as the
    // certificate exists.
    EVP_PKEY* pub = X509_get0_pubkey(s.cred.x509());
    Bytes signedBytes = signedBytesFor(code);
    EXPECT_TRUE(sm2Verifies(pub, digestOf(EVP_sm3(), signedBytes), si->EncryptedDigest));
    // Checks the same value against the hash with Z put in front. It has to fail, which pins down
    // that the signer hashes the attributes alone.
    EXPECT_FALSE(sm2Verifies(pub, sm3WithZ(pub, signedBytes), si->EncryptedDigest));

    // OpenSSL's own pre-hashed SM2 check agrees.
    OsslPtr<ECDSA_SIG> rs(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes over both numbers, so they are freed with `rs` and need no owner of
    // their own.
    ECDSA_SIG_set0(rs.get(), BN_bin2bn(si->EncryptedDigest.data(), 32, nullptr),
                   BN_bin2bn(si->EncryptedDigest.data() + 32, 32, nullptr));
    unsigned char* sigDer = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free
    // below.
    int sigLen = i2d_ECDSA_SIG(rs.get(), &sigDer);
    OsslPtr<EVP_PKEY_CTX> vctx(EVP_PKEY_CTX_new(pub, nullptr));
    Bytes e = digestOf(EVP_sm3(), signedBytes);
    ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
    // EVP_PKEY_verify takes the finished hash and adds no Z, but expects r and s as DER, which is
    // why the 64 raw bytes were converted first.
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sigDer, static_cast<size_t>(sigLen), e.data(), e.size()), 1);
    OPENSSL_free(sigDer);

    auto chunkSi = layer::UnmarshalSignerInfo(si->UnauthenticatedAttributes.at(0).Value);
    ASSERT_TRUE(chunkSi);
    EXPECT_TRUE(sm2Verifies(pub, digestOf(EVP_sm3(), signedBytesFor(chunk)), chunkSi->EncryptedDigest));
}

TEST(CreateChunkSign, RepeatedCreations) {
    auto& p = pki::Pki::Get();
    for (Algorithm a : {Algorithm::kRsa, Algorithm::kSm2}) {
        SCOPED_TRACE(a == Algorithm::kRsa ? "rsa" : "sm2");
        Signer s(p.Signer(a, 2));
        Bytes first, second;
        auto one = pkcs7::CreateChunkSign(&first, &s.info, pattern(5), pattern(6), s.keyPath, "");
        auto two = pkcs7::CreateChunkSign(&second, &s.info, pattern(5), pattern(6), s.keyPath, "");
        ASSERT_TRUE(one && two);
        // Equal inputs still get separate directories, so one creation can't overwrite the file of
        // another.
        EXPECT_NE(one->path, two->path);
        SignDir cleanup_one(one->path);
        SignDir cleanup_two(two->path);
        if (a == Algorithm::kRsa) {
            // RSA signing with PKCS#1 v1.5 padding uses no random input, so equal inputs give the
            // same container byte for byte.
            EXPECT_EQ(first, second);
            continue;
        }
        // Each SM2 signature draws a fresh random number, so r and s change from one run to the
        // next.
        EXPECT_NE(first, second);
        // Only the signature values differ.
        auto strip = [](const Bytes& der) {
            // Clears the signature values of both the outer and the nested signer information and
            // joins the remaining parts, so two containers can be compared without their random
            // bytes.
            Container c = split(der);
            auto si = *layer::UnmarshalSignerInfo(c.signerInfos.at(0));
            auto chunk = *layer::UnmarshalSignerInfo(si.UnauthenticatedAttributes.at(0).Value);
            chunk.EncryptedDigest.clear();
            si.EncryptedDigest.clear();
            // The cleared chunk has to go back into its attribute before `si` is marshalled, or
            // the old nested signature would stay in the result.
            si.UnauthenticatedAttributes[0].Value = *layer::Marshal(chunk);
            return cat(cat(c.digestAlgorithms, c.inner), cat(c.certificates, *layer::Marshal(si)));
        };
        EXPECT_EQ(strip(first), strip(second));
    }
}

TEST(CreateChunkSign, ChunkDigestShorterThanTwoBytesIsIgnored) {
    Signer s(pki::Pki::Get().Signer(Algorithm::kRsa, 1));
    struct Case {
        // Tells an absent digest from an empty one. Both are left out of the container, as is a
        // digest of one byte.
        std::optional<Bytes> chunk;
        // Two bytes are enough for the attribute to appear; the digest isn't required to have the
        // length of a hash.
        bool present;
    } cases[] = {{std::nullopt, false}, {Bytes{}, false}, {Bytes{1}, false}, {Bytes{1, 2}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk ? std::to_string(c.chunk->size()) : "absent");
        Bytes out;
        std::optional<der::ByteView> chunk;
        // The view refers to the bytes in `cases`, so they have to stay in place until the
        // container is made.
        if (c.chunk) chunk = der::ByteView(*c.chunk);
        auto made = pkcs7::CreateChunkSign(&out, &s.info, pattern(1), chunk, s.keyPath, "");
        ASSERT_TRUE(made);
        SignDir cleanup_made(made->path);
        auto si = layer::UnmarshalSignerInfo(split(out).signerInfos.at(0));
        ASSERT_TRUE(si);
        EXPECT_EQ(si->UnauthenticatedAttributes.size(), c.present ? 1u : 0u);
    }
}

TEST(CreateSign, NoChunkSignerInformation) {
    Signer s(pki::Pki::Get().Signer(Algorithm::kRsa, 2));
    Bytes out;
    auto made = pkcs7::CreateSign(&out, &s.info, pattern(8), s.keyPath, "");
    ASSERT_TRUE(made);
    SignDir cleanup_made(made->path);
    Container c = split(out);
    auto si = layer::UnmarshalSignerInfo(c.signerInfos.at(0));
    ASSERT_TRUE(si);
    EXPECT_TRUE(si->UnauthenticatedAttributes.empty());
    EXPECT_TRUE(rsaVerifies(s.cred.x509(), signedBytesFor(pattern(8)), si->EncryptedDigest));

    // Without chunk signer information OpenSSL's PKCS#7 parser reads it.
    std::string certs;
    auto status = base::RunProgram({"openssl", "pkcs7", "-in", made->path, "-print_certs", "-noout"}, true, &certs);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << certs;
    // The name comes from the certificate's subject, so finding it shows that OpenSSL reached the
    // embedded certificate.
    EXPECT_NE(certs.find("rsa signer 2.1"), std::string::npos) << certs;

    // Same digest through both creators: the same container.
    Bytes viaChunk;
    auto again = pkcs7::CreateChunkSign(&viaChunk, &s.info, pattern(8), std::nullopt, s.keyPath, "");
    ASSERT_TRUE(again);
    SignDir cleanup_again(again->path);
    // Full equality can be asked for because the key is RSA; with SM2 the signature values would
    // differ.
    EXPECT_EQ(viaChunk, out);
}

TEST(CreateSign, AlgorithmsFollowTheCertificateNotTheKey) {
    auto& p = pki::Pki::Get();
    // An RSA key under an SM2-signed certificate: SM3 and SM2 identifiers,
    // an RSA value, and nothing refuses it.
    pki::CertSpec spec;
    spec.key = p.LeafKey(Algorithm::kRsa);
    // The issuer decides the outcome: its SM2 signature on the certificate leads to the SM3 and
    // SM2 identifiers below, whatever key the certificate holds.
    spec.issuer = &p.Intermediate(Algorithm::kSm2);
    spec.policies = {{pki::PolicyOid(2, 1), {}}};
    auto cred = pki::Issue(spec);
    Signer s(cred);
    Bytes out;
    auto made = pkcs7::CreateSign(&out, &s.info, pattern(2), s.keyPath, "");
    ASSERT_TRUE(made) << made.error().message();
    SignDir cleanup_made(made->path);
    auto si = layer::UnmarshalSignerInfo(split(out).signerInfos.at(0));
    EXPECT_EQ(si->DigestAlgorithm.Algorithm, layer::kOidDigestSm3);
    EXPECT_EQ(si->DigestEncryptionAlgorithm.Algorithm, layer::kOidSm2WithSm3);
    // 256 bytes is the size of an RSA value from a 2048-bit key; an SM2 value would have 64. The
    // key file thus decides the kind of value, and the certificate just its label.
    EXPECT_EQ(si->EncryptedDigest.size(), 256u);
}

TEST(CreateSign, Failures) {
    Signer s(pki::Pki::Get().Signer(Algorithm::kRsa, 2));
    const Bytes before = {1, 2, 3};
    // Known contents, so the checks below can tell an untouched output from one that was cleared
    // or half written.
    Bytes out = before;
    auto noCert = pkcs7::CreateSign(&out, nullptr, pattern(1), s.keyPath, "");
    ASSERT_FALSE(noCert);
    EXPECT_EQ(noCert.error().message(), "cert error");
    auto noChunkCert = pkcs7::CreateChunkSign(&out, nullptr, pattern(1), pattern(2), s.keyPath, "");
    ASSERT_FALSE(noChunkCert);
    EXPECT_EQ(noChunkCert.error().message(), "cert error");
    auto noKey = pkcs7::CreateSign(&out, &s.info, pattern(1), s.dir / "absent.pem", "");
    ASSERT_FALSE(noKey);
    EXPECT_EQ(noKey.error().message(), "open " + (s.dir / "absent.pem") + ": no such file or directory");
    // The missing certificate and the missing key both stop the creation before the output is
    // stored.
    EXPECT_EQ(out, before);

    // Without a key file the hardware key is used; here it cannot start.
    auto hardware = pkcs7::CreateSign(&out, &s.info, pattern(1), "", s.dir / "absent.conf");
    // The empty key path selects the hardware, and its configuration file doesn't exist. The
    // message isn't compared, just the failure and the unchanged output.
    EXPECT_FALSE(hardware);
    EXPECT_EQ(out, before);
}

TEST(CreateSign, TemporaryDirectoryFailure) {
    Signer s(pki::Pki::Get().Signer(Algorithm::kRsa, 2));
    const char* old = getenv("TMPDIR");
    // setenv may invalidate the pointer that getenv returned, so the old value is copied before
    // the variable is changed.
    std::string saved = old ? old : "";
    setenv("TMPDIR", (s.dir / "missing").c_str(), 1);
    Bytes out;
    auto made = pkcs7::CreateSign(&out, &s.info, pattern(1), s.keyPath, "");
    // Restored before the assertions, because a failing ASSERT leaves the test at once and later
    // tests would inherit the missing directory. A variable that was unset has to be unset again,
    // not set to an empty string.
    if (old) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "create tmp sign file error");
    EXPECT_FALSE(out.empty()) << "the DER is stored before the file is made";
}

// Key files of every kind, through `signature`.
class KeyFiles : public ::testing::Test {
protected:
    testsupport::TestDir dir;
    const Bytes data = signedBytesFor(pattern(1));

    // Writes `contents` as the key file and signs the fixture's attributes with it. `signature`
    // returns the bare value with no container around it, so key handling is tested apart from the
    // encoding.
    base::Result<Bytes> signWith(const std::string& contents) {
        return pkcs7::signature(data, dir.Write("key", contents), "");
    }
    static std::string pem(const std::string& label, const Bytes& bytes) { return der::PemEncode(label, bytes); }
};

TEST_F(KeyFiles, Refusals) {
    auto& p = pki::Pki::Get();
    EVP_PKEY* rsa = p.LeafKey(Algorithm::kRsa).get();
    Bytes rsaPkcs8 = pki::KeyPkcs8Der(rsa);

    // PKCS#1 RSA.
    unsigned char* pkcs1 = nullptr;
    // i2d_PrivateKey writes the key type's own format, which for RSA is PKCS#1, without the PKCS#8
    // wrapper that the loader wants.
    int pkcs1Len = i2d_PrivateKey(rsa, &pkcs1);
    Bytes pkcs1Der(pkcs1, pkcs1 + pkcs1Len);
    OPENSSL_free(pkcs1);
    // Encrypted PKCS#8.
    OsslPtr<BIO> enc(BIO_new(BIO_s_mem()));
    char pass[] = "secret";
    // With no callback, OpenSSL takes the last argument as the passphrase, a zero-terminated
    // string.
    PEM_write_bio_PKCS8PrivateKey(enc.get(), rsa, EVP_aes_128_cbc(), nullptr, 0, nullptr, pass);
    char* encData = nullptr;
    long encLen = BIO_get_mem_data(enc.get(), &encData);
    // The data pointer belongs to the BIO, so the text is copied into a string of its own.
    std::string encrypted(encData, static_cast<size_t>(encLen));
    // An SM2 PKCS#8 key whose scalar is the curve order, and one with
    // explicit curve parameters.
    Bytes sm2 = pki::KeyPkcs8Der(p.LeafKey(Algorithm::kSm2).get());
    Bytes order = hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
    // Assembles PKCS#8 by hand, so that scalars outside the valid range can be written. The inner
    // SEQUENCE holds version 1 and the scalar without a public key; the outer one adds version 0
    // and the curve.
    auto ecKey = [](const Bytes& scalar, bool explicitParams) {
        der::Writer ecPriv;
        ecPriv.AddSequence([&](der::Writer& s) {
            s.AddInteger(1);
            s.AddOctetString(scalar);
        });
        der::Writer w;
        w.AddSequence([&](der::Writer& s) {
            s.AddInteger(0);
            s.AddSequence([&](der::Writer& alg) {
                alg.AddOid({1, 2, 840, 10045, 2, 1});
                if (explicitParams) {
                    alg.AddSequence([](der::Writer& params) { params.AddInteger(1); });
                } else {
                    alg.AddOid({1, 2, 156, 10197, 1, 301});
                }
            });
            s.AddOctetString(ecPriv.bytes());
        });
        return w.bytes();
    };
    Bytes nMinusOne = order;
    // The order ends in 0x23, so this gives 0x22 with no borrow. SM2 signing divides by 1 + d,
    // which is zero modulo n for d = n - 1, so the largest usable scalar is n - 2.
    nMinusOne.back() -= 1;
    // The scalar is 33 bytes long with a nonzero first byte, so it can't pass as 32 bytes with
    // padding in front.
    Bytes tooLong = cat(Bytes{1}, pattern(1));

    struct Case {
        const char* name;
        std::string contents;
        // The messages separate the stages: without a PEM block the file fails to decode, with one
        // but no usable PKCS#8 inside it fails to parse, and a well-formed SM2 key with a bad
        // scalar is named as invalid. The label plays no part: PKCS#1 fails under either one.
        const char* error;
    } cases[] = {
        {"empty file", "", "failed to decode private key"},
        {"no PEM", "just text\n", "failed to decode private key"},
        {"DER without PEM", std::string(rsaPkcs8.begin(), rsaPkcs8.end()), "failed to decode private key"},
        {"certificate", p.Signer(Algorithm::kRsa, 2).certPem, "failed to parse PKCS#8 private key"},
        {"encrypted PKCS#8", encrypted, "failed to parse PKCS#8 private key"},
        {"PKCS#1 RSA", pem("RSA PRIVATE KEY", pkcs1Der), "failed to parse PKCS#8 private key"},
        {"PKCS#1 under PKCS#8 label", pem("PRIVATE KEY", pkcs1Der), "failed to parse PKCS#8 private key"},
        {"truncated PKCS#8", pem("PRIVATE KEY", Bytes(rsaPkcs8.begin(), rsaPkcs8.end() - 10)),
         "failed to parse PKCS#8 private key"},
        {"PKCS#8 with trailing byte", pem("PRIVATE KEY", cat(rsaPkcs8, Bytes{0})), "failed to parse PKCS#8 private key"},
        {"Ed25519", pki::KeyPem(pki::NewKey(Algorithm::kEd25519).get()),
         "unsupported private key type ED25519: only SM2 and RSA keys can sign"},
        {"SM2 scalar equal to the order", pem("PRIVATE KEY", ecKey(order, false)), "invalid SM2 private key"},
        {"SM2 scalar n - 1", pem("PRIVATE KEY", ecKey(nMinusOne, false)), "invalid SM2 private key"},
        {"SM2 scalar zero", pem("PRIVATE KEY", ecKey(Bytes(32, 0), false)), "invalid SM2 private key"},
        {"SM2 scalar of 33 bytes", pem("PRIVATE KEY", ecKey(tooLong, false)), "invalid SM2 private key"},
        {"truncated SM2 key", pem("PRIVATE KEY", Bytes(sm2.begin(), sm2.end() - 5)), "failed to parse PKCS#8 private key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sig = signWith(c.contents);
        ASSERT_FALSE(sig);
        EXPECT_EQ(sig.error().message(), c.error);
    }
}

TEST_F(KeyFiles, AcceptedKeys) {
    auto& p = pki::Pki::Get();
    // An RSA value is as long as the modulus.
    for (int bits : {2048, 3072}) {
        SCOPED_TRACE(bits);
        // The key size travels through a variadic argument that OpenSSL reads as size_t, so the
        // cast is needed; a plain int could be read wrongly.
        std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), EVP_PKEY_free);
        auto sig = signWith(pki::KeyPem(key.get()));
        ASSERT_TRUE(sig) << sig.error().message();
        // 2048 bits give 256 bytes and 3072 give 384.
        EXPECT_EQ(sig->size(), static_cast<size_t>(bits / 8));
        OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
        EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
        EXPECT_EQ(EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), data.data(), data.size()), 1);
    }
    // The first PEM block counts, whatever its label, and text around it is
    // skipped.
    auto sm2Key = p.LeafKey(Algorithm::kSm2);
    Bytes sm2Der = pki::KeyPkcs8Der(sm2Key.get());
    // An SM2 key under a made-up label, followed by a proper RSA key. The 64-byte result shows
    // that the first block was used, since RSA would have given a longer value.
    auto sm2 = signWith("comment\n" + pem("ANYTHING", sm2Der) + p.Signer(Algorithm::kRsa, 2).keyPem);
    ASSERT_TRUE(sm2) << sm2.error().message();
    EXPECT_EQ(sm2->size(), 64u);
    EXPECT_TRUE(sm2Verifies(sm2Key.get(), digestOf(EVP_sm3(), data), *sm2));

    // A key written with explicit curve parameters rather than the curve's
    // name is an SM2 key all the same.
    {
        // Works on a duplicate, because the fixture's key is shared and changing its encoding
        // would reach other tests.
        OsslPtr<EVP_PKEY> explicitKey(EVP_PKEY_dup(sm2Key.get()));
        ASSERT_TRUE(explicitKey);
        ASSERT_EQ(EVP_PKEY_set_utf8_string_param(explicitKey.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                                 OSSL_PKEY_EC_ENCODING_EXPLICIT),
                  1);
        const Bytes explicitDer = pki::KeyPkcs8Der(explicitKey.get());
        ASSERT_NE(explicitDer, sm2Der) << "the parameters are written out";
        auto signed_ = signWith(pem("PRIVATE KEY", explicitDer));
        ASSERT_TRUE(signed_) << signed_.error().message();
        // Checked with the original key, which shows that the explicit form led to the same
        // scalar.
        EXPECT_TRUE(sm2Verifies(sm2Key.get(), digestOf(EVP_sm3(), data), *signed_));
    }

    // A key made for another curve is read as an SM2 scalar.
    auto p256 = pki::NewKey(Algorithm::kEcdsa);
    auto other = signWith(pki::KeyPem(p256.get()));
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(other->size(), 64u);
    OsslPtr<BIGNUM> d;
    BIGNUM* raw = nullptr;
    // With a null pointer passed in, OpenSSL allocates the number and leaves it to the caller, so
    // `d` takes it over right after.
    ASSERT_EQ(EVP_PKEY_get_bn_param(p256.get(), "priv", &raw), 1);
    d.reset(raw);
    Bytes scalar(32);
    // Padded to 32 bytes, as the private number may have leading zeros that a plain conversion
    // would drop.
    BN_bn2binpad(d.get(), scalar.data(), 32);
    auto asSm2 = pkcs7::sm2KeyFromScalar(scalar);
    ASSERT_TRUE(asSm2);
    // The public key here is the scalar times the SM2 generator, not the P-256 key's own point. A
    // match shows that the number was carried over and the curve was not.
    EXPECT_TRUE(sm2Verifies(asSm2->get(), digestOf(EVP_sm3(), data), *other));
}

TEST(Sm2Scalar, Reading) {
    auto& p = pki::Pki::Get();
    auto key = p.LeafKey(Algorithm::kSm2);
    auto scalar = pkcs7::readSm2Scalar(pki::KeyPkcs8Der(key.get()));
    ASSERT_TRUE(scalar);
    ASSERT_TRUE(scalar->has_value());
    EXPECT_EQ((*scalar)->size(), 32u);
    // The scalar alone is enough to rebuild the full key, as the public point follows from it.
    auto rebuilt = pkcs7::sm2KeyFromScalar(**scalar);
    ASSERT_TRUE(rebuilt);
    // EVP_PKEY_eq also has negative results for keys it can't compare, so the test asks for
    // exactly 1.
    EXPECT_EQ(EVP_PKEY_eq(rebuilt->get(), key.get()), 1);

    auto rsa = pkcs7::readSm2Scalar(pki::KeyPkcs8Der(p.LeafKey(Algorithm::kRsa).get()));
    ASSERT_TRUE(rsa);
    // A key of another kind is a successful read with no value, not an error, so a caller has to
    // check both levels of the result.
    EXPECT_FALSE(rsa->has_value());
    auto garbage = pkcs7::readSm2Scalar(hex("01 02 03"));
    ASSERT_TRUE(garbage);
    // Even bytes that aren't a key structure count as "no SM2 scalar" here; reporting them is left
    // to other code.
    EXPECT_FALSE(garbage->has_value());
}

TEST(DecodePkcs7, PemAndFile) {
    // Arbitrary bytes, not a container: the function wraps them in PEM without looking at their
    // structure.
    Bytes data(200);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    auto made = pkcs7::decodePkcs7(data);
    ASSERT_TRUE(made);
    auto lines = testsupport::Lines(made->pem);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "-----BEGIN PKCS7-----");
    EXPECT_EQ(lines.back(), "-----END PKCS7-----");
    // 200 bytes become 268 base64 characters, four lines of 64 and one of 12. With the two markers
    // that makes seven lines, and the loop covers 1 to 4, leaving out the short one.
    for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u);
    EXPECT_EQ(made->pem.back(), '\n');
    EXPECT_EQ(*base::ReadFileText(made->path, base::kMaxSignatureFileBytes), made->pem);
    struct stat st {};
    ASSERT_EQ(stat(made->path.c_str(), &st), 0);
    // The mask can't be read without setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // The file has ordinary permissions, 0644 under a mask of 022; it is the directory around it
    // that is closed to others.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    EXPECT_TRUE(base::RemoveAll(made->path.substr(0, made->path.rfind('/'))));
}

TEST(GetSignDataCerts, ParsesInOrder) {
    auto& p = pki::Pki::Get();
    std::vector<Bytes> raw = {p.Signer(Algorithm::kRsa, 2).certDer, p.Signer(Algorithm::kSm2, 1).certDer};
    auto certs = pkcs7::GetSignDataCerts(raw);
    ASSERT_TRUE(certs);
    ASSERT_EQ(certs->size(), 2u);
    EXPECT_EQ((*certs)[0].Der(), raw[0]);
    EXPECT_EQ((*certs)[1].Der(), raw[1]);
    EXPECT_EQ((*certs)[1].GetType(), cert::kWeaponDeveloper);

    // No input is a success with an empty list, not an error.
    auto none = pkcs7::GetSignDataCerts(std::vector<Bytes>{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // The middle entry is well-formed DER, a SEQUENCE holding the integer 1, but no certificate.
    // One such entry fails the whole call, even with good ones on both sides.
    std::vector<Bytes> bad = {raw[0], hex("30 03 02 01 01"), raw[1]};
    EXPECT_FALSE(pkcs7::GetSignDataCerts(bad));
    std::vector<Bytes> trailing = {cat(raw[0], Bytes{0})};
    auto t = pkcs7::GetSignDataCerts(trailing);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "trailing data after certificate");
}

// The check every new signature passes before it is stored: its values
// verify with the certificate's key over the digests it was made for, where
// the signer put it.
TEST(CheckNewSignature, FindsWhatWouldNotVerify) {
    auto& p = pki::Pki::Get();
    Signer rsa(p.Signer(Algorithm::kRsa, 2));
    Signer sm2(p.Signer(Algorithm::kSm2, 1));
    // The certificate of `rsa` with a key that is not its own.
    testsupport::TestDir dir;
    // An empty path stands for a failed write, which the assertion below catches before the key is
    // used.
    const std::string strangerKey = base::WriteFile(dir / "stranger.pem", pki::KeyPem(pki::NewKey(Algorithm::kRsa).get()))
                                        ? dir / "stranger.pem"
                                        : "";
    ASSERT_FALSE(strangerKey.empty());

    // The chunk digest is 64 bytes long here, twice a SHA-256 hash, so the creation and the check
    // both have to cope with a length other than 32.
    const Bytes code = pattern(3), chunk = pattern(4, 64);
    // Creates a signature and returns its PEM and DER as copies, so they stay usable after
    // `cleanup` has removed the directory.
    auto make = [&](const Signer& who, const std::string& keyPath, std::optional<der::ByteView> chunkDigest) {
        Bytes out;
        auto made = pkcs7::CreateChunkSign(&out, &who.info, code, chunkDigest, keyPath, "");
        EXPECT_TRUE(made) << made.error().message();
        SignDir cleanup(made->path);
        return std::make_pair(made->pem, out);
    };
    const auto [withChunk, withChunkDer] = make(rsa, rsa.keyPath, chunk);
    const auto [plain, plainDer] = make(rsa, rsa.keyPath, std::nullopt);
    const auto [sm2Plain, sm2PlainDer] = make(sm2, sm2.keyPath, std::nullopt);
    // The creation succeeds although the key doesn't belong to the certificate; CheckNewSignature
    // is what has to notice it.
    const auto [wrongKey, wrongKeyDer] = make(rsa, strangerKey, chunk);
    // The SM2 signature nested in the RSA one.
    auto nested = pkcs7::AttachSignData(plain, sm2PlainDer);
    ASSERT_TRUE(nested);
    SignDir cleanupNested(nested->path);

    // Needs a name of its own because the cases hold views, and a view of a temporary would dangle
    // once the array is built.
    const Bytes otherCode = pattern(5);
    struct Case {
        const char* what;
        // Refers to the strings made above. For the "no PEM" case it binds to a temporary, which
        // the aggregate initialisation keeps alive as long as the array.
        const std::string& pem;
        const Signer& who;
        der::ByteView digest;
        std::optional<der::ByteView> chunkDigest;
        // Tells the check to look for the signature inside another one. The same nested PEM passes
        // with true and fails with false, as the outer signature belongs to the RSA certificate.
        bool nested;
        // The two digests fail differently: a wrong code digest is reported as foreign content, a
        // wrong chunk digest as a value that doesn't match the key.
        const char* error;  // nullptr: passes
    } cases[] = {
        {"chunk signature", withChunk, rsa, code, chunk, false, nullptr},
        {"plain signature", plain, rsa, code, std::nullopt, false, nullptr},
        {"SM2 signature", sm2Plain, sm2, code, std::nullopt, false, nullptr},
        {"nested SM2 signature", nested->pem, sm2, code, std::nullopt, true, nullptr},
        {"key of another certificate", wrongKey, rsa, code, chunk, false, pkcs7::kKeyMismatch},
        {"other digest", plain, rsa, otherCode, std::nullopt, false,
         "the new signature does not hold the content it was made for"},
        {"other chunk digest", withChunk, rsa, code, otherCode, false, pkcs7::kKeyMismatch},
        {"chunk signer information missing", plain, rsa, code, chunk, false,
         "the new signature has no chunk signer information"},
        {"another certificate's signature", plain, sm2, code, std::nullopt, false,
         "the new signature is not made for the certificate"},
        {"not nested", plain, sm2, code, std::nullopt, true, "the new signature is not nested in the signature"},
        {"the outer one of a nest", nested->pem, sm2, code, std::nullopt, false,
         "the new signature is not made for the certificate"},
        {"no PEM", "", rsa, code, std::nullopt, false, "the new signature cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        base::Status checked = pkcs7::CheckNewSignature(c.pem, c.who.info, c.digest, c.chunkDigest, c.nested);
        if (c.error == nullptr) {
            EXPECT_TRUE(checked) << checked.error().message();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message(), c.error);
        }
    }

    // One changed byte of the signature value.
    Bytes changed = withChunkDer;
    auto info = layer::UnmarshalSignerInfo(split(changed).signerInfos.at(0));
    ASSERT_TRUE(info);
    // Finds the signature value by its bytes, so no offset has to be worked out from the lengths
    // in front of it.
    auto at = std::search(changed.begin(), changed.end(), info->EncryptedDigest.begin(), info->EncryptedDigest.end());
    ASSERT_NE(at, changed.end());
    // Flips the lowest bit of the eleventh byte. All lengths stay valid, so the container still
    // parses and the failure has to come from the verification.
    at[10] ^= 1;
    base::Status flipped = pkcs7::CheckNewSignature(der::PemEncode("PKCS7", changed), rsa.info, code, chunk, false);
    ASSERT_FALSE(flipped);
    EXPECT_EQ(flipped.error().message(), pkcs7::kKeyMismatch);
}

// Each signing takes its values from its own request's key source: two
// requests with other keys and key kinds, on threads at once, never sign
// with each other's key. A signer opened for a run and a key file named by
// path are both request-local.
TEST(BuildSignature, RequestsOnThreadsSignWithTheirOwnKeys) {
    auto& p = pki::Pki::Get();
    Signer rsa(p.Signer(Algorithm::kRsa, 2));
    Signer sm2(p.Signer(Algorithm::kSm2, 1));
    // The second thread gets a raw pointer to this signer, so `opened` has to live until both
    // threads are joined.
    auto opened = pkcs7::OpenKeyFileSigner(sm2.keyPath);
    ASSERT_TRUE(opened) << opened.error().message();
    const Bytes code = pattern(3), chunk = pattern(4, 64);

    // Builds and checks the same request again and again to give the threads many chances to
    // overlap. A value made with the other thread's key would fail CheckNewSignature, which is how
    // a mix-up would show.
    auto run = [&](const Signer& who, pkcs7::KeySource key, std::optional<der::ByteView> chunkDigest,
                   std::vector<std::string>* errors) {
        for (int i = 0; i < 40; ++i) {
            pkcs7::SignatureRequest request;
            request.certificate = &who.info;
            request.digest = code;
            request.chunkDigest = chunkDigest;
            request.key = key;
            auto built = pkcs7::BuildSignature(request);
            if (!built) {
                // Failures are gathered as text in a list that belongs to one thread, so no lock
                // is needed and the test thread can report them later.
                errors->push_back(built.error().message());
                continue;
            }
            base::Status checked = pkcs7::CheckNewSignature(built->pem, who.info, code, chunkDigest, false);
            if (!checked) errors->push_back(checked.error().message());
            // The request asks for no timestamp, so a token time would have come from somewhere
            // else.
            if (built->tokenTime) errors->push_back("a token without a timestamp request");
        }
    };
    std::vector<std::string> rsaErrors, sm2Errors;
    // std::thread copies its arguments; std::cref passes the signer by reference instead, so its
    // temporary directory and key file keep a single owner. The view of `chunk` is copied, the
    // bytes behind it are not.
    std::thread byPath(run, std::cref(rsa), pkcs7::KeySource{rsa.keyPath, "", nullptr}, der::ByteView(chunk), &rsaErrors);
    std::thread bySigner(run, std::cref(sm2), pkcs7::KeySource{"", "", opened->get()}, std::nullopt, &sm2Errors);
    // Both joins have to come before the lists are read, as they make the threads' writes visible
    // here.
    byPath.join();
    bySigner.join();
    // Comparing with an empty list, rather than asking whether it is empty, prints the collected
    // messages when the test fails.
    EXPECT_EQ(rsaErrors, std::vector<std::string>{});
    EXPECT_EQ(sm2Errors, std::vector<std::string>{});
}

}  // namespace
