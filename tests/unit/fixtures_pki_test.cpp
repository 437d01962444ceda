// The test PKI is what the certificate, signing and verification tests stand
// on: check it with OpenSSL and with the openssl program.
#include "fixtures/pki/pki.h"

#include <gtest/gtest.h>

#include <ctime>

#include <openssl/x509v3.h>

#include "base/process.h"
#include "ossl/ossl.h"
#include "support/testsupport.h"

namespace {

using pki::Algorithm;

std::string sigAlgOid(X509* x) {
    char buf[80];
    OBJ_obj2txt(buf, sizeof buf, OBJ_nid2obj(X509_get_signature_nid(x)), 1);
    return buf;
}

// Verifies a chain leaf <- intermediate <- root with the SM2 identity set on
// every SM2-signed certificate, as the project's own code must.
int verifyChain(const pki::Credential& root, const pki::Credential& inter, const pki::Credential& leaf) {
    for (X509* x : {root.x509(), inter.x509(), leaf.x509()}) {
        if (X509_get_signature_nid(x) != NID_SM2_with_SM3) continue;
        OsslPtr<ASN1_STRING> id(ASN1_OCTET_STRING_new());
        ASN1_OCTET_STRING_set(id.get(), reinterpret_cast<const unsigned char*>(pki::kSm2Id), 16);
        X509_set0_distinguishing_id(x, id.release());
    }
    OsslPtr<X509_STORE> store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), root.x509());
    OsslPtr<STACK_OF(X509)> untrusted(sk_X509_new_null());
    X509_up_ref(inter.x509());
    sk_X509_push(untrusted.get(), inter.x509());
    OsslPtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf.x509(), untrusted.get());
    int ok = X509_verify_cert(ctx.get());
    if (ok != 1) ADD_FAILURE() << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    return ok;
}

TEST(TestPki, ChainsVerify) {
    auto& p = pki::Pki::Get();
    for (Algorithm a : {Algorithm::kRsa, Algorithm::kSm2}) {
        SCOPED_TRACE(static_cast<int>(a));
        EXPECT_EQ(verifyChain(p.Root(a), p.Intermediate(a), p.Signer(a, 2, 1)), 1);
    }
    EXPECT_EQ(sigAlgOid(p.Signer(Algorithm::kSm2, 2).x509()), "1.2.156.10197.1.501");
    EXPECT_EQ(sigAlgOid(p.Signer(Algorithm::kRsa, 2).x509()), "1.2.840.113549.1.1.11");
}

TEST(TestPki, OpensslProgramAcceptsTheChains) {
    testsupport::TestDir dir;
    auto& p = pki::Pki::Get();
    for (Algorithm a : {Algorithm::kRsa, Algorithm::kSm2}) {
        SCOPED_TRACE(static_cast<int>(a));
        p.Root(a).WriteCert(dir / "root.pem");
        p.Intermediate(a).WriteCert(dir / "inter.pem");
        p.Signer(a, 4, 2).WriteCert(dir / "leaf.pem");
        // The program sets the SM2 identity on the certificate it checks
        // only, so each link is checked on its own.
        std::vector<std::vector<std::string>> runs = {
            {"openssl", "verify", "-CAfile", dir / "root.pem", dir / "inter.pem"},
            {"openssl", "verify", "-partial_chain", "-CAfile", dir / "inter.pem", dir / "leaf.pem"},
            {"openssl", "verify", "-CAfile", dir / "root.pem", "-untrusted", dir / "inter.pem", dir / "leaf.pem"},
        };
        if (a == Algorithm::kSm2) runs.pop_back();
        for (auto argv : runs) {
            if (a == Algorithm::kSm2) argv.insert(argv.begin() + 2, {"-vfyopt", std::string("distid:") + pki::kSm2Id});
            std::string out;
            auto status = base::RunProgram(argv, true, &out);
            ASSERT_TRUE(status);
            EXPECT_EQ(*status, 0) << out;
        }
    }
}

TEST(TestPki, PoliciesAndQualifiers) {
    auto& p = pki::Pki::Get();
    const auto& signer = p.Signer(Algorithm::kRsa, 2, 1, pki::QualifierUrl::kCps);
    OsslPtr<CERTIFICATEPOLICIES> pol(static_cast<CERTIFICATEPOLICIES*>(
        X509_get_ext_d2i(signer.x509(), NID_certificate_policies, nullptr, nullptr)));
    ASSERT_TRUE(pol);
    ASSERT_EQ(sk_POLICYINFO_num(pol.get()), 1);
    POLICYINFO* info = sk_POLICYINFO_value(pol.get(), 0);
    char buf[80];
    OBJ_obj2txt(buf, sizeof buf, info->policyid, 1);
    EXPECT_STREQ(buf, "1.2.156.115230.9.8.2.1");
    ASSERT_EQ(sk_POLICYQUALINFO_num(info->qualifiers), 1);
    POLICYQUALINFO* q = sk_POLICYQUALINFO_value(info->qualifiers, 0);
    EXPECT_EQ(OBJ_obj2nid(q->pqualid), NID_id_qt_cps);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(q->d.cpsuri)), static_cast<size_t>(ASN1_STRING_length(q->d.cpsuri))),
              "http://ca.brimor.cn/ca/cps");

    EXPECT_EQ(X509_get_ext_by_NID(p.NoPolicy().x509(), NID_certificate_policies, -1), -1);
    const auto& none = p.Signer(Algorithm::kSm2, 11, 1, pki::QualifierUrl::kNone);
    OsslPtr<CERTIFICATEPOLICIES> bare(static_cast<CERTIFICATEPOLICIES*>(
        X509_get_ext_d2i(none.x509(), NID_certificate_policies, nullptr, nullptr)));
    ASSERT_TRUE(bare);
    EXPECT_EQ(sk_POLICYQUALINFO_num(sk_POLICYINFO_value(bare.get(), 0)->qualifiers), -1);
}

TEST(TestPki, MachineBinding) {
    auto& p = pki::Pki::Get();
    for (bool quoted : {false, true}) {
        const auto& dev = p.Developer(Algorithm::kRsa, "machine-0042", quoted);
        OsslPtr<ASN1_OBJECT> obj(OBJ_txt2obj(pki::kMachineBindingOid, 1));
        int i = X509_get_ext_by_OBJ(dev.x509(), obj.get(), -1);
        ASSERT_GE(i, 0);
        ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_get_ext(dev.x509(), i));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<size_t>(ASN1_STRING_length(v))),
                  quoted ? "\"machine-0042\"" : "machine-0042");
    }
}

TEST(TestPki, Validity) {
    auto& p = pki::Pki::Get();
    time_t now = time(nullptr);
    EXPECT_LT(X509_cmp_time(X509_get0_notAfter(p.Expired().x509()), &now), 0);
    EXPECT_GT(X509_cmp_time(X509_get0_notBefore(p.NotYetValid().x509()), &now), 0);
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(p.AboutToExpire().x509())), 1);
    EXPECT_EQ(days, 29);
    EXPECT_GT(secs, 22 * 3600);
}

TEST(TestPki, TimestampAuthority) {
    auto& p = pki::Pki::Get();
    const auto& tsa = p.Tsa();
    int crit = 0;
    EXPECT_EQ(X509_check_purpose(tsa.x509(), X509_PURPOSE_TIMESTAMP_SIGN, 0), 1);
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(tsa.x509(), NID_ext_key_usage, &crit, nullptr));
    ASSERT_NE(eku, nullptr);
    EXPECT_EQ(sk_ASN1_OBJECT_num(eku), 1);
    EXTENDED_KEY_USAGE_free(eku);
    EXPECT_EQ(crit, 1);
    EXPECT_EQ(X509_check_issued(p.Root().x509(), tsa.x509()), X509_V_OK);
}

TEST(TestPki, KeyFilesArePkcs8) {
    auto& p = pki::Pki::Get();
    for (Algorithm a : {Algorithm::kRsa, Algorithm::kSm2}) {
        const auto& s = p.Signer(a, 2);
        EXPECT_EQ(s.keyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    }
    // OpenSSL writes an SM2 key as id-ecPublicKey on the SM2 curve.
    der::Bytes k = pki::KeyPkcs8Der(p.LeafKey(Algorithm::kSm2).get());
    der::Reader r(k);
    auto info = r.ReadSequence();
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->ReadInt64());
    auto alg = info->ReadSequence();
    ASSERT_TRUE(alg);
    EXPECT_EQ(alg->ReadOid()->ToString(), "1.2.840.10045.2.1");
    EXPECT_EQ(alg->ReadOid()->ToString(), "1.2.156.10197.1.301");
}

}  // namespace
