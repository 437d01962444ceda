// The trust list, the chain search and the per-type trust rules.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "cert/cert.h"
#include "fixtures/dbus/dbus.h"
#include "fixtures/logcapture/logcapture.h"
#include "fixtures/pki/pki.h"
#include "support/testsupport.h"

namespace {

using pki::Algorithm;

// Parses the credential's PEM text, not its X509 object, so a change made through x509() shows up
// here once resign() has renewed that text. It throws because gtest's ASSERT macros cannot be used
// in a function that returns a value.
cert::CertInfo load(const pki::Credential& c) {
    auto info = cert::NewCertInfoWithData(der::AsBytes(c.certPem));
    if (!info) throw std::runtime_error(info.error().message());
    return std::move(*info);
}

// Keeps the order of the list, so that a comparison of the result also checks the order in which
// the certificates were loaded. The buffer holds 255 characters of a common name and the
// terminator.
std::vector<std::string> subjects(const std::vector<cert::CertInfo>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) {
        char buf[256];
        X509_NAME_get_text_by_NID(X509_get_subject_name(c.GetCertificate()), NID_commonName, buf, sizeof buf);
        out.push_back(buf);
    }
    return out;
}

const std::string kPolicyUrl = "http://ca.brimor.cn/policy/";

// A certificate of the given algorithm, issuer, policy and validity.
pki::Credential issue(Algorithm algorithm, const pki::Credential* issuer, int policyX, int64_t notBefore = -3600,
                      int64_t notAfter = 86400, std::optional<std::string> machine = std::nullopt,
                      pki::Signing signing = pki::Signing::kDefault) {
    pki::CertSpec spec;
    spec.commonName = "trust signer";
    spec.algorithm = algorithm;
    // Certificates of one algorithm share a leaf key, so two of them can differ in policy or
    // validity and still hold the same public key. Ed25519 passes a null key and leaves the choice
    // to pki::Issue.
    spec.key = algorithm == Algorithm::kEd25519 ? nullptr : pki::Pki::Get().LeafKey(algorithm);
    spec.issuer = issuer;
    spec.signing = signing;
    // Both times are offsets in seconds from now: the defaults run from an hour ago to a day
    // ahead, while -7200 and -3600 give a certificate that ended an hour ago.
    spec.notBefore = notBefore;
    spec.notAfter = notAfter;
    // A policyX of 0 leaves the certificate without any policy, which the tests use for the type 0
    // cases.
    if (policyX > 0) spec.policies = {{pki::PolicyOid(policyX, 1), {{pki::kCpsQualifierOid, kPolicyUrl}}}};
    spec.machineId = std::move(machine);
    return pki::Issue(spec);
}

// A null issuer gives a self-signed certificate. Pass ca as true for one that has to act as an
// authority in the trust list.
pki::CertSpec specOf(const std::string& name, Algorithm algorithm, std::shared_ptr<EVP_PKEY> key = nullptr,
                     const pki::Credential* issuer = nullptr, bool ca = false) {
    pki::CertSpec spec;
    spec.commonName = name;
    spec.algorithm = algorithm;
    spec.key = std::move(key);
    spec.issuer = issuer;
    spec.ca = ca;
    return spec;
}

// Signs a changed certificate again with `signer` and renews its PEM text.
void resign(pki::Credential& c, EVP_PKEY* signer) {
    // The signature covers the names and extensions, so any edit to them breaks it until the
    // certificate is signed again. X509_sign also renews the cached encoding of the signed part. A
    // failed ASSERT leaves this helper, not the test that called it.
    ASSERT_GT(X509_sign(c.x509(), signer, EVP_sha256()), 0);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c.x509());
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO, so the text has to be copied before
    // BIO_free.
    c.certPem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
}

// Replaces one extension of a self-signed certificate and signs it again.
void replaceExtension(pki::Credential& c, int nid, const char* value) {
    X509* x = c.x509();
    // Searching from -1 includes the first extension. The extension has to be there already,
    // because this helper replaces and does not add.
    int at = X509_get_ext_by_NID(x, nid, -1);
    ASSERT_GE(at, 0);
    // X509_delete_ext unlinks the extension and hands it to the caller, who must free it.
    X509_EXTENSION_free(X509_delete_ext(x, at));
    X509V3_CTX ctx;
    // The certificate stands as both issuer and subject in the context, which fits a self-signed
    // certificate alone.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    ASSERT_EQ(X509_add_ext(x, ext, -1), 1);
    // X509_add_ext stores a copy, so the extension built here still has to be freed.
    X509_EXTENSION_free(ext);
    // Signing with the certificate's own key keeps it self-signed. For one issued by another
    // authority this would break the chain.
    resign(c, c.pkey());
}

// Restores the process-wide trust list and policy after each test.
class Trust : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory is named but not created, so an internal app store certificate counts as
        // not installed until a test puts it there.
        setenv("BRIMOR_INTERNAL_APPSTORE_DIR", (dir / "internal").c_str(), 1);
        cert::SetVerifyPolicy(0);
    }
    void TearDown() override {
        cert::SetVerifyPolicy(0);
        // No test creates this directory, and loading from a missing one empties the list, so no
        // authority is carried over to the next test.
        cert::LoadTrustList(dir / "none");
        unsetenv("BRIMOR_INTERNAL_APPSTORE_DIR");
    }
    // Installs the given authorities (file names in order) and loads them.
    void install(const std::vector<std::pair<std::string, const pki::Credential*>>& files) {
        // Clears the files of an earlier call, since some tests install several sets in turn and a
        // leftover root would complete a chain that has to fail.
        std::filesystem::remove_all(dir / "certs");
        std::filesystem::create_directories(dir / "certs");
        for (const auto& [name, cred] : files) cred->WriteCert(dir / ("certs/" + name));
        cert::LoadTrustList(dir / "certs");
    }
    // The file names matter: intermediate.crt sorts ahead of root.crt, and ChainSearchLogs expects
    // the authorities to be tried in that order.
    void installStandard(Algorithm a = Algorithm::kRsa) {
        auto& p = pki::Pki::Get();
        install({{"root.crt", &p.Root(a)}, {"intermediate.crt", &p.Intermediate(a)}});
    }
    // gtest builds a new fixture object for each test, so this member is not shared between tests.
    testsupport::TestDir dir;
};

TEST_F(Trust, LoadsOnlyCrtFilesOfTheDirectoryInNameOrder) {
    auto& p = pki::Pki::Get();
    // A directory whose name ends in .crt is neither listed nor searched, so e.crt inside it must
    // not appear in the results.
    std::filesystem::create_directories(dir / "certs/sub.crt");
    std::filesystem::create_directories(dir / "certs/sub");
    p.Root(Algorithm::kSm2).WriteCert(dir / "certs/b.crt");
    p.Root(Algorithm::kRsa).WriteCert(dir / "certs/a.crt");
    p.Intermediate(Algorithm::kRsa).WriteCert(dir / "certs/c.crt");
    // This name and the next two miss the rule narrowly: the suffix is matched by case, has to be
    // .crt, and needs its dot.
    p.Root(Algorithm::kEcdsa).WriteCert(dir / "certs/upper.CRT");
    p.Root(Algorithm::kEcdsa).WriteCert(dir / "certs/other.pem");
    p.Root(Algorithm::kEcdsa).WriteCert(dir / "certs/crt");
    p.Root(Algorithm::kEcdsa).WriteCert(dir / "certs/sub/d.crt");
    p.Root(Algorithm::kEcdsa).WriteCert(dir / "certs/sub.crt/e.crt");
    // The PEM frame is intact but its body is no certificate. This file and the empty one are
    // skipped without stopping the load, as c.crt comes after broken.crt and is still loaded.
    dir.Write("certs/broken.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    dir.Write("certs/empty.crt", "");
    symlink((dir / "certs/sub").c_str(), (dir / "certs/link.crt").c_str());
    cert::LoadTrustList(dir / "certs");
    // The order follows the file names a.crt, b.crt and c.crt, not the order in which they were
    // written above.
    EXPECT_EQ(subjects(cert::CaCerts()),
              (std::vector<std::string>{"rsa root CA", "sm2 root CA", "rsa intermediate CA"}));
    // The files the list is read from, as the set-up check names them: a
    // link to a directory counts, and then does not load.
    EXPECT_EQ(*cert::TrustListFiles(dir / "certs"),
              (std::vector<std::string>{"a.crt", "b.crt", "broken.crt", "c.crt", "empty.crt", "link.crt"}));
    // A missing directory is an error for TrustListFiles, whereas LoadTrustList takes it as an
    // empty list and drops what was loaded before.
    EXPECT_FALSE(cert::TrustListFiles(dir / "missing"));

    cert::LoadTrustList(dir / "missing");
    EXPECT_TRUE(cert::CaCerts().empty());
}

TEST_F(Trust, LoadsFromTheSettingByDefault) {
    pki::Pki::Get().Root().WriteCert(dir.Write("root.crt", ""));
    setenv("BRIMOR_CERT_DIR", dir.path().c_str(), 1);
    cert::LoadTrustList();
    // The variable belongs to the whole process, so it is removed as soon as the load has read it.
    unsetenv("BRIMOR_CERT_DIR");
    EXPECT_EQ(subjects(cert::CaCerts()), std::vector<std::string>{"rsa root CA"});
}

TEST_F(Trust, ChainsOfEveryAlgorithm) {
    auto& p = pki::Pki::Get();
    for (Algorithm a : {Algorithm::kRsa, Algorithm::kSm2, Algorithm::kEcdsa}) {
        SCOPED_TRACE(static_cast<int>(a));
        // Each round replaces the whole list, so an authority of the previous algorithm cannot
        // help the next one.
        installStandard(a);
        EXPECT_TRUE(load(p.Signer(a, 2)).VerifyRootChain()) << "through the installed intermediate";
        EXPECT_TRUE(load(issue(a, &p.Root(a), 2)).VerifyRootChain()) << "directly from the root";
        EXPECT_TRUE(load(p.Intermediate(a)).VerifyRootChain());
        EXPECT_TRUE(load(p.Root(a)).VerifyRootChain()) << "a root verifies itself";

        install({{"root.crt", &p.Root(a)}});
        EXPECT_FALSE(load(p.Signer(a, 2)).VerifyRootChain()) << "intermediates must be installed";
        // The signer's direct issuer is present here, but the search must end at a self-issued
        // authority, and the intermediate names the root as its issuer.
        install({{"intermediate.crt", &p.Intermediate(a)}});
        EXPECT_FALSE(load(p.Signer(a, 2)).VerifyRootChain()) << "no self-issued authority";
    }
    installStandard(Algorithm::kRsa);
    EXPECT_FALSE(load(p.Signer(Algorithm::kSm2, 2)).VerifyRootChain());
}

// Gives a certificate a common name of the given string type in its
// subject or issuer, and signs it again with `signer`.
void setCommonName(pki::Credential& c, bool issuer, int type, const std::string& text, EVP_PKEY* signer) {
    X509* x = c.x509();
    // A new name replaces the old one as a whole, so the other attributes that the certificate had
    // there are gone too.
    X509_NAME* name = X509_NAME_new();
    // The first -1 takes the length from the terminating zero, the second appends the entry, and 0
    // puts it in a name component of its own.
    ASSERT_EQ(X509_NAME_add_entry_by_NID(name, NID_commonName, type,
                                         reinterpret_cast<const unsigned char*>(text.c_str()), -1, -1, 0),
              1);
    // Both setters copy the name, which is why it is freed here afterwards.
    ASSERT_EQ(issuer ? X509_set_issuer_name(x, name) : X509_set_subject_name(x, name), 1);
    X509_NAME_free(name);
    resign(c, signer);
}

// A root whose subject and issuer hold the same common name in different
// string types is self-issued: names are compared attribute by attribute,
// not by their encodings.
TEST_F(Trust, RootNamesComparedAttributeByAttribute) {
    auto& p = pki::Pki::Get();
    auto key = p.LeafKey(Algorithm::kRsa);
    // The last case differs from the subject in the case of one letter and must be refused.
    // OpenSSL's X509_NAME_cmp compares a canonical form in lower case and would call the two names
    // equal, so it cannot stand in for the comparison tested here.
    struct Case {
        const char* label;
        int subjectType, issuerType;
        std::string issuerText;
        bool chainEnd;
    } cases[] = {
        {"UTF8String subject, PrintableString issuer", V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, "mixed root", true},
        {"the same types", V_ASN1_UTF8STRING, V_ASN1_UTF8STRING, "mixed root", true},
        {"another name", V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, "Mixed root", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        pki::Credential root = pki::Issue(specOf("placeholder", Algorithm::kRsa, key, nullptr, true));
        setCommonName(root, false, c.subjectType, "mixed root", root.pkey());
        // The second call signs again, so the final signature covers both new names.
        setCommonName(root, true, c.issuerType, c.issuerText, root.pkey());
        // The leaf is issued after both renames, because its issuer name has to match the root's
        // final subject.
        pki::Credential leaf = issue(Algorithm::kRsa, &root, 2);
        install({{"root.crt", &root}});
        EXPECT_EQ(load(leaf).VerifyRootChain(), c.chainEnd);
    }
}

TEST_F(Trust, SignatureAlgorithmsOfTheIssuer) {
    auto& p = pki::Pki::Get();
    installStandard(Algorithm::kRsa);
    const auto* inter = &p.Intermediate(Algorithm::kRsa);
    // The signature algorithm belongs to the issuer's key, so these variants of RSA all go through
    // the same installed intermediate.
    for (pki::Signing s : {pki::Signing::kRsaSha384, pki::Signing::kRsaSha512, pki::Signing::kRsaPss}) {
        SCOPED_TRACE(static_cast<int>(s));
        EXPECT_TRUE(load(issue(Algorithm::kRsa, inter, 2, -3600, 86400, std::nullopt, s)).VerifyRootChain());
    }

    // MD5 is refused even with a correct signature.
    auto md5 = issue(Algorithm::kRsa, inter, 2);
    // This signs the X509 object in place and leaves the PEM text as it was. The certificate is
    // therefore handed over with NewCert below, since load() would read the earlier signature.
    ASSERT_GT(X509_sign(md5.x509(), inter->pkey(), EVP_md5()), 0);
    auto info = cert::NewCert(md5.x509());
    logcapture::ToolLog log;
    EXPECT_FALSE(info.VerifyRootChain());
    auto debug = log.Messages(logging::LevelDebug);
    ASSERT_FALSE(debug.empty());
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        "check parent : x509: cannot verify signature: insecure algorithm Subject CN=rsa intermediate "
                        "CA,O=brimor test PKI"),
              debug.end());

    // Ed25519 authorities are not among the algorithms.
    auto edRoot = pki::Issue(specOf("ed root", Algorithm::kEd25519, nullptr, nullptr, true));
    // The Ed25519 root is self-signed and installed, so the refusal comes from its algorithm and
    // not from a gap in the chain.
    install({{"ed.crt", &edRoot}});
    EXPECT_FALSE(load(issue(Algorithm::kRsa, &edRoot, 2)).VerifyRootChain());
}

TEST_F(Trust, ChainSearchLogs) {
    auto& p = pki::Pki::Get();
    installStandard(Algorithm::kRsa);
    // Capturing starts after the list is installed, so the exact comparison below sees the
    // messages of parsing and checking the signer, not those of loading the authorities.
    logcapture::ToolLog log;
    ASSERT_TRUE(load(p.Signer(Algorithm::kRsa, 2)).VerifyRootChain());
    auto debug = log.Messages(logging::LevelDebug);
    // The signer is matched by the first authority tried, its intermediate. The search then starts
    // over from the top of the list for the intermediate: it fails against itself, then succeeds
    // against the root. The root is self-issued, so the search ends there and no further lines
    // follow.
    std::vector<std::string> want = {
        "info Issuer:  CN=rsa intermediate CA,O=brimor test PKI info Subject:  CN=rsa signer 2.1 policy,O=brimor "
        "test PKI",
        "parent Issuer:  CN=rsa root CA,O=brimor test PKI parent Subject:  CN=rsa intermediate CA,O=brimor test PKI",
        "x509: cert verification success!",
        "info Issuer:  CN=rsa root CA,O=brimor test PKI info Subject:  CN=rsa intermediate CA,O=brimor test PKI",
        "parent Issuer:  CN=rsa root CA,O=brimor test PKI parent Subject:  CN=rsa intermediate CA,O=brimor test PKI",
        "check parent : x509: invalid signature Subject CN=rsa intermediate CA,O=brimor test PKI",
        "parent Issuer:  CN=rsa root CA,O=brimor test PKI parent Subject:  CN=rsa root CA,O=brimor test PKI",
        "x509: cert verification success!",
    };
    // Files are loaded in name order: intermediate.crt, then root.crt.
    EXPECT_EQ(debug, want);
}

TEST_F(Trust, IssuersMustBeAuthorities) {
    auto& p = pki::Pki::Get();
    // A leaf used as an issuer (no basic constraints, key usage without
    // certificate signing).
    const auto& leafIssuer = p.Signer(Algorithm::kRsa, 2);
    install({{"leaf.crt", &leafIssuer}});
    // The child really is signed with the leaf's key, so the refusal has to come from what the
    // issuer is allowed to do.
    auto child = issue(Algorithm::kRsa, &leafIssuer, 2);
    logcapture::ToolLog log;
    EXPECT_FALSE(load(child).VerifyRootChain());
    auto debug = log.Messages(logging::LevelDebug);
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        "check parent : x509: invalid signature: parent certificate cannot sign this kind of "
                        "certificate Subject CN=rsa signer 2.1 policy,O=brimor test PKI"),
              debug.end());

    // Authorities whose extensions deny it: basic constraints without the
    // authority flag, key usage without certificate signing.
    struct Case {
        const char* name;
        int nid;
        const char* value;
        bool usable;
    } cases[] = {
        {"not an authority", NID_basic_constraints, "critical,CA:FALSE", false},
        {"no certificate signing", NID_key_usage, "critical,cRLSign,digitalSignature", false},
        {"certificate signing", NID_key_usage, "critical,keyCertSign", true},
    };
    // The last case also replaces an extension but keeps certificate signing, which shows that the
    // replacement itself does not spoil an authority.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto authority = pki::Issue(specOf(c.name, Algorithm::kRsa, nullptr, nullptr, true));
        // The extension is replaced before the child is issued. Subject and key stay the same, so
        // the child's signature matches in each case and the extension alone decides.
        replaceExtension(authority, c.nid, c.value);
        install({{"a.crt", &authority}});
        EXPECT_EQ(load(issue(Algorithm::kRsa, &authority, 2)).VerifyRootChain(), c.usable);
    }
}

TEST_F(Trust, AuthoritiesIssuingEachOtherDoNotLoop) {
    // A and B certify each other; neither is self-issued.
    auto keyA = pki::NewKey(Algorithm::kRsa);
    auto keyB = pki::NewKey(Algorithm::kRsa);
    // The seeds break the circle of construction: each lends its name and key as issuer before the
    // other cross certificate exists. Neither is installed for the first check.
    auto seedA = pki::Issue(specOf("A", Algorithm::kRsa, keyA, nullptr, true));
    auto seedB = pki::Issue(specOf("B", Algorithm::kRsa, keyB, nullptr, true));
    auto a = pki::Issue(specOf("A", Algorithm::kRsa, keyA, &seedB, true));
    auto b = pki::Issue(specOf("B", Algorithm::kRsa, keyB, &seedA, true));
    install({{"a.crt", &a}, {"b.crt", &b}});
    // The path runs from the leaf to A, from A to B, and from B back to A, so the search has to
    // notice the repeat and give up.
    EXPECT_FALSE(load(issue(Algorithm::kRsa, &a, 2)).VerifyRootChain());
    // With B's self-signed certificate added, the cycle leads to a root.
    install({{"a.crt", &a}, {"b.crt", &b}, {"c.crt", &seedB}});
    // b.crt and c.crt carry the same name and key, and b.crt is tried first. A match on it must
    // not end the search, because only c.crt is a root.
    EXPECT_TRUE(load(issue(Algorithm::kRsa, &a, 2)).VerifyRootChain());
}

TEST_F(Trust, CheckCertType) {
    auto& p = pki::Pki::Get();
    // The policy number is not the type number: policy 4 gives type 3, policy 3 gives type 4, and
    // policy 11 gives type 5.
    const auto developer = load(p.Developer(Algorithm::kRsa, "machine-0042"));
    const auto unbound = load(p.Signer(Algorithm::kRsa, 1));
    const auto appStore = load(p.Signer(Algorithm::kRsa, 2));
    const auto internal = load(p.Signer(Algorithm::kRsa, 4));
    const auto fourth = load(p.Signer(Algorithm::kRsa, 3));
    const auto fifth = load(p.Signer(Algorithm::kRsa, 11));
    const auto none = load(p.NoPolicy());
    // Request 0 sets no limit, so even a certificate without a policy passes. Request 1 takes the
    // developer certificate bound to a machine but not the unbound one. Request 5 accepts nothing,
    // not even type 5.
    struct Case {
        int requested;
        std::vector<bool> accepted;  // developer, unbound, app store, internal, fourth, fifth, none
    } cases[] = {
        {0, {true, true, true, true, true, true, true}},
        {1, {true, false, false, false, false, false, false}},
        {2, {false, false, true, false, false, false, false}},
        {3, {false, false, false, true, false, false, false}},
        {4, {false, false, false, false, true, false, false}},
        {5, {false, false, false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        cert::SetVerifyPolicy(c.requested);
        EXPECT_EQ(cert::GetVerifyPolicy(), c.requested);
        std::vector<bool> got;
        // This order must match the columns of the accepted lists.
        for (const auto* info : {&developer, &unbound, &appStore, &internal, &fourth, &fifth, &none})
            got.push_back(info->CheckCertType());
        EXPECT_EQ(got, c.accepted);
    }
}

class TrustDecision : public Trust {
protected:
    dbusfixture::PrivateBus bus;
    void SetUp() override {
        // The override hides the base version, so it has to be called for the environment and
        // policy to be set. TearDown is inherited unchanged.
        Trust::SetUp();
        // The helper is started with the id to which the accepted developer certificates are
        // bound. The ones for machine-0043 must not match it.
        bus.StartHelper({.id = "machine-0042"});
    }
};

TEST_F(TrustDecision, EmptyTrustListRefusesEverything) {
    cert::LoadTrustList(dir / "missing");
    logcapture::ToolLog log;
    EXPECT_FALSE(load(pki::Pki::Get().Signer(Algorithm::kRsa, 2)).CertVerify(1));
    // The signer's type and dates are fine, so the single warning shows that a failed chain check
    // ends the decision.
    EXPECT_EQ(log.Messages(logging::LevelWarning), std::vector<std::string>{"verify root chain failed"});
}

TEST_F(TrustDecision, TypesAndTime) {
    auto& p = pki::Pki::Get();
    const auto* inter = &p.Intermediate(Algorithm::kRsa);
    const std::string expiredText =
        "certificate has expired comparing with system time!\nyou should replace a valid certificate or check your "
        "system time at first!";
    const std::string notYetText = "certificate not yet valid comparing with system time!";
    // Here requested is the verify policy and strict is the argument to CertVerify. The verdict
    // and the warnings are separate results: an expired app store certificate warns and is still
    // trusted with strict 1, while an expired developer certificate is refused with strict 1 and
    // trusted with 0.
    struct Case {
        const char* name;
        pki::Credential cred;
        int requested;
        int strict;
        bool trusted;
        std::vector<std::string> warnings;
    } cases[] = {
        {"app store", issue(Algorithm::kRsa, inter, 2), 0, 1, true, {}},
        {"expired app store", issue(Algorithm::kRsa, inter, 2, -7200, -3600), 0, 1, true, {expiredText}},
        {"app store not yet valid", issue(Algorithm::kRsa, inter, 2, 3600, 7200), 0, 1, true, {notYetText}},
        {"developer of this machine", issue(Algorithm::kRsa, inter, 1, -3600, 86400, "machine-0042"), 0, 1, true,
         {}},
        {"expired developer, strict", issue(Algorithm::kRsa, inter, 1, -7200, -3600, "machine-0042"), 0, 1, false,
         {expiredText}},
        {"expired developer, vouched", issue(Algorithm::kRsa, inter, 1, -7200, -3600, "machine-0042"), 0, 0, true,
         {expiredText}},
        {"developer of another machine", issue(Algorithm::kRsa, inter, 1, -3600, 86400, "machine-0043"), 0, 1,
         false, {"verify cert failed, certType:  1"}},
        {"developer of another machine, type 1 requested",
         issue(Algorithm::kRsa, inter, 1, -3600, 86400, "machine-0043"), 1, 1, true, {}},
        {"internal app store not installed", issue(Algorithm::kRsa, inter, 4), 0, 1, false,
         {"verify cert failed, certType:  3"}},
        {"internal app store, type 3 requested", issue(Algorithm::kRsa, inter, 4, -7200, -3600), 3, 1, true,
         {expiredText}},
        {"type 4", issue(Algorithm::kRsa, inter, 3), 0, 1, false, {"verify cert failed, certType:  4"}},
        {"type 4 requested", issue(Algorithm::kRsa, inter, 3), 4, 1, true, {}},
        {"type 5", issue(Algorithm::kRsa, inter, 11), 4, 0, false, {"verify cert failed, certType:  5"}},
        {"type 0", issue(Algorithm::kRsa, inter, 0), 0, 0, false, {"verify cert failed, certType:  0"}},
        {"type 0, type 1 requested", issue(Algorithm::kRsa, inter, 0), 1, 0, false,
         {"verify cert failed, certType:  0"}},
        {"expired type 4 requested, strict", issue(Algorithm::kRsa, inter, 3, -7200, -3600), 4, 1, false,
         {expiredText}},
    };
    installStandard(Algorithm::kRsa);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cert::SetVerifyPolicy(c.requested);
        // A new log for each case keeps the warnings of one from being counted in the next.
        logcapture::ToolLog log;
        EXPECT_EQ(load(c.cred).CertVerify(c.strict), c.trusted);
        EXPECT_EQ(log.Messages(logging::LevelWarning), c.warnings);
    }
}

TEST_F(TrustDecision, InternalAppStoreDirectory) {
    auto& p = pki::Pki::Get();
    installStandard(Algorithm::kSm2);
    // Both certificates have the same key, issuer and policy and differ in validity, so a match on
    // the key alone would confuse them.
    const auto internal = issue(Algorithm::kSm2, &p.Intermediate(Algorithm::kSm2), 4, -7200, -3600);
    const auto other = issue(Algorithm::kSm2, &p.Intermediate(Algorithm::kSm2), 4);
    EXPECT_FALSE(load(internal).CertVerify(1));

    std::filesystem::create_directories(dir / "internal/a/b");
    other.WriteCert(dir / "internal/a/other.pem");
    dir.Write("internal/a/garbage", "not a certificate");
    EXPECT_FALSE(load(internal).CertVerify(1)) << "another certificate with the same key";
    // The file lies two directories down and has no suffix, so the search must go into
    // subdirectories and try files whatever their names.
    internal.WriteCert(dir / "internal/a/b/mine");
    EXPECT_TRUE(load(internal).CertVerify(1)) << "expired, but installed";
    EXPECT_TRUE(cert::inInternalCaPath(load(internal), dir / "internal"));
    EXPECT_FALSE(cert::inInternalCaPath(load(internal), dir / "missing"));
}

TEST(TrustFiles, GetFileWalksDepthFirstInNameOrder) {
    testsupport::TestDir dir;
    std::filesystem::create_directories(dir / "b/c");
    dir.Write("z", "");
    dir.Write("a", "");
    dir.Write("b/c/d", "");
    dir.Write("b/e", "");
    // The link points back to the top of the tree. It is expected in the list as an entry of its
    // own, so it is not followed and the walk cannot circle.
    symlink(dir.path().c_str(), (dir / "b/loop").c_str());
    // A directory's contents stand where its own name sorts, so everything under b comes between a
    // and z.
    EXPECT_EQ(cert::getFile(dir.path()),
              (std::vector<std::string>{dir / "a", dir / "b/c/d", dir / "b/e", dir / "b/loop", dir / "z"}));
    EXPECT_TRUE(cert::getFile(dir / "missing").empty());

    // Deep trees stop at the depth bound instead of exhausting the stack.
    std::string deep = dir / "deep";
    // The chain goes five levels past the bound and holds no file, so the walk has to return an
    // empty list.
    for (int i = 0; i < cert::kMaxDirectoryDepth + 5; ++i) deep += "/d";
    std::filesystem::create_directories(deep);
    EXPECT_TRUE(cert::getFile(dir / "deep").empty());
}

TEST(TrustKeys, PublickeyEqual) {
    auto& p = pki::Pki::Get();
    const auto rsa = load(p.Signer(Algorithm::kRsa, 2));
    const auto rsaSame = load(p.Signer(Algorithm::kRsa, 1));  // same leaf key
    const auto rsaOther = load(p.Root(Algorithm::kRsa));
    const auto sm2 = load(p.Signer(Algorithm::kSm2, 2));
    const auto sm2Other = load(p.Root(Algorithm::kSm2));
    const auto ec = load(p.Signer(Algorithm::kEcdsa, 2));
    // The returned key is borrowed from the certificate, so the CertInfo must outlive its use. A
    // temporary passed in directly lasts until the end of the full expression.
    auto key = [](const cert::CertInfo& c) { return X509_get0_pubkey(c.GetCertificate()); };
    EXPECT_TRUE(cert::publickeyEqual(rsa, key(rsaSame)));
    EXPECT_FALSE(cert::publickeyEqual(rsa, key(rsaOther)));
    EXPECT_FALSE(cert::publickeyEqual(rsa, key(sm2)));
    EXPECT_TRUE(cert::publickeyEqual(sm2, key(sm2)));
    EXPECT_FALSE(cert::publickeyEqual(sm2, key(sm2Other)));
    EXPECT_FALSE(cert::publickeyEqual(sm2, key(rsa)));
    // SM2 and P-256 keys are both points on elliptic curves, but on different curves, so they must
    // not compare as equal.
    EXPECT_FALSE(cert::publickeyEqual(sm2, key(ec)));
    EXPECT_TRUE(cert::publickeyEqual(ec, key(ec)));
    EXPECT_FALSE(cert::publickeyEqual(ec, nullptr));
    auto ed = pki::Issue(specOf("ed", Algorithm::kEd25519));
    // Even the same Ed25519 key is not equal to itself, because the comparison does not support
    // that kind of key.
    EXPECT_FALSE(cert::publickeyEqual(load(ed), key(load(ed))));
}

// Acceptance depends on the certificate's key and on its signature algorithm together, and the
// issuer decides the latter. An SM2 key under the RSA intermediate is signed with SHA-256 with
// RSA, so it is refused although each half is accepted in its own pairing.
TEST(TrustKeys, GetPublicKey) {
    auto& p = pki::Pki::Get();
    struct Case {
        const char* name;
        pki::Credential cred;
        std::optional<cert::KeyKind> kind;  // nothing: refused
    } cases[] = {
        {"RSA key, SHA-256 with RSA", p.Signer(Algorithm::kRsa, 2), cert::KeyKind::kRsa},
        {"SM2 key, SM2 with SM3", p.Signer(Algorithm::kSm2, 2), cert::KeyKind::kSm2},
        {"RSA key, SHA-384 with RSA",
         issue(Algorithm::kRsa, &p.Intermediate(), 2, -3600, 86400, std::nullopt, pki::Signing::kRsaSha384),
         std::nullopt},
        {"RSA key, RSA-PSS",
         issue(Algorithm::kRsa, &p.Intermediate(), 2, -3600, 86400, std::nullopt, pki::Signing::kRsaPss),
         std::nullopt},
        {"ECDSA key, ECDSA", p.Signer(Algorithm::kEcdsa, 2), std::nullopt},
        {"SM2 key, SHA-256 with RSA", issue(Algorithm::kSm2, &p.Intermediate(), 2), std::nullopt},
        {"RSA key, SM2 with SM3", issue(Algorithm::kRsa, &p.Intermediate(Algorithm::kSm2), 2), std::nullopt},
        {"P-256 key, SM2 with SM3", issue(Algorithm::kEcdsa, &p.Intermediate(Algorithm::kSm2), 2), std::nullopt},
        {"Ed25519 key", issue(Algorithm::kEd25519, &p.Intermediate(), 2), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = load(c.cred).GetPublicKey();
        if (!c.kind) {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().message(), "unsupported encryption algorithm");
            // A refused certificate has no key to examine, so the checks below are skipped.
            continue;
        }
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_EQ(key->kind, *c.kind);
        EXPECT_TRUE(EVP_PKEY_is_a(key->key.get(), *c.kind == cert::KeyKind::kRsa ? "RSA" : "SM2"));
        // Compares the extracted key with the certificate it came from, so a key of the right kind
        // but the wrong value would fail.
        EXPECT_TRUE(cert::publickeyEqual(load(c.cred), key->key.get()));
    }
}

}  // namespace
