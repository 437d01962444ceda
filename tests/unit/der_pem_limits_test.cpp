// PEM text from outside (package members, appended signatures, anchor
// files) may hold any number of BEGIN lines: finding the blocks stays
// linear in the text however they are arranged.
#include <gtest/gtest.h>

#include <string>

#include "der/pem.h"
#include "support/testsupport.h"

namespace {

std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Each of these, a few megabytes long, used to take time that grew with
// the square of its length: every BEGIN line searched the rest of the
// text for its END line, or gathered the rest of the text as its body.
TEST(PemLimits, ManyBeginLinesAreReadInLinearTime) {
    const size_t n = 200000;
    struct Case {
        const char* name;
        std::string text;
        // Only the last BEGIN line, the one right before the END line, makes
        // a block.
        bool found;
        der::Bytes bytes;
    };
    std::string distinct;
    for (size_t i = 0; i < n; ++i) distinct += "-----BEGIN " + std::to_string(i) + "-----\n";
    const Case cases[] = {
        {"begin lines without end", repeat("-----BEGIN A-----\n", n), false, {}},
        {"distinct labels", distinct, false, {}},
        {"begin lines sharing one end line", repeat("-----BEGIN A-----\n", n) + "-----END A-----\n", true, {}},
        {"base64 between begin lines", repeat("-----BEGIN A-----\nQUJD\n", n) + "-----END A-----\n", true,
         {'A', 'B', 'C'}},
        {"headers between begin lines", repeat("-----BEGIN A-----\nKey: value\n\n", n) + "-----END A-----\n",
         true, {}},
    };
    // Nor does the memory they take grow with more than the text: each is a
    // few megabytes, read under a limit of 64 MiB more.
    testsupport::UnderMemoryLimit(64u << 20, [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::string_view rest;
            auto block = der::PemDecode(c.text, &rest);
            ASSERT_EQ(block.has_value(), c.found);
            if (block) {
                EXPECT_EQ(block->bytes, c.bytes);
                EXPECT_TRUE(rest.empty());
            } else {
                EXPECT_EQ(rest.size(), c.text.size());
            }
        }
    });
}

TEST(PemLimits, BlockAfterManyBrokenOnesIsFound) {
    const std::string text = repeat("-----BEGIN A-----\nQUJD\n", 100000) +
                             "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\ntail\n";
    std::string_view rest;
    auto block = der::PemDecode(text, &rest);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->type, "CERTIFICATE");
    EXPECT_EQ(block->bytes, (der::Bytes{1, 2, 3}));
    EXPECT_EQ(rest, "tail\n");
}

// The END line is the first thing in the body that is neither Base64 nor
// white space; anything else there (an END line not at the start of a
// line, another label's END line) means there is no block at that BEGIN.
TEST(PemLimits, EndLineIsTheFirstNonBase64Text) {
    struct Case {
        const char* text;
        bool found;
    };
    const Case cases[] = {
        {"-----BEGIN X-----\nAQID\n-----END X-----\n", true},
        {"-----BEGIN X-----\n  AQ\tID \n\n-----END X-----", true},
        {"-----BEGIN X-----\nAQID-----END X-----\n", false},
        {"-----BEGIN X-----\nAQID\n-----END Y-----\n-----END X-----\n", false},
        {"-----BEGIN X-----\nAQID\n----END X-----\n", false},
        {"-----BEGIN X-----\nAQID\n-----END X----\n", false},
        {"-----BEGIN X-----\nAQID\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto block = der::PemDecode(std::string_view(c.text));
        EXPECT_EQ(block.has_value(), c.found);
        if (block) {
            EXPECT_EQ(block->bytes, (der::Bytes{1, 2, 3}));
        }
    }
}

}  // namespace
