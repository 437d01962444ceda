/*
 * Exercises the signing and digesting of Debian packages, on built packages as well as on ar
 * archives assembled by hand. Digest texts are compared with SHA-256 sums taken separately, member
 * lookups with the bytes put in, and signed packages with the expected archive bytes. Lower-level
 * tests go straight to the archive walker, the header parser and the signature record. Tests of
 * the controller share a fixture with a work directory and a private TMPDIR, where leftovers can
 * be counted.
 */
#include "deb/deb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/process.h"
#include "deb/ar.h"
#include "debpkg/debbuilder.h"
#include "sha256/sha256.h"
#include "support/testsupport.h"

namespace {

std::string sha256Hex(const std::string& path) { return *sha256::Sha256FileToString(path); }

// The member digests computed independently: the members as `ar p` prints them.
std::string memberDigest(const std::string& deb, const std::string& member, const testsupport::TestDir& dir) {
    std::string data;
    auto status = base::RunProgram({"/usr/bin/ar", "p", deb, member}, false, &data);
    EXPECT_TRUE(status && *status == 0);
    return sha256Hex(dir.Write("member-" + member, data));
}

// Counts entries directly in dir, without descending. Searching backwards from position 0 can
// match nowhere but the start of the name, which makes this a prefix test.
size_t tempEntries(const std::string& dir, const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) n++;
    return n;
}

// Packages and helper files go to dir, while tmp receives what code honouring TMPDIR creates, so
// leftovers are not mixed up with the tests' own files. TearDown unsets the variable before the
// directories are destroyed.
class DebTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TMPDIR"); }
    testsupport::TestDir dir;
    testsupport::TestDir tmp;
};

TEST_F(DebTest, DigestTextCoversControlAndDataOnly) {
    for (const char* compression : {"xz", "gzip", "zstd"}) {
        SCOPED_TRACE(compression);
        const std::string deb = fixtures::BuildDeb(dir.path(), std::string("pkg-") + compression, compression);
        const std::string ext = std::string(compression) == "gzip" ? "gz" : std::string(compression) == "xz" ? "xz" : "zst";
        const std::string hControl = memberDigest(deb, "control.tar." + ext, dir);
        const std::string hData = memberDigest(deb, "data.tar." + ext, dir);
        deb::DebController controller = deb::NewDebController(deb);

        auto mode0 = controller.CalcHashByAr(0);
        ASSERT_TRUE(mode0.has_value()) << mode0.error().message();
        // Mode 0 joins the two digests directly and mode 1 puts a dash between them. A digest is
        // 64 hex digits, hence the length of 128 in mode 0. Mode 2 yields an empty text.
        EXPECT_EQ(*mode0, hControl + hData);
        EXPECT_EQ(mode0->size(), 128u);
        EXPECT_EQ(*controller.CalcHashByAr(1), hControl + "-" + hData);
        EXPECT_EQ(*controller.CalcHashByAr(2), "");

        // Adding, replacing and removing the signature member leaves the text alone.
        const std::string sign = dir.Write("sign", "-----BEGIN PKCS7-----\nAAAA\n-----END PKCS7-----\n");
        ASSERT_TRUE(controller.Sign(sign).has_value());
        EXPECT_EQ(*controller.CalcHashByAr(0), *mode0);
        // Writing under the same name changes the file that sign points to, so the second call has
        // to replace the member added by the first.
        dir.Write("sign", "replaced\n");
        ASSERT_TRUE(controller.Sign(sign).has_value());
        EXPECT_EQ(*controller.CalcHashByAr(0), *mode0);
        auto members = controller.CheckSignVersion();
        EXPECT_TRUE(members.found);
        // A member named "sign" is reported as v2; v1 stands for "sign.tar.gz", which this package
        // lacks.
        ASSERT_TRUE(members.v2.has_value());
        EXPECT_EQ(std::string(members.v2->begin(), members.v2->end()), "replaced\n");
        EXPECT_FALSE(members.v1.has_value());
        ASSERT_TRUE(fixtures::RunAr(dir.path(), {"d", deb, "sign"}));
        deb::DebController reopened(deb);
        EXPECT_EQ(*reopened.CalcHashByAr(0), *mode0);
        EXPECT_FALSE(reopened.CheckSignVersion().found);
    }
    EXPECT_EQ(tempEntries(tmp.path(), "arDeb_"), 0u);
}

TEST_F(DebTest, MissingDataMemberContributesNothing) {
    const std::string deb = fixtures::BuildDeb(dir.path(), "nodata");
    const std::string hControl = memberDigest(deb, "control.tar.xz", dir);
    ASSERT_TRUE(fixtures::RunAr(dir.path(), {"d", deb, "data.tar.xz"}));
    deb::DebController controller(deb);
    // An absent member adds nothing in mode 0, but the dash of mode 1 stays, so that text still
    // shows which half is missing.
    EXPECT_EQ(*controller.CalcHashByAr(0), hControl);
    EXPECT_EQ(*controller.CalcHashByAr(1), hControl + "-");
}

TEST_F(DebTest, NotAnArchive) {
    const std::string path = dir.Write("garbage.deb", "this is not an ar archive at all, not even close........");
    deb::DebController controller(path);
    // The same bad input gets a different message from each operation: the lookup, the digest and
    // the signing. For a lookup, a path that does not exist is told apart from a file without the
    // member.
    auto member = controller.ExtractFile("sign");
    ASSERT_FALSE(member.has_value());
    EXPECT_EQ(member.error().message(), "the extracted file was not found in the deb package");
    auto digest = controller.CalcHashByAr(0);
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().message(), "decompress deb file error");
    EXPECT_EQ(tempEntries(tmp.path(), "arDeb_"), 0u);

    deb::DebController missing(dir / "missing.deb");
    EXPECT_EQ(missing.ExtractFile("sign").error().message(), "open deb error");
    EXPECT_FALSE(missing.CheckSignVersion().found);
    auto inserted = controller.Sign(dir.Write("sign", "x"));
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().message(), "insert sign file to deb error");
}

// An archive written by hand: "!<arch>\n", then headers and data.
std::string arMember(const std::string& name, const std::string& data, const std::string& sizeField = "") {
    // The field widths add up to 16 + 12 + 6 + 6 + 8 + 10 = 58 bytes; the end marker makes 60, and
    // snprintf needs one more for its terminator. The widths pad short text but do not cut long
    // text, so a name over 16 or a size over 10 characters would shift what follows.
    char header[61];
    std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10s`\n", name.c_str(), "0", "0", "0", "100644",
                  sizeField.empty() ? std::to_string(data.size()).c_str() : sizeField.c_str());
    std::string out(header, 60);
    out += data;
    // Members start at even offsets. The pad byte is not counted in the size field: "abc" is
    // stored with size 3 and takes four bytes.
    if (data.size() % 2) out.push_back('\n');
    return out;
}

TEST_F(DebTest, MemberLookupByName) {
    const std::string archive = "!<arch>\n" + arMember("debian-binary", "2.0\n") + arMember("sign/", "slashed") +
                                arMember("sign.tar.gz", "v1") + arMember("odd", "abc") + arMember("last", "end");
    deb::DebController controller(dir.Write("hand.deb", archive));
    // The slash that ends a stored name is not part of it: "sign/" is found as "sign", and asking
    // for "sign/" finds nothing. A mere prefix such as "debian" does not match either, nor does an
    // empty name. "last" follows a member of three bytes, so finding it needs the pad byte to be
    // skipped.
    struct Case {
        const char* name;
        const char* data;  // nullptr: not found
    } cases[] = {{"sign", "slashed"}, {"sign.tar.gz", "v1"}, {"odd", "abc"}, {"last", "end"},
                 {"sign/", nullptr},  {"debian", nullptr}, {"", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = controller.ExtractFile(c.name);
        ASSERT_EQ(data.has_value(), c.data != nullptr);
        if (c.data) {
            EXPECT_EQ(std::string(data->begin(), data->end()), c.data);
        }
    }
    auto members = controller.CheckSignVersion();
    EXPECT_TRUE(members.found);
    EXPECT_TRUE(members.v1.has_value());
    EXPECT_TRUE(members.v2.has_value());
}

TEST_F(DebTest, LyingSizesNeverReadPastTheFile) {
    // In each row "sign" is absent, has a false size, is cut off or lies behind a header that
    // cannot be followed, and the answer is the same not-found error. The size 9999999999 is the
    // largest that ten digits can hold.
    struct Case {
        const char* label;
        std::string archive;
    } cases[] = {
        {"wanted member longer than the file", "!<arch>\n" + arMember("sign", "short", "999999999")},
        {"skipped member longer than the file", "!<arch>\n" + arMember("a", "x", "9999999999") + arMember("sign", "s")},
        {"truncated header", "!<arch>\n" + arMember("a", "x") + "sign  "},
        {"negative size", "!<arch>\n" + arMember("sign", "", "-5")},
        {"blanks before the size of the member before", "!<arch>\n" + arMember("a", "xy", " 2") + arMember("sign", "s")},
        {"only the global header", "!<arch>\n"},
        {"empty file", ""},
    };
    // The sizes claim up to 10 GB: an allocation of what a header says, before
    // it is checked against the file, fails under the limit.
    testsupport::UnderMemoryLimit(256u << 20, [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            deb::DebController controller(dir.Write("lie.deb", c.archive));
            auto data = controller.ExtractFile("sign");
            ASSERT_FALSE(data.has_value());
            EXPECT_EQ(data.error().message(), "the extracted file was not found in the deb package");
        }
    });
}

// The member added is the one the system's ar adds, and nothing else of the
// package changes: the members dpkg-deb wrote keep their headers as they are.
TEST_F(DebTest, NewSignMemberAsArAddsIt) {
    // Three bytes need a pad byte and four do not, so both endings of the new member are compared
    // with what ar writes.
    for (const char* data : {"odd", "even"}) {
        SCOPED_TRACE(data);
        const std::string deb = fixtures::BuildDeb(dir.path(), "ours");
        const std::string original = testsupport::ReadAll(deb);
        const std::string theirs = dir / "theirs.deb";
        // The copy is taken before either side adds the member, so both start from the same bytes.
        // Overwriting is needed because the second round uses the same file name.
        std::filesystem::copy_file(deb, theirs, std::filesystem::copy_options::overwrite_existing);
        const std::string sign = dir.Write("sign", data);
        ASSERT_TRUE(fixtures::RunAr(dir.path(), {"r", theirs, sign}));

        ASSERT_TRUE(deb::DebController(deb).Sign(sign).has_value());
        const std::string ours = testsupport::ReadAll(deb);
        const std::string theirsBytes = testsupport::ReadAll(theirs);
        // The comparison is split at the old end of the file: what lies before it must be
        // untouched, what lies after it must be the member ar adds.
        ASSERT_EQ(ours.size(), theirsBytes.size());
        EXPECT_EQ(ours.substr(0, original.size()), original);
        EXPECT_EQ(ours.substr(original.size()), theirsBytes.substr(original.size()));
    }
}

// An existing "sign" member is replaced where it stands; the members around
// it, an odd-sized one without its pad byte at the end included, are kept
// byte for byte.
TEST_F(DebTest, SignMemberReplacedWhereItStands) {
    const std::string head = "!<arch>\n" + arMember("debian-binary", "2.0\n") + arMember("control.tar.xz", "c") +
                             arMember("data.tar.xz", "dd");
    const std::string tail = arMember("_after", "tail!");
    // The old member has 13 bytes of data and the new one 3, so the tail has to move towards the
    // front without being changed.
    const std::string deb = dir.Write("middle.deb", head + arMember("sign/", "old signature") + tail);
    deb::DebController controller(deb);
    ASSERT_TRUE(controller.SignData("sign", "new").has_value());
    // The new member's header is the one ar writes (checked against ar above).
    EXPECT_EQ(testsupport::ReadAll(deb), head + *deb::NewArHeader("sign", 3) + "new\n" + tail);
    auto sign = controller.ExtractFile("sign");
    ASSERT_TRUE(sign.has_value());
    EXPECT_EQ(std::string(sign->begin(), sign->end()), "new");

    // The last member lacks its pad byte: the new member starts even.
    std::string unpadded = head + arMember("_odd", "abc");
    // With the pad gone, a 60-byte header plus "abc" ends at an odd offset; the newline expected
    // below moves the next header to an even one.
    unpadded.pop_back();
    const std::string last = dir.Write("unpadded.deb", unpadded);
    ASSERT_TRUE(deb::DebController(last).SignData("sign", "xy").has_value());
    EXPECT_EQ(testsupport::ReadAll(last), unpadded + "\n" + testsupport::ReadAll(last).substr(unpadded.size() + 1));
    // The name field is 16 bytes wide: "sign/" and eleven blanks.
    EXPECT_EQ(testsupport::ReadAll(last).substr(unpadded.size() + 1, 16), "sign/           ");
    EXPECT_EQ(*deb::DebController(last).CalcHashByAr(0), *deb::DebController(dir.Write("x.deb", head)).CalcHashByAr(0));
}

// The reader of the whole archive is strict: what it accepts, dpkg and ar
// read the same way.
TEST(ArWalk, StrictHeaders) {
    // Writes the bytes to a file, walks it and turns the outcome into one string for the table:
    // the visited members as name@offset+size, or the kind of fault followed by the message.
    auto walk = [](const std::string& bytes) -> std::string {
        testsupport::TestDir d;
        const std::string path = d.Write("a.deb", bytes);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string names;
        // Starts as a value that no row expects to be left behind: on success the walk has to set
        // it to kNone, and after a failure an untouched kVisitor would show as "?: ".
        deb::ArFault fault = deb::ArFault::kVisitor;
        base::Status s = deb::WalkArMembers(
            fd, bytes.size(),
            [&](const deb::ArMemberSpan& m) -> base::Status {
                names += m.name + "@" + std::to_string(m.data) + "+" + std::to_string(m.size) + " ";
                return {};
            },
            &fault);
        ::close(fd);
        if (s) return fault == deb::ArFault::kNone ? names : "fault set on success";
        const char* kind = fault == deb::ArFault::kSizeField ? "size field: "
                           : fault == deb::ArFault::kArchive ? "archive: "
                                                             : "?: ";
        return kind + s.error().message();
    };
    std::string badEnd = arMember("a", "x");
    badEnd[59] = 'X';
    // The global header takes 8 bytes and a member header 60, so the first data begins at 68. One
    // byte of data and its pad end at 70, which puts the second header at 70 and its data at 130.
    // A missing pad byte at the very end is accepted, but a size of 3 there reaches 71, past the
    // end at 70, and one stray byte after the last member counts as a truncated header.
    struct Case {
        const char* label;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"two members", "!<arch>\n" + arMember("a/", "x") + arMember("bb", "yz"), "a@68+1 bb@130+2 "},
        {"size with leading zeros", "!<arch>\n" + arMember("a", "xy", "0002"), "a@68+2 "},
        {"last pad byte missing", "!<arch>\n" + arMember("a", "x").substr(0, 61), "a@68+1 "},
        {"empty archive", "!<arch>\n", ""},
        {"not an archive", "!<arch >" + arMember("a", "x"), "archive: not an ar archive"},
        {"empty file", "", "archive: not an ar archive"},
        {"blanks before the size", "!<arch>\n" + arMember("a", "xy", " 2"),
         "size field: malformed size field \" 2        \" of member \"a\" at offset 8"},
        {"size with a sign", "!<arch>\n" + arMember("a", "x", "+1"),
         "size field: malformed size field \"+1        \" of member \"a\" at offset 8"},
        {"size with letters", "!<arch>\n" + arMember("a", "x", "1x"),
         "size field: malformed size field \"1x        \" of member \"a\" at offset 8"},
        {"blank size", "!<arch>\n" + arMember("a", "", " "),
         "size field: malformed size field \"          \" of member \"a\" at offset 8"},
        {"size in the second member", "!<arch>\n" + arMember("a/", "x") + arMember("b\x1b", "yz", "2 2"),
         "size field: malformed size field \"2 2       \" of member \"b\\x1b\" at offset 70"},
        {"bad end marker", "!<arch>\n" + badEnd, "archive: malformed member header at offset 8"},
        {"past the end", "!<arch>\n" + arMember("a", "x", "3"), "archive: member \"a\" runs past the end of the file"},
        {"trailing bytes", "!<arch>\n" + arMember("a", "xy") + "\n", "archive: truncated member header at offset 70"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(walk(c.bytes), c.expected);
    }
}

// The edges of the layout dpkg reads, beyond the crafted packages of the
// command-line tests.
TEST_F(DebTest, LayoutEdges) {
    const std::string db = arMember("debian-binary", "2.0\n");
    const std::string hControl = *sha256::Sha256FileToString(dir.Write("c", "c"));
    const std::string hData = *sha256::Sha256FileToString(dir.Write("d", "dd"));
    // Order decides. A "sign" member straight after control is accepted while nothing beginning
    // with "data" follows, and the text is then the control digest and a dash. Once "database"
    // follows, the package is refused, since "sign" occupies the data member's place.
    struct Case {
        const char* label;
        std::string archive;
        std::string expected;  // the mode-1 text, or the error
    } cases[] = {
        {"nothing but the global header", "!<arch>\n", "-"},
        {"debian-binary alone", "!<arch>\n" + db, "-"},
        {"no data member, signed", "!<arch>\n" + db + arMember("control.tar.zst", "c") + arMember("sign", "s"),
         hControl + "-"},
        {"data member of any name beginning with data",
         "!<arch>\n" + db + arMember("control.tar", "c") + arMember("data.tar.lzma", "dd"), hControl + "-" + hData},
        {"a control member after the data member",
         "!<arch>\n" + db + arMember("control.tar", "c") + arMember("data.tar", "dd") + arMember("control", "c"),
         "deb package refused: extra member \"control\" could be taken for the control member"},
        {"a member beginning with data after an unknown one",
         "!<arch>\n" + db + arMember("control.tar", "c") + arMember("sign", "s") + arMember("database", "x"),
         "deb package refused: \"sign\" stands where dpkg reads the data member"},
        {"a name with control characters, shown escaped",
         "!<arch>\n" + db + arMember("control.tar", "c") + arMember("data.tar", "dd") + arMember("data\x1b[2J", "x"),
         "deb package refused: extra member \"data\\x1b[2J\" could be taken for the data member"},
        {"debian-binary twice",
         "!<arch>\n" + db + db + arMember("control.tar", "c"),
         "deb package refused: \"debian-binary\" stands where dpkg reads the control member"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto text = deb::DebController(dir.Write("edge.deb", c.archive)).CalcHashByAr(1);
        // Text and error share one column, so a row that wrongly succeeds or fails shows up as a
        // plain mismatch.
        EXPECT_EQ(text ? *text : text.error().message(), c.expected);
    }
}

// Two large members are digested side by side; each digest is its own
// member's, whichever finishes first.
TEST_F(DebTest, LargeMembersDigestedSideBySide) {
    std::string control(5u << 20, '\0'), data((6u << 20) + 1, '\0');
    // The product alone repeats every 256 bytes. The shifted term changes the pattern every 2048
    // bytes here and every 512 in the next loop, so neighbouring blocks differ and swapping them
    // would change the digest.
    for (size_t i = 0; i < control.size(); ++i) control[i] = static_cast<char>(i * 7 + (i >> 11));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + (i >> 9));
    const std::string deb = dir.Write("large.deb", "!<arch>\n" + arMember("debian-binary", "2.0\n") +
                                                       arMember("control.tar.xz", control) +
                                                       arMember("data.tar.xz", data) + arMember("sign", "s"));
    const std::string expected = *sha256::Sha256FileToString(dir.Write("c", control)) + "-" +
                                 *sha256::Sha256FileToString(dir.Write("d", data));
    EXPECT_EQ(*deb::DebController(deb).CalcHashByAr(1), expected);
}

// One reading of a size field for every reader of an archive: the digits
// first, blanks after them, nothing else.
TEST(ArHeader, SizeFieldsAsEveryReaderTakesThem) {
    struct Case {
        const char* field;
        std::optional<uint64_t> size;
    } cases[] = {
        {"1234      ", 1234},       {"0         ", 0},          {"9999999999", 9999999999u},
        {"0012      ", 12},         {"   1234   ", std::nullopt}, {" 1234     ", std::nullopt},
        {"12 34     ", std::nullopt}, {"-5        ", std::nullopt}, {"+5        ", std::nullopt},
        {"12x       ", std::nullopt}, {"0x10      ", std::nullopt}, {"          ", std::nullopt},
        {"12\t       ", std::nullopt}, {"12\0       ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // The length is passed explicitly because one field holds a NUL, which would end a plain C
        // string after "12".
        EXPECT_EQ(deb::ParseArSize(std::string_view(c.field, 10)), c.size);
        std::string raw = arMember("control.tar.xz/", "");
        // The size field starts at 16 + 12 + 6 + 6 + 8 = 48.
        raw.replace(48, 10, std::string(c.field, 10));
        const deb::ArHeader h = deb::ParseArHeader(reinterpret_cast<const uint8_t*>(raw.data()));
        // The parsed header keeps the closing slash and MemberName takes it off. The name is there
        // even when the size is malformed, which shows as an empty optional and not as a failed
        // parse.
        EXPECT_EQ(h.name, "control.tar.xz/");
        EXPECT_EQ(deb::MemberName(h), "control.tar.xz");
        EXPECT_EQ(h.size, c.size);
    }
    // A name field of sixteen blanks comes out as a single blank, not as an empty name.
    const std::string blank = arMember("", "", "zz");
    EXPECT_EQ(deb::ParseArHeader(reinterpret_cast<const uint8_t*>(blank.data())).name, " ");
}

// The lookup of one member walks the archive as the layout does: a size
// field either would take otherwise is a fault for both, named the same.
TEST_F(DebTest, LookupAndLayoutReadSizesAlike) {
    const std::string db = arMember("debian-binary", "2.0\n");
    const std::string control = arMember("control.tar.xz", "c");
    const std::string data = arMember("data.tar.xz", "dd", "  2");
    const std::string sign = arMember("sign", "signature");
    const std::string deb = dir.Write("blanks.deb", "!<arch>\n" + db + control + data + sign);
    // The offset is that of the faulty header: 8 + 64 for "debian-binary" + 62 for control = 134.
    const std::string refusal =
        "deb package refused: malformed size field \"  2       \" of member \"data.tar.xz\" at offset " +
        std::to_string(8 + db.size() + control.size());
    deb::DebController controller(deb);
    // "sign" lies behind the faulty header, so it is not reached; the refusal tells this apart
    // from a package that has no signature.
    auto members = controller.CheckSignVersion();
    EXPECT_FALSE(members.found);
    ASSERT_TRUE(members.refusal.has_value());
    EXPECT_EQ(members.refusal->message(), refusal);
    EXPECT_EQ(controller.ExtractFile("sign").error().message(), "the extracted file was not found in the deb package");
    EXPECT_EQ(controller.CalcHashByAr(0).error().message(), refusal);

    // Members found before the fault are found; the package is refused all the same.
    const std::string early =
        dir.Write("early.deb", "!<arch>\n" + db + arMember("sign.tar.gz", "v1") + arMember("sign", "s") + control + data);
    // Both signature members come before the bad size, so the lookup reports no refusal. The
    // digest is refused for the position of "sign.tar.gz", not for the size field further on.
    auto before = deb::DebController(early).CheckSignVersion();
    EXPECT_TRUE(before.found);
    EXPECT_FALSE(before.refusal.has_value());
    EXPECT_EQ(deb::DebController(early).CalcHashByAr(0).error().message(),
              "deb package refused: \"sign.tar.gz\" stands where dpkg reads the control member");
}

TEST(UsedSignInfo, FirstVersionRecord) {
    // The parts add up to 4620 bytes: certificate length at 4, up to 4096 bytes from 8, signature
    // length at 4104, up to 512 bytes from 4108.
    std::vector<uint8_t> record(4620, 0);
    // Stores a 32-bit value least significant byte first, whatever the byte order of the machine.
    auto put = [&](size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; i++) record[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(4, 3);
    record[8] = 'a';
    record[9] = 'b';
    record[10] = 'c';
    put(4104, 2);
    record[4108] = 0xAA;
    record[4109] = 0xBB;
    auto info = deb::GetUsedSignInfo(record);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->certificate, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(info->signature, (std::vector<uint8_t>{0xAA, 0xBB}));

    // The two long lengths exceed their fields by one. 0xFFFFFFFF is -1 when read as signed and
    // far too long when read as unsigned, so it must fail either way.
    struct Case {
        const char* label;
        uint32_t cert, sig;
        size_t size;
    } bad[] = {{"short", 3, 2, 4619}, {"cert too long", 4097, 2, 4620}, {"signature too long", 3, 513, 4620},
               {"negative cert", 0xFFFFFFFF, 2, 4620}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> r = record;
        r.resize(c.size);
        // The short row keeps the valid lengths 3 and 2, so its one missing byte is the sole
        // reason to refuse it.
        if (c.size >= 4620) {
            for (size_t i = 0; i < 4; i++) r[4 + i] = static_cast<uint8_t>(c.cert >> (8 * i));
            for (size_t i = 0; i < 4; i++) r[4104 + i] = static_cast<uint8_t>(c.sig >> (8 * i));
        }
        EXPECT_FALSE(deb::GetUsedSignInfo(r).has_value());
    }
    // The limits themselves are accepted: 8 + 4096 = 4104 and 4108 + 512 = 4620, so both fields
    // are exactly full.
    put(4, 4096);
    put(4104, 512);
    EXPECT_TRUE(deb::GetUsedSignInfo(record).has_value());
}

}  // namespace
