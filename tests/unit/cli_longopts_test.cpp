/*
 * Drives the long-option parser with argument lists and compares the bound fields, the returned
 * positionals and the error texts with what is expected. Each parse works on a freshly built
 * struct, so a value left by one list cannot affect another.
 */
#include "cli/longopts.h"

#include <gtest/gtest.h>

namespace {

// The parser gets the addresses of this object's own fields, so the object must stay alive and in
// place while it parses.
struct StoreOptions {
    std::string wosign;
    bool noTimestamp = false;
    bool force = false;
    int64_t timeout = 0;
    cli::LongOptions parser;
    StoreOptions() {
        parser.String("wosign-conf", &wosign);
        parser.Bool("no-timestamp", &noTimestamp);
        parser.Bool("force", &force);
        parser.Int("timeout", &timeout);
    }
};

TEST(LongOptions, PositionalArgumentsAnywhere) {
    StoreOptions o;
    // "--timeout" uses up the 7, while the second "--force" follows "--" and comes back as a
    // positional.
    auto rest = o.parser.Parse({"a", "--force", "b", "--timeout", "7", "c", "--wosign-conf=w.conf", "d", "-", "--",
                                "--force"});
    ASSERT_TRUE(rest.has_value()) << rest.error().message();
    EXPECT_EQ(*rest, (std::vector<std::string>{"a", "b", "c", "d", "-", "--force"}));
    EXPECT_TRUE(o.force);
    EXPECT_FALSE(o.noTimestamp);
    EXPECT_EQ(o.timeout, 7);
    EXPECT_EQ(o.wosign, "w.conf");
}

TEST(LongOptions, RejectsWhatItDoesNotKnow) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--verbose"}, "unknown flag `verbose'"},
        {{"--help"}, "unknown flag `help'"},
        {{"-h"}, "unknown flag `h'"},
        {{"--timeout"}, "expected argument for flag `--timeout'"},
        {{"--timeout=x"}, "invalid argument for flag `--timeout': parse error"},
        {{"--force=maybe"}, "invalid argument for flag `--force': maybe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        StoreOptions o;
        auto rest = o.parser.Parse(c.args);
        ASSERT_FALSE(rest.has_value());
        EXPECT_EQ(rest.error().message(), c.error);
    }
}

}  // namespace
