// Updating a section in the file itself rather than in a copy.
//
// Everything up to the end of the last loadable section keeps its offset
// and its bytes; only the ELF header's section fields and the part of the
// file after that point change. The new part is written in three steps so
// that the file is whole whenever the program stops:
//
//   1. a record of the update at the new end of the file, then the new
//      part laid out past the old end of the file (its section header
//      table pointing at its own copies of the sections), flushed;
//   2. the ELF header pointed at that copy, flushed: the file is now the
//      updated one, laid out further on;
//   3. the new part written at its final place, from the copy, flushed; the
//      ELF header pointed at the final place, flushed; the file cut to its
//      final size.
//
// Stopped before step 2, the file is the old one with bytes past its old
// end; stopped after it, it is a complete updated file. The record at the
// end (UnfinishedUpdateSize) tells the next update which, and how much of
// the file to keep: the header names the copy, or it and the final part
// are as the record's digest of them says (the updated file, final), or
// else it is the old one.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/files.h"
#include "elf/elf.h"
#include "log/log.h"
#include "ossl/ossl.h"
#include "overflow/overflow.h"

namespace elf {

namespace {

using base::Error;
using base::Status;

constexpr size_t kRecordSize = 128;
constexpr size_t kCheckAt = kRecordSize - 8;
constexpr char kRecordMagic[16] = "BRIMOR-INPLACE\2";

// The record of an update under way, at the end of the file.
struct Record {
    uint64_t oldSize = 0;     // the file's size before the update
    uint64_t stagedBase = 0;  // where the copy of the new part starts
    uint64_t stagedEnd = 0;   // where it ends (the record follows it)
    uint64_t finalEnd = 0;    // the updated file's size
    uint64_t tailStart = 0;   // where the final part starts
    // SHA-256 of the updated file's ELF header and final part.
    std::array<uint8_t, 32> finalDigest{};
};

void putLe(uint8_t* at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t getLe(const uint8_t* at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

// The first 8 bytes of the SHA-256 of the record's fields: a torn or
// stray record does not pass.
bool recordCheck(const uint8_t* bytes, uint8_t* out) {
    std::array<uint8_t, 32> digest{};
    unsigned int len = 0;
    if (EVP_Digest(bytes, kCheckAt, digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) return false;
    std::memcpy(out, digest.data(), 8);
    return true;
}

std::optional<std::array<uint8_t, kRecordSize>> encode(const Record& r) {
    std::array<uint8_t, kRecordSize> bytes{};
    std::memcpy(bytes.data(), kRecordMagic, sizeof kRecordMagic);
    putLe(bytes.data() + 16, r.oldSize);
    putLe(bytes.data() + 24, r.stagedBase);
    putLe(bytes.data() + 32, r.stagedEnd);
    putLe(bytes.data() + 40, r.finalEnd);
    putLe(bytes.data() + 48, r.tailStart);
    std::memcpy(bytes.data() + 56, r.finalDigest.data(), r.finalDigest.size());
    if (!recordCheck(bytes.data(), bytes.data() + kCheckAt)) return std::nullopt;
    return bytes;
}

std::optional<Record> decode(const std::array<uint8_t, kRecordSize>& bytes) {
    if (std::memcmp(bytes.data(), kRecordMagic, sizeof kRecordMagic) != 0) return std::nullopt;
    uint8_t check[8];
    if (!recordCheck(bytes.data(), check) || std::memcmp(check, bytes.data() + kCheckAt, 8) != 0) return std::nullopt;
    Record r;
    r.oldSize = getLe(bytes.data() + 16);
    r.stagedBase = getLe(bytes.data() + 24);
    r.stagedEnd = getLe(bytes.data() + 32);
    r.finalEnd = getLe(bytes.data() + 40);
    r.tailStart = getLe(bytes.data() + 48);
    std::memcpy(r.finalDigest.data(), bytes.data() + 56, r.finalDigest.size());
    return r;
}

// e_shoff of the ELF header at the start of `fd`.
std::optional<uint64_t> headerShoff(int fd) {
    std::array<uint8_t, 64> h{};
    if (!base::PreadFull(fd, h, 0)) return std::nullopt;
    if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return std::nullopt;
    const bool be = h[5] == 2;
    if (h[5] != 1 && !be) return std::nullopt;
    auto read = [&](size_t at, int width) {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i) {
            const uint8_t b = h[at + static_cast<size_t>(be ? i : width - 1 - i)];
            v = (v << 8) | b;
        }
        return v;
    };
    if (h[4] == 1) return read(32, 4);
    if (h[4] == 2) return read(40, 8);
    return std::nullopt;
}

Status written(const base::IoOutcome& outcome, const char* what) {
    if (outcome) return {};
    return Error(std::string(what) + ": " + base::ErrnoText(outcome.error != 0 ? outcome.error : EIO));
}


Status writeZeros(int fd, uint64_t to, uint64_t len) {
    static const std::vector<uint8_t> zeros(1 << 16, 0);
    while (len > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(len, zeros.size()));
        RETURN_IF_ERROR(written(base::PwriteFull(fd, std::span(zeros.data(), chunk), to), "write"));
        to += chunk;
        len -= chunk;
    }
    return {};
}

bool isHeaderWrite(const PlannedWrite& w, uint64_t ehdrSize) {
    return w.kind == PlannedWrite::Kind::kBytes && w.offset == 0 && w.length == ehdrSize;
}

const PlannedWrite* headerWrite(const UpdatePlan& plan, uint64_t ehdrSize) {
    const PlannedWrite* found = nullptr;
    for (const auto& w : plan.writes) {
        if (!isHeaderWrite(w, ehdrSize)) continue;
        if (found != nullptr) return nullptr;
        found = &w;
    }
    return found;
}

// The writes of `plan` that change the file, the ELF header's aside; bytes
// that follow each other (the section header entries) in one write.
std::vector<PlannedWrite> changes(const UpdatePlan& plan, uint64_t ehdrSize) {
    std::vector<PlannedWrite> out;
    for (const auto& w : plan.writes) {
        if (w.kind == PlannedWrite::Kind::kHome || w.length == 0 || isHeaderWrite(w, ehdrSize)) continue;
        if (!out.empty() && w.kind == PlannedWrite::Kind::kBytes && out.back().kind == PlannedWrite::Kind::kBytes &&
            out.back().offset + out.back().length == w.offset) {
            out.back().bytes.insert(out.back().bytes.end(), w.bytes.begin(), w.bytes.end());
            out.back().length += w.length;
            continue;
        }
        out.push_back(w);
    }
    return out;
}

// Makes a write of the staged copy or of the final part. Zero bytes past
// `holeFrom` are not written: nothing was ever written there, and the file
// reads zeros there already. `copyShift`: the input's bytes a copy takes
// are read that much further on (from the staged copy), or from their own
// place when it is 0.
Status make(int readFd, int writeFd, const PlannedWrite& w, uint64_t holeFrom, uint64_t copyShift) {
    switch (w.kind) {
        case PlannedWrite::Kind::kHome: return {};
        case PlannedWrite::Kind::kBytes:
            return written(base::PwriteFull(writeFd, std::span(w.bytes.data(), w.bytes.size()), w.offset), "write");
        case PlannedWrite::Kind::kZeros:
            if (w.offset >= holeFrom) return {};
            return writeZeros(writeFd, w.offset, std::min(w.length, holeFrom - w.offset));
        case PlannedWrite::Kind::kCopy: {
            const uint64_t from = copyShift != 0 ? w.offset + copyShift : w.source;
            return base::CopyRange(readFd, from, writeFd, w.offset, w.length);
        }
    }
    return {};
}

bool powerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Where the ELF structure the header describes ends: its header tables,
// its sections' bytes and its segments' bytes.
std::optional<uint64_t> structureEnd(const File& file) {
    const FileHeader& h = file.header();
    uint64_t end = file.headerSize();
    auto reach = [&](uint64_t offset, uint64_t length) {
        const auto to = overflow::AddOffsets(offset, length);
        if (!to) return false;
        end = std::max(end, *to);
        return true;
    };
    const auto shTable = overflow::MulOffsets(h.shnum, file.sectionHeaderSize());
    const auto phTable = overflow::MulOffsets(h.phnum, file.programHeaderSize());
    if (!shTable || !phTable || !reach(h.shoff, *shTable) || !reach(h.phoff, *phTable)) return std::nullopt;
    for (const Section& s : file.sections()) {
        if (s.type != SHT_NOBITS && !reach(s.offset, s.fileSize)) return std::nullopt;
    }
    for (const Segment& seg : file.segments()) {
        if (seg.type == PT_LOAD && !reach(seg.offset, seg.filesz)) return std::nullopt;
    }
    return end;
}

using MdCtx = OsslPtr<EVP_MD_CTX>;

// A SHA-256 fed piece by piece.
class Digest {
public:
    Digest() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
    void Add(std::span<const uint8_t> bytes) {
        if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
    }
    // `length` bytes of `fd` from `offset` on.
    bool AddFile(int fd, uint64_t offset, uint64_t length) {
        std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(length, 1u << 20)));
        while (length > 0) {
            std::span<uint8_t> piece(buffer.data(), static_cast<size_t>(std::min<uint64_t>(length, buffer.size())));
            if (!base::PreadFull(fd, piece, offset)) return ok_ = false;
            Add(piece);
            offset += piece.size();
            length -= piece.size();
        }
        return ok_;
    }
    void AddZeros(uint64_t length) {
        static const std::array<uint8_t, 4096> zeros{};
        while (length > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(length, zeros.size()));
            Add(std::span(zeros.data(), n));
            length -= n;
        }
    }
    std::optional<std::array<uint8_t, 32>> Finish() {
        std::array<uint8_t, 32> out{};
        unsigned int len = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != 32) return std::nullopt;
        return out;
    }

private:
    MdCtx ctx_;
    bool ok_ = false;
};

// The digest the record keeps of the updated file: its ELF header, then its
// bytes from `tailStart` to `finalEnd`, as `plan` makes them from `inFd`.
std::optional<std::array<uint8_t, 32>> plannedDigest(int inFd, const UpdatePlan& plan, const PlannedWrite& header,
                                                     uint64_t tailStart, uint64_t finalEnd) {
    Digest digest;
    digest.Add(header.bytes);
    std::vector<const PlannedWrite*> writes;
    for (const auto& w : plan.writes) {
        if (w.length > 0 && w.offset + w.length > tailStart && w.offset < finalEnd) writes.push_back(&w);
    }
    std::stable_sort(writes.begin(), writes.end(),
                     [](const PlannedWrite* a, const PlannedWrite* b) { return a->offset < b->offset; });
    uint64_t at = tailStart;
    for (const PlannedWrite* w : writes) {
        const uint64_t from = std::max(w->offset, tailStart);
        const uint64_t to = std::min(w->offset + w->length, finalEnd);
        if (from < at) return std::nullopt;  // overlapping writes: not laid out as thought
        digest.AddZeros(from - at);
        const uint64_t skip = from - w->offset;
        switch (w->kind) {
            case PlannedWrite::Kind::kHome:
                if (!digest.AddFile(inFd, from, to - from)) return std::nullopt;
                break;
            case PlannedWrite::Kind::kCopy:
                if (!digest.AddFile(inFd, w->source + skip, to - from)) return std::nullopt;
                break;
            case PlannedWrite::Kind::kBytes:
                digest.Add(std::span(w->bytes.data() + skip, static_cast<size_t>(to - from)));
                break;
            case PlannedWrite::Kind::kZeros: digest.AddZeros(to - from); break;
        }
        at = to;
    }
    digest.AddZeros(finalEnd - at);
    return digest.Finish();
}

// The same digest of the file as it is now.
std::optional<std::array<uint8_t, 32>> fileDigest(int fd, uint64_t ehdrSize, uint64_t tailStart, uint64_t finalEnd) {
    Digest digest;
    if (!digest.AddFile(fd, 0, ehdrSize) || !digest.AddFile(fd, tailStart, finalEnd - tailStart)) return std::nullopt;
    return digest.Finish();
}

}  // namespace

std::optional<uint64_t> UnfinishedUpdateSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(2 * kRecordSize)) return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::array<uint8_t, kRecordSize> bytes{};
    if (!base::PreadFull(fd, bytes, size - kRecordSize)) return std::nullopt;
    const std::optional<Record> r = decode(bytes);
    if (!r || r->stagedEnd != size - kRecordSize || r->oldSize > r->stagedBase || r->finalEnd > r->stagedBase ||
        r->stagedBase > r->stagedEnd || r->tailStart > r->finalEnd) {
        return std::nullopt;
    }
    const std::optional<uint64_t> shoff = headerShoff(fd);
    if (!shoff) return std::nullopt;
    // The header names the copy: that is the file, up to the copy's end.
    // Else the header and the final part are the updated file's, or the
    // header was never pointed at the copy: the old file.
    uint64_t keep = r->oldSize;
    if (*shoff >= r->stagedBase) {
        keep = r->stagedEnd;
    } else {
        std::array<uint8_t, 1> klass{};
        if (!base::PreadFull(fd, klass, 4)) return std::nullopt;
        if (fileDigest(fd, klass[0] == 2 ? 64 : 52, r->tailStart, r->finalEnd) == r->finalDigest) keep = r->finalEnd;
    }
    // Only bytes past everything the header describes are ever dropped: a
    // record made up to cut into a file is not followed.
    auto parsed = File::Parse(fd);
    if (!parsed) return std::nullopt;
    const std::optional<uint64_t> end = structureEnd(*parsed);
    if (!end || *end > keep) return std::nullopt;
    return keep;
}

base::Result<InPlaceOutcome> ELFBlock::UpdateSectionInPlace(int readFd, int writeFd, std::string_view name,
                                                            const InPlaceSteps& steps) {
    auto& log = logging::ToolLogger();
    struct stat inStat {};
    if (::fstat(readFd, &inStat) != 0) return Error("stat: " + base::ErrnoText(errno));
    const uint64_t inputSize = static_cast<uint64_t>(inStat.st_size);
    const uint64_t ehdrSize = ELFObj.headerSize();
    // What was written goes to the disk before the next step's first write.
    auto flush = [&steps](int fd) -> Status {
        if (steps.diskWait) steps.diskWait(true);
        const int synced = ::fdatasync(fd);
        const int err = errno;
        if (steps.diskWait) steps.diskWait(false);
        if (synced != 0) return Error("sync: " + base::ErrnoText(err));
        return {};
    };
    auto notPossible = [&](const std::string& why) -> base::Result<InPlaceOutcome> {
        log.Debug("the file is updated in a copy:", why);
        return InPlaceOutcome::kNotPossible;
    };

    ASSIGN_OR_RETURN(UpdatePlan final, PlanUpdateSection(readFd, name));
    const PlannedWrite* finalHeader = headerWrite(final, ehdrSize);
    if (finalHeader == nullptr) return notPossible("no single header write");
    const auto finalChanges = changes(final, ehdrSize);
    if (finalChanges.empty()) return notPossible("nothing after the header changes");
    uint64_t tailStart = UINT64_MAX;
    for (const auto& w : finalChanges) tailStart = std::min(tailStart, w.offset);
    if (tailStart < ehdrSize) return notPossible("a write within the header");
    const uint64_t finalEnd = final.size;
    if (finalEnd < tailStart || finalEnd - tailStart > tailStart) return notPossible("the changed part is the larger");

    // The copy goes past the old end and past the final end, moved by a
    // multiple of every section's alignment so that it is laid out alike.
    uint64_t granule = 4096;
    for (const Section& s : ELFObj.sections()) {
        if (s.addralign <= 1) continue;
        if (!powerOfTwo(s.addralign) || s.addralign > (1u << 20)) return notPossible("an odd section alignment");
        granule = std::max(granule, s.addralign);
    }
    const uint64_t base = std::max(inputSize, finalEnd);
    const uint64_t shift = (base - tailStart + granule - 1) / granule * granule;
    auto stagedPlan = PlanUpdateSection(readFd, name, shift);
    if (!stagedPlan) return notPossible(stagedPlan.error().message());
    const UpdatePlan& staged = *stagedPlan;
    const PlannedWrite* stagedHeader = headerWrite(staged, ehdrSize);
    if (stagedHeader == nullptr) return notPossible("no single header write in the copy");
    const auto stagedChanges = changes(staged, ehdrSize);
    // The copy must leave the old file's bytes alone, and hold each copied
    // range of the final part at the same place, moved.
    std::map<uint64_t, const PlannedWrite*> stagedAt;
    for (const auto& w : stagedChanges) {
        if (w.offset < (w.kind == PlannedWrite::Kind::kZeros ? inputSize : base)) {
            return notPossible("the copy would write within the old file");
        }
        stagedAt[w.offset] = &w;
    }
    for (const auto& w : finalChanges) {
        auto found = stagedAt.find(w.offset + shift);
        if (found == stagedAt.end() || found->second->kind != w.kind || found->second->length != w.length ||
            (w.kind == PlannedWrite::Kind::kCopy && found->second->source != w.source)) {
            return notPossible("the copy is not laid out as the final part");
        }
    }
    if (staged.size != finalEnd + shift) return notPossible("the copy ends elsewhere");
    // Nothing the image digest takes may change: no write meets the program
    // header table or an image segment's bytes (the copy lies past the old
    // end, but the final part could meet an interpreter path or a note kept
    // after the loadable sections), and the new headers differ from the old
    // one only in the fields the digest leaves out. A file for which that
    // does not hold is left to a new file's checks.
    for (const auto* changes : {&stagedChanges, &finalChanges}) {
        for (const auto& w : *changes) {
            if (TouchesImage(ELFObj, w.offset, w.offset + w.length)) {
                return notPossible("a write would meet a segment's bytes");
            }
        }
    }
    std::vector<uint8_t> oldHeader(ehdrSize);
    if (!base::PreadFull(readFd, oldHeader, 0)) return Error("read: " + base::ErrnoText(errno));
    for (const PlannedWrite* header : {stagedHeader, finalHeader}) {
        if (!SameImageHeader(ELFObj, oldHeader, header->bytes)) return notPossible("the header would change otherwise");
    }
    Record record{inputSize, tailStart + shift, staged.size, finalEnd, tailStart, {}};
    {
        auto digest = plannedDigest(readFd, final, *finalHeader, tailStart, finalEnd);
        if (!digest) return notPossible("the final part cannot be laid out in one piece");
        record.finalDigest = *digest;
    }

    // Until the header names the copy, the old file is whole: any failure
    // cuts the file back and leaves it as it was.
    auto rollBack = [&](bool headerWritten) {
        // A header that cannot be put back still names the copy, which
        // then stays: the file is the updated one.
        if (headerWritten && (!base::PwriteFull(writeFd, oldHeader, 0) || ::fdatasync(writeFd) != 0)) return;
        if (::ftruncate(writeFd, static_cast<off_t>(inputSize)) != 0) {
            log.Warning("cutting the file back to", inputSize, "bytes:", base::ErrnoText(errno));
        }
        (void)::fdatasync(writeFd);
    };
    RETURN_IF_ERROR(steps.stillTheFile());
    log.Info("in-place update: old size", inputSize, "new part at", tailStart, "copy at", record.stagedBase,
             "new size", finalEnd);
    {
        auto encoded = encode(record);
        if (!encoded) return Error("failed to record the update");
        Status made = written(base::PwriteFull(writeFd, *encoded, record.stagedEnd), "write");
        for (size_t i = 0; made && i < stagedChanges.size(); ++i) {
            made = make(readFd, writeFd, stagedChanges[i], inputSize, 0);
        }
        if (made) made = flush(writeFd);
        if (!made) {
            rollBack(false);
            return notPossible(made.error().message());
        }
    }

    // Step 2: the header names the copy.
    if (Status same = steps.stillTheFile(); !same) {
        rollBack(false);
        return same.error();
    }
    {
        Status made = written(base::PwriteFull(writeFd, stagedHeader->bytes, 0), "write");
        if (made) made = flush(writeFd);
        if (!made) {
            rollBack(true);
            return notPossible(made.error().message());
        }
    }
    {
        auto parsed = File::Parse(readFd);
        Status checked = parsed ? steps.checkResult(*parsed) : Status(parsed.error());
        if (!checked) {
            rollBack(true);
            return checked.error();
        }
    }

    // Step 3: the final part, the final header, the final size.
    if (Status same = steps.stillTheFile(); !same) {
        rollBack(true);
        return same.error();
    }
    auto finish = [&]() -> Status {
        for (const auto& w : finalChanges) RETURN_IF_ERROR(make(readFd, writeFd, w, inputSize, shift));
        RETURN_IF_ERROR(flush(writeFd));
        RETURN_IF_ERROR(written(base::PwriteFull(writeFd, finalHeader->bytes, 0), "write"));
        RETURN_IF_ERROR(flush(writeFd));
        auto parsed = File::Parse(readFd);
        Status checked = parsed ? steps.checkResult(*parsed) : Status(parsed.error());
        if (!checked) {
            // The copy is still whole: the header names it again.
            (void)base::PwriteFull(writeFd, stagedHeader->bytes, 0);
            (void)::fdatasync(writeFd);
            return checked;
        }
        // Cut only once the header is on the disk: the copy it named goes.
        // Should the cut itself be lost, the record says to keep the final
        // part, which its digest shows is whole.
        if (::ftruncate(writeFd, static_cast<off_t>(finalEnd)) != 0) return Error("truncate: " + base::ErrnoText(errno));
        return {};
    };
    if (Status done = finish(); !done) {
        return Error("the file holds the new section, laid out past its old end; signing it again tidies it",
                     done.error().message());
    }
    return InPlaceOutcome::kDone;
}

}  // namespace elf
