/*
 * Pins down the helpers that turn text into integers and booleans, the quoting of strings, and the
 * flag set with its listing of defaults. The flag tests register options first, keep the pointers
 * handed back, and read the values through them after a parse. A syntax or value failure is seen
 * in three places that have to agree: the outcome, the stored error text and what is printed on
 * stderr. A counter raised by the usage callback shows how often usage was called.
 */
#include "cli/flagset.h"

#include <gtest/gtest.h>

namespace {

struct IntCase {
    const char* text;
    bool ok;
    int64_t value;
    const char* error;
};

TEST(ParseInteger, ReadsBasesSignsAndUnderscores) {
    // A leading 0 selects octal, so 017 is 8 + 7 = 15 and 08 fails on its second digit. An
    // underscore may stand between digits or after a base prefix: 0x_1f passes, but _1, 1__0 and
    // 1_ do not. The negative limit reaches one further than the positive one, so
    // 9223372036854775808 needs its minus sign to be in range.
    const IntCase cases[] = {
        {"0", true, 0, ""},
        {"15", true, 15, ""},
        {"-7", true, -7, ""},
        {"+7", true, 7, ""},
        {"0x1F", true, 31, ""},
        {"0o17", true, 15, ""},
        {"017", true, 15, ""},
        {"0b101", true, 5, ""},
        {"1_000", true, 1000, ""},
        {"0x_1f", true, 31, ""},
        {"9223372036854775807", true, INT64_MAX, ""},
        {"-9223372036854775808", true, INT64_MIN, ""},
        {"9223372036854775808", false, 0, "value out of range"},
        {"99999999999999999999", false, 0, "value out of range"},
        {"", false, 0, "parse error"},
        {"x", false, 0, "parse error"},
        {"1e3", false, 0, "parse error"},
        {"08", false, 0, "parse error"},
        {"0x", false, 0, "parse error"},
        {"_1", false, 0, "parse error"},
        {"1__0", false, 0, "parse error"},
        {"1_", false, 0, "parse error"},
        {" 1", false, 0, "parse error"},
        {"--1", false, 0, "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = cli::ParseInteger(c.text);
        // The assertion ends the test on a mismatch, so neither branch below reads a value or an
        // error that is not there.
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.value);
        } else {
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(ParseBoolean, AcceptsGoSpellingsOnly) {
    for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(*cli::ParseBoolean(t)) << t;
    for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_FALSE(*cli::ParseBoolean(f)) << f;
    for (const char* bad : {"", "yes", "tRue", "2"}) EXPECT_FALSE(cli::ParseBoolean(bad).has_value()) << bad;
}

TEST(Quote, EscapesLikeGo) {
    EXPECT_EQ(cli::Quote("x"), "\"x\"");
    EXPECT_EQ(cli::Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
    // A control byte with no short escape and a byte that is not valid UTF-8 turn into hex
    // escapes; a valid multi-byte character stays whole.
    EXPECT_EQ(cli::Quote("\x01"), "\"\\x01\"");
    EXPECT_EQ(cli::Quote("中"), "\"中\"");
    EXPECT_EQ(cli::Quote("\xff"), "\"\\xff\"");
}

class FlagSetTest : public ::testing::Test {
protected:
    FlagSetTest() {
        str = flags.String("c", "", "the cert");
        num = flags.Int("logLevel", 4, "the level");
        flag = flags.Bool("force", false, "force it");
        one = flags.Bool("d", false, "dump");
        flags.SetUsage([this] { usageCalls++; });
    }
    cli::FlagSet flags;
    std::string* str;
    int64_t* num;
    bool* flag;
    bool* one;
    int usageCalls = 0;
};

TEST_F(FlagSetTest, AcceptsEveryOptionSpelling) {
    // Parsing stops at the first positional, so the second "-c" is left in the arguments and c
    // keeps the value "a".
    ASSERT_EQ(flags.Parse({"-c", "a", "--logLevel=6", "--force", "-d=false", "rest", "-c", "b"}),
              cli::FlagSet::Outcome::Parsed);
    EXPECT_EQ(*str, "a");
    EXPECT_EQ(*num, 6);
    EXPECT_TRUE(*flag);
    EXPECT_FALSE(*one);
    EXPECT_EQ(flags.Args(), (std::vector<std::string>{"rest", "-c", "b"}));
    EXPECT_EQ(usageCalls, 0);
}

TEST_F(FlagSetTest, StopsAtDoubleDashAndLoneDash) {
    ASSERT_EQ(flags.Parse({"--force", "--", "-c", "x"}), cli::FlagSet::Outcome::Parsed);
    EXPECT_EQ(flags.Args(), (std::vector<std::string>{"-c", "x"}));
    // The lone dash stays in the arguments, unlike "--", which is dropped. This second parse also
    // replaces the list left by the first.
    ASSERT_EQ(flags.Parse({"-", "-c", "x"}), cli::FlagSet::Outcome::Parsed);
    EXPECT_EQ(flags.Args(), (std::vector<std::string>{"-", "-c", "x"}));
    EXPECT_EQ(*str, "");
}

TEST_F(FlagSetTest, ValueMayStartWithADash) {
    ASSERT_EQ(flags.Parse({"-c", "-force"}), cli::FlagSet::Outcome::Parsed);
    EXPECT_EQ(*str, "-force");
    EXPECT_FALSE(*flag);
}

TEST_F(FlagSetTest, ErrorsReadLikeGoFlagAndCallUsage) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"-c"}, "flag needs an argument: -c"},
        {{"-logLevel", "x"}, "invalid value \"x\" for flag -logLevel: parse error"},
        {{"-logLevel", "1e3"}, "invalid value \"1e3\" for flag -logLevel: parse error"},
        {{"-logLevel=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -logLevel: value out of range"},
        {{"-force=x"}, "invalid boolean value \"x\" for -force: parse error"},
        {{"-force="}, "invalid boolean value \"\" for -force: parse error"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The rows share one flag set, so the counter starts over to show exactly one usage call
        // per failure.
        usageCalls = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(flags.Parse(c.args), cli::FlagSet::Outcome::Failed);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.error) + "\n");
        EXPECT_EQ(flags.ErrorText(), c.error);
        EXPECT_EQ(usageCalls, 1);
    }
}

TEST_F(FlagSetTest, HelpIsNotAnErrorButCallsUsage) {
    for (const char* help : {"-help", "--help", "-h"}) {
        SCOPED_TRACE(help);
        usageCalls = 0;
        EXPECT_EQ(flags.Parse({help}), cli::FlagSet::Outcome::Help);
        EXPECT_EQ(usageCalls, 1);
    }
}

TEST(FlagSetListing, LaysOutEntriesLikeGoFlag) {
    cli::FlagSet flags;
    flags.String("name", "dflt", "a `path` to use");
    flags.Int("n", 0, "count\nsecond line");
    flags.Int("z", -1, "minus");
    flags.Bool("b", false, "one letter");
    flags.Bool("on", true, "default on");
    flags.String("s", "", "plain");
    // Entries come out sorted by name, not in order of registration. A back-quoted word in the
    // help text names the value, zero defaults (0, empty, false) are left out, and a one-letter
    // boolean keeps its text on the same line.
    EXPECT_EQ(flags.Defaults(),
              "  -b\tone letter\n"
              "  -n int\n    \tcount\n    \tsecond line\n"
              "  -name path\n    \ta path to use (default \"dflt\")\n"
              "  -on\n    \tdefault on (default true)\n"
              "  -s string\n    \tplain\n"
              "  -z int\n    \tminus (default -1)\n");
}

}  // namespace
