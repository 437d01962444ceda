// The image digest: what the loader maps or obeys beyond the code data.
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "base/fd.h"
#include "elf/elf.h"
#include "ossl/ossl.h"
#include "overflow/overflow.h"

namespace elf {

namespace {

constexpr uint32_t kPtInterp = 3;
constexpr uint32_t kPtGnuProperty = 0x6474e553;

// Whether the image digest takes the file bytes of `segment`.
bool imageSegment(const Segment& segment) {
    if (segment.type == PT_LOAD) return (segment.flags & PF_X) == 0;
    return segment.type == kPtInterp || segment.type == kPtGnuProperty;
}

// Zeroes the ELF header fields a signing rewrites: where the section header
// table lies, how many entries it has and which one names the sections.
void maskRewritten(std::array<uint8_t, 64>& header, bool is64) {
    if (is64) {
        std::fill_n(header.begin() + 40, 8, 0);  // e_shoff
        std::fill_n(header.begin() + 60, 4, 0);  // e_shnum, e_shstrndx
    } else {
        std::fill_n(header.begin() + 32, 4, 0);  // e_shoff
        std::fill_n(header.begin() + 48, 4, 0);  // e_shnum, e_shstrndx
    }
}

base::Error failure(const std::string& cause) { return base::Error("failed to compute the image digest: " + cause); }

}  // namespace

base::Result<std::vector<uint8_t>> ImageDigest(const File& file) {
    const uint64_t headerSize = file.headerSize();
    const uint64_t size = file.fileSize();
    OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return failure(ossl::LastError());
    auto update = [&ctx](std::span<const uint8_t> bytes) {
        return EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1;
    };

    // The ELF header, without the fields a signing rewrites: where the
    // section header table lies, how many entries it has and which one names
    // the sections.
    std::array<uint8_t, 64> header{};
    const std::span<uint8_t> ehdr(header.data(), headerSize);
    if (auto read = file.ReadAt(0, ehdr); !read) return failure(read.error().message());
    maskRewritten(header, file.is64());
    if (!update(ehdr)) return failure(ossl::LastError());

    // Then the program header table and the segments' bytes, read in pieces
    // of at most 1 MiB into a buffer placed at the range's offset within a
    // page, where the kernel copies fast.
    constexpr size_t kPiece = 1 << 20;
    constexpr size_t kPage = 4096;
    base::ReadBuffer buffer;
    auto digestRange = [&](uint64_t offset, uint64_t length) -> base::Status {
        if (!overflow::Within(offset, length, size)) return failure("a segment lies past the end of the file");
        if (length == 0) return {};
        if (buffer.data() == nullptr) buffer = base::ReadBuffer(kPiece + kPage);
        uint8_t* const bytes = buffer.data() + offset % kPage;
        while (length > 0) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(length, kPiece));
            const std::span<uint8_t> piece(bytes, take);
            if (auto read = file.ReadAt(offset, piece); !read) return failure(read.error().message());
            if (!update(piece)) return failure(ossl::LastError());
            offset += take;
            length -= take;
        }
        return {};
    };
    const uint64_t tableSize = file.segments().size() * file.programHeaderSize();
    RETURN_IF_ERROR(digestRange(file.header().phoff, file.segments().empty() ? 0 : tableSize));

    // Segments that overlap could make the digest read the file many times
    // over: no more than twice the file is read (an interpreter path or a
    // property note lies within a loadable segment).
    uint64_t taken = 0;
    for (const Segment& segment : file.segments()) {
        if (!imageSegment(segment)) continue;
        uint64_t offset = segment.offset;
        uint64_t length = segment.filesz;
        if (!overflow::Within(offset, length, size)) return failure("a segment lies past the end of the file");
        // As in the code data, the ELF header is left out of a segment that
        // holds it: it is digested above without the fields signing changes.
        if (offset < headerSize) {
            const uint64_t end = offset + length;
            offset = headerSize;
            length = end > headerSize ? end - headerSize : 0;
        }
        if (length > 2 * size - taken) return failure("segments overlap: the image outgrows the file");
        taken += length;
        RETURN_IF_ERROR(digestRange(offset, length));
    }

    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return failure(ossl::LastError());
    digest.resize(length);
    return digest;
}

base::Result<std::vector<uint8_t>> ELFBlock::ImageDigest() const { return elf::ImageDigest(ELFObj); }

bool SameImageHeader(const File& file, std::span<const uint8_t> a, std::span<const uint8_t> b) {
    const size_t size = static_cast<size_t>(file.headerSize());
    if (a.size() < size || b.size() < size) return false;
    std::array<uint8_t, 64> x{}, y{};
    std::copy_n(a.begin(), size, x.begin());
    std::copy_n(b.begin(), size, y.begin());
    for (auto* h : {&x, &y}) maskRewritten(*h, file.is64());
    return x == y;
}

bool TouchesImage(const File& file, uint64_t from, uint64_t to) {
    auto meets = [&](uint64_t offset, uint64_t length) {
        const auto end = overflow::AddOffsets(offset, length);
        return !end || (offset < to && *end > from);
    };
    if (!file.segments().empty() &&
        meets(file.header().phoff, file.segments().size() * file.programHeaderSize())) {
        return true;
    }
    for (const Segment& segment : file.segments()) {
        if (imageSegment(segment) && segment.filesz > 0 && meets(segment.offset, segment.filesz)) return true;
    }
    return false;
}

}  // namespace elf
