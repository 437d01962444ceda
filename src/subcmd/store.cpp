/*
 * Stores a signature in an ELF file by building a replacement file, letting the ELF block write
 * the signed content into its descriptor, and committing it over the original path last. Until the
 * commit the original keeps its content, and an early return leaves the replacement uncommitted.
 * The section form reports which step failed, the appended form only the error.
 */
#include "subcmd/store.h"

#include "base/files.h"
#include "base/replace.h"

namespace subcmd {

namespace {

// The section name as the writer takes it: with its terminating zero byte.
constexpr std::string_view kSigSection(".sig\0", 5);

}  // namespace

StoreResult StoreSigSection(elf::ELFBlock& block, const std::string& elfPath, mode_t mode) {
    auto replacement = base::FileReplacement::Create(elfPath);
    // Both creating and committing the replacement count as Copy; only writing the section counts
    // as Insert.
    if (!replacement) return {StoreStep::Copy, replacement.error()};
    if (auto written = block.ELFUpdateSection(elfPath, replacement->fd(), kSigSection); !written)
        return {StoreStep::Insert, written.error()};
    if (auto committed = replacement->Commit(mode); !committed) return {StoreStep::Copy, committed.error()};
    return {};
}

base::Status StoreAppendedSignature(const elf::ELFBlock& block, const std::string& elfPath, int64_t size,
                                    int64_t oldLength) {
    ASSIGN_OR_RETURN(base::FileReplacement replacement, base::FileReplacement::Create(elfPath));
    // The replacement must hold the whole original before UpdateSignV2 works on it with the old
    // size and signature length.
    RETURN_IF_ERROR(replacement.CopyFromTarget());
    RETURN_IF_ERROR(block.UpdateSignV2(replacement.fd(), elfPath, size, oldLength));
    return replacement.Commit(replacement.original().st_mode);
}

// The whole directory goes, not just the file: "/tmp/a/x.pem" removes "/tmp/a/". Pass only paths
// whose directory holds nothing else of value; a name without a slash does nothing.
void RemoveTempFileDir(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return;
    (void)base::RemoveAll(path.substr(0, slash + 1));
}

}  // namespace subcmd
