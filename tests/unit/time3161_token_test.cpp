// Taking tokens of the test authority apart and checking them: signer
// identifier, token content, certificates, signature and the authority's
// certificate.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <string>

#include "time3161/errors.h"
#include "time3161/tsclient.h"
#include "fixtures/tsa/tsa.h"

namespace {

using fixtures::tsa::Behaviour;
using fixtures::tsa::CertSpec;
using fixtures::tsa::Issued;
using fixtures::tsa::TestTsa;
using time3161::CryptoHash;

// Takes tokens issued by a test authority apart, changes single parts and checks which error each
// change brings. The fixture asks the authority for a response, decodes it and hands out signed
// data that a test may alter. Where signed attributes are altered, the signer's attributes are
// signed again, so that the refusal comes from the altered part and not from a stale signature.
// Certificate checks follow the same pattern with freshly issued certificates, and they are judged
// at this fixed token time instead of the current clock.
constexpr time_t kGenTime = 1700000000;  // 2023-11-14 22:13:20 UTC
// Thirty days of margin. A certificate that starts after the token's time would fail the path
// check as not yet valid.
constexpr time_t kNotBefore = kGenTime - 30 * 86400;

// The function shares its name with the namespace. This works because a name in front of :: is
// looked up without regard to functions, so der::Writer still means the namespace.
std::vector<uint8_t> der(const der::Writer& w) {
    auto bytes = w.Finish();
    EXPECT_TRUE(bytes);
    return *bytes;
}

// Lets a test plant hand-written DER in a decoded structure. The bytes must form a complete
// element, though its contents may be broken on purpose.
time3161::RawValue raw(const std::vector<uint8_t>& encoding) {
    auto element = der::ParseElement(encoding);
    EXPECT_TRUE(element) << element.error().message();
    return time3161::RawValue::From(*element);
}

// SET { OCTET STRING value }
time3161::RawValue octetSet(const std::vector<uint8_t>& value) {
    der::Writer w;
    // Attribute values are wrapped in a SET even when there is just one value, so a bare OCTET
    // STRING would not have the expected shape.
    w.AddConstructed(der::kSet, [&](der::Writer& s) { s.AddOctetString(value); });
    return raw(der(w));
}

// SET { OBJECT IDENTIFIER oid }
time3161::RawValue oidSet(const der::Oid& oid) {
    der::Writer w;
    w.AddConstructed(der::kSet, [&](der::Writer& s) { s.AddOid(oid); });
    return raw(der(w));
}

// Signs the signed attributes of the only signer again, as an authority with
// `key` would, with `hash` (the signer's digest algorithm is set to match).
void resign(time3161::SignedData& sd, EVP_PKEY* key, CryptoHash hash = CryptoHash::SHA256) {
    // The assertions return from this helper only. A failure here is recorded, but the calling
    // test goes on.
    ASSERT_EQ(sd.SignerInfos.size(), 1u);
    auto& si = sd.SignerInfos[0];
    // The verifier picks its hash function from this field, so it has to agree with the one used
    // for signing below.
    si.DigestAlgorithm.Algorithm = *der::Oid::FromString(time3161::HashAlgorithmByCrypto(hash)->OID);
    der::Writer w;
    // The signature covers the attributes encoded with the universal SET tag, not with the context
    // tag they carry inside the token. Hashing the other form would give a signature that does not
    // verify.
    time3161::WriteAttributes(w, der::kSet, si.SignedAttrs);
    auto hashed = time3161::ComputeHash(hash, der(w));
    ASSERT_TRUE(hashed);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    // Names other than SHA256 and SHA384 end up as SHA1, so a further hash function needs its own
    // branch here.
    const char* name = hash == CryptoHash::SHA256 ? "SHA256" : hash == CryptoHash::SHA384 ? "SHA384" : "SHA1";
    // EVP_PKEY_sign takes a finished digest. Naming the hash function makes the padding include
    // its identifier and lets OpenSSL check the digest's length.
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(name)), 1);
    size_t len = 0;
    // A null buffer asks for the largest possible signature size, which then sizes the real
    // buffer.
    ASSERT_EQ(EVP_PKEY_sign(ctx, nullptr, &len, hashed->data(), hashed->size()), 1);
    si.Signature.resize(len);
    ASSERT_EQ(EVP_PKEY_sign(ctx, si.Signature.data(), &len, hashed->data(), hashed->size()), 1);
    // The second call may report fewer bytes than the first, so the buffer is cut to what was
    // written.
    si.Signature.resize(len);
    EVP_PKEY_CTX_free(ctx);
}

// Shares one test authority among the tests of a suite, since making keys is slow. Tests must
// leave the authority as it is and change only the decoded copies they get from the helpers.
class TokenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Certificates valid from well before the tokens' time.
        tsa_ = new TestTsa(fixtures::tsa::NewThrowawaySigner(kNotBefore));
        // Fixes the time in each token, so that the validity periods in these tests have known
        // distances from it.
        tsa_->SetGenTime(kGenTime);
    }
    // A derived fixture runs this pair again for its own suite, so the pointer is cleared and a
    // new authority is made there.
    static void TearDownTestSuite() {
        delete tsa_;
        tsa_ = nullptr;
    }

    // A granted response over a fixed digest.
    static time3161::TsResponse response(bool certReq = true) {
        auto request = time3161::NewTsRequest(CryptoHash::SHA256, std::vector<uint8_t>(32, 0x11));
        EXPECT_TRUE(request);
        // This flag decides whether the authority puts its certificate into the token. With false
        // the certificate field stays absent.
        request->CertReq = certReq;
        auto result = time3161::DecodeReply(tsa_->Respond(*request->Marshal()));
        EXPECT_TRUE(result);
        EXPECT_TRUE(result.Response && result.Response->Token);
        // Returned by value, so a test can alter the response without touching another test's
        // data.
        return *result.Response;
    }
    // Each call asks the authority for a new token, so two results are separate objects and may
    // differ in bytes such as the serial number.
    static time3161::SignedData signedData(bool certReq = true) { return response(certReq).SignedData(); }

    static TestTsa* tsa_;
};
TestTsa* TokenTest::tsa_ = nullptr;

TEST_F(TokenTest, DecodedTokenEncodesBackToItsBytes) {
    auto request = time3161::NewTsRequest(CryptoHash::SHA256, std::vector<uint8_t>(32, 0x22));
    ASSERT_TRUE(request);
    request->CertReq = true;
    const std::vector<uint8_t> reply = tsa_->Respond(*request->Marshal());
    auto decoded = time3161::DecodeReply(reply);
    ASSERT_TRUE(decoded);
    // The token is the second element of the reply's SEQUENCE.
    auto outer = der::ParseElement(reply);
    ASSERT_TRUE(outer);
    der::Reader r(outer->contents);
    // Skips the status, the first element, so that the next read yields the token.
    ASSERT_TRUE(r.ReadElement());
    auto token = r.ReadElement();
    ASSERT_TRUE(token);
    auto encoded = time3161::Marshal(*decoded.Response->Token);
    ASSERT_TRUE(encoded);
    // Byte equality matters because signatures cover exact encodings. A decoder that normalised
    // anything would produce a token that no longer verifies.
    EXPECT_EQ(*encoded, std::vector<uint8_t>(token->encoding.begin(), token->encoding.end()));
    auto whole = time3161::Marshal(*decoded.Response);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, reply);
}

TEST_F(TokenTest, MalformedTokens) {
    auto token = time3161::Marshal(*response().Token);
    ASSERT_TRUE(token);
    time3161::TimeStampToken decoded;
    // Tries each proper prefix, starting with the empty input. The outer length always claims more
    // than is there, so none may decode.
    for (size_t n = 0; n < token->size(); n++) {
        auto rest = time3161::Unmarshal(der::ByteView(token->data(), n), decoded);
        ASSERT_FALSE(rest) << n;
    }
    // A length that claims more than there is, and one byte more than the
    // token: the decoder leaves the byte to the caller.
    std::vector<uint8_t> longer = *token;
    // The value 0x82 announces two length bytes, at offsets 2 and 3. The next line changes the
    // lower one, so the test first makes sure of this layout.
    ASSERT_EQ(longer[1], 0x82);
    longer[3]++;
    EXPECT_FALSE(time3161::Unmarshal(longer, decoded));
    std::vector<uint8_t> trailing = *token;
    trailing.push_back(0);
    auto rest = time3161::Unmarshal(trailing, decoded);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size(), 1u);
    // Signed data in the [0] field followed by another element.
    std::vector<uint8_t> inner = *token;
    // Walks to the [0] field of the good token, past the outer SEQUENCE and the content type, to
    // reuse its signed data unchanged.
    der::Reader outer(inner);
    auto seq = outer.ReadSequence();
    ASSERT_TRUE(seq);
    ASSERT_TRUE(seq->ReadOid());
    auto explicitField = seq->ReadElement();
    ASSERT_TRUE(explicitField);
    der::Writer w;
    // The writer computes fresh lengths, so this token is well-formed DER. What remains to refuse
    // is the NULL after the signed data.
    w.AddSequence([&](der::Writer& t) {
        t.AddOid(time3161::kOidSignedData);
        t.AddConstructed(der::ContextTag(0, true), [&](der::Writer& c) {
            c.AddRaw(explicitField->contents);
            c.AddNull();
        });
    });
    EXPECT_FALSE(time3161::Unmarshal(der(w), decoded));
}

TEST_F(TokenTest, GetSidIssuerAndSerial) {
    const auto sd = signedData();
    ASSERT_EQ(sd.SignerInfos.size(), 1u);
    // Version 1 goes with a signer named by issuer and serial number, which is the variant checked
    // below.
    EXPECT_EQ(sd.SignerInfos[0].Version, 1);
    auto sid = sd.SignerInfos[0].GetSID();
    ASSERT_TRUE(sid) << sid.error().message();
    ASSERT_TRUE(std::holds_alternative<time3161::IssuerAndSerialNumber>(*sid));
    const auto& ias = std::get<time3161::IssuerAndSerialNumber>(*sid);
    EXPECT_EQ(ias.SerialNumber, std::vector<uint8_t>{0x02});
    unsigned char* name = nullptr;
    // With a null pointer as target OpenSSL allocates the buffer itself, and it has to be released
    // with OPENSSL_free.
    int len = i2d_X509_NAME(X509_get_issuer_name(tsa_->TsaCert()), &name);
    // The issuer name is compared as encoded bytes, so the decoder must keep the original encoding
    // and not just the parsed fields.
    EXPECT_EQ(ias.IssuerName.FullBytes, std::vector<uint8_t>(name, name + len));
    OPENSSL_free(name);
}

// The version selects the form: 3 expects a key identifier under tag [0], 1 expects a SEQUENCE of
// issuer and serial number, and other versions are refused whatever the bytes are. Tag 0xa0 fails
// although its number is 0, because the constructed bit is set. In the last row the inner SEQUENCE
// holds a lone tag byte 02, so its length is missing.
TEST_F(TokenTest, GetSidForms) {
    time3161::SignerInfo si = signedData().SignerInfos[0];
    struct Case {
        int64_t version;
        std::vector<uint8_t> sid;
        std::string error;  // empty: success
    } cases[] = {
        {3, {0x80, 0x03, 0x01, 0x02, 0x03}, ""},
        {3, {0xa0, 0x02, 0x04, 0x00}, "asn1: structure error: tags don't match (subjectKeyIdentifier [0] expected, found [0] constructed)"},
        {3, {0x04, 0x01, 0x00}, "asn1: structure error: tags don't match (subjectKeyIdentifier [0] expected, found universal 4)"},
        {2, {0x80, 0x01, 0x00}, "invalid signerInfo Issuer and serial number"},
        {0, {0x80, 0x01, 0x00}, "invalid signerInfo Issuer and serial number"},
        {4, {0x80, 0x01, 0x00}, "invalid signerInfo Issuer and serial number"},
        {1, {0x04, 0x01, 0x00}, "der: expected universal 16 constructed, found universal 4"},
        {1, {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x01}, "der: expected universal 17 constructed, found universal 2"},
        {1, {0x30, 0x03, 0x30, 0x01, 0x02}, "der: truncated length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Only version and identifier change. The other fields stay those of a real signer.
        si.Version = c.version;
        si.SID = raw(c.sid);
        auto sid = si.GetSID();
        if (c.error.empty()) {
            ASSERT_TRUE(sid) << sid.error().message();
            ASSERT_TRUE(std::holds_alternative<der::Bytes>(*sid));
            // The result holds the three content bytes without the tag and length in front.
            EXPECT_EQ(std::get<der::Bytes>(*sid), (std::vector<uint8_t>{1, 2, 3}));
        } else {
            ASSERT_FALSE(sid);
            EXPECT_EQ(sid.error().message(), c.error);
        }
    }
}

TEST_F(TokenTest, GetTstInfo) {
    auto sd = signedData();
    auto info = sd.EncapsulatedContentInfo.GetTSTInfo();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->GenTime, kGenTime);
    EXPECT_EQ(info->GenTimeNanos, 0u);
    EXPECT_EQ(info->SerialNumber.empty(), false);

    // Each variation starts from its own copy, so the changes do not add up.
    auto trailing = sd.EncapsulatedContentInfo;
    // The token decoder hands extra bytes back to its caller, but here nobody is left to look at
    // them, so they are an error.
    trailing.EContent.push_back(0);
    ASSERT_FALSE(trailing.GetTSTInfo());
    EXPECT_EQ(trailing.GetTSTInfo().error(), time3161::ErrTrailingData);

    auto absent = sd.EncapsulatedContentInfo;
    absent.EContent.clear();
    // Presence is kept apart from the bytes, so both are cleared to stand for a token without
    // content.
    absent.EContentPresent = false;
    ASSERT_FALSE(absent.GetTSTInfo());
    EXPECT_EQ(absent.GetTSTInfo().error().message(), "timesign: response: Response does not contain TSTInfo");

    auto truncated = sd.EncapsulatedContentInfo;
    // The outer length still claims the removed byte, so the reader runs out of input.
    truncated.EContent.pop_back();
    ASSERT_FALSE(truncated.GetTSTInfo());
    EXPECT_EQ(truncated.GetTSTInfo().error().message(), "der: truncated element");
}

// Times with an offset are turned into UTC: 23:13:20+0100 and 21:13:20-0100 both give 22:13:20,
// which is 1700000000. A fraction is scaled to nanoseconds, so .5 becomes 500000000, and a tenth
// digit is refused. Dates must exist, as 29 February does in 2024 but not in 2023. Second 60 is
// refused as well. The epoch itself is a valid 0, which is why -1 marks refusals.
TEST(TstInfo, GeneralizedTimeForms) {
    struct Case {
        const char* text;
        int64_t seconds;  // -1: refused
        uint32_t nanos;
    } cases[] = {
        {"20231114221320Z", 1700000000, 0},
        {"20231114221320.5Z", 1700000000, 500000000},
        {"20231114221320.123456789Z", 1700000000, 123456789},
        {"20231114231320+0100", 1700000000, 0},
        {"20231114211320-0100", 1700000000, 0},
        {"20240229000000Z", 1709164800, 0},
        {"19700101000000Z", 0, 0},
        {"20230229000000Z", -1, 0},
        {"20231314221320Z", -1, 0},
        {"20231114241320Z", -1, 0},
        {"20231114221360Z", -1, 0},
        {"2023111422132Z", -1, 0},
        {"20231114221320", -1, 0},
        {"20231114221320.Z", -1, 0},
        {"20231114221320.1234567890Z", -1, 0},
        {"20231114221320Z0", -1, 0},
        {"20231114221320+01", -1, 0},
        {"2023111422132aZ", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        der::Writer w;
        // The smallest token content the decoder accepts here: version, policy, imprint, serial
        // number and time. With all else valid, a refusal can only come from the time text.
        w.AddSequence([&](der::Writer& s) {
            s.AddInteger(1);
            s.AddOid(der::Oid{1, 2, 3});
            s.AddSequence([](der::Writer& m) {
                m.AddSequence([](der::Writer& a) { a.AddOid(der::Oid{2, 16, 840, 1, 101, 3, 4, 2, 1}); });
                m.AddOctetString(std::vector<uint8_t>(32, 0));
            });
            s.AddInteger(7);
            // The text is written under the time tag as it stands, which lets malformed times
            // reach the decoder.
            s.AddString(der::kGeneralizedTime, c.text);
        });
        time3161::EncapsulatedContentInfo eci;
        eci.EContent = der(w);
        eci.EContentPresent = true;
        auto info = eci.GetTSTInfo();
        if (c.seconds < 0) {
            EXPECT_FALSE(info);
        } else {
            ASSERT_TRUE(info) << info.error().message();
            EXPECT_EQ(info->GenTime, c.seconds);
            EXPECT_EQ(info->GenTimeNanos, c.nanos);
            // Fields missing from the encoding must stay empty, and a missing accuracy reads as
            // zero seconds.
            EXPECT_FALSE(info->Nonce);
            EXPECT_FALSE(info->TSA);
            EXPECT_EQ(info->Accuracy.Seconds, 0);
        }
    }
}

TEST_F(TokenTest, GetCertificates) {
    auto sd = signedData();
    auto certs = sd.GetCertificates();
    ASSERT_TRUE(certs) << certs.error().message();
    ASSERT_EQ(certs->size(), 1u);
    EXPECT_EQ(X509_cmp((*certs)[0].get(), tsa_->TsaCert()), 0);

    // Asking without CertReq yields a token whose certificate field is absent.
    auto none = signedData(false);
    EXPECT_FALSE(none.Certificates);
    ASSERT_FALSE(none.GetCertificates());
    EXPECT_EQ(none.GetCertificates().error().message(), "timesign: response: No certificates provided");

    // A present but empty field is treated like an absent one, so callers have one error to handle
    // for both.
    none.Certificates = raw({0xa0, 0x00});
    ASSERT_FALSE(none.GetCertificates());
    EXPECT_EQ(none.GetCertificates().error(), time3161::ErrNoCertificates);

    // Several certificates in order; keys the token parser does not know.
    Issued ec = fixtures::tsa::IssueCertificate([] {
        CertSpec spec;
        spec.keyType = "ec";
        return spec;
    }(), &tsa_->signer().root);
    Issued sm2 = fixtures::tsa::IssueCertificate([] {
        CertSpec spec;
        spec.keyType = "sm2";
        return spec;
    }(), &tsa_->signer().root);
    auto set = [](std::vector<X509*> list) {
        der::Writer w;
        // The certificates stand one after another under tag [0], in the given order. No SET
        // sorting takes place, which lets the order check below mean something.
        w.AddConstructed(der::ContextTag(0, true), [&](der::Writer& s) {
            for (X509* c : list) s.AddRaw(fixtures::tsa::CertDer(c));
        });
        return raw(der(w));
    };
    // An EC key is fine at this stage, since reading certificates does not yet require RSA. That
    // demand comes with the signature check.
    sd.Certificates = set({ec.cert.get(), tsa_->TsaCert(), tsa_->RootCert()});
    certs = sd.GetCertificates();
    ASSERT_TRUE(certs) << certs.error().message();
    ASSERT_EQ(certs->size(), 3u);
    EXPECT_EQ(X509_cmp((*certs)[0].get(), ec.cert.get()), 0);
    EXPECT_EQ(X509_cmp((*certs)[2].get(), tsa_->RootCert()), 0);

    // The readable certificate comes first, yet the whole call fails. One unreadable certificate
    // is enough to get no list at all.
    sd.Certificates = set({tsa_->TsaCert(), sm2.cert.get()});
    ASSERT_FALSE(sd.GetCertificates());
    EXPECT_EQ(sd.GetCertificates().error().message(), "x509: unsupported elliptic curve");

    auto truncated = fixtures::tsa::CertDer(tsa_->TsaCert());
    truncated.resize(truncated.size() - 1);
    der::Writer w;
    // The wrapper's length fits the shortened bytes, so the error arises in the certificate's own
    // length and not in the field around it.
    w.AddConstructed(der::ContextTag(0, true), [&](der::Writer& s) { s.AddRaw(truncated); });
    sd.Certificates = raw(der(w));
    ASSERT_FALSE(sd.GetCertificates());
    EXPECT_EQ(sd.GetCertificates().error().message(), "der: truncated element");

    // A SEQUENCE with the INTEGER 1 is valid DER but no certificate, so the message comes from the
    // certificate parser instead of the DER reader.
    sd.Certificates = raw({0xa0, 0x05, 0x30, 0x03, 0x02, 0x01, 0x01});
    ASSERT_FALSE(sd.GetCertificates());
    EXPECT_EQ(sd.GetCertificates().error().message(), "x509: malformed certificate");
}

TEST_F(TokenTest, VerifySignatureAcceptsTheAuthoritysToken) {
    auto sd = signedData();
    // contentType, signingTime, messageDigest and the signing certificate.
    EXPECT_EQ(sd.SignerInfos[0].SignedAttrs.size(), 4u);
    auto status = sd.VerifySignature(tsa_->TsaCert());
    EXPECT_TRUE(status) << status.error().message();
    // Signed again unchanged, and with another digest function.
    resign(sd, tsa_->signer().tsa.key.get());
    status = sd.VerifySignature(tsa_->TsaCert());
    EXPECT_TRUE(status) << status.error().message();

    auto sha384 = signedData();
    for (auto& attribute : sha384.SignerInfos[0].SignedAttrs) {
        // The verifier hashes the content with the signer's digest algorithm, so messageDigest has
        // to be recomputed with SHA384. This must happen before signing, because the signature
        // covers the attribute.
        if (attribute.Type == time3161::kOidMessageDigest)
            attribute.Value = octetSet(*time3161::ComputeHash(CryptoHash::SHA384, sha384.EncapsulatedContentInfo.EContent));
    }
    resign(sha384, tsa_->signer().tsa.key.get(), CryptoHash::SHA384);
    status = sha384.VerifySignature(tsa_->TsaCert());
    EXPECT_TRUE(status) << status.error().message();
}

// Changes one thing per row and expects a fixed error. Mismatches in signature, content or
// attributes share one verification text, while an unusable digest algorithm or a wrong number of
// signers has its own.
TEST_F(TokenTest, VerifySignatureRefusals) {
    const auto good = signedData();
    EVP_PKEY* key = tsa_->signer().tsa.key.get();
    const std::string verification = "timesign: response: Verfication error";
    struct Case {
        const char* name;
        std::function<void(time3161::SignedData&)> change;
        std::string error;
    } cases[] = {
        {"two signer infos", [](auto& sd) { sd.SignerInfos.push_back(sd.SignerInfos[0]); },
         "timesign: response: package only supports responses with a single SignerInfo"},
        {"no signer info", [](auto& sd) { sd.SignerInfos.clear(); },
         "timesign: response: package only supports responses with a single SignerInfo"},
        {"signature bit flipped", [](auto& sd) { sd.SignerInfos[0].Signature[10] ^= 0x01; }, verification},
        {"content changed", [](auto& sd) { sd.EncapsulatedContentInfo.EContent.back() ^= 0x01; }, verification},
        {"second messageDigest",
         [&](auto& sd) {
             auto& attrs = sd.SignerInfos[0].SignedAttrs;
             for (size_t i = 0; i < attrs.size(); i++) {
                 if (attrs[i].Type == time3161::kOidMessageDigest) {
                     attrs.push_back(attrs[i]);
                     // Without this the loop would reach the appended copy, append it again and
                     // never end.
                     break;
                 }
             }
             // The signature is valid for the doubled attribute, so the refusal must come from
             // counting messageDigest.
             resign(sd, key);
         },
         verification},
        {"contentType names id-data",
         [&](auto& sd) {
             for (auto& a : sd.SignerInfos[0].SignedAttrs)
                 if (a.Type == time3161::kOidContentType) a.Value = oidSet(der::Oid{1, 2, 840, 113549, 1, 7, 1});
             // Signed again so that the wrong content type is the sole reason left for a refusal.
             resign(sd, key);
         },
         verification},
        {"no contentType",
         [&](auto& sd) {
             auto& attrs = sd.SignerInfos[0].SignedAttrs;
             // A missing contentType is refused just like a wrong one, even under a valid
             // signature.
             std::erase_if(attrs, [](const auto& a) { return a.Type == time3161::kOidContentType; });
             resign(sd, key);
         },
         verification},
        {"messageDigest of one byte",
         [&](auto& sd) {
             // This SET holds a single byte 00, which is too short to be an element with tag and
             // length.
             for (auto& a : sd.SignerInfos[0].SignedAttrs)
                 if (a.Type == time3161::kOidMessageDigest) a.Value = raw({0x31, 0x01, 0x00});
             resign(sd, key);
         },
         verification},
        {"unknown digest algorithm",
         [](auto& sd) { sd.SignerInfos[0].DigestAlgorithm.Algorithm = der::Oid{1, 2, 3, 4}; },
         "timesign cryptoid: Unable to find cryptosystem with that identifier"},
        {"signature algorithm as digest",
         [](auto& sd) { sd.SignerInfos[0].DigestAlgorithm.Algorithm = der::Oid{1, 2, 840, 113549, 1, 1, 11}; },
         "timesign cryptoid: Unable to find cryptosystem with that identifier"},
        {"digest without hash function",
         [](auto& sd) { sd.SignerInfos[0].DigestAlgorithm.Algorithm = der::Oid{2, 16, 840, 1, 101, 3, 4, 2, 11}; },
         "timesign: response: digest algorithm SHAKE128 cannot be computed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The change works on a copy, so each row starts from the same good token.
        auto sd = good;
        c.change(sd);
        auto status = sd.VerifySignature(tsa_->TsaCert());
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), c.error);
    }
}

TEST_F(TokenTest, VerifySignatureNeedsTheSignersRsaKey) {
    const auto sd = signedData();
    // Same specification and same root, but not the certificate of the key that signed the token.
    // A matching issuer does not help when the signature does not fit.
    Issued other = fixtures::tsa::IssueCertificate(fixtures::tsa::TsaCertSpec(), &tsa_->signer().root);
    auto status = sd.VerifySignature(other.cert.get());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), time3161::ErrVerification);

    CertSpec ecSpec = fixtures::tsa::TsaCertSpec();
    // The key type is the deciding difference here. It gets its own message, so an unsupported key
    // can be told from a signature that does not match.
    ecSpec.keyType = "ec";
    Issued ec = fixtures::tsa::IssueCertificate(ecSpec, &tsa_->signer().root);
    status = sd.VerifySignature(ec.cert.get());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "timesign: response: only RSA signatures can be verified");
}

// Adds helpers for judging a certificate against a token. Certificates and roots are passed as
// bare pointers, so the Issued objects behind them have to outlive the call.
class CertificateTest : public TokenTest {
protected:
    base::Status verify(X509* cert, std::vector<X509*> roots = {}, std::vector<X509*> intermediates = {}) {
        // An empty list means the test root, so a check with no roots at all cannot be expressed
        // through this helper.
        if (roots.empty()) roots = {tsa_->RootCert()};
        // A default response is enough, because the token, the certificate and both lists are
        // passed as arguments.
        return time3161::TsResponse{}.VerifyCertificate(signedData(), cert, roots, intermediates);
    }
    static Issued issue(const std::function<void(CertSpec&)>& change, const Issued* issuer = nullptr) {
        CertSpec spec = fixtures::tsa::TsaCertSpec();
        // Set before the change runs, so that a test can still choose another start.
        spec.notBefore = kNotBefore;
        change(spec);
        // Without an issuer the certificate is signed by the test root.
        return fixtures::tsa::IssueCertificate(spec, issuer != nullptr ? issuer : &tsa_->signer().root);
    }
};

TEST_F(CertificateTest, AuthorityCertificateIsAccepted) {
    auto status = verify(tsa_->TsaCert());
    EXPECT_TRUE(status) << status.error().message();
    // digitalSignature is sufficient by itself, while the refusal table below shows that
    // nonRepudiation alone is not.
    Issued digitalSignatureOnly = issue([](CertSpec& s) { s.keyUsage = KU_DIGITAL_SIGNATURE; });
    status = verify(digitalSignatureOnly.cert.get());
    EXPECT_TRUE(status) << status.error().message();
}

// Key usage must include digitalSignature and may not add keyEncipherment. Extended key usage must
// be critical and list timeStamping alone, so a second entry is refused even when its identifier
// is unknown. Leaving an extension out counts as a refusal too, and the two kinds of mistake have
// separate messages.
TEST_F(CertificateTest, UsageRefusals) {
    const std::string ku = "timesign: response: certificate: Invalid KeyUsage field";
    const std::string eku = "timesign: response: certificate: Invalid ExtKeyUsage field";
    struct Case {
        const char* name;
        std::function<void(CertSpec&)> change;
        std::string error;
    } cases[] = {
        {"digitalSignature and keyEncipherment",
         [](CertSpec& s) { s.keyUsage = KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT; }, ku},
        {"nonRepudiation alone", [](CertSpec& s) { s.keyUsage = KU_NON_REPUDIATION; }, ku},
        {"no key usage", [](CertSpec& s) { s.keyUsage.reset(); }, ku},
        {"extended key usage not critical", [](CertSpec& s) { s.extendedKeyUsageCritical = false; }, eku},
        {"timeStamping and codeSigning",
         [](CertSpec& s) { s.extendedKeyUsages = {fixtures::tsa::kTimeStampingOid, fixtures::tsa::kCodeSigningOid}; },
         eku},
        {"timeStamping and an unknown usage",
         [](CertSpec& s) { s.extendedKeyUsages = {fixtures::tsa::kTimeStampingOid, "1.2.3.4"}; }, eku},
        {"codeSigning alone", [](CertSpec& s) { s.extendedKeyUsages = {fixtures::tsa::kCodeSigningOid}; }, eku},
        {"no extended key usage", [](CertSpec& s) { s.extendedKeyUsages.clear(); }, eku},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Issued by the trusted root with a valid period, so the usage is what each row fails on.
        Issued cert = issue(c.change);
        auto status = verify(cert.cert.get());
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), c.error);
    }
    // A null certificate is answered with an error and is not dereferenced.
    auto none = verify(nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "timesign: response: No certificates provided");
}

TEST_F(CertificateTest, PathIsCheckedAtTheTokensTime) {
    // Expired after the token was made: fine.
    Issued expiredLater = issue([](CertSpec& s) {
        s.notBefore = kGenTime - 100;
        // This end lies in 2023, so a check against the current clock would reject the
        // certificate.
        s.notAfter = kGenTime + 10;
    });
    auto status = verify(expiredLater.cert.get());
    EXPECT_TRUE(status) << status.error().message();
    // Valid at exactly the token's time, at either end.
    Issued endsThen = issue([](CertSpec& s) {
        s.notBefore = kGenTime - 100;
        // The end is inclusive: equal to the token's time passes, while one second less, in the
        // last case of this test, counts as expired.
        s.notAfter = kGenTime;
    });
    status = verify(endsThen.cert.get());
    EXPECT_TRUE(status) << status.error().message();
    // Issued after the token was made.
    Issued issuedLater = issue([](CertSpec& s) { s.notBefore = kGenTime + 10; });
    status = verify(issuedLater.cert.get());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "x509: certificate is not yet valid");
    // Expired before it.
    Issued expired = issue([](CertSpec& s) {
        s.notBefore = kGenTime - 100;
        s.notAfter = kGenTime - 1;
    });
    status = verify(expired.cert.get());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "x509: certificate has expired");
}

TEST_F(CertificateTest, PathNeedsATrustedRootAndItsIntermediates) {
    // Passing no issuer makes this a root of its own, one that did not sign the authority's
    // certificate.
    Issued otherRoot = fixtures::tsa::IssueCertificate(fixtures::tsa::RootCertSpec(), nullptr);
    auto status = verify(tsa_->TsaCert(), {otherRoot.cert.get()});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "x509: unable to get local issuer certificate");

    Issued intermediate = fixtures::tsa::IssueCertificate(
        [] {
            CertSpec spec = fixtures::tsa::RootCertSpec();
            // The specification starts from that of a root, so it needs its own name. With the
            // same subject and issuer the certificate would look self-issued.
            spec.commonName = "brimor test timestamp intermediate";
            spec.notBefore = kNotBefore;
            spec.serial = 3;
            return spec;
        }(),
        &tsa_->signer().root);
    Issued leaf = issue([](CertSpec&) {}, &intermediate);
    // The intermediate only helps to build the path, while trust still comes from the root. The
    // next call leaves it out and the path breaks, although the root is the same.
    status = verify(leaf.cert.get(), {tsa_->RootCert()}, {intermediate.cert.get()});
    EXPECT_TRUE(status) << status.error().message();
    status = verify(leaf.cert.get(), {tsa_->RootCert()}, {});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "x509: unable to get local issuer certificate");
    // An intermediate given as anchor is enough.
    status = verify(leaf.cert.get(), {intermediate.cert.get()}, {});
    EXPECT_TRUE(status) << status.error().message();

    // An intermediate restricted to other usages breaks the path.
    Issued codeSigningCa = fixtures::tsa::IssueCertificate(
        [] {
            CertSpec spec = fixtures::tsa::RootCertSpec();
            spec.commonName = "brimor test code signing CA";
            spec.notBefore = kNotBefore;
            spec.serial = 4;
            spec.extendedKeyUsages = {fixtures::tsa::kCodeSigningOid};
            // The restriction binds even when it is not marked critical, since path building
            // compares the usages of the authorities as well.
            spec.extendedKeyUsageCritical = false;
            return spec;
        }(),
        &tsa_->signer().root);
    Issued restricted = issue([](CertSpec&) {}, &codeSigningCa);
    // The path itself is complete here, and the leaf is the usual time stamping one, so the
    // refusal is due to the usage of the certificate in the middle.
    status = verify(restricted.cert.get(), {tsa_->RootCert()}, {codeSigningCa.cert.get()});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "x509: certificate specifies an incompatible key usage");
}

TEST_F(CertificateTest, TokenWithoutContentIsRefused) {
    auto sd = signedData();
    // Just the bytes are cleared and the presence flag stays as it was, so empty content must be
    // enough for the refusal. Without content there is no token time at which the certificate
    // could be judged.
    sd.EncapsulatedContentInfo.EContent.clear();
    auto status = time3161::TsResponse{}.VerifyCertificate(sd, tsa_->TsaCert(), {tsa_->RootCert()}, {});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), time3161::ErrNoTSTInfo);
}

}  // namespace
