// Writing a copy of an ELF file with one section added or replaced: the
// layout list (every piece of the output in file order), the placement of
// the pieces whose position is new, the header rewrite and the output.
//
// Everything the loader maps keeps its offset and its bytes; the section
// header table moves to just after the last loadable section, the sections
// that lay after it move behind the table, and the new contents, the new
// section-name table and a "pydata" section come last. Section contents are
// not read into memory: the writer copies them from the input in the kernel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "elf/elf.h"
#include "elf/writehook.h"
#include "log/log.h"
#include "overflow/overflow.h"

namespace elf {

std::function<void(OutputWrite&)> testWriteHook;

namespace {

// Set while a layout is only checked: its steps log nothing, so that the
// update that follows logs each step once.
thread_local bool quietLayout = false;

logging::Logger& logger() {
    static logging::Logger silent("elf-layout-check", logging::LevelDisable);
    return quietLayout ? silent : logging::ToolLogger();
}

// What one update reads, writes and records.
struct UpdateState {
    int in = -1;
    int out = -1;
    std::string outPath;
    uint64_t inputSize = 0;
    uint8_t elfClass = 0;
    bool bigEndian = false;
    uint64_t ehdrSize = 0;
    uint64_t shentSize = 0;
    uint64_t phentSize = 0;
    int64_t shnum = 0;       // the input's e_shnum
    int64_t inputPhoff = 0;  // the input's header table positions
    int64_t inputShoff = 0;
    uint64_t shstrtabSize = 0;
    // Ranges [from, to) of the input that the output holds unchanged at the
    // same offsets: every loadable segment's bytes after the ELF header, and
    // the program header table. Nothing new is placed before their end.
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    uint64_t keptEnd = 0;
    // Ranges of the input already written to the output at their own
    // offsets before the update began, in order.
    std::vector<std::pair<uint64_t, uint64_t>> prewritten;
    // Every write to the output, and whether it put the input's own bytes
    // at their own offsets there.
    struct Write {
        uint64_t from = 0;
        uint64_t to = 0;
        bool home = false;
    };
    std::vector<Write> writes;
    // Lay out and record only: nothing is read from the input's contents
    // or written to an output.
    bool dry = false;
    // The size of the new contents in a dry run.
    uint64_t contentSize = 0;
    // Plan only: every write is recorded here, with where its bytes come
    // from, and not made.
    UpdatePlan* plan = nullptr;
    // How much further than its own place the section header table, and
    // everything placed after it, is laid out.
    uint64_t tailShift = 0;
};

using base::Error;
using base::Status;

const Error kAddOverflow("addition overflow");
const Error kMulOverflow("multiplication overflow");

// Checked sums and products on offsets and sizes.
base::Result<uint64_t> add(uint64_t a, uint64_t b) {
    if (auto sum = overflow::AddOffsets(a, b)) return *sum;
    return kAddOverflow;
}

base::Result<uint64_t> mul(uint64_t a, uint64_t b) {
    if (auto product = overflow::MulOffsets(a, b)) return *product;
    return kMulOverflow;
}

base::Result<uint64_t> alignUp(uint64_t v, uint64_t align) {
    if (align <= 1) return v;
    ASSIGN_OR_RETURN(uint64_t bumped, add(v, align - 1));
    return bumped / align * align;
}

std::string typeName(int type) { return std::to_string(type); }

Status writeAll(int fd, uint64_t offset, const uint8_t* bytes, size_t len) {
    const base::IoOutcome written = base::PwriteFull(fd, std::span(bytes, len), offset);
    if (!written) return Error("write: " + base::ErrnoText(written.error != 0 ? written.error : EIO));
    return {};
}

Status writeZeros(int out, uint64_t to, uint64_t len) {
    static const std::vector<uint8_t> zeros(1 << 16, 0);
    while (len > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(len, zeros.size()));
        RETURN_IF_ERROR(writeAll(out, to, zeros.data(), chunk));
        to += chunk;
        len -= chunk;
    }
    return {};
}

// Every write to the output goes through copyInput, putBytes or putZeros,
// which record it; a test's hook (elf/writehook.h) sees it first.

OutputWrite aimed(uint64_t offset, uint64_t length, bool home) {
    OutputWrite w{offset, length, home};
    if (testWriteHook) testWriteHook(w);
    return w;
}

// The input's bytes from `src` on, at `to` of the output; at their own
// offsets, less what was written there before the update began.
Status copyInput(UpdateState& st, uint64_t src, uint64_t to, uint64_t len) {
    const OutputWrite w = aimed(to, len, src == to);
    to = w.offset;
    len = w.length;
    if (st.plan != nullptr) {
        using Kind = PlannedWrite::Kind;
        st.plan->writes.push_back({src == to ? Kind::kHome : Kind::kCopy, to, len, src, {}});
        st.writes.push_back({to, to + len, src == to});
        return {};
    }
    if (src != to) {
        if (!st.dry) RETURN_IF_ERROR(base::CopyRange(st.in, src, st.out, to, len));
        st.writes.push_back({to, to + len, false});
        return {};
    }
    if (st.dry) {
        st.writes.push_back({src, src + len, true});
        return {};
    }
    uint64_t at = src;
    const uint64_t until = src + len;
    for (const auto& [doneFrom, doneTo] : st.prewritten) {
        if (doneTo <= at || doneFrom >= until) continue;
        if (doneFrom > at) RETURN_IF_ERROR(base::CopyRange(st.in, at, st.out, at, doneFrom - at));
        at = std::max(at, doneTo);
    }
    if (at < until) RETURN_IF_ERROR(base::CopyRange(st.in, at, st.out, at, until - at));
    st.writes.push_back({src, until, true});
    return {};
}

// The input's bytes [from, from + len) at the same offsets of the output.
Status copyHome(UpdateState& st, uint64_t from, uint64_t len) { return copyInput(st, from, from, len); }

// A node's bytes held in memory (in a dry run, the new contents are not).
Status putBytes(UpdateState& st, uint64_t to, const std::vector<uint8_t>& bytes, uint64_t size) {
    const OutputWrite w = aimed(to, size, false);
    if (st.plan != nullptr) {
        // Bytes the node does not hold are zero, as in a new file.
        std::vector<uint8_t> held(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(
                                                                     std::min<uint64_t>(bytes.size(), w.length)));
        held.resize(static_cast<size_t>(w.length), 0);
        st.plan->writes.push_back({PlannedWrite::Kind::kBytes, w.offset, w.length, 0, std::move(held)});
    } else if (!st.dry) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(bytes.size(), w.length));
        RETURN_IF_ERROR(writeAll(st.out, w.offset, bytes.data(), len));
    }
    st.writes.push_back({w.offset, w.offset + w.length, false});
    return {};
}

Status putZeros(UpdateState& st, uint64_t to, uint64_t len) {
    const OutputWrite w = aimed(to, len, false);
    if (st.plan != nullptr) {
        st.plan->writes.push_back({PlannedWrite::Kind::kZeros, w.offset, w.length, 0, {}});
    } else if (!st.dry) {
        RETURN_IF_ERROR(writeZeros(st.out, w.offset, w.length));
    }
    st.writes.push_back({w.offset, w.offset + w.length, false});
    return {};
}

std::string hexText(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// Whether a section has no place in the file: a section without contents
// (SHT_NOBITS) whose offset lies past the end, as Go's linker writes the
// last one of a program's data segment. Its header entry is kept as it is.
bool placeless(const Section& s, uint64_t inputSize) { return s.type == SHT_NOBITS && s.offset > inputSize; }

// How far past the input's end the new file may put its first new byte: as
// far again as the file is long, or 64 MiB for a small file. The gap is
// written as zero bytes, and a file that claims more is not signed.
uint64_t maxPastEnd(uint64_t inputSize) { return std::max<uint64_t>(inputSize, 64u << 20); }

// The ranges of the input a new file must hold unchanged at the same
// offsets: the bytes of every loadable segment after the ELF header, and
// the program header table, as far as the input holds them.
Status keptRanges(const File& file, uint64_t phoff, uint64_t phTableSize, UpdateState& st) {
    auto keep = [&](uint64_t from, uint64_t length) -> Status {
        ASSIGN_OR_RETURN(uint64_t to, add(from, length));
        from = std::max(from, st.ehdrSize);
        // Nothing new goes where a segment claims the file's bytes, past the
        // end of the input too: what was placed there would be loaded, and
        // would be kept in place by every later signing, which would then
        // add its own parts after it, the file growing each time. The new
        // file holds zero bytes from the input's end to the segment's.
        if (from < to) st.keptEnd = std::max(st.keptEnd, to);
        to = std::min(to, st.inputSize);
        if (from < to) st.kept.emplace_back(from, to);
        return {};
    };
    for (const Segment& seg : file.segments()) {
        if (seg.type == PT_LOAD) RETURN_IF_ERROR(keep(seg.offset, seg.filesz));
    }
    // The zero bytes are bounded: a segment that claims more than the
    // file's size and 64 MiB beyond the end is refused.
    if (st.keptEnd > st.inputSize && st.keptEnd - st.inputSize > maxPastEnd(st.inputSize)) {
        return Error("a loadable segment reaches " + hexText(st.keptEnd - st.inputSize) +
                     " bytes past the end of the file; the file is left as it is");
    }
    if (phTableSize > 0) {
        // The program header table keeps its bytes, the ELF header's part included.
        ASSIGN_OR_RETURN(uint64_t to, add(phoff, phTableSize));
        to = std::min(to, st.inputSize);
        if (phoff < to) {
            st.kept.emplace_back(phoff, to);
            st.keptEnd = std::max(st.keptEnd, to);
        }
    }
    return {};
}

// Checks, from the record of every write, that each kept range of the
// output holds the input's own bytes: written from the same offsets of the
// input, and never written over by anything else.
Status checkKept(const UpdateState& st) {
    for (const auto& [from, to] : st.kept) {
        std::vector<std::pair<uint64_t, uint64_t>> home;
        for (const auto& w : st.writes) {
            if (w.to <= from || w.from >= to) continue;
            if (!w.home) {
                return Error("the new file would change the loadable bytes or the program header table at " +
                             hexText(std::max(from, w.from)) + "; the file is left as it is");
            }
            home.emplace_back(w.from, w.to);
        }
        std::sort(home.begin(), home.end());
        uint64_t at = from;
        for (const auto& [a, b] : home) {
            if (a > at) break;
            at = std::max(at, b);
        }
        if (at < to) {
            return Error("the new file would change the loadable bytes or the program header table at " +
                         hexText(at) + "; the file is left as it is");
        }
    }
    return {};
}

}  // namespace

uint16_t trEndianUint16(uint16_t v, bool bigEndian) {
    uint8_t b[2];
    Store16(b, v, bigEndian);
    uint16_t r;
    std::memcpy(&r, b, sizeof r);
    return r;
}
uint32_t trEndianUint32(uint32_t v, bool bigEndian) {
    uint8_t b[4];
    Store32(b, v, bigEndian);
    uint32_t r;
    std::memcpy(&r, b, sizeof r);
    return r;
}
uint64_t trEndianUint64(uint64_t v, bool bigEndian) {
    uint8_t b[8];
    Store64(b, v, bigEndian);
    uint64_t r;
    std::memcpy(&r, b, sizeof r);
    return r;
}

namespace {

void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t v, bool be) {
    const uint32_t stored = trEndianUint32(v, be);
    std::memcpy(bytes.data() + at, &stored, 4);
}
void put64(std::vector<uint8_t>& bytes, size_t at, uint64_t v, bool be) {
    const uint64_t stored = trEndianUint64(v, be);
    std::memcpy(bytes.data() + at, &stored, 8);
    if (be) {
        std::string shown;
        for (size_t i = 0; i < 8; ++i) shown += std::to_string(bytes[at + i]) + (i < 7 ? " " : "");
        logger().Info("BigEndian64 : ", "[" + shown + "]");
    }
}
void put16(std::vector<uint8_t>& bytes, size_t at, uint16_t v, bool be) {
    const uint16_t stored = trEndianUint16(v, be);
    std::memcpy(bytes.data() + at, &stored, 2);
}

// A replaced section holds its new contents as they are given: a section
// that was stored compressed (SHF_COMPRESSED) is not any more, or its
// readers would take the new contents for a compression header and stream.
Status clearCompressed(const UpdateState& st, std::vector<uint8_t>& entry) {
    if (entry.size() < (st.elfClass == ELFCLASS64 ? 16u : 12u)) {
        return Error("failed to update section align , secName and type");
    }
    if (st.elfClass == ELFCLASS64) {
        const uint64_t flags = Load64(entry.data() + 8, st.bigEndian);
        if ((flags & SHF_COMPRESSED) != 0) Store64(entry.data() + 8, flags & ~SHF_COMPRESSED, st.bigEndian);
    } else {
        const uint32_t flags = Load32(entry.data() + 8, st.bigEndian);
        if ((flags & SHF_COMPRESSED) != 0) {
            Store32(entry.data() + 8, flags & ~static_cast<uint32_t>(SHF_COMPRESSED), st.bigEndian);
        }
    }
    return {};
}

}  // namespace

base::Result<bool> setShdrShOffAndShsz(std::vector<uint8_t>& entry, uint8_t elfClass, bool be, uint64_t offset,
                                       uint64_t size, uint32_t type) {
    if (elfClass == ELFCLASS32) {
        if (entry.size() < 40) return false;
        if (offset > 0xFFFFFFFF) return Error("set shdr offset overflow");
        if (type != SHT_NOBITS && size > 0xFFFFFFFF) return Error("set shdr size overflow");
        put32(entry, 16, static_cast<uint32_t>(offset), be);
        if (type != SHT_NOBITS) put32(entry, 20, static_cast<uint32_t>(size), be);
        return true;
    }
    if (elfClass == ELFCLASS64) {
        if (entry.size() < 64) return false;
        put64(entry, 24, offset, be);
        if (type != SHT_NOBITS) put64(entry, 32, size, be);
        return true;
    }
    return false;
}

base::Result<bool> setShdrNewHead(std::vector<uint8_t>& entry, uint8_t elfClass, bool be, uint64_t align,
                                  uint64_t nameOffset, uint32_t type) {
    if (elfClass == ELFCLASS32) {
        if (entry.size() < 40) return false;
        if (nameOffset > 0xFFFFFFFF) return Error("set shdr32 shName overflow");
        put32(entry, 32, static_cast<uint32_t>(align), be);
        put32(entry, 0, static_cast<uint32_t>(nameOffset), be);
        put32(entry, 4, type, be);
        return true;
    }
    if (elfClass == ELFCLASS64) {
        if (entry.size() < 64) return false;
        if (nameOffset > 0xFFFFFFFF) return Error("set shdr64 shName overflow");
        put64(entry, 48, align, be);
        put32(entry, 0, static_cast<uint32_t>(nameOffset), be);
        put32(entry, 4, type, be);
        return true;
    }
    return false;
}

namespace {

// The steps of ELFUpdateSection, on one ELFBlock: they read its parsed file,
// header fields and contents, and build, place and write its layout list.
class SectionWriter {
public:
    explicit SectionWriter(ELFBlock& block)
        : block_(block),
          ELFObj(block.ELFObj),
          data(block.data),
          blockList(block.blockList),
          sr(block.sr),
          phoff(block.phoff),
          phnum(block.phnum),
          shoff(block.shoff),
          shsz(block.shsz),
          shnum(block.shnum),
          shstrndx(static_cast<int64_t>(block.ELFObj.header().shstrndx)) {}

    // How a run goes: written to `outFd`; with `dryRun`, the size of the
    // new contents, only laid out and checked; with `plan`, laid out,
    // checked and recorded there, with the tail `tailShift` bytes further.
    struct RunMode {
        int outFd = -1;
        std::span<const CodeLayout::Range> prewritten;
        std::optional<uint64_t> dryRun;
        UpdatePlan* plan = nullptr;
        uint64_t tailShift = 0;
    };
    base::Status run(int inFd, std::string_view name, const RunMode& mode);

private:
    struct PlacedShdrs {
        BlockList::iterator last;
        int count = 0;
    };

    base::Result<BlockList::iterator> createNode(UpdateState& st, int64_t srcOffset, uint64_t size, uint64_t offset,
                                                 int type);
    void insertList(BlockList::iterator node);
    base::Status insertShdrs(UpdateState& st);
    base::Status insertShdrList(UpdateState& st, int64_t srcOffset, int64_t index);
    base::Status insertPhdrs(UpdateState& st);
    base::Status insertSections(UpdateState& st, int64_t skipIndex);
    base::Status insertSectionList(UpdateState& st, int64_t index);
    base::Status insertNewSection(UpdateState& st, int64_t replaced, const std::string& name);
    base::Status insertNewShstrtab(UpdateState& st, const std::string& name);
    BlockList::iterator findSectionNode(int64_t index);
    BlockList::iterator findSectionNodeWhitName(std::string_view text);
    BlockList::iterator findMaxOffsetNode();
    base::Result<uint64_t> caclShdrOffset(BlockList::iterator node);
    base::Result<PlacedShdrs> shdrsNodeToSpecidiedNode(UpdateState& st, BlockList::iterator undefNode,
                                                       BlockList::iterator pivot);
    base::Status fixOffsetWithalign(UpdateState& st, BlockList::iterator from);
    base::Status fixUndefOffsetNode(UpdateState& st);
    base::Status updateNodeData(UpdateState& st);
    base::Status refreshEhdr(UpdateState& st);
    base::Status refreshShdr(UpdateState& st);
    base::Result<uint64_t> getOffsetOfEndELFStruct(UpdateState& st);
    base::Status writePadData2file(UpdateState& st, uint64_t n, uint64_t b, uint64_t inputSize);
    base::Status writeFile(UpdateState& st, uint64_t inputSize);

    ELFBlock& block_;
    // The block's own fields, under the names the steps use.
    const File& ELFObj;
    const std::vector<uint8_t>& data;
    BlockList& blockList;
    base::UniqueFd& sr;
    const int64_t& phoff;
    const int& phnum;
    const int64_t& shoff;
    const int& shsz;
    const int& shnum;
    // The section name table: the section e_shstrndx names (through
    // section 0 for extended numbering), whatever the sections are called.
    const int64_t shstrndx;
};

}  // namespace

// --- building the list ---------------------------------------------------------

base::Result<BlockList::iterator> SectionWriter::createNode(UpdateState& st, int64_t srcOffset, uint64_t size,
                                                       uint64_t offset, int type) {
    blockInfo node;
    node.blocksz = size;
    node.offset = offset;
    node.blockType = type;
    if (type == kNodeNewSection) {
        if (st.dry) {
            node.blocksz = st.contentSize;
        } else {
            node.blockAddr = data;
            node.blocksz = data.size();
        }
        node.blockType = kNodeSection;
    } else if (srcOffset >= 0) {
        const uint64_t from = static_cast<uint64_t>(srcOffset);
        const bool inside = from <= st.inputSize && size <= st.inputSize - from;
        if (!inside && type != kNodeShdr && !(type == kNodeSection && size == 0)) {
            // Contents that do not lie wholly within the input are refused,
            // so that nothing beyond what the input holds is ever written.
            switch (type) {
                case kNodeEhdr: return Error("fail to read ehdr elf header");
                case kNodePhdr: return Error("fail to read phdr elf header");
                default: return Error("fail to read shdr elf header");
            }
        }
        if (type == kNodeSection) {
            node.srcOffset = srcOffset;  // copied when written
        } else {
            node.blockAddr.assign(size, 0);
            if (inside) {
                auto read = PreadFull(st.in, from, node.blockAddr);
                if (!read && type != kNodeShdr) {
                    return Error(type == kNodeEhdr ? "fail to read ehdr elf header" : "fail to read phdr elf header");
                }
            }
        }
    } else {
        node.blockAddr.assign(size, 0);
    }
    if (type == kNodeEhdr) {
        blockList.push_back(std::move(node));
        return std::prev(blockList.end());
    }
    // Unlinked nodes are parked at the end until insertList places them.
    blockList.push_back(std::move(node));
    return std::prev(blockList.end());
}

void SectionWriter::insertList(BlockList::iterator node) {
    auto head = blockList.begin();
    auto at = std::next(head);
    while (at != blockList.end()) {
        if (at == node) {
            ++at;
            continue;
        }
        const bool pass = at->offset < node->offset || (at->offset == node->offset && node->blocksz != 0);
        if (!pass) break;
        ++at;
    }
    blockList.splice(at, blockList, node);
}

base::Status SectionWriter::insertShdrList(UpdateState& st, int64_t srcOffset, int64_t index) {
    ASSIGN_OR_RETURN(auto node, createNode(st, srcOffset, st.shentSize, kUndefOffset, kNodeShdr));
    node->sec.index = index;
    node->addBlock = srcOffset < 0 ? 1 : 0;
    insertList(node);
    return {};
}

base::Status SectionWriter::insertShdrs(UpdateState& st) {
    for (int64_t i = 0; i < st.shnum; ++i) {
        ASSIGN_OR_RETURN(uint64_t rel, mul(static_cast<uint64_t>(i), static_cast<uint64_t>(shsz)));
        ASSIGN_OR_RETURN(uint64_t src, add(static_cast<uint64_t>(shoff), rel));
        RETURN_IF_ERROR(insertShdrList(st, static_cast<int64_t>(src), i));
    }
    return {};
}

base::Status SectionWriter::insertPhdrs(UpdateState& st) {
    if (phnum <= 0) return {};
    ASSIGN_OR_RETURN(uint64_t size, mul(static_cast<uint64_t>(phnum), st.phentSize));
    ASSIGN_OR_RETURN(auto node, createNode(st, phoff, size, static_cast<uint64_t>(phoff), kNodePhdr));
    insertList(node);
    return {};
}

base::Status SectionWriter::insertSectionList(UpdateState& st, int64_t index) {
    const Section& s = ELFObj.sections()[static_cast<size_t>(index)];
    const uint64_t size = s.type == SHT_NOBITS ? 0 : s.fileSize;
    if (placeless(s, st.inputSize)) {
        logger().Debug("insertSectionList index:", index, "name:", s.name, "has no place in the file");
        return {};
    }
    logger().Debug("insertSectionList index:", index, "name:", s.name, "offset:", s.offset, "size:",
                                size);
    BlockList::iterator node;
    if (s.offset != 0) {
        if (s.offset > static_cast<uint64_t>(INT64_MAX)) return Error("fail to read shdr elf header");
        ASSIGN_OR_RETURN(node, createNode(st, static_cast<int64_t>(s.offset), size, s.offset, kNodeSection));
    } else {
        ASSIGN_OR_RETURN(node, createNode(st, -1, 0, 0, kNodeSection));
    }
    node->index = index;
    node->sec.secName = s.name;
    for (auto& n : blockList) {
        if (n.blockType == kNodeShdr && n.sec.index == index) {
            node->sec.shdrNode = &n;
            break;
        }
    }
    insertList(node);
    return {};
}

base::Status SectionWriter::insertSections(UpdateState& st, int64_t skipIndex) {
    st.inputPhoff = phoff;
    st.inputShoff = shoff;
    for (int64_t i = 0; i < st.shnum; ++i) {
        if (i == shstrndx || i == skipIndex) continue;
        if (auto inserted = insertSectionList(st, i); !inserted) {
            logger().Debug(inserted.error());
            return inserted;
        }
    }
    return {};
}

base::Status SectionWriter::insertNewSection(UpdateState& st, int64_t replaced, const std::string& name) {
    if (name.empty() || (st.dry ? st.contentSize == 0 : data.empty())) {
        return Error("the new section invalid parameter, please check sec_name, section content or section size\n");
    }
    auto created = createNode(st, -1, 0, kUndefOffset, kNodeNewSection);
    if (!created) {
        logger().Debug(created.error());
        return created.error();
    }
    auto node = *created;
    node->index = replaced != 0 ? replaced : st.shnum;
    node->sec.secName = name;
    node->addBlock = 1;
    for (auto& n : blockList) {
        if (n.blockType == kNodeShdr && n.sec.index == node->index) {
            node->sec.shdrNode = &n;
            break;
        }
    }
    insertList(node);
    return {};
}

base::Status SectionWriter::insertNewShstrtab(UpdateState& st, const std::string& name) {
    // The table is the one the header names: a section called ".shstrtab"
    // elsewhere is an ordinary section, and the names may be kept in a table
    // of another name (".strtab" for clang's object files).
    const auto& all = ELFObj.sections();
    if (shstrndx <= 0 || static_cast<size_t>(shstrndx) >= all.size()) {
        return Error("the file has no section name table");
    }
    const Section& table = all[static_cast<size_t>(shstrndx)];
    if (table.type == SHT_NOBITS || (table.flags & SHF_COMPRESSED) != 0) {
        return Error("the file's section name table cannot be extended in place");
    }
    auto read = ELFObj.SectionData(table);
    if (!read) return Error("the file's section name table cannot be read: " + read.error().message());
    std::vector<uint8_t> names = std::move(read).value();
    st.shstrtabSize = names.size();
    names.insert(names.end(), name.begin(), name.end());
    names.push_back(0);
    ASSIGN_OR_RETURN(auto node, createNode(st, -1, 0, kUndefOffset, kNodeSection));
    node->blockAddr = std::move(names);
    node->blocksz = node->blockAddr.size();
    node->index = shstrndx;
    node->sec.secName = ".shstrtab";
    for (auto& n : blockList) {
        if (n.blockType == kNodeShdr && n.sec.index == shstrndx) {
            node->sec.shdrNode = &n;
            break;
        }
    }
    std::string shown(node->blockAddr.begin(), node->blockAddr.end());
    std::replace(shown.begin(), shown.end(), '\0', ' ');
    logger().Debug("new shstrtab:", shown);
    insertList(node);
    return {};
}

BlockList::iterator SectionWriter::findSectionNode(int64_t index) {
    auto& log = logger();
    for (auto it = blockList.begin(); it != blockList.end(); ++it) {
        log.Info("findSectionNode type:", it->blockType, "offset:", it->offset, "index:", it->index, "want:", index);
        if (it->blockType == kNodeSection && it->index == index) {
            log.Info("find sec Node");
            return it;
        }
    }
    return blockList.end();
}

BlockList::iterator SectionWriter::findSectionNodeWhitName(std::string_view text) {
    for (auto it = blockList.begin(); it != blockList.end(); ++it) {
        if (it->blockType == kNodeSection && it->sec.secName.find(text) != std::string::npos) return it;
    }
    return blockList.end();
}

BlockList::iterator SectionWriter::findMaxOffsetNode() {
    auto& log = logger();
    log.Info("findMaxOffsetNode ------------------------------>");
    int64_t chosen = 0;
    uint64_t maxOffset = 0;
    bool any = false;
    const auto& all = ELFObj.sections();
    for (size_t i = 0; i < all.size(); ++i) {
        if (!IsLoadableSection(all[i]) || placeless(all[i], ELFObj.fileSize())) continue;
        if (!any || all[i].offset >= maxOffset) {
            any = true;
            maxOffset = all[i].offset;
            chosen = static_cast<int64_t>(i);
            log.Info("maxOffsetNode : ", chosen, all[i].name);
        }
    }
    auto pivot = findSectionNode(chosen);
    if (pivot != blockList.end() && any && pivot->offset != maxOffset) {
        log.Debug("fixed offset should be equals to block offset!");
    }
    return pivot;
}

base::Result<uint64_t> SectionWriter::caclShdrOffset(BlockList::iterator node) {
    uint64_t end = 0;
    for (auto it = node;; --it) {
        ASSIGN_OR_RETURN(uint64_t e, add(it->offset, it->blocksz));
        end = std::max(end, e);
        if (it == blockList.begin()) break;
    }
    return end;
}

base::Result<SectionWriter::PlacedShdrs> SectionWriter::shdrsNodeToSpecidiedNode(UpdateState& st, BlockList::iterator undefNode,
                                                                       BlockList::iterator pivot) {
    auto& log = logger();
    log.Info("shdrsNodeToSpecidiedNode ------------------------------>");
    ASSIGN_OR_RETURN(uint64_t end, caclShdrOffset(pivot));
    // Loadable bytes or the program header table after the pivot's end
    // would be written over: the table goes after them.
    if (st.keptEnd > end) log.Info("kept bytes end at", st.keptEnd, "after the pivot's end", end);
    ASSIGN_OR_RETURN(uint64_t start, alignUp(std::max(end, st.keptEnd), 4));
    // A loadable section placed far past the end (empty, so the reader takes
    // it) would have the file padded with zeros up to it.
    if (start > st.inputSize && start - st.inputSize > maxPastEnd(st.inputSize)) {
        return Error("a loadable section lies " + hexText(start - st.inputSize) +
                     " bytes past the end of the file; the file is left as it is");
    }
    ASSIGN_OR_RETURN(start, add(start, st.tailShift));
    const auto searchFrom = std::prev(undefNode);
    PlacedShdrs placed{blockList.end(), 0};
    for (int64_t b = 0; b <= st.shnum; ++b) {
        auto found = blockList.end();
        for (auto it = searchFrom; it != blockList.end(); ++it) {
            if (it->blockType == kNodeShdr && it->sec.index == b) {
                found = it;
                break;
            }
        }
        if (found == blockList.end()) continue;
        ASSIGN_OR_RETURN(uint64_t rel, mul(static_cast<uint64_t>(placed.count), st.shentSize));
        ASSIGN_OR_RETURN(found->offset, add(start, rel));
        log.Info("shdr node:", found->sec.secName, "index:", b, "offset:", found->offset);
        if (std::next(pivot) != found) blockList.splice(std::next(pivot), blockList, found);
        pivot = found;
        placed.last = found;
        ++placed.count;
    }
    if (placed.count == 0) return Error("after shdrs should have a new section at least");
    return placed;
}

base::Status SectionWriter::fixOffsetWithalign(UpdateState& st, BlockList::iterator from) {
    const auto& all = ELFObj.sections();
    // Alignment gaps are zero bytes in the output; all of them together may
    // not outgrow the input, so that a bogus alignment cannot make the
    // output huge.
    uint64_t padded = 0;
    // Each section follows the furthest end so far: a node left where it
    // was (the program header table) never pulls the next one back.
    ASSIGN_OR_RETURN(uint64_t end, add(from->offset, from->blocksz));
    for (auto it = std::next(from); it != blockList.end(); ++it) {
        if (it->blockType != kNodeSection) {
            if (it->offset != kUndefOffset) {
                ASSIGN_OR_RETURN(uint64_t nodeEnd, add(it->offset, it->blocksz));
                end = std::max(end, nodeEnd);
            }
            continue;
        }
        uint64_t align = 1;
        if (it->offset != kUndefOffset && it->index >= 0 && static_cast<size_t>(it->index) < all.size()) {
            align = std::max<uint64_t>(1, all[static_cast<size_t>(it->index)].addralign);
        }
        ASSIGN_OR_RETURN(it->offset, alignUp(end, align));
        padded += it->offset - end;
        if (padded > st.inputSize) return Error("the elf file section maybe corrupted! Wrong section offset!");
        ASSIGN_OR_RETURN(end, add(it->offset, it->blocksz));
    }
    return {};
}

base::Status SectionWriter::fixUndefOffsetNode(UpdateState& st) {
    auto& log = logger();
    auto pivot = findMaxOffsetNode();
    if (pivot == blockList.end()) return Error("there no fixed section node");
    log.Info("pivotNode: ", pivot->blockType, pivot->sec.secName, pivot->offset);
    auto undefNode = pivot;
    while (undefNode != blockList.end() && undefNode->offset != kUndefOffset) ++undefNode;
    if (undefNode == blockList.end()) return Error("cannot find the undef off list");
    log.Info("undefOffNode: ", undefNode->blockType, undefNode->sec.secName, undefNode->offset);
    ASSIGN_OR_RETURN(PlacedShdrs placed, shdrsNodeToSpecidiedNode(st, undefNode, pivot));
    log.Info("fixedNode: ", placed.last->blockType, placed.last->sec.secName, placed.last->offset);
    return fixOffsetWithalign(st, placed.last);
}

// --- header rewrite ------------------------------------------------------------

base::Status SectionWriter::refreshEhdr(UpdateState& st) {
    uint64_t newPhoff = 0, newShoff = 0, count = 0;
    for (const auto& n : blockList) {
        if (n.blockType == kNodePhdr) newPhoff = n.offset;
        if (n.blockType == kNodeShdr) {
            ++count;
            if (n.sec.index == 0) newShoff = n.offset;
        }
    }
    if (newPhoff > 0xFFFFFFFF) return Error("refresh EHDR phdroff overflow");
    if (newShoff > 0xFFFFFFFF) return Error("refresh EHDR shdrOff overflow");
    if (count > 0xFFFF) return Error("refresh EHDR Shnum overflow");
    auto& ehdr = blockList.front().blockAddr;
    const bool be = st.bigEndian;
    if (st.elfClass == ELFCLASS64) {
        put64(ehdr, 32, newPhoff, be);
        put64(ehdr, 40, newShoff, be);
        put16(ehdr, 60, static_cast<uint16_t>(count), be);
        logger().Info("refresh EHDR phoff:", newPhoff, "shoff:", newShoff, "shnum:", count);
    } else {
        put32(ehdr, 28, static_cast<uint32_t>(newPhoff), be);
        put32(ehdr, 32, static_cast<uint32_t>(newShoff), be);
        put16(ehdr, 48, static_cast<uint16_t>(count), be);
    }
    return {};
}

base::Status SectionWriter::refreshShdr(UpdateState& st) {
    auto& log = logger();
    const auto& all = ELFObj.sections();
    for (auto& n : blockList) {
        if (n.blockType != kNodeSection || n.sec.shdrNode == nullptr) continue;
        blockInfo& e = *n.sec.shdrNode;
        uint32_t type = SHT_PROGBITS;
        if (e.sec.index != st.shnum && e.sec.index >= 0 && static_cast<size_t>(e.sec.index) < all.size()) {
            type = all[static_cast<size_t>(e.sec.index)].type;
        }
        if (e.offset == 0 || e.offset == static_cast<uint64_t>(st.inputPhoff)) {
            log.Info("offset is same as origin EHDR`s or PHDR`s offset");
            continue;
        }
        // A section keeps its size: only the one whose contents are new
        // (and the name table) gets the size of what it now holds.
        ASSIGN_OR_RETURN(bool set,
                         setShdrShOffAndShsz(e.blockAddr, st.elfClass, st.bigEndian, n.offset, n.blocksz, type));
        if (!set) return Error("failed to update section shoffset and shsize");
        // An entry that now holds no bytes holds no compression header
        // either: a section carried empty keeps its other flags.
        if ((n.addBlock == 1 && e.addBlock == 0) || (n.blocksz == 0 && type != SHT_NOBITS)) {
            RETURN_IF_ERROR(clearCompressed(st, e.blockAddr));
        }
        if (e.addBlock == 1) {
            ASSIGN_OR_RETURN(bool named, setShdrNewHead(e.blockAddr, st.elfClass, st.bigEndian, 1, st.shstrtabSize,
                                                        SHT_PROGBITS));
            if (!named) return Error("failed to update section align , secName and type");
        }
    }
    return {};
}

base::Status SectionWriter::updateNodeData(UpdateState& st) {
    logger().Info("updateNodeData ------------------------------>");
    RETURN_IF_ERROR(refreshEhdr(st));
    return refreshShdr(st);
}

// --- output ------------------------------------------------------------------

base::Result<uint64_t> SectionWriter::getOffsetOfEndELFStruct(UpdateState& st) {
    auto& log = logger();
    ASSIGN_OR_RETURN(uint64_t shTable, mul(static_cast<uint64_t>(shnum), st.shentSize));
    ASSIGN_OR_RETURN(uint64_t shEnd, add(static_cast<uint64_t>(shoff), shTable));
    log.Debug("end of section header table:", shEnd);
    ASSIGN_OR_RETURN(uint64_t phTable, mul(static_cast<uint64_t>(phnum), st.phentSize));
    ASSIGN_OR_RETURN(uint64_t phEnd, add(static_cast<uint64_t>(phoff), phTable));
    log.Debug("end of program header table:", phEnd);
    uint64_t end = std::max(shEnd, phEnd);
    for (const auto& s : ELFObj.sections()) {
        if (placeless(s, st.inputSize)) continue;
        ASSIGN_OR_RETURN(uint64_t e, add(s.offset, s.type == SHT_NOBITS ? 0 : s.fileSize));
        log.Debug("end of section", s.name, ":", e);
        end = std::max(end, e);
    }
    return end;
}

base::Status SectionWriter::writePadData2file(UpdateState& st, uint64_t n, uint64_t b, uint64_t inputSize) {
    // `b` is also where the padding goes: padding always continues the output
    // at the position the input's own bytes had.
    if (b != 0 && b < inputSize) {
        logger().Debug("padding from", b, "input size", inputSize, "length", n);
        const uint64_t available = std::min(n, inputSize - b);
        if (auto copied = copyHome(st, b, available); !copied) {
            logger().Debug(copied.error());
            return copied;
        }
        return available < n ? putZeros(st, b + available, n - available) : Status();
    }
    return putZeros(st, b, n);
}

base::Status SectionWriter::writeFile(UpdateState& st, uint64_t inputSize) {
    auto& log = logger();
    log.Info("writeFile ------------------------------>");
    ASSIGN_OR_RETURN(uint64_t endStruct, getOffsetOfEndELFStruct(st));
    log.Info("endOriginELFOffset =", endStruct);
    log.Info("endElfsz =", inputSize);
    // The leading run of nodes that sit where they sat in the input (the
    // headers, the program header table and every section up to the last
    // loadable one) is copied in one piece from offset 0, which the kernel
    // does fastest; the header nodes are then written over it.
    uint64_t prefix = 0;
    for (const auto& n : blockList) {
        if (n.blocksz == 0) continue;
        const bool atHome = (n.srcOffset >= 0 && static_cast<uint64_t>(n.srcOffset) == n.offset) ||
                            n.blockType == kNodeEhdr ||
                            (n.blockType == kNodePhdr && n.offset == static_cast<uint64_t>(st.inputPhoff));
        if (n.offset < prefix || !atHome || n.offset > inputSize || n.blocksz > inputSize - n.offset) break;
        prefix = n.offset + n.blocksz;
    }
    if (prefix > 0) RETURN_IF_ERROR(copyHome(st, 0, prefix));

    uint64_t p = 0;
    uint64_t prevOffset = 0, prevSize = 0;
    for (const auto& n : blockList) {
        log.Debug("node type:", n.blockType, "offset:", n.offset, "size:", n.blocksz, "prev offset:", prevOffset,
                  "prev size:", prevSize, "pos:", p);
        if (n.blocksz == 0) continue;
        if (n.offset < p) {
            if (n.offset == static_cast<uint64_t>(st.inputPhoff) || n.offset == static_cast<uint64_t>(st.inputShoff)) {
                continue;
            }
            log.Info("PHDRADDR =", st.inputPhoff);
            log.Info("SHDRADDR =", st.inputShoff);
            return Error("the elf file section maybe corrupted! Wrong section offset!");
        }
        if (n.offset > p && n.offset > prefix) {
            const uint64_t gap = n.offset - p;
            // A gap keeps the input's own bytes as far as the input goes.
            RETURN_IF_ERROR(writePadData2file(st, gap, p, inputSize));
        }
        if (n.srcOffset >= 0) {
            const bool copied = static_cast<uint64_t>(n.srcOffset) == n.offset && n.offset + n.blocksz <= prefix;
            if (!copied) RETURN_IF_ERROR(copyInput(st, static_cast<uint64_t>(n.srcOffset), n.offset, n.blocksz));
        } else if (n.blockType == kNodePhdr && n.offset == static_cast<uint64_t>(st.inputPhoff)) {
            // The program header table is never changed: its own bytes.
            RETURN_IF_ERROR(copyHome(st, n.offset, n.blocksz));
        } else {
            RETURN_IF_ERROR(putBytes(st, n.offset, n.blockAddr, n.blocksz));
        }
        ASSIGN_OR_RETURN(p, add(n.offset, n.blocksz));
        prevOffset = n.offset;
        prevSize = n.blocksz;
    }
    if (endStruct < inputSize) {
        RETURN_IF_ERROR(copyInput(st, endStruct, p, inputSize - endStruct));
        p += inputSize - endStruct;
    }
    if (st.plan != nullptr) st.plan->size = p;
    // A path that named an existing, longer file keeps nothing of it.
    if (!st.dry && st.plan == nullptr && ::ftruncate(st.out, static_cast<off_t>(p)) != 0) return Error("truncate: " + base::ErrnoText(errno));
    return {};
}

// --- the whole update ------------------------------------------------------------

base::Status ELFBlock::ELFUpdateSection(const std::string& inPath, const std::string& outPath,
                                        std::string_view name) {
    base::UniqueFd in(::open(inPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return Error("open " + inPath + ": " + base::ErrnoText(errno));
    base::UniqueFd out(::open(outPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!out.valid()) return Error("fail to create ELF");
    return ELFUpdateSection(in.get(), out.get(), name);
}

base::Status ELFBlock::ELFUpdateSection(int inFd, int outFd, std::string_view name,
                                        std::span<const CodeLayout::Range> prewritten) {
    return SectionWriter(*this).run(inFd, name, {outFd, prewritten, std::nullopt, nullptr, 0});
}

base::Result<UpdatePlan> ELFBlock::PlanUpdateSection(int inFd, std::string_view name, uint64_t tailShift) {
    // The layout is logged once, for the file as it ends up.
    struct Quiet {
        explicit Quiet(bool on) : was(quietLayout) { quietLayout = on; }
        ~Quiet() { quietLayout = was; }
        bool was;
    } quiet(tailShift != 0);
    UpdatePlan plan;
    base::Status planned = SectionWriter(*this).run(inFd, name, {-1, {}, std::nullopt, &plan, tailShift});
    blockList.clear();
    RETURN_IF_ERROR(planned);
    return plan;
}

base::Status ELFBlock::CheckUpdateSection(int inFd, std::string_view name, uint64_t contentSize) {
    struct Quiet {
        Quiet() { quietLayout = true; }
        ~Quiet() { quietLayout = false; }
    } quiet;
    base::Status checked = SectionWriter(*this).run(inFd, name, {-1, {}, contentSize, nullptr, 0});
    // The list was laid out for contents that are not there.
    blockList.clear();
    return checked;
}

base::Status SectionWriter::run(int inFd, std::string_view name, const RunMode& mode) {
    const int outFd = mode.outFd;
    const auto prewritten = mode.prewritten;
    const auto& dryRun = mode.dryRun;
    auto& log = logger();
    // The input is the file the object was parsed from, read through its
    // own descriptor: what is written is what was parsed and digested.
    struct stat inStat {};
    if (::fstat(inFd, &inStat) != 0) return Error("stat: " + base::ErrnoText(errno));
    if (inStat.st_size < 0 || static_cast<uint64_t>(inStat.st_size) != ELFObj.fileSize()) {
        return Error("the ELF file changed while it was being signed");
    }
    const uint64_t inputSize = static_cast<uint64_t>(inStat.st_size);
    log.Info("origin file size : ", inputSize);
    sr.reset(::fcntl(inFd, F_DUPFD_CLOEXEC, 0));
    if (!sr.valid()) return Error("dup: " + base::ErrnoText(errno));
    RETURN_IF_ERROR(block_.readEhdr());
    blockList.clear();

    UpdateState st;
    st.in = inFd;
    st.out = outFd;
    st.outPath = "the new file";
    st.dry = dryRun.has_value();
    st.contentSize = dryRun.value_or(0);
    st.plan = mode.plan;
    st.tailShift = mode.tailShift;
    st.inputSize = inputSize;
    st.elfClass = ELFObj.header().elfClass;
    st.bigEndian = ELFObj.bigEndian();
    st.ehdrSize = ELFObj.headerSize();
    st.shentSize = ELFObj.sectionHeaderSize();
    st.phentSize = ELFObj.programHeaderSize();
    st.shnum = shnum;
    for (const auto& r : prewritten) {
        if (r.length > 0) st.prewritten.emplace_back(r.offset, r.offset + r.length);
    }
    std::sort(st.prewritten.begin(), st.prewritten.end());
    for (const auto& [from, to] : st.prewritten) st.writes.push_back({from, to, true});
    ASSIGN_OR_RETURN(uint64_t phTableSize, mul(static_cast<uint64_t>(phnum), st.phentSize));
    RETURN_IF_ERROR(keptRanges(ELFObj, static_cast<uint64_t>(phoff), phTableSize, st));

    // The name as given carries its terminating zero byte.
    std::string text(name);
    if (!text.empty() && text.back() == '\0') text.pop_back();
    if (text.empty()) return Error("the section's name cannot be null");
    if (static_cast<uint64_t>(shnum) != ELFObj.sections().size()) {
        return Error("the elf file section maybe corrupted! Wrong section offset!");
    }

    // Contents merged from one section and written to another would drop
    // what the other held: a name given twice is refused. A section of the
    // name that cannot be read is refused too: adding another one beside
    // it would give a file whose readers find the unreadable one first.
    ASSIGN_OR_RETURN(auto existing, block_.ExistingSection(text));

    int64_t replaced = 0;
    if (existing) {
        const auto& all = ELFObj.sections();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].name != text) continue;
            if (IsLoadableSection(all[i]) || static_cast<int64_t>(i) == shstrndx) {
                return Error("the section cannot removed!");
            }
            replaced = static_cast<int64_t>(i);
        }
    }
    log.Debug("idxToRm : ", replaced, " err : ", existing ? std::string() : "failed to extract secName data " + text);

    // The layout list, in the order the steps build it.
    RETURN_IF_ERROR(createNode(st, 0, st.ehdrSize, 0, kNodeEhdr));
    RETURN_IF_ERROR(insertShdrs(st));
    if (replaced == 0) RETURN_IF_ERROR(insertShdrList(st, -1, st.shnum));
    RETURN_IF_ERROR(insertPhdrs(st));
    RETURN_IF_ERROR(insertSections(st, replaced));
    RETURN_IF_ERROR(insertNewSection(st, replaced, text));
    RETURN_IF_ERROR(insertNewShstrtab(st, text));
    if (auto py = findSectionNodeWhitName("pydata"); py != blockList.end()) {
        py->offset = kUndefOffset;
        blockList.splice(blockList.end(), blockList, py);
        insertList(py);
    }
    for (const auto& n : blockList) log.Debug("node", typeName(n.blockType), n.sec.secName, n.offset, n.blocksz);

    RETURN_IF_ERROR(fixUndefOffsetNode(st));
    RETURN_IF_ERROR(updateNodeData(st));
    for (const auto& n : blockList) log.Debug("node", typeName(n.blockType), n.sec.secName, n.offset, n.blocksz);

    if (auto written = writeFile(st, inputSize); !written) {
        log.Info(written.error());
        return written;
    }
    RETURN_IF_ERROR(checkKept(st));
    if (st.dry || st.plan != nullptr) return {};
    // And the program header table, read back.
    if (phTableSize > 0 && phTableSize <= inputSize && static_cast<uint64_t>(phoff) <= inputSize - phTableSize) {
        std::vector<uint8_t> before(phTableSize), after(phTableSize);
        if (!PreadFull(inFd, static_cast<uint64_t>(phoff), before) ||
            !PreadFull(outFd, static_cast<uint64_t>(phoff), after) || before != after) {
            return Error("the new file would change the loadable bytes or the program header table at " +
                         hexText(static_cast<uint64_t>(phoff)) + "; the file is left as it is");
        }
    }
    const off_t outEnd = ::lseek(outFd, 0, SEEK_END);
    log.Info("new file size : ", static_cast<int64_t>(outEnd));
    return {};
}

}  // namespace elf
