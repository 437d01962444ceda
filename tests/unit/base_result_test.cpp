// Misreading a result stops the program in every build type.
#include <gtest/gtest.h>

#include <string>

#include "base/result.h"

namespace {

// EXPECT_DEATH runs each statement in a child process and matches its standard error against a
// regular expression, hence the escaped parentheses. This process keeps running, so the same
// objects can be read properly at the end. A default-constructed Status counts as success, so
// asking it for an error is the misreading.
TEST(ResultDeathTest, MisreadingAResultStopsTheProgram) {
    const base::Result<std::string> failed = base::Error("no such file");
    const base::Result<std::string> good = std::string("text");
    const base::Status failedStatus = base::Error("refused");
    const base::Status goodStatus;
    EXPECT_DEATH((void)failed.value(), "value\\(\\) of a failed result: no such file");
    EXPECT_DEATH((void)*failed, "value\\(\\) of a failed result: no such file");
    EXPECT_DEATH((void)good.error(), "error\\(\\) of a result that holds a value");
    EXPECT_DEATH(failedStatus.value(), "value\\(\\) of a failed result: refused");
    EXPECT_DEATH((void)goodStatus.error(), "error\\(\\) of a result that holds a value");
    // Reading the right side is untouched.
    EXPECT_EQ(*good, "text");
    EXPECT_EQ(failed.error().message(), "no such file");
}

}  // namespace
