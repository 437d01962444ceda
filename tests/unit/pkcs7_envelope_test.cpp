// The envelope parser and the re-encoding of a container from raw elements.
#include <gtest/gtest.h>

#include "base/files.h"
#include "cert/cert.h"
#include "der/pem.h"
#include "fixtures/pki/pki.h"
#include "layer/envelope.h"
#include "pkcs7/pkcs7.h"
#include "support/testsupport.h"

namespace {

using der::Bytes;

// `a` is a by-value copy, so appending leaves the caller's buffer alone; Refusals relies on this
// when it reuses `good` for several cases.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A container made by the creator, signed with the fixture's RSA app-store
// signer.
Bytes container(uint8_t seed = 1) {
    // ContainerOfTheCreator asks for the same credential to compare certificates, so the arguments
    // here and there have to stay the same.
    const pki::Credential& cred = pki::Pki::Get().Signer(pki::Algorithm::kRsa, 2, 1);
    testsupport::TestDir dir;
    cred.WriteKey(dir / "key.pem");
    auto info = cert::NewCertInfoWithData(der::AsBytes(cred.certPem));
    EXPECT_TRUE(info);
    Bytes out;
    // The digest is 32 copies of `seed`, so container(1) and container(2) differ and can be told
    // apart after concatenation.
    auto made = pkcs7::CreateSign(&out, &*info, Bytes(32, seed), dir / "key.pem", "");
    EXPECT_TRUE(made) << made.error().message();
    // The creator leaves its file in a directory of its own; cutting the path at the last slash
    // gives that directory, which would otherwise remain after the test.
    if (made) (void)base::RemoveAll(made->path.substr(0, made->path.rfind('/')));
    return out;
}

Bytes encode(const std::function<void(der::Writer&)>& body) {
    der::Writer w;
    body(w);
    auto bytes = std::move(w).Finish();
    EXPECT_TRUE(bytes);
    return *bytes;
}

// ContentInfo { type, [0] { SignedData { version, parts... } } }
Bytes envelope(const der::Oid& type, int64_t version, const std::function<void(der::Writer&)>& parts) {
    // `parts` writes all that follows the version, so a case can drop or mistype one field while
    // the nesting and its lengths stay correct.
    return encode([&](der::Writer& w) {
        w.AddSequence([&](der::Writer& ci) {
            ci.AddOid(type);
            ci.AddConstructed(der::ContextTag(0, true), [&](der::Writer& e) {
                e.AddSequence([&](der::Writer& sd) {
                    sd.AddInteger(version);
                    parts(sd);
                });
            });
        });
    });
}

const der::Oid kSignedData{1, 2, 840, 113549, 1, 7, 2};

// The least the parser accepts: an empty digest set, a content info holding just its type, and an
// empty signer set, with no certificates.
void minimalParts(der::Writer& sd) {
    sd.AddSetOf([](der::Writer&) {});
    sd.AddSequence([](der::Writer& ci) { ci.AddOid(der::Oid{1, 2, 840, 113549, 1, 7, 1}); });
    sd.AddSetOf([](der::Writer&) {});
}

TEST(Envelope, ContainerOfTheCreator) {
    const Bytes der = container();
    auto envelopes = layer::ParseEnvelopes(der);
    ASSERT_TRUE(envelopes) << envelopes.error().message();
    ASSERT_EQ(envelopes->size(), 1u);
    const auto& sd = (*envelopes)[0];
    EXPECT_EQ(sd.Version, 1);
    ASSERT_EQ(sd.DigestAlgorithms.size(), 2u);
    // Byte 1 is the length of the element: 0x0A for the SM3 identifier, 0x0B for the SHA-256 one.
    EXPECT_EQ(sd.DigestAlgorithms[0][1], 0x0A);  // SM3 first
    ASSERT_EQ(sd.Certificates.size(), 1u);
    EXPECT_EQ(sd.Certificates[0], pki::Pki::Get().Signer(pki::Algorithm::kRsa, 2, 1).certDer);
    EXPECT_TRUE(sd.CRLs.empty());
    ASSERT_EQ(sd.SignerInfos.size(), 1u);
    EXPECT_EQ(sd.ContentInfo[0], 0x30);
    // 2 bytes of header and 52 of contents: 11 for the type OID and 41 for the [0] element that
    // wraps the digest.
    EXPECT_EQ(sd.ContentInfo.size(), 54u);

    // Parsing keeps the elements as raw encodings, so marshalling them has to give back the
    // container byte for byte.
    auto again = layer::MarshalEnvelope(sd);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, der);
}

TEST(Envelope, ConcatenatedEnvelopes) {
    const Bytes a = container(1), b = container(2);
    auto envelopes = layer::ParseEnvelopes(cat(a, b));
    ASSERT_TRUE(envelopes);
    ASSERT_EQ(envelopes->size(), 2u);
    EXPECT_EQ(*layer::MarshalEnvelope((*envelopes)[1]), b);
}

TEST(Envelope, ReEncodingSortsAndLeavesOutEmptySets) {
    layer::RawSignedData sd;
    sd.Version = 1;
    const Bytes sha256 = {0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    const Bytes sm3 = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x11};
    // Given in the wrong order on purpose. DER sorts a SET OF by encoded bytes, and 30 0A (SM3)
    // comes before 30 0B (SHA-256).
    sd.DigestAlgorithms = {sha256, sm3};
    sd.ContentInfo = {0x30, 0x03, 0x06, 0x01, 0x00};
    // The first element is no meaningful signer information: its one content byte is a lone tag.
    // It comes back intact because elements are carried without being decoded.
    sd.SignerInfos = {{0x30, 0x01, 0x02}, {0x30, 0x00}};
    auto der = layer::MarshalEnvelope(sd);
    ASSERT_TRUE(der);
    auto back = layer::ParseEnvelopes(*der);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ((*back)[0].DigestAlgorithms, (std::vector<Bytes>{sm3, sha256}));
    EXPECT_EQ((*back)[0].SignerInfos, (std::vector<Bytes>{{0x30, 0x00}, {0x30, 0x01, 0x02}}));
    EXPECT_TRUE((*back)[0].Certificates.empty());
    // No [0] or [1] in the encoding.
    for (uint8_t b : *der) {
        // 0xA0 can't be searched for in the same way, since the explicit [0] around the SignedData
        // uses it. None of the input elements contains 0xA1, so a hit could come just from a CRL
        // field.
        EXPECT_NE(b, 0xA1);
    }

    sd.CRLs = {{0x30, 0x00}};
    // Certificates are sorted like the other sets: 30 00 moves ahead of 30 02 05 00.
    sd.Certificates = {{0x30, 0x02, 0x05, 0x00}, {0x30, 0x00}};
    der = layer::MarshalEnvelope(sd);
    ASSERT_TRUE(der);
    back = layer::ParseEnvelopes(*der);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ((*back)[0].Certificates, (std::vector<Bytes>{{0x30, 0x00}, {0x30, 0x02, 0x05, 0x00}}));
    EXPECT_EQ((*back)[0].CRLs, sd.CRLs);
}

TEST(Envelope, Refusals) {
    const Bytes good = container();
    Bytes longer = good;
    ASSERT_EQ(longer[1], 0x82);
    // 0x82 announces a two-byte length in bytes 2 and 3. Raising the low byte claims one byte more
    // than the input has.
    longer[3]++;
    struct Case {
        const char* name;
        Bytes input;
    } cases[] = {
        {"empty", {}},
        {"trailing byte", cat(good, {0x00})},
        {"trailing non-envelope element", cat(good, {0x30, 0x00})},
        {"over-long outer length", longer},
        {"data content type", envelope(der::Oid{1, 2, 840, 113549, 1, 7, 1}, 1, minimalParts)},
        {"version 3", envelope(kSignedData, 3, minimalParts)},
        {"version 0", envelope(kSignedData, 0, minimalParts)},
        {"no explicit content", encode([](der::Writer& w) { w.AddSequence([](der::Writer& ci) { ci.AddOid(kSignedData); }); })},
        {"digest algorithms not a SET",
         envelope(kSignedData, 1,
                  [](der::Writer& sd) {
                      sd.AddSequence([](der::Writer&) {});
                      sd.AddSequence([](der::Writer& ci) { ci.AddOid(der::Oid{1, 2, 3}); });
                      sd.AddSetOf([](der::Writer&) {});
                  })},
        {"no signer informations",
         envelope(kSignedData, 1,
                  [](der::Writer& sd) {
                      // Writing stops after the content info, so the signer set is absent, which
                      // differs from the empty set that minimalParts writes.
                      sd.AddSetOf([](der::Writer&) {});
                      sd.AddSequence([](der::Writer& ci) { ci.AddOid(der::Oid{1, 2, 3}); });
                  })},
        {"a certificate", pki::Pki::Get().Tsa().certDer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(layer::ParseEnvelopes(c.input));
    }
    // The counterpart to the refusals: the same builder with the right type and version 1 parses,
    // so the type and version cases fail for the one value they change.
    EXPECT_TRUE(layer::ParseEnvelopes(envelope(kSignedData, 1, minimalParts)));
    // Every truncation fails.
    for (size_t n = 0; n < good.size(); n++) {
        // The view exposes the first n bytes without copying; n starts at 0 and stops one short of
        // the whole container.
        ASSERT_FALSE(layer::ParseEnvelopes(der::ByteView(good.data(), n))) << n;
    }
}

}  // namespace
