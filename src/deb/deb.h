// Debian packages: the digest of their control and data members, and their
// signature members "sign" (PKCS#7 PEM text) and "sign.tar.gz" (the first
// version's fixed record).
//
// The members digested are exactly the ones dpkg reads. dpkg takes
// "debian-binary" first, skips members whose names begin with "_", takes the
// next member as the control archive and, skipping "_" members again, the
// next one as the data archive; it never looks further. So a package is
// digested only when it is laid out that way: "debian-binary"; "_" members;
// the control member (its name begins with "control"); "_" members; the data
// member (its name begins with "data"); then any members, "sign" and
// "sign.tar.gz" among them, none of which could be taken for a control or a
// data member. A package laid out otherwise is refused, naming the member
// out of place. A package whose data member is missing altogether (dpkg
// cannot install it) digests as an empty data digest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fileat.h"
#include "base/replace.h"
#include "base/result.h"
#include "deb/ar.h"

namespace deb {

inline constexpr const char* kSignMember = "sign";
inline constexpr const char* kSignV1Member = "sign.tar.gz";

// The codes of the layout refusals of a package with an extra member that
// could be taken for the control member, or for the data member.
inline constexpr int kExtraControlMember = 1;
inline constexpr int kExtraDataMember = 2;

struct SignMembers {
    std::optional<std::vector<uint8_t>> v1;  // "sign.tar.gz"
    std::optional<std::vector<uint8_t>> v2;  // "sign"
    bool found = false;                      // false only when neither exists
    // Set when the search met a member header whose size field is
    // malformed: the package is refused as a whole ("deb package refused:
    // malformed size field ..."), whatever was found before it.
    std::optional<base::Error> refusal;
};

// The signature and certificate of a first-version record.
struct UsedSignInfo {
    std::vector<uint8_t> signature;
    std::vector<uint8_t> certificate;
};

// Where the members that count lie in a package.
struct PackageLayout {
    std::optional<ArMemberSpan> control;
    std::optional<ArMemberSpan> data;
    std::optional<ArMemberSpan> sign;    // the first "sign" member
    uint64_t end = 0;                    // the length of the archive walked
};

// The layout of the package open on `fd`, `fileSize` bytes long. Errors:
// "deb package refused: malformed size field ..." for a member header whose
// size field is malformed (ParseArSize); "decompress deb file error" when
// it is not a well-formed ar archive otherwise (the reason goes to the
// debug log); or a text naming the member that is out of place in a
// package laid out otherwise than dpkg reads it.
base::Result<PackageLayout> ReadPackageLayout(int fd, uint64_t fileSize);

// A handle on one package file; the path must be absolute. The file is
// opened once, at the first operation, and every operation reads through
// that one descriptor, so that all of them see the same file even when the
// path is given another file meanwhile.
class DebController {
public:
    explicit DebController(std::string path);
    // The package `at` names, open on `fd` (a package found by a walk): it
    // is read through `fd` and replaced through the directory's
    // descriptor, never opened again by its path; Lock fails with
    // base::kChangedDuringRun when the name no longer names it.
    DebController(const base::FileAt& at, base::UniqueFd fd);
    const std::string& path() const { return path_; }

    // Opens the package, without blocking. A file that is not a regular
    // file (a FIFO would block every read, a device such as /dev/zero never
    // ends, a directory has no bytes) is refused here, "deb file PATH is not
    // a regular file", and nothing is read from it. A package that cannot
    // be opened at all is not an error here: the operations that follow
    // report it.
    base::Status Open() const;

    // Opens the package and holds an exclusive lock on it for the life of
    // the controller (and its copies): a second signer of the same package
    // waits here for the first. When the package was replaced while this
    // one waited, the file now at the path is opened and locked instead. A
    // package that cannot be opened is not an error here: the operations
    // that follow report it; one that is not a regular file is refused as
    // Open refuses it.
    base::Status Lock() const;

    // The complete data of the member `name`: "open deb error", or "the
    // extracted file was not found in the deb package" (also when the
    // archive is malformed before that member; the reason goes to the
    // debug log).
    base::Result<std::vector<uint8_t>> ExtractFile(const std::string& name) const;
    SignMembers CheckSignVersion() const;
    // Whether a signature added to the package can ever verify: its layout
    // is one dpkg reads (ReadPackageLayout's errors), and it has a control
    // member, without which the new "sign" member would stand where dpkg
    // reads the control member ("deb package refused: it has no control
    // member").
    base::Status CheckSignable() const;
    // Whether the package can be read to its end as an archive laid out as
    // dpkg reads it (ReadPackageLayout's errors).
    base::Status CheckReadable() const;
    // Mode 0: H_control H_data; mode 1: H_control "-" H_data; other: empty.
    // Errors as ReadPackageLayout gives them, or "failed to sha256 file".
    base::Result<std::string> CalcHashByAr(int mode) const;
    // Prepares the new file of the signed package beside it, so that the
    // members CalcHashByAr reads are written into it as they are read (the
    // package is read once). Optional, and called before CalcHashByAr; a
    // package that cannot be replaced is reported by SignData as before, a
    // package whose layout is refused by CalcHashByAr: nothing is made for
    // either.
    void PrepareSign() const;
    // Inserts the file `signFile` into the package as a member named after
    // the file.
    base::Status Sign(const std::string& signFile) const;
    // Inserts `data` as the member `name`: the first member of that name is
    // replaced where it stands, or the member is appended at the end; every
    // other member is kept byte for byte. The package is replaced by a new
    // file in one step; it is left alone when the path no longer names the
    // file this controller opened. A write failure reads "insert sign file
    // to deb error".
    base::Status SignData(const std::string& name, std::string_view data) const;

private:
    struct Handle;
    const Handle& open() const;
    // The replacement of the package, prepared.
    base::Result<base::FileReplacement> newFile() const;
    // The layout of the package, read once (ReadPackageLayout).
    const base::Result<PackageLayout>& layout() const;

    std::string path_;
    std::shared_ptr<Handle> handle_;
};

DebController NewDebController(const std::string& path);

// Nothing when the record is shorter than 4620 bytes or its lengths are out
// of range.
std::optional<UsedSignInfo> GetUsedSignInfo(const std::vector<uint8_t>& record);

}  // namespace deb
