// The imported certificate serial and the form of a valid serial.
#include "gi/gi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "support/testsupport.h"

namespace {

class ImportedSerial : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("BRIMOR_VERIFY_SHARE_DIR", dir.path().c_str(), 1);
        gi::ForgetImportedSerial();
    }
    void TearDown() override {
        gi::ForgetImportedSerial();
        unsetenv("BRIMOR_VERIFY_SHARE_DIR");
    }
    testsupport::TestDir dir;
};

TEST_F(ImportedSerial, PathIsInTheShareDirectory) {
    EXPECT_EQ(gi::ImportedSerialPath(), dir / "custom-cert-serial");
    unsetenv("BRIMOR_VERIFY_SHARE_DIR");
    EXPECT_EQ(gi::ImportedSerialPath(), "/usr/share/brimor-elf-verify/custom-cert-serial");
}

TEST_F(ImportedSerial, FirstLine) {
    struct Case {
        const char* name;
        std::string content;
        std::string serial;
    };
    const Case cases[] = {
        {"one line", "a1:b2\n", "a1:b2"},
        {"further lines ignored", "a1:b2\nc3:d4\n", "a1:b2"},
        {"no line feed", "a1:b2", "a1:b2"},
        {"carriage return before the line feed", "a1:b2\r\n", "a1:b2"},
        {"blanks kept", " a1 b2 \n", " a1 b2 "},
        {"empty first line", "\na1:b2\n", ""},
        {"empty file", "", ""},
        {"long line cut", std::string(5000, 'a'), std::string(4096, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gi::ForgetImportedSerial();
        dir.Write("custom-cert-serial", c.content);
        auto serial = gi::GetImportedSerialImpl();
        ASSERT_TRUE(serial) << serial.error().message();
        EXPECT_EQ(*serial, c.serial);
    }
}

TEST_F(ImportedSerial, KeptOnceReadButOnlyWhenNotEmpty) {
    dir.Write("custom-cert-serial", "\n");
    EXPECT_EQ(*gi::GetImportedSerialImpl(), "");
    dir.Write("custom-cert-serial", "01:02\n");
    EXPECT_EQ(*gi::GetImportedSerialImpl(), "01:02");
    dir.Write("custom-cert-serial", "03:04\n");
    EXPECT_EQ(*gi::GetImportedSerialImpl(), "01:02");
    unlink((dir / "custom-cert-serial").c_str());
    EXPECT_EQ(*gi::GetImportedSerialImpl(), "01:02");
    gi::ForgetImportedSerial();
    EXPECT_FALSE(gi::GetImportedSerialImpl());
}

TEST_F(ImportedSerial, FileErrors) {
    auto missing = gi::GetImportedSerialImpl();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + (dir / "custom-cert-serial") + ": no such file or directory");

    ASSERT_EQ(mkdir((dir / "custom-cert-serial").c_str(), 0700), 0);
    auto directory = gi::GetImportedSerialImpl();
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "read " + (dir / "custom-cert-serial") + ": is a directory");
}

TEST(ValidSerial, AgreesWithThePattern) {
    const std::regex pattern(gi::kValidSerialPattern);
    for (const char* s : {"", "a", ":", "ab", "::", "a1:B2", "00:a1:b2", "g1", "a1 b2", "A1:B2\n", "0123456789abcdefABCDEF:",
                          "a1-b2", "\xc3\xa4\xc3\xa4"}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(gi::IsValidSerial(s), std::regex_match(s, pattern));
    }
}

}  // namespace
