#include "layer/layer.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "fixtures/pki/pki.h"

namespace {

using der::Bytes;
using pki::Algorithm;

Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes digest(uint8_t seed) {
    Bytes d(32);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed + i);
    return d;
}

const Bytes kContentTypeAttr = hex("30 18 06 09 2A 86 48 86 F7 0D 01 09 03 31 0B 06 09 2A 81 1C 87 84 1E 0A 09 01");
Bytes messageDigestAttr(const Bytes& d) { return cat(hex("30 2F 06 09 2A 86 48 86 F7 0D 01 09 04 31 22 04 20"), d); }

TEST(ElfSignDescription, FixedBytes) {
    Bytes d = digest(1);
    auto esd = layer::MarshalElfSignDescription(d);
    ASSERT_TRUE(esd);
    EXPECT_EQ(*esd, cat(hex("30 25 02 01 01 04 20"), d));
    EXPECT_EQ(esd->size(), 39u);

    layer::ContentInfo ci;
    Bytes inner = layer::SetContentInfo(*esd, &ci);
    EXPECT_EQ(inner, cat(hex("30 34 06 09 2A 81 1C 87 84 1E 0A 09 01 A0 27 30 25 02 01 01 04 20"), d));
    EXPECT_EQ(inner.size(), 54u);
    EXPECT_EQ(ci.ContentType, layer::kOidElfSignDescription);
    EXPECT_EQ(ci.Content, *esd);

    auto back = layer::UnmarshalContentInfo(inner);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Content, *esd);
    auto esdBack = layer::UnmarshalElfSignDescription(back->Content);
    ASSERT_TRUE(esdBack);
    EXPECT_EQ(esdBack->Version, 1);
    EXPECT_EQ(esdBack->CodeDigest, d);
}

TEST(ElfSignDescription, BrokenContentGivesZeroRecord) {
    layer::ContentInfo ci;
    ci.ContentType = layer::kOidSignedData;
    ci.Content = {1, 2, 3};
    Bytes inner = layer::SetContentInfo(hex("30 05 00"), &ci);
    EXPECT_TRUE(inner.empty());
    EXPECT_TRUE(ci.ContentType.empty());
    EXPECT_TRUE(ci.Content.empty());
}

TEST(Algorithms, DigestSetAndIdentifiers) {
    auto list = layer::SetDigestAlgorithms();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Algorithm, layer::kOidDigestSha256);
    EXPECT_EQ(list[1].Algorithm, layer::kOidDigestSm3);
    der::Writer w;
    w.AddSetOf([&](der::Writer& set) {
        for (const auto& a : list) set.AddRaw(*layer::Marshal(a));
    });
    EXPECT_EQ(w.bytes(), hex("31 19 30 0A 06 08 2A 81 1C CF 55 01 83 11 30 0B 06 09 60 86 48 01 65 03 04 02 01"));

    struct Case {
        const der::Oid& oid;
        const char* bytes;
    } cases[] = {
        {layer::kOidDigestSm3, "30 0A 06 08 2A 81 1C CF 55 01 83 11"},
        {layer::kOidDigestSha256, "30 0B 06 09 60 86 48 01 65 03 04 02 01"},
        {layer::kOidSm2WithSm3, "30 0A 06 08 2A 81 1C CF 55 01 83 75"},
        {layer::kOidSha256WithRsa, "30 0B 06 09 2A 86 48 86 F7 0D 01 01 0B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(*layer::Marshal(layer::AlgorithmIdentifier{c.oid, std::nullopt}), hex(c.bytes));
    }
    EXPECT_EQ(*layer::kOidTimestampToken.Encode(), hex("06 0A 2A 81 1C 87 84 1E 0A 01 02 09"));
    EXPECT_EQ(*layer::kOidChunkSignerInfo.Encode(), hex("06 0A 2A 81 1C 87 84 1E 0A 01 03 01"));
    EXPECT_EQ(*layer::kOidSignedData.Encode(), hex("06 09 2A 86 48 86 F7 0D 01 07 02"));
}

TEST(Attributes, SortedWhateverTheInsertionOrder) {
    Bytes d = digest(7);
    layer::ContentInfo ci;
    layer::SetContentInfo(*layer::MarshalElfSignDescription(d), &ci);
    auto attrs = ci.addAttribute(d);
    ASSERT_TRUE(attrs);
    ASSERT_EQ(attrs->first.size(), 2u);
    EXPECT_EQ(*layer::Marshal(attrs->first[0]), kContentTypeAttr);
    EXPECT_EQ(*layer::Marshal(attrs->first[1]), messageDigestAttr(d));
    EXPECT_EQ(attrs->second, cat(cat(hex("31 4B"), kContentTypeAttr), messageDigestAttr(d)));

    auto reversed = layer::NewAttributes();
    reversed.Add(layer::kOidAttributeMessageDigest, d);
    reversed.Add(layer::kOidAttributeContentType, layer::kOidElfSignDescription);
    auto sorted = reversed.Marshal();
    ASSERT_TRUE(sorted);
    auto signedBytes = layer::marshalAttributes(*sorted);
    ASSERT_TRUE(signedBytes);
    EXPECT_EQ(*signedBytes, attrs->second);
}

TEST(Attributes, RawValuesAndErrors) {
    auto b = layer::NewAttributes();
    b.Add(layer::kOidTimestampToken, layer::RawValue{hex("30 03 02 01 05")});
    auto out = b.Marshal();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].Value, hex("31 05 30 03 02 01 05"));

    auto bad = layer::NewAttributes();
    bad.Add(layer::kOidTimestampToken, layer::RawValue{hex("30 03 02 01")});
    EXPECT_FALSE(bad.Marshal());
    auto badOid = layer::NewAttributes();
    badOid.Add(der::Oid{9}, Bytes{1});
    EXPECT_FALSE(badOid.Marshal());

    layer::attribute chunk = layer::NewAttribute(layer::kOidChunkSignerInfo, layer::RawValue{hex("30 00")});
    EXPECT_EQ(*layer::Marshal(chunk), hex("30 0E 06 0A 2A 81 1C 87 84 1E 0A 01 03 01 30 00"));
}

// A signing function that records what it was given.
struct Recorder {
    Bytes data;
    std::string key, conf;
    int calls = 0;
};

void installRecorder(Recorder& r, bool fail = false) {
    layer::Callback([&r, fail](der::ByteView data, const std::string& key,
                               const std::string& conf) -> base::Result<Bytes> {
        ++r.calls;
        r.data.assign(data.begin(), data.end());
        r.key = key;
        r.conf = conf;
        if (fail) return base::Error("signing refused");
        return Bytes{0xAA, 0xBB};
    });
}

// The issuer Name and the serial of a certificate, from its DER.
std::pair<Bytes, Bytes> issuerAndSerial(const Bytes& certDer) {
    der::Reader top(certDer);
    auto c = top.ReadSequence();
    auto tbs = c->ReadSequence();
    (void)tbs->ReadOptionalElement(der::ContextTag(0, true));
    auto serial = tbs->ReadElement(der::kInteger);
    (void)tbs->ReadElement(der::kSequence);
    auto issuer = tbs->ReadElement(der::kSequence);
    return {Bytes(issuer->encoding.begin(), issuer->encoding.end()), Bytes(serial->contents.begin(), serial->contents.end())};
}

TEST(SignerInfo, AlgorithmsFollowTheCertificateSignature) {
    auto& p = pki::Pki::Get();
    auto issueWith = [&](Algorithm issuerAlg, Algorithm keyAlg, pki::Signing s) {
        pki::CertSpec spec;
        spec.algorithm = keyAlg;
        spec.key = p.LeafKey(keyAlg);
        spec.issuer = &p.Root(issuerAlg);
        spec.signing = s;
        return pki::Issue(spec);
    };
    struct Case {
        const char* name;
        pki::Credential cred;
        bool sm2;
    } cases[] = {
        {"RSA signer", p.Signer(Algorithm::kRsa, 2), false},
        {"SM2 signer", p.Signer(Algorithm::kSm2, 2), true},
        {"RSA key under SM2 issuer", issueWith(Algorithm::kSm2, Algorithm::kRsa, pki::Signing::kDefault), true},
        {"SM2 key under RSA issuer", issueWith(Algorithm::kRsa, Algorithm::kSm2, pki::Signing::kDefault), false},
        {"RSA-PSS", issueWith(Algorithm::kRsa, Algorithm::kRsa, pki::Signing::kRsaPss), false},
        {"SHA-384 with RSA", issueWith(Algorithm::kRsa, Algorithm::kRsa, pki::Signing::kRsaSha384), false},
        {"ECDSA", issueWith(Algorithm::kEcdsa, Algorithm::kEcdsa, pki::Signing::kDefault), false},
    };
    Bytes d = digest(3);
    layer::ContentInfo ci;
    layer::SetContentInfo(*layer::MarshalElfSignDescription(digest(9)), &ci);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        installRecorder(rec);
        layer::SignerInfo si;
        ASSERT_TRUE(ci.AddSignerInfo(c.cred.x509(), d, "/key/path", "/conf/path", &si));
        EXPECT_EQ(rec.calls, 1);
        EXPECT_EQ(rec.key, "/key/path");
        EXPECT_EQ(rec.conf, "/conf/path");
        EXPECT_EQ(rec.data, cat(cat(hex("31 4B"), kContentTypeAttr), messageDigestAttr(d)));
        EXPECT_EQ(si.Version, 1);
        EXPECT_EQ(si.DigestAlgorithm.Algorithm, c.sm2 ? layer::kOidDigestSm3 : layer::kOidDigestSha256);
        EXPECT_EQ(si.DigestEncryptionAlgorithm.Algorithm, c.sm2 ? layer::kOidSm2WithSm3 : layer::kOidSha256WithRsa);
        EXPECT_FALSE(si.DigestAlgorithm.Parameters);
        EXPECT_EQ(si.EncryptedDigest, (Bytes{0xAA, 0xBB}));
        EXPECT_TRUE(si.UnauthenticatedAttributes.empty());
        auto [issuer, serial] = issuerAndSerial(c.cred.certDer);
        EXPECT_EQ(si.IssuerAndSerialNumber.IssuerName, issuer);
        EXPECT_EQ(si.IssuerAndSerialNumber.SerialNumber, serial);

        auto encoded = layer::Marshal(si);
        ASSERT_TRUE(encoded);
        Bytes expected = hex("02 01 01");
        expected = cat(expected, der::EncodeElement(der::kSequence, cat(issuer, der::EncodeElement(der::kInteger, serial))));
        expected = cat(expected, c.sm2 ? hex("30 0A 06 08 2A 81 1C CF 55 01 83 11") : hex("30 0B 06 09 60 86 48 01 65 03 04 02 01"));
        expected = cat(expected, cat(cat(hex("A0 4B"), kContentTypeAttr), messageDigestAttr(d)));
        expected = cat(expected, c.sm2 ? hex("30 0A 06 08 2A 81 1C CF 55 01 83 75") : hex("30 0B 06 09 2A 86 48 86 F7 0D 01 01 0B"));
        expected = cat(expected, hex("04 02 AA BB"));
        EXPECT_EQ(*encoded, der::EncodeElement(der::kSequence, expected));

        auto back = layer::UnmarshalSignerInfo(*encoded);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*layer::Marshal(*back), *encoded);
    }
}

TEST(SignerInfo, FailingSigningFunctionLeavesNothing) {
    const auto& c = pki::Pki::Get().Signer(Algorithm::kRsa, 2);
    layer::ContentInfo ci;
    layer::SetContentInfo(*layer::MarshalElfSignDescription(digest(1)), &ci);
    Recorder rec;
    installRecorder(rec, true);
    layer::SignerInfo si;
    si.Version = 9;
    si.EncryptedDigest = {1, 2, 3};
    auto status = ci.AddSignerInfo(c.x509(), digest(2), "k", "c", &si);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "signing refused");
    EXPECT_EQ(si.Version, 1);
    EXPECT_TRUE(si.EncryptedDigest.empty());
    EXPECT_TRUE(si.AuthenticatedAttributes.empty());
    EXPECT_TRUE(si.IssuerAndSerialNumber.IssuerName.empty());

    auto noCert = ci.AddSignerInfo(nullptr, digest(2), "k", "c", &si);
    ASSERT_FALSE(noCert);
    EXPECT_EQ(noCert.error().message(), "cert error");
}

TEST(SignerInfo, UnauthenticatedAttributesKeepTheirOrder) {
    layer::SignerInfo si;
    si.IssuerAndSerialNumber.IssuerName = hex("30 00");
    si.IssuerAndSerialNumber.SerialNumber = hex("05");
    si.DigestAlgorithm.Algorithm = layer::kOidDigestSha256;
    si.DigestEncryptionAlgorithm.Algorithm = layer::kOidSha256WithRsa;
    si.EncryptedDigest = {1};
    si.UnauthenticatedAttributes.push_back(layer::NewAttribute(layer::kOidTimestampToken, {hex("31 02 05 00")}));
    si.UnauthenticatedAttributes.push_back(layer::NewAttribute(layer::kOidChunkSignerInfo, {hex("30 00")}));
    auto encoded = layer::Marshal(si);
    ASSERT_TRUE(encoded);
    Bytes tail = hex(
        "A1 22 30 10 06 0A 2A 81 1C 87 84 1E 0A 01 02 09 31 02 05 00"
        " 30 0E 06 0A 2A 81 1C 87 84 1E 0A 01 03 01 30 00");
    ASSERT_GE(encoded->size(), tail.size());
    EXPECT_EQ(Bytes(encoded->end() - static_cast<long>(tail.size()), encoded->end()), tail);
    auto back = layer::UnmarshalSignerInfo(*encoded);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->UnauthenticatedAttributes.size(), 2u);
    EXPECT_EQ(back->UnauthenticatedAttributes[1].Value, hex("30 00"));

    layer::SignerInfo broken = si;
    broken.UnauthenticatedAttributes[0].Value = hex("31 05 00");
    EXPECT_FALSE(layer::Marshal(broken));
}

TEST(SignerInfo, UnmarshalRefusesMalformedInput) {
    struct Case {
        const char* name;
        const char* bytes;
    } cases[] = {
        {"empty", ""},
        {"not a sequence", "31 00"},
        {"empty sequence", "30 00"},
        {"trailing bytes", "30 00 00"},
        {"truncated", "30 10 02 01 01"},
        {"version only", "30 03 02 01 01"},
        {"bad serial", "30 18 02 01 01 30 05 30 00 02 01 05 30 03 06 01 2A 30 03 06 01 2A 04 00 05 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(layer::UnmarshalSignerInfo(hex(c.bytes)));
    }
}

TEST(SignedData, Encoding) {
    const auto& c = pki::Pki::Get().Signer(Algorithm::kRsa, 2);
    layer::SignedData sd;
    sd.DigestAlgorithmIdentifiers = layer::SetDigestAlgorithms();
    layer::ContentInfo ci;
    sd.ContentInfo = layer::SetContentInfo(*layer::MarshalElfSignDescription(digest(0)), &ci);
    sd.Certificates.Raw = der::EncodeElement(der::UniversalTag(0, true), c.certDer);
    layer::SignerInfo si;
    si.IssuerAndSerialNumber.IssuerName = hex("30 00");
    si.IssuerAndSerialNumber.SerialNumber = hex("01");
    si.DigestAlgorithm.Algorithm = layer::kOidDigestSha256;
    si.DigestEncryptionAlgorithm.Algorithm = layer::kOidSha256WithRsa;
    sd.SignerInfos.push_back(si);
    auto encoded = layer::Marshal(sd);
    ASSERT_TRUE(encoded);

    der::Reader top(*encoded);
    auto s = top.ReadSequence();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->ReadInt64(), 1);
    auto algs = s->ReadElement(der::kSet);
    ASSERT_TRUE(algs);
    EXPECT_EQ(Bytes(algs->encoding.begin(), algs->encoding.end()),
              hex("31 19 30 0A 06 08 2A 81 1C CF 55 01 83 11 30 0B 06 09 60 86 48 01 65 03 04 02 01"));
    auto inner = s->ReadElement(der::kSequence);
    ASSERT_TRUE(inner);
    EXPECT_EQ(Bytes(inner->encoding.begin(), inner->encoding.end()), sd.ContentInfo);
    auto certs = s->ReadElement(der::ContextTag(0, true));
    ASSERT_TRUE(certs);
    EXPECT_EQ(Bytes(certs->contents.begin(), certs->contents.end()), c.certDer);
    auto infos = s->ReadElement(der::kSet);
    ASSERT_TRUE(infos);
    EXPECT_TRUE(s->empty());

    layer::ContentInfo outer;
    outer.ContentType = layer::kOidSignedData;
    outer.Content = *encoded;
    auto outerDer = layer::Marshal(outer);
    ASSERT_TRUE(outerDer);
    EXPECT_EQ(Bytes(outerDer->begin() + 2 + (outerDer->at(1) & 0x7f), outerDer->begin() + 15),
              hex("06 09 2A 86 48 86 F7 0D 01 07 02"));

    layer::SignedData bad = sd;
    bad.Certificates.Raw = hex("20 05 00");
    EXPECT_FALSE(layer::Marshal(bad));
}

}  // namespace
