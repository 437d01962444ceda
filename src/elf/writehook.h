// The tests' hold on the section writer (update.cpp): a hook that sees each
// write to the new file before it is made and may move or shorten it, so
// that a test can make one write land on bytes the writer must keep, and see
// the writer refuse the file it made. Nothing but the tests sets it.
#pragma once

#include <cstdint>
#include <functional>

namespace elf {

// One write to the new file: `length` bytes at `offset`. `home`: the input's
// own bytes, from the same offset of the input.
struct OutputWrite {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool home = false;
};

// Empty outside the tests. When set, it is called with every write of the
// section writer (of a layout check too) and the writer then makes and
// records the write as the hook left it: a copy of the input's bytes put
// elsewhere than at their own offset is no longer at home, and bytes held
// in memory are cut to the new length.
extern std::function<void(OutputWrite&)> testWriteHook;

}  // namespace elf
