// Reading files whole within a stated limit, and writing output files
// without following symbolic links.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/replace.h"
#include "support/testsupport.h"

namespace {

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What is refused is refused before a byte is read: opening a FIFO does not
// wait for a writer, /dev/zero is not read at all, a file claiming to be too
// large is not read, and one claiming less (those of /proc claim 0) is read
// only to one byte past the limit.
// Read buffers start on a page, whatever their size, and take a file's
// bytes like any other buffer.
TEST(ReadBuffer, AlignedToAPage) {
    testsupport::TestDir dir;
    const std::string path = dir.path() + "/data";
    const std::string text(5000, 'x');
    std::ofstream(path) << text;
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    for (size_t size : {size_t{1}, size_t{4096}, size_t{5000}, size_t{(1u << 20) + 3}}) {
        SCOPED_TRACE(size);
        base::ReadBuffer buffer(size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % 4096, 0u);
        EXPECT_EQ(buffer.size(), size);
        const size_t take = std::min(size, text.size());
        ASSERT_TRUE(base::PreadFull(fd.get(), buffer.span().first(take), 0));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), take), text.substr(0, take));
    }
}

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
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), testsupport::ReadAll(c.path));
            EXPECT_EQ(*text, testsupport::ReadAll(c.path));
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

// An output path that is a symbolic link is refused, dangling or not: the
// file it names stays as it was, or absent, and the link stays.
TEST(WriteOutputFile, SymbolicLinksAreRefusedNotFollowed) {
    testsupport::TestDir dir;
    std::filesystem::create_directories(dir / "elsewhere");
    const std::string victim = dir.Write("elsewhere/victim", "not yours\n");
    struct Case {
        const char* label;
        std::string target;
    } cases[] = {
        {"dangling", dir / "elsewhere/absent"},
        {"to a file elsewhere", victim},
        {"to a device", "/dev/null"},
        {"to a directory", dir / "elsewhere"},
        {"relative", "elsewhere/victim"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string link = dir / "out";
        ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
        auto written = base::WriteOutputFile(link, std::string("signature"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "refusing to write " + link + ": it is a symbolic link");
        auto checked = base::CheckOutputPath(link);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), written.error().message());
        auto replacement = base::FileReplacement::Create(link, false, base::LastLink::kRefuse);
        ASSERT_FALSE(replacement);
        EXPECT_EQ(replacement.error().message(), written.error().message());
        EXPECT_TRUE(isLink(link));
        EXPECT_EQ(testsupport::ReadAll(victim), "not yours\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere/absent"));
        ASSERT_EQ(::unlink(link.c_str()), 0);
    }
    // A relative path in the working directory.
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    ASSERT_EQ(::symlink("elsewhere/victim", "here"), 0);
    auto written = base::WriteOutputFile("here", std::string("signature"));
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "refusing to write here: it is a symbolic link");
    EXPECT_EQ(testsupport::ReadAll(victim), "not yours\n");
}

// What may be written is: a new file (mode 0666 less the umask), an existing
// one replaced whole (keeping its mode), a device written as it is. Links in
// the directories above the file are followed as usual.
TEST(WriteOutputFile, WritesNewExistingAndDeviceOutputs) {
    testsupport::TestDir dir;
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directory_symlink("real", dir / "via");
    const std::string made = dir / "via/new";
    ASSERT_TRUE(base::WriteOutputFile(made, std::string("first")));
    EXPECT_EQ(testsupport::ReadAll(dir / "real/new"), "first");
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, base::CreationMode());
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(base::CreationMode(), 0666 & ~mask);

    ASSERT_EQ(::chmod(made.c_str(), 0640), 0);
    ASSERT_TRUE(base::WriteOutputFile(made, std::string("second, longer")));
    EXPECT_EQ(testsupport::ReadAll(made), "second, longer");
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    EXPECT_TRUE(base::WriteOutputFile("/dev/null", std::string("gone")));

    auto directory = base::WriteOutputFile(dir / "real", std::string("x"));
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "open " + (dir / "real") + ": is a directory");
    auto trailing = base::WriteOutputFile(dir / "real/", std::string("x"));
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message(), "open " + (dir / "real/") + ": is a directory");
    auto missing = base::WriteOutputFile(dir / "no/such/out", std::string("x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + (dir / "no/such/out") + ": no such file or directory");
    // Nothing was left beside the outputs.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "real"), std::filesystem::directory_iterator()),
              1);
}

// An output written as it comes: until Commit the path names the file that
// was there (or nothing) and nothing stands beside it, an output let go
// without Commit leaves it so, and Commit puts the whole of it in place.
TEST(OutputFile, NothingShowsBeforeCommit) {
    for (const bool existed : {true, false}) {
        for (const bool commit : {true, false}) {
            SCOPED_TRACE(std::string(existed ? "replacing" : "new") + (commit ? ", committed" : ", let go"));
            testsupport::TestDir dir;
            const std::string path = dir / "report.jsonl";
            if (existed) dir.Write("report.jsonl", "the run before\n");
            auto shown = [&] {
                std::vector<std::string> names;
                for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
                    names.push_back(entry.path().filename());
                return std::make_pair(names, std::filesystem::exists(path) ? testsupport::ReadAll(path) : "");
            };
            const auto before = shown();
            {
                auto file = base::OutputFile::Open(path, base::FifoOpen::kWaitForReader);
                ASSERT_TRUE(file) << file.error().message();
                for (const char* line : {"{\"path\":\"a\"}\n", "{\"path\":\"b\"}\n", "{\"summary\":{}}\n"}) {
                    ASSERT_TRUE(file->Write(line));
                    EXPECT_EQ(shown(), before);
                }
                if (commit) {
                    ASSERT_TRUE(file->Commit());
                }
            }
            if (commit) {
                const std::string whole = "{\"path\":\"a\"}\n{\"path\":\"b\"}\n{\"summary\":{}}\n";
                EXPECT_EQ(shown(), std::make_pair(std::vector<std::string>{"report.jsonl"}, whole));
            } else {
                EXPECT_EQ(shown(), before);
            }
        }
    }
}

}  // namespace
