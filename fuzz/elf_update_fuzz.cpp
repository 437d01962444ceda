// Adding a ".sig" section to whatever the reader accepts: the layout and the
// writer must end in an error or a complete file, never a crash; the
// layout check made before signing must decide as the writer does.
#include <fcntl.h>

#include <string>

#include "elf_fuzz_common.h"
#include "log/log.h"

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
    return 0;
}
