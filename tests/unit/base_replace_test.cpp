// Replacing a file by a complete new version beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/replace.h"
#include "support/testsupport.h"

namespace {

// Writes from offset 0 and then cuts the file to the text's length, so nothing of a longer earlier
// content survives behind it. The ASSERTs leave only this helper: the calling test goes on after
// one fails.
void put(int fd, const std::string& text) {
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(text.size())), 0);
}

// The iterator skips "." and ".." but not other hidden names, so a temporary left beside the
// target shows up as one entry too many.
size_t entries(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) n++;
    return n;
}

TEST(FileReplacement, TakesOverModeAndAttributesThroughASymbolicLink) {
    testsupport::TestDir dir;
    const std::string file = dir.Write("prog", "old contents");
    ASSERT_EQ(::chmod(file.c_str(), 04751), 0);
    // Not every file system takes user attributes. Where setting one fails, the check further down
    // is skipped and the test still covers mode, contents and link.
    const bool xattrs = ::setxattr(file.c_str(), "user.origin", "build-7", 7, 0) == 0;
    const std::string link = dir / "link";
    ASSERT_EQ(::symlink("prog", link.c_str()), 0);

    auto r = base::FileReplacement::Create(link);
    ASSERT_TRUE(r) << r.error().message();
    // The target is the resolved file and not the link, so the new version is put in place where
    // "prog" stands.
    EXPECT_EQ(r->target(), file);
    put(r->fd(), "new contents, longer");
    bool whole = false;
    ASSERT_TRUE(r->Commit(r->original().st_mode, &whole));
    EXPECT_TRUE(whole);

    struct stat st {};
    // lstat looks at the link itself and stat at the file behind it; both are needed to tell a
    // kept link from a file put in its place.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04751u);
    EXPECT_EQ(testsupport::ReadAll(file), "new contents, longer");
    if (xattrs) {
        // The attribute is stored as 7 bytes without a NUL. The zeroed buffer supplies the
        // terminator that EXPECT_STREQ needs.
        char value[16] = {};
        EXPECT_EQ(::getxattr(file.c_str(), "user.origin", value, sizeof value), 7);
        EXPECT_STREQ(value, "build-7");
    }
    EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(FileReplacement, UncommittedReplacementLeavesNothing) {
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        testsupport::TestDir dir;
        const std::string file = dir.Write("pkg.deb", "package");
        {
            auto r = base::FileReplacement::Create(file, named);
            ASSERT_TRUE(r);
            ASSERT_TRUE(r->CopyFromTarget());
            // The copy can be read through path() in both modes, even while the directory shows no
            // entry for it. Leaving the block destroys the replacement without a Commit.
            EXPECT_EQ(testsupport::ReadAll(r->path()), "package");
            EXPECT_EQ(entries(dir.path()), named ? 2u : 1u);  // the private directory
        }
        EXPECT_EQ(testsupport::ReadAll(file), "package");
        EXPECT_EQ(entries(dir.path()), 1u);
    }
}

TEST(FileReplacement, RefusesWhatItCannotReplace) {
    testsupport::TestDir dir;
    auto missing = base::FileReplacement::Create(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + (dir / "missing") + ": no such file or directory");
    std::filesystem::create_directory(dir / "sub");
    auto directory = base::FileReplacement::Create(dir / "sub");
    ASSERT_FALSE(directory);
}

TEST(FileReplacement, FileReplacedMeanwhileIsNotOverwritten) {
    testsupport::TestDir dir;
    const std::string file = dir.Write("prog", "old");
    auto r = base::FileReplacement::Create(file);
    ASSERT_TRUE(r);
    put(r->fd(), "ours");
    const std::string other = dir.Write("other", "someone else's");
    // The rename puts a different file under the same name after Create has looked at it. Commit
    // has to notice that the name no longer means the file it was made for, and leave the
    // newcomer's contents alone.
    ASSERT_EQ(::rename(other.c_str(), file.c_str()), 0);
    auto committed = r->Commit(0644);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), file + " was replaced by another file meanwhile");
    EXPECT_EQ(testsupport::ReadAll(file), "someone else's");
}

}  // namespace
