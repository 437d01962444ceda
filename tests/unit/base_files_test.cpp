// Reading files whole within a stated limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "support/testsupport.h"

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What is refused is refused before a byte is read: opening a FIFO does not
// wait for a writer, /dev/zero is not read at all, a file claiming to be too
// large is not read, and one claiming less (those of /proc claim 0) is read
// only to one byte past the limit.
TEST(ReadFile, OnlyRegularFilesWithinTheLimit) {
    testsupport::TestDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sparse = dir / "sparse";
    std::ofstream(sparse).close();
    ASSERT_EQ(::truncate(sparse.c_str(), 1025), 0);
    struct Case {
        std::string path;
        uint64_t limit;
        std::string error;  // empty: read
        int openErrno = 0;
    } cases[] = {
        {dir.Write("small", "0123456789"), 10, ""},
        {dir.Write("empty", ""), 0, ""},
        {dir.Write("over", "0123456789"), 9, dir / "over is larger than 9 bytes"},
        {sparse, 1024, sparse + " is larger than 1024 bytes"},
        {fifo, 1024, fifo + " is not a regular file"},
        {"/dev/zero", 1024, "/dev/zero is not a regular file"},
        {dir.path(), 1024, dir.path() + " is not a regular file"},
        {dir / "absent", 1024, "open " + (dir / "absent") + ": no such file or directory", ENOENT},
        // A file of /proc claims size 0 and holds more than the limit.
        {"/proc/self/status", 16, "/proc/self/status is larger than 16 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int openErrno = -1;
        auto bytes = base::ReadFile(c.path, c.limit, &openErrno);
        EXPECT_EQ(openErrno, c.openErrno);
        auto text = base::ReadFileText(c.path, c.limit);
        if (c.error.empty()) {
            ASSERT_TRUE(bytes) << bytes.error().message();
            ASSERT_TRUE(text) << text.error().message();
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), contents(c.path));
            EXPECT_EQ(*text, contents(c.path));
        } else {
            ASSERT_FALSE(bytes);
            EXPECT_EQ(bytes.error().message(), c.error);
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().message(), c.error);
        }
    }
}

// The kernel's entropy estimate is a file of /proc that claims size 0: it is
// read in full.
TEST(ReadFile, FilesOfProcAreReadInFull) {
    auto text = base::ReadFileText("/proc/sys/kernel/random/entropy_avail", base::kMaxEntropyFileBytes);
    ASSERT_TRUE(text) << text.error().message();
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->back(), '\n');
    // A larger one, beyond the first buffer.
    auto maps = base::ReadFileText("/proc/self/maps", 1u << 24);
    ASSERT_TRUE(maps) << maps.error().message();
    EXPECT_NE(maps->find("[stack]"), std::string::npos);
}

// A file larger than the first buffer, read to the byte.
TEST(ReadFile, LargeFilesAreReadWhole) {
    testsupport::TestDir dir;
    std::string big;
    for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>(i * 7 + i / 256));
    const std::string path = dir.Write("big", big);
    auto text = base::ReadFileText(path, big.size());
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, big);
    auto under = base::ReadFileText(path, big.size() - 1);
    ASSERT_FALSE(under);
    EXPECT_EQ(under.error().message(), path + " is larger than 299999 bytes");
}

}  // namespace
