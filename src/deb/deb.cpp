#include "deb/deb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/replace.h"
#include "base/writebehind.h"
#include "log/log.h"
#include "sha256/sha256.h"

namespace deb {

namespace {

constexpr size_t kV1RecordSize = 4620;
constexpr uint32_t kV1MaxCert = 4096;
constexpr uint32_t kV1MaxSignature = 512;

// Members at least this long are digested side by side.
constexpr uint64_t kParallelDigestSize = 4u << 20;

constexpr const char* kDecompressError = "decompress deb file error";
constexpr const char* kInsertError = "insert sign file to deb error";

int32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<int32_t>(uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
                                uint32_t{b[at + 3]} << 24);
}

bool isControlName(std::string_view name) { return name.starts_with("control"); }
bool isDataName(std::string_view name) { return name.starts_with("data"); }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The length of the regular file open on `fd`; nothing for anything else.
std::optional<uint64_t> regularSize(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// The digest of one member's data, read straight from the package; an
// absent member has an empty digest. With a copy target, each piece read is
// also written there.
base::Result<std::string> digestMember(int fd, const std::optional<ArMemberSpan>& member, base::WriteBehind* copy) {
    if (!member) return std::string();
    const uint64_t start = member->data;
    auto read = [fd, start, copy](uint64_t pos, std::span<uint8_t> out) -> base::Status {
        if (!base::PreadFull(fd, out, start + pos)) return base::Error("failed to sha256 file");
        if (copy != nullptr) {
            copy->Write(out, start + pos);
            // The package is about to be replaced: its pages leave the cache
            // now, beside the digest, rather than all at once when it goes.
            ::posix_fadvise(fd, static_cast<off_t>(start + pos), static_cast<off_t>(out.size()), POSIX_FADV_DONTNEED);
        }
        return {};
    };
    ASSIGN_OR_RETURN(sha256::StreamDigests digests, sha256::DigestStream(member->size, read, false, start));
    return sha256::ToHex(digests.whole);
}

}  // namespace

base::Result<PackageLayout> ReadPackageLayout(int fd, uint64_t fileSize) {
    // Where the walk stands in what dpkg reads.
    enum class Expect { kDebianBinary, kControl, kData, kRest } expect = Expect::kDebianBinary;
    PackageLayout layout;
    std::string dataPosition;  // the member found there instead of the data member
    std::optional<base::Error> refused;
    auto visit = [&](const ArMemberSpan& m) -> base::Status {
        layout.end = m.end;
        const std::string quoted = "\"" + base::DisplayText(m.name) + "\"";
        switch (expect) {
            case Expect::kDebianBinary:
                if (m.name != "debian-binary") {
                    refused = base::Error("deb package refused: it begins with " + quoted + ", not debian-binary");
                    return *refused;
                }
                expect = Expect::kControl;
                return {};
            case Expect::kControl:
                if (m.name.starts_with("_")) return {};
                if (!isControlName(m.name)) {
                    refused = base::Error("deb package refused: " + quoted + " stands where dpkg reads the control member");
                    return *refused;
                }
                layout.control = m;
                expect = Expect::kData;
                return {};
            case Expect::kData:
                if (m.name.starts_with("_")) return {};
                if (isDataName(m.name)) {
                    layout.data = m;
                    expect = Expect::kRest;
                    return {};
                }
                // No data member where dpkg reads it: what follows is checked
                // as the rest.
                dataPosition = m.name;
                expect = Expect::kRest;
                break;
            case Expect::kRest: break;
        }
        if (isDataName(m.name) && !dataPosition.empty()) {
            refused = base::Error("deb package refused: \"" + base::DisplayText(dataPosition) +
                                  "\" stands where dpkg reads the data member");
            return *refused;
        }
        if (isControlName(m.name) || isDataName(m.name)) {
            const bool control = isControlName(m.name);
            refused = base::Error("deb package refused: extra member " + quoted + " could be taken for the " +
                                      (control ? "control" : "data") + " member",
                                  std::string(), control ? kExtraControlMember : kExtraDataMember);
            return *refused;
        }
        if (m.name == kSignMember && !layout.sign) layout.sign = m;
        return {};
    };
    ArFault fault = ArFault::kNone;
    base::Status walked = WalkArMembers(fd, fileSize, visit, &fault);
    if (refused) return *refused;
    if (!walked && fault == ArFault::kSizeField) return base::Error("deb package refused: " + walked.error().message());
    if (!walked) {
        logging::ToolLogger().Debug("deb file:", walked.error().message());
        return base::Error(kDecompressError, walked.error().message());
    }
    return layout;
}

// The member digests of a package: H_control and H_data.
struct MemberDigests {
    std::string control;
    std::string data;
};

struct DebController::Handle {
    // Where the package was found, when it was given open (found by a walk).
    std::optional<base::FileAt> at;
    bool opened = false;
    // Opened, but not a regular file: nothing is read from it.
    bool notRegular = false;
    base::UniqueFd fd;
    // Worked out once per file: the layout, and both digest texts from it.
    std::optional<base::Result<PackageLayout>> layout;
    std::optional<base::Result<MemberDigests>> digests;
    // The new file of the signed package, when prepared, and the ranges of
    // the package already written into it at their own offsets.
    std::optional<base::FileReplacement> pending;
    std::vector<std::pair<uint64_t, uint64_t>> copied;

    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    void close() {
        fd.reset();
        opened = false;
        notRegular = false;
        layout.reset();
        digests.reset();
        pending.reset();
        copied.clear();
    }
};

DebController::DebController(std::string path) : path_(std::move(path)), handle_(std::make_shared<Handle>()) {}

DebController::DebController(const base::FileAt& at, base::UniqueFd fd)
    : path_(at.path), handle_(std::make_shared<Handle>()) {
    handle_->at = at;
    handle_->opened = true;
    handle_->fd = std::move(fd);
    if (handle_->fd.get() >= 0 && !regularSize(handle_->fd.get())) {
        handle_->fd.reset();
        handle_->notRegular = true;
    }
}

base::Result<base::FileReplacement> DebController::newFile() const {
    if (handle_->at) return base::FileReplacement::CreateAt(*handle_->at, handle_->fd.get());
    return base::FileReplacement::Create(path_);
}

DebController NewDebController(const std::string& path) { return DebController(path); }

const DebController::Handle& DebController::open() const {
    if (!handle_->opened) {
        handle_->opened = true;
        // Not blocking: a FIFO given as the package must not hang the tools.
        handle_->fd.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (handle_->fd.get() >= 0 && !regularSize(handle_->fd.get())) {
            handle_->fd.reset();
            handle_->notRegular = true;
        }
    }
    return *handle_;
}

base::Status DebController::Open() const {
    if (open().notRegular) return base::Error("deb file " + base::DisplayText(path_) + " is not a regular file");
    return {};
}

base::Status DebController::Lock() const {
    for (int attempt = 0; attempt < 100; ++attempt) {
        RETURN_IF_ERROR(Open());
        const Handle& h = open();
        if (h.fd.get() < 0) return {};
        while (::flock(h.fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return base::Error("lock " + path_ + ": " + base::ErrnoText(errno));
        }
        // A package found by a walk is never opened again by its path.
        if (h.at) return base::StillAt(*h.at, h.fd.get());
        struct stat locked {}, now {};
        if (::fstat(h.fd.get(), &locked) != 0 || ::stat(path_.c_str(), &now) != 0 || sameFile(locked, now)) return {};
        // Another signer replaced the package while this one waited: its
        // signature is in the file now at the path.
        handle_->close();
    }
    return base::Error("lock " + path_ + ": the file keeps being replaced");
}

namespace {

// The member `name` of the package open on `fd`; nothing when it is not
// there, or the archive is malformed before it (the reason goes to the
// debug log, and `refusal` gets the refusal of a malformed size field).
std::optional<std::vector<uint8_t>> findMember(int fd, const std::string& name, std::optional<base::Error>* refusal) {
    const auto size = regularSize(fd);
    if (!size) return std::nullopt;
    ArFault fault = ArFault::kNone;
    auto found = FindArMember(fd, *size, name, &fault);
    if (!found) {
        logging::ToolLogger().Debug("deb file:", found.error().message());
        if (fault == ArFault::kSizeField && refusal != nullptr && !*refusal)
            *refusal = base::Error("deb package refused: " + found.error().message());
        return std::nullopt;
    }
    return std::move(*found);
}

}  // namespace

base::Result<std::vector<uint8_t>> DebController::ExtractFile(const std::string& name) const {
    const Handle& h = open();
    if (h.fd.get() < 0) return base::Error("open deb error");
    std::optional<std::vector<uint8_t>> data = findMember(h.fd.get(), name, nullptr);
    if (!data) return base::Error("the extracted file was not found in the deb package");
    return std::move(*data);
}

SignMembers DebController::CheckSignVersion() const {
    SignMembers members;
    const Handle& h = open();
    if (h.fd.get() < 0) return members;
    members.v1 = findMember(h.fd.get(), kSignV1Member, &members.refusal);
    members.v2 = findMember(h.fd.get(), kSignMember, &members.refusal);
    members.found = members.v1.has_value() || members.v2.has_value();
    return members;
}

namespace {

// The member digests of the package open on `fd`, laid out as `layout`
// says. With `copy`, the two members are also written into the new file;
// `copied` gets their ranges.
base::Result<MemberDigests> digestMembers(int fd, const PackageLayout& layout, base::WriteBehind* copy,
                                          std::vector<std::pair<uint64_t, uint64_t>>* copied) {
    // Two large members are digested at once, one on each core.
    base::Result<std::string> control = std::string();
    std::thread beside;
    const bool together = layout.control && layout.data && layout.control->size >= kParallelDigestSize &&
                          layout.data->size >= kParallelDigestSize;
    if (together) {
        beside = std::thread([&] { control = digestMember(fd, layout.control, copy); });
    } else {
        control = digestMember(fd, layout.control, copy);
    }
    base::Result<std::string> data = digestMember(fd, layout.data, copy);
    if (beside.joinable()) beside.join();
    if (!control) return control.error();
    if (!data) return data.error();
    if (copy != nullptr && !copy->failed()) {
        for (const auto& member : {layout.control, layout.data})
            if (member) copied->emplace_back(member->data, member->data + member->size);
    }
    return MemberDigests{std::move(*control), std::move(*data)};
}

}  // namespace

base::Status DebController::CheckReadable() const {
    const base::Result<PackageLayout>& walked = layout();
    if (!walked) return walked.error();
    return {};
}

base::Status DebController::CheckSignable() const {
    const base::Result<PackageLayout>& walked = layout();
    if (!walked) return walked.error();
    if (!walked->control) return base::Error("deb package refused: it has no control member");
    return {};
}

const base::Result<PackageLayout>& DebController::layout() const {
    const Handle& h = open();
    if (!handle_->layout) {
        const auto size = regularSize(h.fd.get());
        if (size) {
            handle_->layout = ReadPackageLayout(h.fd.get(), *size);
        } else {
            handle_->layout = base::Result<PackageLayout>(base::Error(kDecompressError));
        }
    }
    return *handle_->layout;
}

base::Result<std::string> DebController::CalcHashByAr(int mode) const {
    const Handle& h = open();
    if (!handle_->digests) {
        const base::Result<PackageLayout>& laidOut = layout();
        if (!laidOut) {
            handle_->digests = laidOut.error();
        } else {
            std::optional<base::WriteBehind> target;
            if (handle_->pending) target.emplace(handle_->pending->fd());
            handle_->digests = digestMembers(h.fd.get(), *laidOut, target ? &*target : nullptr, &handle_->copied);
        }
    }
    const base::Result<MemberDigests>& digests = *handle_->digests;
    if (!digests) return digests.error();
    switch (mode) {
        case 0: return digests->control + digests->data;
        case 1: return digests->control + "-" + digests->data;
        default: return std::string();
    }
}

base::Status DebController::Sign(const std::string& signFile) const {
    auto data = base::ReadFile(signFile, base::kMaxSignatureFileBytes);
    if (!data) {
        logging::ToolLogger().Debug(data.error().message());
        return base::Error(kInsertError);
    }
    return SignData(std::string(base::BaseName(signFile)),
                    std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

void DebController::PrepareSign() const {
    const Handle& h = open();
    if (h.fd.get() < 0 || handle_->pending || handle_->digests || !layout()) return;
    auto replacement = newFile();
    // Whatever stands in the way is reported when the member is inserted.
    if (!replacement || !replacement->StillNames(h.fd.get())) return;
    handle_->pending.emplace(std::move(*replacement));
}

base::Status DebController::SignData(const std::string& name, std::string_view data) const {
    auto& logger = logging::ToolLogger();
    auto fail = [&](const std::string& why) {
        logger.Debug("insert", name, "into", path_ + ":", why);
        return base::Error(kInsertError);
    };
    auto header = NewArHeader(name, data.size());
    if (!header) return fail(header.error().message());
    const Handle& h = open();
    const auto size = regularSize(h.fd.get());
    if (!size) return fail("not a readable regular file");

    // Where the member of that name stands, and where the archive ends.
    std::optional<ArMemberSpan> old;
    uint64_t end = kArGlobalHeaderSize;
    base::Status walked = WalkArMembers(h.fd.get(), *size, [&](const ArMemberSpan& m) -> base::Status {
        if (m.name == name && !old) old = m;
        end = m.end;
        return {};
    });
    if (!walked) return fail(walked.error().message());

    // The new file, prepared with the members digested in it, or made now.
    std::vector<std::pair<uint64_t, uint64_t>> copied;
    if (!handle_->pending) {
        auto made = newFile();
        if (!made) {
            if (handle_->at && made.error().message() == base::kChangedDuringRun) return made.error();
            return fail(made.error().message());
        }
        handle_->pending.emplace(std::move(*made));
    } else {
        copied = handle_->copied;
    }
    base::FileReplacement& replacement = *handle_->pending;
    if (!replacement.StillNames(h.fd.get())) {
        handle_->pending.reset();
        if (handle_->at) return base::Error(base::kChangedDuringRun);
        return base::Error("deb file " + path_ + " was replaced by another file during signing; it is left as it is");
    }

    // The new file: the members before, the new member, the members after.
    // Ranges already written while they were digested are not copied again.
    const int out = replacement.fd();
    uint64_t pos = 0;
    auto copy = [&](uint64_t from, uint64_t length) -> base::Status {
        uint64_t at = from;
        const uint64_t until = from + length;
        for (const auto& [doneFrom, doneTo] : copied) {
            if (doneTo <= at || doneFrom >= until) continue;
            if (doneFrom > at) RETURN_IF_ERROR(base::CopyRange(h.fd.get(), at, out, pos + (at - from), doneFrom - at));
            at = std::max(at, doneTo);
        }
        if (at < until) RETURN_IF_ERROR(base::CopyRange(h.fd.get(), at, out, pos + (at - from), until - at));
        pos += length;
        return {};
    };
    auto write = [&](std::string_view bytes) -> base::Status {
        if (!base::PwriteAll(out, bytes, pos)) return base::Error("write: " + base::ErrnoText(errno));
        pos += bytes.size();
        return {};
    };
    base::Status written = copy(0, old ? old->header : end);
    // The last member may lack its pad byte: the new one must start even.
    if (written && !old && (end & 1) != 0) written = write("\n");
    if (written) written = write(*header);
    if (written) written = write(data);
    if (written && (data.size() & 1) != 0) written = write("\n");
    if (written && old) written = copy(old->end, end - old->end);

    if (!written) handle_->pending.reset();
    if (!written) return fail(written.error().message());

    bool replacedWhole = false;
    base::Status committed = replacement.Commit(replacement.original().st_mode, &replacedWhole);
    handle_->pending.reset();
    if (!committed) return fail(committed.error().message());
    // The path names the new file now: later operations read that one.
    if (replacedWhole) handle_->close();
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
