/*
 * Stores a signature section in an ELF file, either by writing into the file itself or by building
 * a new file that takes its place. OpenELFForSigning locks the file and cuts off what a stopped
 * signing left behind. Prepare or PrepareAt then chooses between the two ways, DigestCode reads
 * the code data and may copy it into the new file as it goes, and StoreSection or StoreAppended
 * completes the change. Since another program can replace the file meanwhile, the check that the
 * path still leads to the opened file is repeated between these steps.
 */
#include "signfile/elfstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/writebehind.h"
#include "log/log.h"

namespace signfile {

namespace {

// Inode numbers are unique only within one device, so both values must match.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

base::Status FinishUnfinishedSigning(int fd, const std::string& path) {
    const std::optional<uint64_t> keep = elf::UnfinishedUpdateSize(fd);
    if (!keep) return {};
    logging::ToolLogger().Info("an earlier signing of", path, "was stopped part-way; the file is cut to", *keep,
                               "bytes");
    auto writable = base::ReopenForWriting(fd);
    if (!writable) {
        return base::Error("an earlier signing of " + path + " was stopped part-way and the file cannot be tidied",
                           writable.error().message());
    }
    // The cut is flushed before success is reported. A failed ftruncate skips fdatasync, so errno
    // belongs to the call that failed.
    if (::ftruncate(writable->get(), static_cast<off_t>(*keep)) != 0 || ::fdatasync(writable->get()) != 0) {
        return base::Error("an earlier signing of " + path + " was stopped part-way and the file cannot be tidied",
                           base::ErrnoText(errno));
    }
    return {};
}

elf::Opened OpenELFForSigning(const std::string& path) {
    // Each round opens the path afresh, and the bound keeps a path that is replaced again and
    // again from holding the loop forever.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Only a regular file is locked and read: a FIFO is not waited on.
        elf::OpenedFile file = elf::OpenRegularFile(path);
        if (file.code != 0) return elf::Opened{nullptr, file.code, std::move(file.cause)};
        base::UniqueFd fd = std::move(file.fd);
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                // A file that cannot be locked, as on a file system without flock, is still
                // opened; the tidying below is then not done.
                logging::ToolLogger().Debug("lock", path + ":", base::ErrnoText(errno));
                return elf::NewELFObject(std::move(fd));
            }
        }
        // Another run replaced the file while this one waited: its
        // signature is in the file the path names now.
        struct stat locked {}, now {};
        // Only a proven mismatch leads to another round; if either call fails, the locked file is
        // used. On a mismatch fd leaves its scope, which closes the old file and gives up its
        // lock.
        if (::fstat(fd.get(), &locked) != 0 || ::stat(path.c_str(), &now) != 0 || sameFile(locked, now)) {
            // Done under the lock: without it, the half-written state of a signing still running
            // elsewhere could be taken for an abandoned one and cut off.
            if (auto finished = FinishUnfinishedSigning(fd.get(), path); !finished) {
                return elf::Opened{nullptr, -1, finished.error()};
            }
            return elf::NewELFObject(std::move(fd));
        }
    }
    return elf::NewELFObject(path);
}

// An invalid inPlace_ after openInPlace is the signal that a new file is needed. The result keeps
// a pointer to block, which must outlive it. The last check catches a path that changed while the
// files were being opened.
base::Result<ElfSigning> ElfSigning::Prepare(elf::ELFBlock& block, const std::string& path, bool appended) {
    ElfSigning signing;
    signing.block_ = &block;
    signing.path_ = path;
    signing.openInPlace(appended);
    if (!signing.inPlace_.valid()) RETURN_IF_ERROR(signing.makeReplacement());
    RETURN_IF_ERROR(signing.stillTheFile());
    return signing;
}

base::Result<ElfSigning> ElfSigning::PrepareAt(elf::ELFBlock& block, const base::FileAt& at, bool appended) {
    ElfSigning signing;
    signing.block_ = &block;
    signing.path_ = at.path;
    // Set before the calls below, because makeReplacement and stillTheFile choose their way of
    // naming the file by it.
    signing.at_ = at;
    signing.openInPlace(appended);
    if (!signing.inPlace_.valid()) RETURN_IF_ERROR(signing.makeReplacement());
    RETURN_IF_ERROR(signing.stillTheFile());
    return signing;
}

void ElfSigning::openInPlace(bool appended) {
    appended_ = appended;
    // Leaving inPlace_ unset makes Prepare create a replacement, which StoreAppended uses without
    // testing for it.
    if (appended) return;
    const int fd = block_->ELFFd.get();
    auto& log = logging::ToolLogger();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    // Writing a file takes its set-ID bits away (unless the writer may keep
    // them) and always its file capabilities: such a file is replaced by a
    // new one that is given them.
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) {
        log.Debug(path_, "has set-ID bits: a new file is made for it");
        return;
    }
    // A size of 0 asks for the attribute's length alone, so a result of 0 or more means it exists,
    // and ERANGE is taken the same way. Other errors, such as ENODATA where there is none, let the
    // in-place way go on.
    if (::fgetxattr(fd, "security.capability", nullptr, 0) >= 0 || errno == ERANGE) {
        log.Debug(path_, "has file capabilities: a new file is made for it");
        return;
    }
    auto writable = base::ReopenForWriting(fd);
    if (!writable) {
        log.Debug(path_, ":", writable.error().message(), "; a new file is made for it");
        return;
    }
    inPlace_ = std::move(*writable);
}

base::Status ElfSigning::makeReplacement() {
    if (at_) {
        ASSIGN_OR_RETURN(base::FileReplacement replacement,
                         base::FileReplacement::CreateAt(*at_, block_->ELFFd.get()));
        replacement_ = std::make_unique<base::FileReplacement>(std::move(replacement));
    } else {
        ASSIGN_OR_RETURN(base::FileReplacement replacement, base::FileReplacement::Create(path_));
        replacement_ = std::make_unique<base::FileReplacement>(std::move(replacement));
    }
    return {};
}

base::Status ElfSigning::stillTheFile() const {
    const int fd = block_->ELFFd.get();
    if (at_) {
        // A replacement makes this check itself; without one, the stored location is compared with
        // the open file directly.
        if (replacement_ ? replacement_->StillNames(fd) : bool(base::StillAt(*at_, fd))) return {};
        return base::Error(base::kChangedDuringRun);
    }
    // The path as given, links and all, must still lead to the file.
    struct stat opened {}, now {};
    // stat follows symbolic links, so a link redirected to another file is noticed as well. A
    // failing stat call counts as a replaced file.
    if ((!replacement_ || replacement_->StillNames(fd)) && ::fstat(fd, &opened) == 0 &&
        ::stat(path_.c_str(), &now) == 0 && sameFile(opened, now))
        return {};
    return base::Error("ELF file " + path_ + " was replaced by another file during signing; it is left as it is");
}

base::Result<sha256::StreamDigests> ElfSigning::DigestCode(const elf::CodeLayout& layout, bool chunked) {
    const elf::ELFBlock& block = *block_;
    std::optional<base::WriteBehind> along;
    // Copying along is for a new file built section-wise. In-place signing has no second file, and
    // StoreAppended copies the whole target itself.
    if (replacement_ && !appended_) along.emplace(replacement_->fd());
    auto read = [&](uint64_t pos, std::span<uint8_t> out) -> base::Status {
        RETURN_IF_ERROR(block.ReadCodeData(layout, pos, out));
        if (!along) return {};
        // The piece, range by range, at its own offsets in the new file.
        return layout.ForEachPiece(pos, out.size(), [&](uint64_t offset, size_t at, size_t take) -> base::Status {
            // The argument at counts within out, while offset counts within the file; they drift
            // apart where the code data's ranges leave gaps.
            along->Write(out.subspan(at, take), offset);
            // The old file is about to be replaced: its pages leave the cache
            // now, beside the digests, rather than all at once when it goes.
            ::posix_fadvise(block.ELFFd.get(), static_cast<off_t>(offset), static_cast<off_t>(take),
                            POSIX_FADV_DONTNEED);
            return {};
        });
    };
    // The buffers sit where the code data starts within a page, for fast
    // copies out of the page cache.
    const uint64_t start = layout.ranges.empty() ? 0 : layout.ranges.front().offset;
    auto digests = sha256::DigestStream(layout.size, read, chunked, start);
    const bool wrote = along && !along->failed();
    along.reset();  // the flushing thread ends here
    // A failed copy does not fail the digests: written_ is merely left as it was, and StoreSection
    // passes that on instead of these ranges.
    if (digests && wrote) written_ = layout.ranges;
    return digests;
}

base::Status ElfSigning::imageKept() const {
    if (!image_) return {};
    auto parsed = elf::File::Parse(replacement_->fd());
    // A parse error is carried on as a failed digest, so one test below covers both. The message
    // has a detail only when no digest could be made, not when two digests differ.
    auto image = parsed ? elf::ImageDigest(*parsed) : base::Result<std::vector<uint8_t>>(parsed.error());
    if (image && *image == *image_) return {};
    return base::Error("signing would change the program headers or data the signature covers",
                       image ? std::string() : image.error().message());
}

base::Status ElfSigning::signedAsAsked(const elf::File& file) const {
    size_t found = 0;
    // The loop does not stop at the first match, so that a second .sig section is counted and
    // refused like a missing one.
    for (const elf::Section& section : file.sections()) {
        if (section.name != ".sig") continue;
        ++found;
        auto contents = file.SectionData(section);
        if (!contents || *contents != block_->data) {
            return base::Error("the signed file does not read back the signature it was given");
        }
    }
    if (found != 1) return base::Error("the signed file does not read back the signature it was given");
    // The image digest: the update writes nothing it takes.
    return {};
}

// The step in the result tells where it failed: Copy for a replaced file or trouble making or
// committing the new one, Insert for writing the section or checking the image. A default result
// means success.
StoreResult ElfSigning::StoreSection(mode_t mode) {
    if (auto same = stillTheFile(); !same) return {StoreStep::Copy, same.error()};
    if (inPlace_.valid()) {
        elf::InPlaceSteps steps;
        steps.stillTheFile = [this] { return stillTheFile(); };
        steps.checkResult = [this](const elf::File& file) { return signedAsAsked(file); };
        if (diskGate_ != nullptr) {
            // The gate is entered when a disk wait begins and left when it ends, as the flag
            // tells.
            steps.diskWait = [gate = diskGate_](bool waiting) { waiting ? gate->Enter() : gate->Leave(); };
        }
        auto updated = block_->UpdateSectionInPlace(block_->ELFFd.get(), inPlace_.get(), kSigSection, steps);
        if (!updated) {
            // A replaced file is reported as such, ahead of whatever error the update itself gave.
            if (auto same = stillTheFile(); !same) return {StoreStep::Copy, same.error()};
            return {StoreStep::Insert, updated.error()};
        }
        if (*updated == elf::InPlaceOutcome::kDone) {
            storedInPlace_ = true;
            return {};
        }
        // A new file after all: the file is as it was.
        inPlace_.reset();
        // DigestCode ran without a replacement in this case and copied nothing, so written_ names
        // no ranges from it and the new file starts from nothing.
        if (auto made = makeReplacement(); !made) return {StoreStep::Copy, made.error()};
    }
    if (auto written = block_->ELFUpdateSection(block_->ELFFd.get(), replacement_->fd(), kSigSection, written_);
        !written) {
        return {StoreStep::Insert, written.error()};
    }
    // Both checks come before Commit, while the old file is still in place and an error can leave
    // it untouched.
    if (auto kept = imageKept(); !kept) return {StoreStep::Insert, kept.error()};
    if (auto same = stillTheFile(); !same) return {StoreStep::Copy, same.error()};
    if (auto committed = replacement_->Commit(mode); !committed) return {StoreStep::Copy, committed.error()};
    return {};
}

// Needs an object prepared with appended true, which is sure to have a replacement. The whole
// target is copied first, the signature is added to the copy, and the copy takes the file's place,
// with its original mode, only after both checks pass.
base::Status ElfSigning::StoreAppended(int64_t size, int64_t oldLength) {
    RETURN_IF_ERROR(stillTheFile());
    RETURN_IF_ERROR(replacement_->CopyFromTarget());
    RETURN_IF_ERROR(block_->UpdateSignV2(replacement_->fd(), path_, size, oldLength));
    RETURN_IF_ERROR(imageKept());
    RETURN_IF_ERROR(stillTheFile());
    return replacement_->Commit(replacement_->original().st_mode);
}

}  // namespace signfile
