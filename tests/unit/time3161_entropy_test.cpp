/*
 * Checks how an entropy count is read from a file, how the wait for enough entropy ends, and that
 * the timestamp MIME types get registered. The fixture points BRIMOR_ENTROPY_FILE at a file in a
 * test directory, and each test writes the count it needs before calling the reader or the wait.
 * The variable belongs to the whole process, so it is removed after each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "support/testsupport.h"
#include "time3161/entropy.h"

namespace {

class EntropyTest : public ::testing::Test {
protected:
    // Sets only the path and creates no file; MissingSourceIsAnError depends on that.
    void SetUp() override { ::setenv("BRIMOR_ENTROPY_FILE", (dir / "entropy").c_str(), 1); }
    void TearDown() override { ::unsetenv("BRIMOR_ENTROPY_FILE"); }
    void Holds(const std::string& text) { dir.Write("entropy", text); }
    testsupport::TestDir dir;
};

TEST_F(EntropyTest, ReadsOneValueWithAtMostOneLineFeed) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"300\n", true, 300}, {"300", true, 300},       {"-5\n", true, -5},
        {"300\n\n", false, 0}, {" 300\n", false, 0},    {"", false, 0},
        {"abc\n", false, 0},   {"300 \n", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Holds(c.text);
        auto value = time3161::GetEntropy();
        ASSERT_EQ(value.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*value, c.value);
        }
    }
    Holds("300\n\n");
    // One line feed is removed before parsing, so "300\n\n" reaches the parser as "300\n" and is
    // quoted that way in the message.
    EXPECT_EQ(time3161::GetEntropy().error().message(), "strconv.Atoi: parsing \"300\\n\": invalid syntax");
}

TEST_F(EntropyTest, MissingSourceIsAnError) {
    auto value = time3161::GetEntropy();
    ASSERT_FALSE(value.has_value());
    EXPECT_NE(value.error().message().find("no such file or directory"), std::string::npos);
    EXPECT_FALSE(time3161::WaitForEntropy().has_value());
}

TEST_F(EntropyTest, EndsAtOnceAbove128) {
    // 129 is the smallest count that passes; the bound is strict, and 128 below runs into the time
    // limit.
    Holds("129\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(time3161::WaitForEntropy().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(EntropyTest, TimesOutAt128) {
    Holds("128\n");
    auto status = time3161::WaitForEntropy();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "Timed out waiting for sufficient entropy");
}

TEST(MimeTypes, RegistersRequestAndReplyExtensions) {
    // Holds only while nothing earlier in the process has called setMimeTypes.
    EXPECT_FALSE(time3161::MimeTypeByExtension(".tsq").has_value());
    ASSERT_TRUE(time3161::setMimeTypes().has_value());
    EXPECT_EQ(time3161::MimeTypeByExtension(".tsq"), "application/timestamp-query");
    EXPECT_EQ(time3161::MimeTypeByExtension(".tsr"), "application/timestamp-reply");
}

}  // namespace
