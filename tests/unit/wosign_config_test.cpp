// The hardware key's configuration file and its hand-over to the signing
// state.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdlib.h>

#include <string>

#include "support/testsupport.h"
#include "wosign/wosign.h"

namespace {

// Writes a configuration file only its owner can read, as the signers
// require of a file that holds a PIN.
std::string writePrivate(const testsupport::TestDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.Write(name, text);
    ::chmod(path.c_str(), 0600);
    return path;
}

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

void resetSigningState() {
    wosign::_sign_info.pin.Clear();
    wosign::_sign_info.container.Clear();
    wosign::_sign_info.id.Clear();
    wosign::_sign_info.mechanism = CK_MECHANISM{0, nullptr, 0};
    wosign::wosign_conf_file.clear();
}

class WosignConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetSigningState();
        ::setenv("BRIMOR_WOSIGN_CONF", (dir / "default.conf").c_str(), 1);
    }
    void TearDown() override {
        resetSigningState();
        ::unsetenv("BRIMOR_WOSIGN_CONF");
    }
    // Loads `text` as a configuration file; `err` receives what was printed.
    std::unique_ptr<wosign::_wosign_sign_config_> Load(const std::string& text, std::string* err = nullptr) {
        const std::string path = writePrivate(dir, "wosign.conf", text);
        CaptureStderr();
        auto config = wosign::load_wosign_config(path.c_str());
        std::string printed = GetCapturedStderr();
        if (err != nullptr) *err = printed;
        return config;
    }
    testsupport::TestDir dir;
};

TEST_F(WosignConfigTest, ReadsTheFourLines) {
    struct Case {
        std::string text;
        std::string pin, container, id;
        uint64_t algorithm;
    } cases[] = {
        {"pin:1234\ncontainer:box\nid:key\nalgorithm:40\n", "1234", "box", "key", 0x40},
        // Order does not matter; other lines are ignored.
        {"# wosign\nid:key\nfoo:bar\nalgorithm:80000001\ncontainer:box\npin:1234\n\n", "1234", "box", "key",
         0x80000001},
        // A blank after the colon belongs to the value; nothing is trimmed.
        {"pin: 1234 \ncontainer:\tbox\nid: key\n", " 1234 ", "\tbox", " key", 0},
        // The carriage return of a CR LF line stays in the value.
        {"pin:1234\r\ncontainer:box\r\nid:key\r\nalgorithm:40\r\n", "1234\r", "box\r", "key\r", 0x40},
        // A key given twice takes its last value.
        {"pin:one\npin:two\ncontainer:a\ncontainer:b\nid:x\nid:y\nalgorithm:40\nalgorithm:80000001\n", "two", "b", "y",
         0x80000001},
        // Empty values are present values.
        {"pin:\ncontainer:\nid:\n", "", "", "", 0},
        // The last line needs no line feed.
        {"pin:1234\ncontainer:box\nid:key", "1234", "box", "key", 0},
        // Only the exact beginning counts: case, leading blanks and other
        // prefixes make a line that is ignored.
        {"pin:1234\ncontainer:box\nid:key\nPIN:no\n pin:no\nids:no\nalgorithms:99\n", "1234", "box", "key", 0},
        // A value ends at a zero byte.
        {std::string("pin:12") + '\0' + "34\ncontainer:box\nid:key\n", "12", "box", "key", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        std::string err;
        auto config = Load(c.text, &err);
        ASSERT_NE(config, nullptr);
        EXPECT_EQ(err, "");
        EXPECT_EQ(config->pin.view(), c.pin);
        EXPECT_EQ(config->container.view(), c.container);
        EXPECT_EQ(config->id.view(), c.id);
        EXPECT_EQ(config->algorithm, c.algorithm);
    }
}

TEST_F(WosignConfigTest, ReadsTheMechanismAsHexadecimal) {
    struct Case {
        const char* text;
        uint64_t algorithm;
    } cases[] = {
        {"80000001", 0x80000001},  {"0x80000001", 0x80000001}, {"0X80000001", 0x80000001},
        {"1FFFFFFFF", 0xFFFFFFFF}, {"40", 0x40},               {"0x40", 0x40},
        {"  40", 0x40},            {"\t0x40", 0x40},           {"40 ", 0x40},
        {"40zz", 0x40},            {"abcdef", 0xabcdef},       {"ABCDEF", 0xabcdef},
        {"", 0},                   {"zz", 0},                  {"0x", 0},
        {"0xg", 0},                {"-1", 0},                  {"123456789", 0x23456789},
        // Too large for 64 bits: the value saturates before the low 32 bits
        // are kept.
        {"123456789abcdef0123", 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wosign::ParseMechanism(c.text), c.algorithm);
        auto config = Load(std::string("pin:1\ncontainer:c\nid:i\nalgorithm:") + c.text + "\n");
        ASSERT_NE(config, nullptr);
        EXPECT_EQ(config->algorithm, c.algorithm);
    }
}

TEST_F(WosignConfigTest, WithoutAlgorithmTheMechanismIsZero) {
    auto config = Load("pin:1\ncontainer:c\nid:i\n");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->algorithm, 0u);
}

TEST_F(WosignConfigTest, RequiresPinContainerAndIdentifierSilently) {
    const char* cases[] = {
        "container:c\nid:i\nalgorithm:40\n",
        "pin:1\nid:i\nalgorithm:40\n",
        "pin:1\ncontainer:c\nalgorithm:40\n",
        "",
        "\n\n\n",
        "PIN:1\nCONTAINER:c\nID:i\n",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        std::string err = "unset";
        EXPECT_EQ(Load(text, &err), nullptr);
        EXPECT_EQ(err, "");
    }
}

TEST_F(WosignConfigTest, ReadsLongLinesInPiecesOf1023Bytes) {
    // The first piece is a "pin:" line of 1023 bytes; the rest of the line is
    // a piece of its own, which here begins with "id:".
    const std::string pin_piece = "pin:" + std::string(1019, 'p');
    auto config = Load(pin_piece + "id:from-the-rest\ncontainer:c\n");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->pin.view(), std::string(1019, 'p'));
    EXPECT_EQ(config->id.view(), "from-the-rest");

    // A line of exactly 1023 bytes and its line feed: the line feed alone is
    // read as an empty line afterwards.
    config = Load(pin_piece + "\nid:i\ncontainer:c\n");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->pin.size(), 1019u);

    // A 1022-byte line keeps its line feed in the same piece.
    config = Load("pin:" + std::string(1018, 'q') + "\nid:i\ncontainer:c\n");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->pin.view(), std::string(1018, 'q'));
}

TEST_F(WosignConfigTest, GarbledFilesGiveNoRecord) {
    std::string garbled;
    for (int i = 0; i < 5000; ++i) garbled.push_back(static_cast<char>((i * 7919 + 13) % 256));
    std::string err = "unset";
    EXPECT_EQ(Load(garbled, &err), nullptr);
    EXPECT_EQ(err, "");

    // Garbage around valid lines does not hide them.
    auto config = Load(garbled + "\npin:1\ncontainer:c\nid:i\n" + garbled, &err);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->pin.view(), "1");
}

TEST_F(WosignConfigTest, AnAbsentFileIsReported) {
    CaptureStderr();
    EXPECT_EQ(wosign::load_wosign_config((dir / "absent.conf").c_str()), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "[ERROR] failed to open wosign config: No such file or directory\n");

    CaptureStderr();
    auto status = wosign::initWTCrypto(dir / "absent.conf");
    EXPECT_EQ(GetCapturedStderr(), "[ERROR] failed to open wosign config: No such file or directory\n");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "failed to init environment");
    EXPECT_FALSE(wosign::_sign_info.pin.present());
}

// The file holds the PIN: one its group or other users can read is refused,
// whatever else it holds; one without a PIN is no secret and loads as before
// (it fails for lack of the PIN, silently).
TEST_F(WosignConfigTest, AConfigurationOthersCanReadIsRefused) {
    const std::string path = writePrivate(dir, "shared.conf", "pin:1\ncontainer:c\nid:i\n");
    for (mode_t mode : {0644u, 0640u, 0604u, 0444u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        CaptureStderr();
        auto status = wosign::initWTCrypto(path);
        EXPECT_EQ(GetCapturedStderr(), "[ERROR] wosign config is readable by others; chmod 600 it\n");
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), "failed to init environment");
        EXPECT_FALSE(wosign::_sign_info.pin.present());
    }
    for (mode_t mode : {0600u, 0400u}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_NE(wosign::load_wosign_config(path.c_str()), nullptr) << mode;
    }
    const std::string noPin = writePrivate(dir, "no-pin.conf", "container:c\nid:i\n");
    ASSERT_EQ(::chmod(noPin.c_str(), 0644), 0);
    CaptureStderr();
    EXPECT_EQ(wosign::load_wosign_config(noPin.c_str()), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");
}

// Only a regular file of modest size is read: a FIFO would block for ever,
// /dev/zero never end, a directory fail every read.
TEST_F(WosignConfigTest, SpecialAndHugeFilesAreRefusedUnread) {
    const std::string fifo = dir / "fifo.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir / "huge.conf";
    ASSERT_EQ(::truncate(writePrivate(dir, "huge.conf", "pin:1\ncontainer:c\nid:i\n").c_str(), 65537), 0);
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {fifo, fifo + " is not a regular file"},
        {"/dev/zero", "/dev/zero is not a regular file"},
        {dir.path(), dir.path() + " is not a regular file"},
        {huge, huge + " is larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CaptureStderr();
        EXPECT_EQ(wosign::load_wosign_config(c.path.c_str()), nullptr);
        EXPECT_EQ(GetCapturedStderr(), std::string("[ERROR] failed to open wosign config: ") + c.reason + "\n");
    }
}

TEST_F(WosignConfigTest, AnEmptyPathSelectsTheLastOrTheDefaultPath) {
    writePrivate(dir, "default.conf", "pin:default\ncontainer:c\nid:i\n");
    auto config = wosign::load_wosign_config("");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->pin.view(), "default");
    EXPECT_EQ(wosign::wosign_conf_file, dir / "default.conf");

    const std::string other = writePrivate(dir, "other.conf", "pin:other\ncontainer:c\nid:i\n");
    config = wosign::load_wosign_config(other.c_str());
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->pin.view(), "other");
    EXPECT_EQ(wosign::wosign_conf_file, other);

    // The remembered path is read again, with what it holds now.
    writePrivate(dir, "other.conf", "pin:changed\ncontainer:c\nid:i\n");
    config = wosign::load_wosign_config("");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->pin.view(), "changed");
    config = wosign::load_wosign_config(nullptr);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->pin.view(), "changed");
}

TEST_F(WosignConfigTest, InitTakesTheValuesOver) {
    EXPECT_EQ(wosign::wosign_config_init(nullptr), -1);

    auto config = Load("pin:1234\ncontainer:box\nid:key\nalgorithm:80000001\n");
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(wosign::wosign_config_init(config.get()), 0);
    EXPECT_EQ(wosign::_sign_info.pin.view(), "1234");
    EXPECT_EQ(wosign::_sign_info.container.view(), "box");
    EXPECT_EQ(wosign::_sign_info.id.view(), "key");
    EXPECT_EQ(wosign::_sign_info.mechanism.mechanism, 0x80000001u);
    EXPECT_EQ(wosign::_sign_info.mechanism.pParameter, nullptr);
    EXPECT_EQ(wosign::_sign_info.mechanism.ulParameterLen, 0u);
    // Taken over, not copied.
    EXPECT_FALSE(config->pin.present());
    EXPECT_FALSE(config->container.present());
    EXPECT_FALSE(config->id.present());

    // A record missing any of the three texts changes nothing.
    for (int missing = 0; missing < 3; ++missing) {
        SCOPED_TRACE(missing);
        wosign::_wosign_sign_config_ partial;
        if (missing != 0) partial.pin = wosign::SecretText("other");
        if (missing != 1) partial.container = wosign::SecretText("other");
        if (missing != 2) partial.id = wosign::SecretText("other");
        partial.algorithm = 0x40;
        EXPECT_EQ(wosign::wosign_config_init(&partial), -1);
        EXPECT_EQ(wosign::_sign_info.pin.view(), "1234");
        EXPECT_EQ(wosign::_sign_info.container.view(), "box");
        EXPECT_EQ(wosign::_sign_info.id.view(), "key");
        EXPECT_EQ(wosign::_sign_info.mechanism.mechanism, 0x80000001u);
    }
}

TEST_F(WosignConfigTest, InitWTCryptoLoadsAndHandsOver) {
    const std::string path = writePrivate(dir, "wosign.conf", "pin:1234\ncontainer:box\nid:key\nalgorithm:40\n");
    ASSERT_TRUE(wosign::initWTCrypto(path));
    EXPECT_EQ(wosign::_sign_info.pin.view(), "1234");
    EXPECT_EQ(wosign::_sign_info.mechanism.mechanism, 0x40u);
    EXPECT_EQ(wosign::wosign_conf_file, path);

    writePrivate(dir, "wosign.conf", "pin:1234\nid:key\n");
    CaptureStderr();
    auto status = wosign::initWTCrypto("");
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "failed to init environment");
}

TEST(SecretTextTest, KeepsPresenceApartFromEmptiness) {
    wosign::SecretText absent;
    EXPECT_FALSE(absent.present());
    EXPECT_STREQ(absent.c_str(), "");
    wosign::SecretText empty{std::string_view()};
    EXPECT_TRUE(empty.present());
    EXPECT_EQ(empty.size(), 0u);

    wosign::SecretText text("secret");
    wosign::SecretText moved(std::move(text));
    EXPECT_FALSE(text.present());
    EXPECT_STREQ(moved.c_str(), "secret");
    text = std::move(moved);
    EXPECT_STREQ(text.c_str(), "secret");
    text.Clear();
    EXPECT_FALSE(text.present());
    EXPECT_EQ(text.size(), 0u);
}

}  // namespace
