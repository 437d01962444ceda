// Very long argument lists: taking each option off the list costs the same
// however many follow it, so a list as long as the system allows parses in
// time linear in its length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/flagset.h"
#include "cli/optparse.h"

namespace {

// About what fits in the kernel's argument space of two megabytes.
constexpr size_t kMany = 500000;

TEST(CliLimits, FlagSetParsesAVeryLongListInOrder) {
    std::vector<std::string> args;
    args.reserve(kMany + 3);
    for (size_t i = 0; i < kMany; ++i) args.push_back(i % 2 == 0 ? "-d" : "--c=v" + std::to_string(i));
    args.push_back("rest");
    args.push_back("-d");
    cli::FlagSet flags;
    bool* dump = flags.Bool("d", false, "dump");
    std::string* c = flags.String("c", "", "value");
    ASSERT_EQ(flags.Parse(args), cli::FlagSet::Outcome::Parsed);
    EXPECT_TRUE(*dump);
    EXPECT_EQ(*c, "v" + std::to_string(kMany - 1));
    EXPECT_EQ(flags.Args(), (std::vector<std::string>{"rest", "-d"}));

    // A failure late in the list leaves what follows it, in order.
    args.insert(args.end() - 2, "-unknown");
    cli::FlagSet failing;
    failing.Bool("d", false, "dump");
    failing.String("c", "", "value");
    testing::internal::CaptureStderr();
    EXPECT_EQ(failing.Parse(args), cli::FlagSet::Outcome::Failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "flag provided but not defined: -unknown\n");
    EXPECT_EQ(failing.Args(), (std::vector<std::string>{"rest", "-d"}));
}

TEST(CliLimits, OptionParserParsesAVeryLongList) {
    std::vector<std::string> args;
    args.reserve(kMany);
    for (size_t i = 0; i < kMany; ++i) args.push_back(i % 2 == 0 ? "--force" : "pos");
    bool force = false;
    cli::OptionParser parser;
    parser.Bool(&force, 0, "force");
    auto rest = parser.Parse(args);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(force);
    EXPECT_EQ(rest->size(), kMany / 2);
}

}  // namespace
