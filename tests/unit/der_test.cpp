#include "der/der.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "der/pem.h"

namespace {

using der::Bytes;

Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(der::ByteView data) {
    std::string out;
    char buf[4];
    for (uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        if (!out.empty()) out.push_back(' ');
        out += buf;
    }
    return out;
}

TEST(DerReader, ReadsNestedElements) {
    Bytes data = hex("30 0B 06 09 60 86 48 01 65 03 04 02 01");
    der::Reader r(data);
    auto seq = r.ReadSequence();
    ASSERT_TRUE(seq);
    EXPECT_TRUE(r.ExpectEnd());
    auto oid = seq->ReadOid();
    ASSERT_TRUE(oid) << oid.error().message();
    EXPECT_EQ(oid->ToString(), "2.16.840.1.101.3.4.2.1");
    EXPECT_TRUE(seq->empty());
}

TEST(DerReader, ElementViews) {
    Bytes data = hex("A0 03 02 01 05 04 00");
    der::Reader r(data);
    auto e = r.ReadElement();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->tag, der::ContextTag(0, true));
    EXPECT_EQ(toHex(e->contents), "02 01 05");
    EXPECT_EQ(toHex(e->encoding), "A0 03 02 01 05");
    EXPECT_EQ(r.remaining(), 2u);
    auto s = r.ReadOctetString();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->empty());
}

TEST(DerReader, RejectsMalformedInput) {
    struct Case {
        const char* name;
        const char* bytes;
        const char* message;
    } cases[] = {
        {"empty", "", "der: no element"},
        {"indefinite length", "30 80 00 00", "der: indefinite length"},
        {"long form for short length", "04 81 01 00", "der: non-minimal length"},
        {"leading zero length octet", "04 82 00 80", "der: non-minimal length"},
        {"truncated contents", "04 05 00 00", "der: truncated element"},
        {"truncated length", "04 82 01", "der: truncated length"},
        {"missing length", "04", "der: truncated length"},
        {"huge length", "04 88 FF FF FF FF FF FF FF FF", "der: truncated element"},
        {"too many length octets", "04 89 01 01 01 01 01 01 01 01 01", "der: length too large"},
        {"reserved length", "04 FF", "der: reserved length form"},
        {"high tag for low number", "1F 05 00", "der: tag number not minimally encoded"},
        {"truncated high tag", "1F 81", "der: malformed tag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = hex(c.bytes);
        der::Reader r(data);
        auto e = r.ReadElement();
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message(), c.message);
        EXPECT_EQ(r.remaining(), data.size()) << "a failed read consumes nothing";
    }
}

TEST(DerReader, HighTagNumbers) {
    Bytes data = hex("9F 81 00 01 07");
    auto e = der::ParseElement(data);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->tag, (der::Tag{der::Class::kContextSpecific, false, 128}));
    EXPECT_EQ(toHex(der::EncodeHeader(e->tag, 1)), "9F 81 00 01");
}

TEST(DerReader, TrailingDataAndWrongTags) {
    Bytes data = hex("05 00 05 00");
    auto one = der::ParseElement(data);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(), "der: trailing data");
    auto all = der::ParseElements(data);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);

    der::Reader r(data);
    auto seq = r.ReadSequence();
    ASSERT_FALSE(seq);
    EXPECT_EQ(seq.error().message(), "der: expected universal 16 constructed, found universal 5");
    EXPECT_EQ(r.remaining(), 4u);
}

TEST(DerReader, OptionalElements) {
    Bytes data = hex("A1 00 30 00");
    der::Reader r(data);
    auto absent = r.ReadOptionalElement(der::ContextTag(0, true));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    auto present = r.ReadOptionalElement(der::ContextTag(1, true));
    ASSERT_TRUE(present);
    ASSERT_TRUE(present->has_value());
    EXPECT_TRUE(r.Peek(der::kSequence));

    Bytes broken = hex("A0 05 00");
    der::Reader b(broken);
    auto bad = b.ReadOptionalElement(der::ContextTag(0, true));
    EXPECT_FALSE(bad) << "present but malformed is an error, not absence";

    der::Reader end;
    auto none = end.ReadOptionalElement(der::kSequence);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST(DerIntegers, ReadAndCheck) {
    struct Case {
        const char* bytes;
        bool ok;
        int64_t value;
    } cases[] = {
        {"02 01 00", true, 0},           {"02 01 7F", true, 127},
        {"02 02 00 80", true, 128},      {"02 01 80", true, -128},
        {"02 02 FF 7F", true, -129},     {"02 00", false, 0},
        {"02 02 00 7F", false, 0},       {"02 02 FF 80", false, 0},
        {"02 08 7F FF FF FF FF FF FF FF", true, INT64_MAX},
        {"02 09 00 80 00 00 00 00 00 00 00", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Bytes data = hex(c.bytes);
        der::Reader r(data);
        auto v = r.ReadInt64();
        EXPECT_EQ(v.has_value(), c.ok);
        if (c.ok && v) {
            EXPECT_EQ(*v, c.value);
            der::Writer w;
            w.AddInteger(c.value);
            EXPECT_EQ(toHex(w.bytes()), c.bytes);
        }
    }
    auto mag = der::IntegerToUnsigned(hex("00 80 01"));
    ASSERT_TRUE(mag);
    EXPECT_EQ(toHex(*mag), "80 01");
    EXPECT_FALSE(der::IntegerToUnsigned(hex("80")));
}

TEST(DerOid, TextAndEncoding) {
    struct Case {
        const char* dotted;
        const char* contents;
    } cases[] = {
        {"1.2.840.113549.1.7.2", "2A 86 48 86 F7 0D 01 07 02"},
        {"1.2.156.115230.10.9.1", "2A 81 1C 87 84 1E 0A 09 01"},
        {"1.2.156.10197.1.401", "2A 81 1C CF 55 01 83 11"},
        {"2.5.29.32", "55 1D 20"},
        {"2.999.3", "88 37 03"},
        {"0.0", "00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dotted);
        auto oid = der::Oid::FromString(c.dotted);
        ASSERT_TRUE(oid);
        auto contents = oid->Contents();
        ASSERT_TRUE(contents);
        EXPECT_EQ(toHex(*contents), c.contents);
        auto back = der::Oid::FromContents(hex(c.contents));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->ToString(), c.dotted);
    }
    for (const char* bad : {"", "1", "1..2", "1.x", "3.1", "1.40", ".1.2", "1.2."}) {
        SCOPED_TRACE(bad);
        auto oid = der::Oid::FromString(bad);
        if (oid) {
            EXPECT_FALSE(oid->Contents());
        }
    }
    EXPECT_FALSE(der::Oid::FromContents(hex("2A 80 01")));  // non-minimal arc
    EXPECT_FALSE(der::Oid::FromContents(hex("2A 86")));     // truncated arc
    EXPECT_FALSE(der::Oid::FromContents({}));
}

TEST(DerWriter, SetOfIsSortedByEncoding) {
    der::Writer w;
    w.AddSetOf([](der::Writer& set) {
        set.AddSequence([](der::Writer& s) { s.AddOid({2, 16, 840, 1, 101, 3, 4, 2, 1}); });
        set.AddSequence([](der::Writer& s) { s.AddOid({1, 2, 156, 10197, 1, 401}); });
    });
    auto out = std::move(w).Finish();
    ASSERT_TRUE(out);
    EXPECT_EQ(toHex(*out),
              "31 19 30 0A 06 08 2A 81 1C CF 55 01 83 11 30 0B 06 09 60 86 48 01 65 03 04 02 01");
}

TEST(DerWriter, PrefixSortsFirstAndLongLengths) {
    der::Writer w;
    w.AddSetOf([](der::Writer& set) {
        set.AddRaw(hex("04 02 01 02"));
        set.AddRaw(hex("04 01 01"));
        set.AddRaw(hex("04 02 01 01"));
    });
    EXPECT_EQ(toHex(w.bytes()), "31 0B 04 01 01 04 02 01 01 04 02 01 02");

    Bytes big(1000, 0xAB);
    der::Writer l;
    l.AddElement(der::UniversalTag(0, true), big);
    EXPECT_EQ(toHex(der::ByteView(l.bytes()).first(4)), "20 82 03 E8");
    EXPECT_EQ(l.bytes().size(), 1004u);
    der::Writer m;
    m.AddOctetString(Bytes(200, 0));
    EXPECT_EQ(toHex(der::ByteView(m.bytes()).first(3)), "04 81 C8");
}

TEST(DerWriter, ErrorsStick) {
    der::Writer w;
    w.AddSequence([](der::Writer& s) { s.AddOid(der::Oid{7}); });
    auto out = std::move(w).Finish();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "der: invalid object identifier \"7\"");

    der::Writer set;
    set.AddSetOf([](der::Writer& s) { s.AddRaw(hex("30 05 00")); });
    EXPECT_FALSE(std::move(set).Finish());
}

TEST(DerWriter, UnsignedIntegers) {
    der::Writer w;
    w.AddUnsignedInteger(hex("00 00 80"));
    w.AddUnsignedInteger(hex("7F"));
    w.AddUnsignedInteger({});
    EXPECT_EQ(toHex(w.bytes()), "02 02 00 80 02 01 7F 02 01 00");
}

TEST(Pem, EncodesInLinesOf64) {
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    std::string text = der::PemEncode("PKCS7", data);
    EXPECT_EQ(text,
              "-----BEGIN PKCS7-----\n"
              "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n"
              "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5f\n"
              "YGFiYw==\n"
              "-----END PKCS7-----\n");
    auto block = der::PemDecode(text);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->type, "PKCS7");
    EXPECT_EQ(block->bytes, data);
}

TEST(Pem, FirstBlockOfAnyLabel) {
    std::string text =
        "garbage before\n"
        "-----BEGIN BROKEN-----\n@@@@\n-----END BROKEN-----\n"
        "-----BEGIN FIRST-----\nAQI=\n-----END FIRST-----\n"
        "-----BEGIN SECOND-----\nAw==\n-----END SECOND-----\n";
    std::string_view rest;
    auto block = der::PemDecode(text, &rest);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->type, "FIRST");
    EXPECT_EQ(block->bytes, hex("01 02"));
    auto second = der::PemDecode(rest);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->type, "SECOND");
}

TEST(Pem, HeadersAndCarriageReturns) {
    std::string text = "-----BEGIN RSA PRIVATE KEY-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: AES-128-CBC,00\r\n\r\nAQID\r\n-----END RSA PRIVATE KEY-----\r\n";
    auto block = der::PemDecode(text);
    ASSERT_TRUE(block);
    ASSERT_EQ(block->headers.size(), 2u);
    EXPECT_EQ(block->headers[0].first, "Proc-Type");
    EXPECT_EQ(block->headers[0].second, "4,ENCRYPTED");
    EXPECT_EQ(block->bytes, hex("01 02 03"));
}

TEST(Pem, NoBlock) {
    for (const char* text : {"", "plain text", "-----BEGIN X-----\nAQI=\n", "-----BEGIN X-----\nAQI=\n-----END Y-----\n",
                             "-----BEGIN X-----\nAQI\n-----END X-----\n", "-----BEGIN X-----\nAQI=\n-----END X----- junk\n",
                             " -----BEGIN X-----\nAQI=\n-----END X-----\n", "-----BEGIN \n", "-----BEGIN ",
                             "-----BEGIN \t\n-----END \t\n", "-----BEGIN X-----\nAQ==AQ==\n-----END X-----\n",
                             "-----BEGIN X-----\n -----k: v\n\n-----END X-----\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(der::PemDecode(std::string_view(text)));
    }
    auto empty = der::PemDecode(std::string_view("-----BEGIN X-----\n-----END X-----\n"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->bytes.empty());
}

TEST(Base64, StrictDecoding) {
    EXPECT_EQ(der::Base64Decode("AQ=="), hex("01"));
    EXPECT_EQ(der::Base64Decode("AQI="), hex("01 02"));
    EXPECT_FALSE(der::Base64Decode("AR=="));  // bits after the data
    EXPECT_FALSE(der::Base64Decode("A==="));
    EXPECT_FALSE(der::Base64Decode("AQ=A"));
    EXPECT_FALSE(der::Base64Decode("AQ"));
    EXPECT_EQ(der::Base64Decode(""), Bytes{});
}

}  // namespace
