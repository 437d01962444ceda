// The dump of the signer certificates: every certificate of a signature and
// of the signatures nested in it, depth first, as certificate text at
// warning level.
#include <gtest/gtest.h>

#include "base/files.h"
#include "certtext/certtext.h"
#include "der/pem.h"
#include "fixtures/logcapture/logcapture.h"
#include "fixtures/pki/pki.h"
#include "fixtures/tsa/tsa.h"
#include "pkcs7/attach.h"
#include "layer/envelope.h"
#include "pkcs7/pkcs7.h"
#include "support/testsupport.h"
#include "verify/dump.h"
#include "verify/verify.h"

namespace {

using der::Bytes;
using pki::Algorithm;

// Builds real signatures from test credentials, some with a timestamp token or further signatures
// attached, dumps them and compares the captured log with the expected certificate texts in order.
// The helpers keep each signature both as DER, for the dump or for embedding, and as PEM, for
// attaching something to it. CertsPrintfWitchP7 takes DER and reports input it can't parse, while
// CertsPrintf takes a parsed record, which lets a test put any bytes in as a certificate. The log
// capture is created after the signatures are built, so that lines from building them stay out of
// the comparison.
struct Signed {
    Bytes der;
    std::string pem;
};

Signed take(const base::Result<pkcs7::PemFile>& made) {
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return {};
    (void)base::RemoveAll(made->path.substr(0, made->path.rfind('/')));
    auto block = der::PemDecode(std::string_view(made->pem));
    EXPECT_TRUE(block);
    return Signed{block ? block->bytes : Bytes{}, made->pem};
}

// The expected text comes from CertificateText itself, so the tests fix which certificates are
// printed and in what order, not how the text is laid out.
std::string text(X509* cert) {
    auto rendered = certtext::CertificateText(cert);
    EXPECT_TRUE(rendered) << rendered.error().message();
    return rendered ? *rendered : std::string();
}

class Dump : public ::testing::Test {
protected:
    // CreateSign takes the key as a path, so the key is written out first. Every call uses the
    // same key.pem, which after a further call belongs to the newer credential. The digest signed
    // is a fixed 32 bytes, as the dump is about certificates.
    Signed sign(const pki::Credential& cred) {
        cred.WriteKey(dir / "key.pem");
        cert::CertInfo info = cert::NewCert(cred.x509());
        Bytes out;
        return take(pkcs7::CreateSign(&out, &info, Bytes(32, 0x5a), dir / "key.pem", ""));
    }
    testsupport::TestDir dir;
};

TEST_F(Dump, SignerThenTimestampAuthority) {
    fixtures::tsa::TestTsa tsa;
    setenv("BRIMOR_TSA_URL", tsa.Url().c_str(), 1);
    auto& p = pki::Pki::Get();
    // The signer takes the token only when its authority is trusted here.
    p.Root(Algorithm::kRsa).WriteCert(dir / "tsa-roots.pem");
    setenv("BRIMOR_TSA_ROOTS", (dir / "tsa-roots.pem").c_str(), 1);
    // The roots are taken from the variable when they are reloaded, so it has to be set before
    // this call.
    verify::ReloadTrustedTsaRoots();
    const Signed plain = sign(p.Signer(Algorithm::kRsa, 2));
    const Signed stamped = take(pkcs7::AttachTimestampToken(nullptr, plain.pem, 15));
    unsetenv("BRIMOR_TSA_URL");
    unsetenv("BRIMOR_TSA_ROOTS");
    // Drops the root again for later tests. The dump below therefore runs without it and is still
    // expected to print the authority's certificate: printing does not hang on trust.
    verify::ReloadTrustedTsaRoots();

    logcapture::ToolLog log;
    ASSERT_TRUE(verify::CertsPrintfWitchP7(stamped.der));
    EXPECT_EQ(log.Messages(logging::LevelWarning),
              (std::vector<std::string>{text(p.Signer(Algorithm::kRsa, 2).x509()), text(tsa.TsaCert())}));
}

TEST_F(Dump, NestedSignaturesDepthFirst) {
    auto& p = pki::Pki::Get();
    const pki::Credential& a = p.Signer(Algorithm::kRsa, 2);
    // An SM2 signer between two RSA ones makes the walk cross algorithms, and three different
    // certificates make a wrong order visible.
    const pki::Credential& b = p.Signer(Algorithm::kSm2, 1);
    const pki::Credential& c = p.Signer(Algorithm::kRsa, 4);
    // c nested in b, b nested in a: a, b, c.
    const Signed inner = take(pkcs7::AttachSignData(sign(b).pem, sign(c).der));
    // Nesting is built from the inside out: the second argument is embedded as finished DER, so b
    // must already hold c when it goes into a.
    const Signed outer = take(pkcs7::AttachSignData(sign(a).pem, inner.der));

    logcapture::ToolLog log;
    ASSERT_TRUE(verify::CertsPrintfWitchP7(outer.der));
    EXPECT_EQ(log.Messages(logging::LevelWarning),
              (std::vector<std::string>{text(a.x509()), text(b.x509()), text(c.x509())}));
}

TEST_F(Dump, UnparsableSignaturesPrintNothing) {
    const Signed s = sign(pki::Pki::Get().Signer(Algorithm::kRsa, 2));
    Bytes trailing = s.der;
    trailing.push_back(0);
    // No bytes at all, an empty SEQUENCE, and a good signature with one byte after it: all three
    // give the same error and not one log record at any level.
    for (const Bytes& bad : {Bytes{}, Bytes{0x30, 0x00}, trailing}) {
        SCOPED_TRACE(bad.size());
        logcapture::ToolLog log;
        base::Status status = verify::CertsPrintfWitchP7(bad);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), "failed to verify pkcs7");
        EXPECT_TRUE(log.Records().empty());
    }
}

TEST_F(Dump, AnUndecodableCertificateEndsTheDump) {
    auto& p = pki::Pki::Get();
    const Signed s = sign(p.Signer(Algorithm::kRsa, 2));
    auto records = layer::ParseEnvelopes(s.der);
    ASSERT_TRUE(records);
    layer::RawSignedData record = records->front();
    const Bytes first = record.Certificates.front();
    // The middle entry is well-formed DER, a SEQUENCE holding the INTEGER 1, but no certificate.
    // The SM2 certificate behind it is there to show that the dump stops at the bad entry and does
    // not skip it.
    record.Certificates = {first, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, p.Signer(Algorithm::kSm2, 1).certDer};

    logcapture::ToolLog log;
    verify::CertsPrintf(record);
    EXPECT_EQ(log.Messages(logging::LevelWarning), (std::vector<std::string>{text(p.Signer(Algorithm::kRsa, 2).x509())}));
}

TEST_F(Dump, ARecordWithoutSignerInformationsPrintsItsCertificates) {
    auto& p = pki::Pki::Get();
    layer::RawSignedData record;
    // With no signer informations there is nothing nested to follow, and the certificates come out
    // in the order they are stored, a root like any other.
    record.Certificates = {p.Signer(Algorithm::kRsa, 2).certDer, p.Root(Algorithm::kSm2).certDer};
    logcapture::ToolLog log;
    verify::CertsPrintf(record);
    EXPECT_EQ(log.Messages(logging::LevelWarning), (std::vector<std::string>{text(p.Signer(Algorithm::kRsa, 2).x509()),
                                                                             text(p.Root(Algorithm::kSm2).x509())}));
}

TEST_F(Dump, ACertificateWithoutTextGivesAnEmptyMessage) {
    pki::CertSpec spec;
    spec.commonName = "ed25519 signer";
    spec.algorithm = Algorithm::kEd25519;
    const pki::Credential ed = pki::Issue(spec);
    layer::RawSignedData record;
    record.Certificates = {ed.certDer, pki::Pki::Get().Root().certDer};
    logcapture::ToolLog log;
    verify::CertsPrintf(record);
    // This certificate can be decoded but not rendered: it gives the error line and then an empty
    // message in place of its text, and the dump goes on to the root.
    EXPECT_EQ(log.Messages(logging::LevelWarning),
              (std::vector<std::string>{"dump x509 failed", "", text(pki::Pki::Get().Root().x509())}));
}

TEST_F(Dump, AttributesThatAreNotSignaturesOnlyLogAtDebugLevel) {
    auto& p = pki::Pki::Get();
    const Signed s = sign(p.Signer(Algorithm::kRsa, 2));
    // The value is an OCTET STRING of one zero byte under an arbitrary identifier. It can't be
    // read as a signature, which costs one debug line and leaves the dump successful.
    const Signed odd = take(pkcs7::AddTokenUnattributes(nullptr, s.pem, der::Oid{1, 2, 3, 4}, Bytes{0x04, 0x01, 0x00}));
    logcapture::ToolLog log;
    ASSERT_TRUE(verify::CertsPrintfWitchP7(odd.der));
    EXPECT_EQ(log.Messages(logging::LevelWarning), (std::vector<std::string>{text(p.Signer(Algorithm::kRsa, 2).x509())}));
    EXPECT_EQ(log.Messages(logging::LevelDebug), (std::vector<std::string>{"failed to used elfSignDescription is parse"}));
}

TEST_F(Dump, NothingBelowWarningLevel) {
    const Signed s = sign(pki::Pki::Get().Signer(Algorithm::kRsa, 2));
    // The certificate texts are warnings, so a log at error level records none of them, yet the
    // call still succeeds.
    logcapture::ToolLog log(logging::LevelError);
    ASSERT_TRUE(verify::CertsPrintfWitchP7(s.der));
    EXPECT_TRUE(log.Records().empty());
}

TEST_F(Dump, DeepNestingStopsAtTheLimit) {
    auto& p = pki::Pki::Get();
    const pki::Credential& a = p.Signer(Algorithm::kRsa, 2);
    // Each level holds the previous one as an unauthenticated attribute.
    const Signed base = sign(a);
    Signed current = base;
    // Three more levels than the limit allows: if kMaxNesting were 8, 11 rounds would give 12
    // records, of which 9 are printed and the innermost 3 are left out.
    const int levels = verify::kMaxNesting + 3;
    for (int i = 0; i < levels; ++i)
        current = take(pkcs7::AddTokenUnattributes(nullptr, base.pem, der::Oid{1, 2, 3, 5},
                                                   der::Bytes(current.der.begin(), current.der.end())));
    logcapture::ToolLog log;
    // Reaching the limit is no error, the deeper levels are just not visited. The attribute's
    // identifier is arbitrary here too, so the nested signatures are found by their value. All
    // levels have the same signer, so the number of messages is what counts.
    ASSERT_TRUE(verify::CertsPrintfWitchP7(current.der));
    // The outer record and kMaxNesting levels below it.
    EXPECT_EQ(log.Messages(logging::LevelWarning).size(), static_cast<size_t>(verify::kMaxNesting + 1));
}

}  // namespace
