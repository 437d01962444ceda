// Puts fuzz input into an in-memory file so that the ELF code reads it
// through a file descriptor, as it reads real files.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "elf/elf.h"

inline bool LoadIntoBlock(const uint8_t* data, size_t size, elf::ELFBlock& block) {
    int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0) return false;
    block.ELFFd.reset(fd);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
