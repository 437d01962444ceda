// Adding a ".sig" section to whatever the reader accepts: the layout and the
// writer must end in an error or a complete file, never a crash; the
// layout check made before signing must decide as the writer does. A new
// file reads back, and keeps the loader's part of the input: every PT_LOAD
// segment's bytes after the ELF header (zero bytes where a segment claims
// more than the input holds) and the program header table, where the input
// had it. The input is left as it was, whatever the outcome. The same
// update made in the file itself ends as the new file, byte for byte, or is
// not made at all; a stopped one's record is only followed to drop bytes.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "elf_fuzz_common.h"
#include "log/log.h"

namespace {

std::vector<uint8_t> contentsOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) std::abort();
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    if (!elf::PreadFull(fd, 0, bytes)) std::abort();
    return bytes;
}

// Whether `out` holds, over [from, to), the input's bytes as far as the
// input goes and zero bytes after.
bool holds(const std::vector<uint8_t>& out, const uint8_t* in, size_t inSize, uint64_t from, uint64_t to) {
    if (from >= to) return true;
    if (to > out.size()) return false;
    const uint64_t inEnd = std::min<uint64_t>(to, inSize);
    if (from < inEnd && std::memcmp(out.data() + from, in + from, static_cast<size_t>(inEnd - from)) != 0) {
        return false;
    }
    return std::all_of(out.begin() + static_cast<long>(std::max(from, inEnd)), out.begin() + static_cast<long>(to),
                       [](uint8_t b) { return b == 0; });
}

// What the loader reads of the input is in the new file as it was.
void checkKept(const elf::File& input, const uint8_t* in, size_t inSize, int outFd) {
    const std::vector<uint8_t> out = contentsOf(outFd);
    auto parsed = elf::File::Parse(outFd);
    if (!parsed) std::abort();
    for (const auto& seg : input.segments()) {
        if (seg.type != elf::PT_LOAD) continue;
        uint64_t end = 0;
        if (__builtin_add_overflow(seg.offset, seg.filesz, &end)) std::abort();
        if (!holds(out, in, inSize, std::max(seg.offset, input.headerSize()), end)) std::abort();
    }
    const auto& was = input.header();
    const auto& now = parsed->header();
    if (was.phnum == 0) return;
    if (now.phoff != was.phoff || now.phnum != was.phnum || now.phentsize != was.phentsize) std::abort();
    const uint64_t tableEnd = std::min<uint64_t>(was.phoff + was.phnum * input.programHeaderSize(), inSize);
    if (!holds(out, in, inSize, std::min<uint64_t>(was.phoff, tableEnd), tableEnd)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    logging::ToolLogger().SetLogLevel(logging::LevelDisable);
    elf::ELFBlock block;
    if (!LoadIntoBlock(data, size, block)) return 0;
    auto parsed = elf::File::Parse(block.ELFFd.get());
    if (!parsed) return 0;
    block.ELFObj = std::move(parsed).value();
    base::UniqueFd out(::memfd_create("fuzz-out", MFD_CLOEXEC));
    if (!out.valid()) return 0;
    block.data.assign(64, 'S');
    const std::string in = "/proc/self/fd/" + std::to_string(block.ELFFd.get());
    const std::string outPath = "/proc/self/fd/" + std::to_string(out.get());
    const std::string name = std::string(".sig") + std::string(1, '\0');
    // The layout checked before a signature is made decides as the update.
    const bool laidOut = static_cast<bool>(block.CheckUpdateSection(block.ELFFd.get(), name, block.data.size()));
    const bool written = static_cast<bool>(block.ELFUpdateSection(in, outPath, name));
    if (laidOut != written) __builtin_trap();
    const std::vector<uint8_t> input = contentsOf(block.ELFFd.get());
    if (input.size() != size || (size > 0 && std::memcmp(input.data(), data, size) != 0)) std::abort();
    if (written) checkKept(block.ELFObj, data, size, out.get());

    // In place, in a copy of the input.
    elf::ELFBlock copy;
    if (!LoadIntoBlock(data, size, copy)) return 0;
    auto reparsed = elf::File::Parse(copy.ELFFd.get());
    if (!reparsed) std::abort();
    copy.ELFObj = std::move(reparsed).value();
    copy.data = block.data;
    if (auto keep = elf::UnfinishedUpdateSize(copy.ELFFd.get()); keep && *keep > size) std::abort();
    elf::InPlaceSteps steps;
    steps.stillTheFile = [] { return base::Status(); };
    steps.checkResult = [](const elf::File&) { return base::Status(); };
    auto updated = copy.UpdateSectionInPlace(copy.ELFFd.get(), copy.ELFFd.get(), name, steps);
    const std::vector<uint8_t> after = contentsOf(copy.ELFFd.get());
    if (updated && *updated == elf::InPlaceOutcome::kDone) {
        if (!written || after != contentsOf(out.get())) __builtin_trap();
    } else if (after.size() != size || (size > 0 && std::memcmp(after.data(), data, size) != 0)) {
        __builtin_trap();
    }
    return 0;
}
