// The ar member lookup on arbitrary archives.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "deb/ar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("ar-fuzz", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    for (const char* name : {"sign", "sign.tar.gz", "control.tar.xz"}) {
        auto member = deb::FindArMember(fd, size, name);
        if (member && member->size() > size) __builtin_trap();
    }
    return 0;
}
