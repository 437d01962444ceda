#include "signfile/elfstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/writebehind.h"
#include "log/log.h"

namespace signfile {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

elf::Opened OpenELFForSigning(const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Only a regular file is locked and read: a FIFO is not waited on.
        elf::OpenedFile file = elf::OpenRegularFile(path);
        if (file.code != 0) return elf::Opened{nullptr, file.code, std::move(file.cause)};
        base::UniqueFd fd = std::move(file.fd);
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                logging::ToolLogger().Debug("lock", path + ":", base::ErrnoText(errno));
                return elf::NewELFObject(std::move(fd));
            }
        }
        // Another run replaced the file while this one waited: its
        // signature is in the file the path names now.
        struct stat locked {}, now {};
        if (::fstat(fd.get(), &locked) != 0 || ::stat(path.c_str(), &now) != 0 || sameFile(locked, now))
            return elf::NewELFObject(std::move(fd));
    }
    return elf::NewELFObject(path);
}

base::Result<ElfSigning> ElfSigning::Prepare(elf::ELFBlock& block, const std::string& path) {
    ElfSigning signing;
    signing.block_ = &block;
    signing.path_ = path;
    ASSIGN_OR_RETURN(base::FileReplacement replacement, base::FileReplacement::Create(path));
    signing.replacement_ = std::make_unique<base::FileReplacement>(std::move(replacement));
    RETURN_IF_ERROR(signing.stillTheFile());
    return signing;
}

base::Result<ElfSigning> ElfSigning::PrepareAt(elf::ELFBlock& block, const base::FileAt& at) {
    ElfSigning signing;
    signing.block_ = &block;
    signing.path_ = at.path;
    signing.anchored_ = true;
    ASSIGN_OR_RETURN(base::FileReplacement replacement, base::FileReplacement::CreateAt(at, block.ELFFd.get()));
    signing.replacement_ = std::make_unique<base::FileReplacement>(std::move(replacement));
    return signing;
}

base::Status ElfSigning::stillTheFile() const {
    if (anchored_) {
        if (replacement_->StillNames(block_->ELFFd.get())) return {};
        return base::Error(base::kChangedDuringRun);
    }
    // The path as given, links and all, must still lead to the file.
    struct stat opened {}, now {};
    if (replacement_->StillNames(block_->ELFFd.get()) && ::fstat(block_->ELFFd.get(), &opened) == 0 &&
        ::stat(path_.c_str(), &now) == 0 && sameFile(opened, now))
        return {};
    return base::Error("ELF file " + path_ + " was replaced by another file during signing; it is left as it is");
}

base::Result<sha256::StreamDigests> ElfSigning::DigestCode(const elf::CodeLayout& layout, bool chunked,
                                                           bool writeAlong) {
    const elf::ELFBlock& block = *block_;
    std::optional<base::WriteBehind> along;
    if (writeAlong) along.emplace(replacement_->fd());
    auto read = [&](uint64_t pos, std::span<uint8_t> out) -> base::Status {
        RETURN_IF_ERROR(block.ReadCodeData(layout, pos, out));
        if (!along) return {};
        // The piece, range by range, at its own offsets in the new file.
        return layout.ForEachPiece(pos, out.size(), [&](uint64_t offset, size_t at, size_t take) -> base::Status {
            along->Write(out.subspan(at, take), offset);
            // The old file is about to be replaced: its pages leave the cache
            // now, beside the digests, rather than all at once when it goes.
            ::posix_fadvise(block.ELFFd.get(), static_cast<off_t>(offset), static_cast<off_t>(take),
                            POSIX_FADV_DONTNEED);
            return {};
        });
    };
    auto digests = sha256::DigestStream(layout.size, read, chunked);
    const bool wrote = along && !along->failed();
    along.reset();  // the flushing thread ends here
    if (digests && wrote) written_ = layout.ranges;
    return digests;
}

base::Status ElfSigning::imageKept() const {
    if (!image_) return {};
    auto parsed = elf::File::Parse(replacement_->fd());
    auto image = parsed ? elf::ImageDigest(*parsed) : base::Result<std::vector<uint8_t>>(parsed.error());
    if (image && *image == *image_) return {};
    return base::Error("signing would change the program headers or data the signature covers",
                       image ? std::string() : image.error().message());
}

StoreResult ElfSigning::StoreSection(mode_t mode) {
    if (auto same = stillTheFile(); !same) return {StoreStep::Copy, same.error()};
    if (auto written = block_->ELFUpdateSection(block_->ELFFd.get(), replacement_->fd(), kSigSection, written_);
        !written) {
        return {StoreStep::Insert, written.error()};
    }
    if (auto kept = imageKept(); !kept) return {StoreStep::Insert, kept.error()};
    if (auto same = stillTheFile(); !same) return {StoreStep::Copy, same.error()};
    if (auto committed = replacement_->Commit(mode); !committed) return {StoreStep::Copy, committed.error()};
    return {};
}

base::Status ElfSigning::StoreAppended(int64_t size, int64_t oldLength) {
    RETURN_IF_ERROR(stillTheFile());
    RETURN_IF_ERROR(replacement_->CopyFromTarget());
    RETURN_IF_ERROR(block_->UpdateSignV2(replacement_->fd(), path_, size, oldLength));
    RETURN_IF_ERROR(imageKept());
    RETURN_IF_ERROR(stillTheFile());
    return replacement_->Commit(replacement_->original().st_mode);
}

}  // namespace signfile
