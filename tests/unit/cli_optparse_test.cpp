/*
 * Runs a parser with short and long options over tables of argument lists. A row that must succeed
 * is checked through the bound struct and the leftover arguments; a row that must fail is checked
 * for failure alone, whatever its message. The struct and the parser are built anew for each row,
 * so options not given show their defaults.
 */
#include "cli/optparse.h"

#include <gtest/gtest.h>

namespace {

struct Options {
    std::string elf, out, sign;
    bool force = false, quiet = false;
    int64_t timeout = 0;
};

// The parser writes through pointers into o, so o has to outlive the returned parser. A short name
// of 0 or an empty long name leaves that spelling out: "-s" has no long form.
cli::OptionParser parserFor(Options& o) {
    cli::OptionParser p;
    p.String(&o.elf, 'e', "elf-file");
    p.String(&o.out, 'H', "outhash");
    p.String(&o.sign, 's', "");
    p.Bool(&o.force, 0, "force");
    p.Bool(&o.quiet, 'q', "quiet");
    p.Int(&o.timeout, 0, "timeout");
    return p;
}

TEST(OptionParser, AcceptedForms) {
    // In "-qe a", q takes no value, so e follows in the same word and takes "a".
    struct Case {
        std::vector<std::string> args;
        std::string elf, out;
        bool force;
        int64_t timeout;
        std::vector<std::string> rest;
    } cases[] = {
        {{"-e", "a", "-H", "b"}, "a", "b", false, 0, {}},
        {{"-ea", "-Hb"}, "a", "b", false, 0, {}},
        {{"--elf-file", "a", "--outhash=b"}, "a", "b", false, 0, {}},
        {{"--elf-file=", "--outhash=x=y"}, "", "x=y", false, 0, {}},
        {{"--force", "--timeout", "30", "-e", "a"}, "a", "", true, 30, {}},
        {{"--timeout=-2"}, "", "", false, -2, {}},
        {{"pos1", "-e", "a", "pos2"}, "a", "", false, 0, {"pos1", "pos2"}},
        {{"-e", "a", "--", "-H", "b"}, "a", "", false, 0, {"-H", "b"}},
        {{"-e", "-"}, "-", "", false, 0, {}},
        {{"-e", "a", "-e", "c"}, "c", "", false, 0, {}},
        {{"-qe", "a"}, "a", "", false, 0, {}},
        // A value is the next argument, whatever it begins with.
        {{"-H", "-dash.bin", "-e", "--elf"}, "--elf", "-dash.bin", false, 0, {}},
        {{"--outhash", "-", "--timeout", "-5"}, "", "-", false, -5, {}},
        {{"-e", "-H", "b"}, "-H", "", false, 0, {"b"}},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        Options o;
        auto rest = parserFor(o).Parse(c.args);
        ASSERT_TRUE(rest) << rest.error().message();
        EXPECT_EQ(o.elf, c.elf);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.force, c.force);
        EXPECT_EQ(o.timeout, c.timeout);
        EXPECT_EQ(*rest, c.rest);
    }
}

TEST(OptionParser, ParseErrors) {
    // "-elf-file" is "-e" with the value "lf-file", so that row fails at "-z".
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {"--help"}, {"-x"}, {"--nope=1"}, {"-e"}, {"--elf-file"}, {"-H", "b", "-e"},
        {"--force=true"}, {"--timeout", "ten"}, {"--timeout="}, {"--timeout", "99999999999999999999"},
        {"--s", "x"}, {"-elf-file", "x", "-z"},
    };
    for (const auto& args : cases) {
        std::string label;
        for (const auto& a : args) label += a + " ";
        SCOPED_TRACE(label);
        Options o;
        EXPECT_FALSE(parserFor(o).Parse(args));
    }
}

}  // namespace
