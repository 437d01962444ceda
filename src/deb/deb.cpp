#include "deb/deb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "base/replace.h"
#include "deb/ar.h"
#include "sha256/sha256.h"

namespace deb {

namespace {

constexpr size_t kV1RecordSize = 4620;
constexpr uint32_t kV1MaxCert = 4096;
constexpr uint32_t kV1MaxSignature = 512;

int32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<int32_t>(uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
                                uint32_t{b[at + 3]} << 24);
}

}  // namespace

DebController NewDebController(const std::string& path) { return DebController(path); }

base::Result<std::vector<uint8_t>> DebController::ExtractFile(const std::string& name) const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error("open deb error");
    struct stat st {};
    std::optional<std::vector<uint8_t>> data;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) data = FindArMember(fd, static_cast<uint64_t>(st.st_size), name);
    ::close(fd);
    if (!data) return base::Error("the extracted file was not found in the deb package");
    return std::move(*data);
}

SignMembers DebController::CheckSignVersion() const {
    SignMembers members;
    if (auto v1 = ExtractFile(kSignV1Member)) members.v1 = std::move(*v1);
    if (auto v2 = ExtractFile(kSignMember)) members.v2 = std::move(*v2);
    members.found = members.v1.has_value() || members.v2.has_value();
    return members;
}

base::Result<std::string> DebController::CalcHashByAr(int mode) const {
    ASSIGN_OR_RETURN(base::TempDir dir, base::TempDir::Create("arDeb_"));
    // The archive command's own messages are not shown: the tools report
    // the failure in their own words.
    std::string ignored;
    auto status = base::RunProgram({"ar", "-x", path_}, /*searchPath=*/true, &ignored, dir.path());
    if (!status || *status != 0) return base::Error("decompress deb file error");

    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path(), ec))
        if (entry.is_regular_file(ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());

    std::string control, data;
    for (const auto& name : names) {
        std::string* role = nullptr;
        if (name.rfind("control", 0) == 0 && name.size() > 6) {
            role = &control;
        } else if (name.rfind("data", 0) == 0) {
            role = &data;
        } else {
            continue;
        }
        ASSIGN_OR_RETURN(*role, sha256::Sha256FileToString(dir.path() + "/" + name));
    }
    switch (mode) {
        case 0: return control + data;
        case 1: return control + "-" + data;
        default: return std::string();
    }
}

base::Status DebController::Sign(const std::string& signFile) const {
    // The archive command rewrites the archive it is given in place; it is
    // given a copy beside the package, which then takes the package's place
    // in one step, so that the package is never left half-written.
    auto replacement = base::FileReplacement::Create(path_, /*named=*/true);
    if (!replacement || !replacement->CopyFromTarget()) return base::Error("insert sign file to deb error");
    std::string ignored;
    auto status = base::RunProgram({"/usr/bin/ar", "-r", replacement->path(), signFile}, false, &ignored);
    if (!status || *status != 0) return base::Error("insert sign file to deb error");
    if (!replacement->Commit(replacement->original().st_mode)) return base::Error("insert sign file to deb error");
    return {};
}

std::optional<UsedSignInfo> GetUsedSignInfo(const std::vector<uint8_t>& record) {
    if (record.size() < kV1RecordSize) return std::nullopt;
    const int32_t certLength = le32(record, 4);
    const int32_t signatureLength = le32(record, 4104);
    if (certLength < 0 || static_cast<uint32_t>(certLength) > kV1MaxCert) return std::nullopt;
    if (signatureLength < 0 || static_cast<uint32_t>(signatureLength) > kV1MaxSignature) return std::nullopt;
    UsedSignInfo info;
    info.certificate.assign(record.begin() + 8, record.begin() + 8 + certLength);
    info.signature.assign(record.begin() + 4108, record.begin() + 4108 + signatureLength);
    return info;
}

}  // namespace deb
