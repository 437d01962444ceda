#include "subcmd/store.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/process.h"

namespace subcmd {

namespace {

// The section name as the writer takes it: with its terminating zero byte.
constexpr std::string_view kSigSection(".sig\0", 5);

}  // namespace

StoreResult StoreSigSection(elf::ELFBlock& block, const std::string& elfPath, const std::string& fileName,
                            mode_t mode) {
    auto dir = base::TempDir::Create("signELF_");
    if (!dir) return {StoreStep::TempDir, dir.error()};
    const std::string output = dir->path() + "/" + fileName;
    if (auto written = block.ELFUpdateSection(elfPath, output, kSigSection); !written)
        return {StoreStep::Insert, written.error()};

    std::string ignored;
    auto copied = base::RunProgram({"/usr/bin/cp", output, elfPath}, false, &ignored);
    if (!copied) return {StoreStep::Copy, copied.error()};
    if (*copied != 0) return {StoreStep::Copy, base::Error("exit status " + std::to_string(*copied))};

    if (::fchmod(block.ELFFd.get(), mode & 07777) != 0)
        return {StoreStep::Mode, base::Error("chmod " + elfPath + ": " + base::ErrnoText(errno))};
    return {};
}

void RemoveTempFileDir(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return;
    (void)base::RemoveAll(path.substr(0, slash + 1));
}

}  // namespace subcmd
