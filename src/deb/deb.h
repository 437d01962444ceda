// Debian packages: the digest of their control and data members, and their
// signature members "sign" (PKCS#7 PEM text) and "sign.tar.gz" (the first
// version's fixed record).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace deb {

inline constexpr const char* kSignMember = "sign";
inline constexpr const char* kSignV1Member = "sign.tar.gz";

struct SignMembers {
    std::optional<std::vector<uint8_t>> v1;  // "sign.tar.gz"
    std::optional<std::vector<uint8_t>> v2;  // "sign"
    bool found = false;                      // false only when neither exists
};

// The signature and certificate of a first-version record.
struct UsedSignInfo {
    std::vector<uint8_t> signature;
    std::vector<uint8_t> certificate;
};

// A handle on one package file; the path must be absolute.
class DebController {
public:
    explicit DebController(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // The complete data of the member `name`: "open deb error", or "the
    // extracted file was not found in the deb package".
    base::Result<std::vector<uint8_t>> ExtractFile(const std::string& name) const;
    SignMembers CheckSignVersion() const;
    // Mode 0: H_control H_data; mode 1: H_control "-" H_data; other: empty.
    base::Result<std::string> CalcHashByAr(int mode) const;
    // Inserts the file `signFile` (named after the member) into the package.
    base::Status Sign(const std::string& signFile) const;

private:
    std::string path_;
};

DebController NewDebController(const std::string& path);

// Nothing when the record is shorter than 4620 bytes or its lengths are out
// of range.
std::optional<UsedSignInfo> GetUsedSignInfo(const std::vector<uint8_t>& record);

}  // namespace deb
