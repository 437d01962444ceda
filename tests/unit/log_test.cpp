/*
 * Checks how the logger chooses its starting level, formats a line and delivers it to the console
 * and the system log. The level comes from TAVO_* variables and a marker directory, and a message
 * passes when its priority number is not above that level. The fixture points the marker and the
 * log socket into a temporary directory, so a test sets its own variables after SetUp has run.
 * Console tests build a Logger with one output, while the system log tests call NewLogger, which
 * needs a listener on the socket beforehand to end up with two outputs.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <regex>

#include "support/testsupport.h"

namespace {

// Runs each test with a clean logging environment: no TAVO_* variables, no
// debug marker, no system log.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) ::unsetenv(name);
        ::setenv("BRIMOR_DEBUG_MARKER", (dir / "tavo_debug").c_str(), 1);
        ::setenv("BRIMOR_SYSLOG_SOCKET", (dir / "log").c_str(), 1);
    }
    void TearDown() override {
        for (const char* name : kVariables) ::unsetenv(name);
        ::unsetenv("BRIMOR_DEBUG_MARKER");
        ::unsetenv("BRIMOR_SYSLOG_SOCKET");
    }
    // SetUp and TearDown both clear exactly this list. A variable the logger reads but that is
    // missing here would leak in from the caller's environment or from an earlier test.
    static constexpr const char* kVariables[] = {"TAVO_DEBUG", "TAVO_DEBUG_LEVEL", "TAVO_DEBUG_MATCH",
                                                 "TAVO_DEBUG_CONSOLE"};
    // As a member, the directory object exists before SetUp uses its path and outlives TearDown.
    testsupport::TestDir dir;
};

TEST_F(LogTest, StartingLevelFromTheEnvironment) {
    // A recognised level name beats both TAVO_DEBUG and the marker: "error" with debug set stays
    // 3. Names are case-sensitive, and an unknown or empty one gives 5. For TAVO_DEBUG and the
    // match, being set is what counts, even when empty. A match expression turns a program whose
    // name it does not find to 0 and otherwise uses the named level, or 6 without one: "elf" gives
    // the tool 0 and the daemon 6.
    struct Case {
        const char* level;  // TAVO_DEBUG_LEVEL, nullptr: undefined
        const char* debug;  // TAVO_DEBUG
        const char* match;  // TAVO_DEBUG_MATCH
        bool marker;
        logging::Priority tool, daemon;
    } cases[] = {
        {nullptr, nullptr, nullptr, false, 5, 5},
        {"debug", nullptr, nullptr, false, 6, 6},
        {"error", nullptr, nullptr, false, 3, 3},
        {"fatal", nullptr, nullptr, false, 1, 1},
        {"disable", nullptr, nullptr, false, 0, 0},
        {"warning", nullptr, nullptr, false, 4, 4},
        {"info", nullptr, nullptr, false, 5, 5},
        {"Debug", nullptr, nullptr, false, 5, 5},
        {"panic", nullptr, nullptr, false, 5, 5},
        {"", nullptr, nullptr, false, 5, 5},
        {nullptr, "", nullptr, false, 6, 6},
        {"error", "1", nullptr, false, 3, 3},
        {nullptr, nullptr, nullptr, true, 6, 6},
        {"warning", nullptr, nullptr, true, 4, 4},
        {nullptr, nullptr, "elf", false, 0, 6},
        {"error", nullptr, "elf", false, 0, 3},
        {nullptr, nullptr, "^vyr", false, 6, 0},
        {nullptr, nullptr, "", false, 6, 6},
        {"info", "1", "corban", true, 5, 0},
        // Perl-like expressions.
        {nullptr, nullptr, "(?i)ELF", false, 0, 6},
        {nullptr, nullptr, "\\Aelf", false, 0, 6},
        {nullptr, nullptr, "daemon\\z", false, 0, 6},
        {nullptr, nullptr, "\\A\\pL+-", false, 6, 6},
        {nullptr, nullptr, "(?P<x>elf)-(?P=x)?verify", false, 0, 6},
        {nullptr, nullptr, "\\bcorban(?=ex)", false, 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level=" << (c.level ? c.level : "(unset)") << " debug="
                                        << (c.debug ? "set" : "unset") << " match=" << (c.match ? c.match : "(unset)")
                                        << " marker=" << c.marker);
        // The rows share one test, so the fixture is reset by hand to keep one row's variables out
        // of the next.
        TearDown();
        SetUp();
        if (c.level) ::setenv("TAVO_DEBUG_LEVEL", c.level, 1);
        if (c.debug) ::setenv("TAVO_DEBUG", c.debug, 1);
        if (c.match) ::setenv("TAVO_DEBUG_MATCH", c.match, 1);
        // The marker is an empty directory whose presence is enough. It is removed at the end of
        // the row, or later rows would start at 6.
        if (c.marker) ::mkdir((dir / "tavo_debug").c_str(), 0700);
        EXPECT_EQ(logging::getDefaultLogLevel("vyr-corbanex"), c.tool);
        EXPECT_EQ(logging::getDefaultLogLevel("elf-verify-daemon"), c.daemon);
        ::rmdir((dir / "tavo_debug").c_str());
    }
}

// An unclosed group cannot be compiled. The level then drops to 0 rather than the usual 5, and
// since the pattern must match the whole capture, exactly one line may appear on stderr.
TEST_F(LogTest, BadMatchExpressionSilencesAndReports) {
    ::setenv("TAVO_DEBUG_MATCH", "(", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(logging::getDefaultLogLevel("vyr-corbanex"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex("log\\.cpp:[0-9]+: match variable \\$TAVO_DEBUG_MATCH failed .+\n")))
        << err;
}

// A logger with only the console output, as the front ends leave it.
std::string consoleOutput(logging::Priority level, const std::function<void(logging::Logger&)>& emit) {
    logging::Logger logger("vyr-corbanex", level);
    logger.AddBackendConsole();
    // The capture surrounds only emit, so the returned text is what those calls printed.
    testing::internal::CaptureStdout();
    emit(logger);
    return testing::internal::GetCapturedStdout();
}

TEST_F(LogTest, ConsoleLineIsTagCallSiteAndJoinedValues) {
    int line = 0;
    std::string out = consoleOutput(4, [&](logging::Logger& l) {
        // The assignment shares a source line with the call so that __LINE__ is the call site. The
        // next two calls are expected at line + 1 and line + 2, so nothing may be inserted between
        // them.
        line = __LINE__; l.Warning("a", "b");
        // Values are joined with single spaces: an error prints its message, true prints as a word
        // and -2.5 gets six decimals.
        l.Warning("x", 3, true, base::Error("boom"), std::string("s"), -2.5);
        // A newline is added even when the text already ends in one, which is why two are
        // expected.
        l.Warning("ends with\n");
        l.Info("hidden");
        l.Debug("hidden");
    });
    const std::string site = "log_test.cpp:" + std::to_string(line);
    EXPECT_EQ(out, "<warning> " + site + ": a b\n" +
                   "<warning> log_test.cpp:" + std::to_string(line + 1) + ": x 3 true boom s -2.500000\n" +
                   "<warning> log_test.cpp:" + std::to_string(line + 2) + ": ends with\n\n");
}

TEST_F(LogTest, ThresholdDecidesWhatPasses) {
    // Level 0 silences even warnings, while 7 lies above debug's 6 and lets everything through.
    EXPECT_EQ(consoleOutput(0, [](logging::Logger& l) { l.Warning("w"); }), "");
    std::string all = consoleOutput(7, [](logging::Logger& l) {
        l.Debug("d");
        l.Info("i");
        l.Warning("w");
    });
    EXPECT_TRUE(std::regex_match(all, std::regex("<debug> log_test\\.cpp:\\d+: d\n<info> log_test\\.cpp:\\d+: i\n"
                                                 "<warning> log_test\\.cpp:\\d+: w\n")))
        << all;
}

TEST_F(LogTest, ConsoleTagsAndUnknownLevels) {
    const std::pair<logging::Priority, const char*> tags[] = {
        {1, "<error> t"}, {2, "<error> t"}, {3, "<error> t"}, {4, "<warning> t"}, {5, "<info> t"}, {6, "<debug> t"}};
    for (const auto& [level, line] : tags) EXPECT_EQ(*logging::formatMsg(level, "t"), line) << level;
    // 7 works as a threshold but is no message priority, so formatMsg returns an error for it just
    // as it does for 0 and -1.
    for (logging::Priority bad : {0, 7, -1}) {
        auto r = logging::formatMsg(bad, "t");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "unknown log level");
    }
}

TEST_F(LogTest, ConsoleSyslogModeAddsTimeHostNameAndPid) {
    ::setenv("TAVO_DEBUG_CONSOLE", "", 1);
    std::string out = consoleOutput(4, [](logging::Logger& l) { l.Warning("hi"); });
    // The zeroed buffer and the byte held back in the gethostname call keep the name terminated
    // even if it is cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // The day has no padding here, as in "Jan 5", unlike the system log stamp, which pads it to
    // two columns.
    std::regex form("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9][0-9]? [0-2][0-9]:[0-5][0-9]:[0-6][0-9] " +
                    std::string(host) + " vyr-corbanex\\[" + std::to_string(::getpid()) +
                    "\\]: <warning> log_test\\.cpp:\\d+: hi\n");
    EXPECT_TRUE(std::regex_match(out, form)) << out;
}

TEST_F(LogTest, SystemLogRecordsAndReconnect) {
    // The listener must own the socket before NewLogger runs, or the logger is left with the
    // console alone.
    auto listener = std::make_unique<testsupport::SyslogListener>(dir / "log");
    auto logger = logging::NewLogger("vyr-corbanex");
    ASSERT_EQ(logger->backendCount(), 2u);
    // Debug messages have priority 6, so the third record needs this level to be sent.
    logger->SetLogLevel(6);
    testing::internal::CaptureStdout();
    logger->Warning("first", 1);
    logger->Info("second");
    logger->Debug("third");
    testing::internal::GetCapturedStdout();
    const std::string pid = std::to_string(::getpid());
    const std::string stamp = "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] \\d\\d:\\d\\d:\\d\\d";
    // The prefix is facility * 8 + severity with facility 3: a warning is 24 + 4 = 28, info 24 + 6
    // = 30 and debug 24 + 7 = 31. These severities differ from the logger's own numbers, where
    // info is 5 and debug 6.
    for (const auto& [priority, text] : {std::pair{"28", "first 1"}, {"30", "second"}, {"31", "third"}}) {
        auto record = listener->Receive();
        ASSERT_TRUE(record.has_value());
        EXPECT_TRUE(std::regex_match(*record, std::regex("<" + std::string(priority) + ">" + stamp + " vyr-corbanex\\[" +
                                                         pid + "\\]: log_test\\.cpp:\\d+: " + text + "\n")))
            << *record;
    }
    // The service restarts: the next message reconnects and is delivered.
    listener.reset();
    // The old listener has to be destroyed first. Assignment alone would create the new one while
    // the old one still held the same path.
    listener = std::make_unique<testsupport::SyslogListener>(dir / "log");
    testing::internal::CaptureStdout();
    logger->Warning("after restart");
    testing::internal::GetCapturedStdout();
    auto record = listener->Receive();
    ASSERT_TRUE(record.has_value());
    EXPECT_NE(record->find("after restart\n"), std::string::npos);
}

TEST_F(LogTest, UnreachableSystemLogLeavesTheConsole) {
    testing::internal::CaptureStderr();
    auto logger = logging::NewLogger("vyr-corbanex");
    std::string err = testing::internal::GetCapturedStderr();
    // No listener was created, so connecting fails. That is reported once on stderr and costs only
    // the system log output.
    EXPECT_EQ(logger->backendCount(), 1u);
    EXPECT_TRUE(std::regex_match(err, std::regex("log\\.cpp:\\d+: <info> syslog is not available: .+\n"))) << err;
    testing::internal::CaptureStdout();
    logger->Warning("still here");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("still here"), std::string::npos);
}

TEST_F(LogTest, AddBackendRefusesMissingOutput) {
    logging::Logger logger("x", 4);
    // A null output is refused with false and leaves the list unchanged.
    EXPECT_FALSE(logger.AddBackend(nullptr));
    EXPECT_EQ(logger.backendCount(), 0u);
}

}  // namespace
