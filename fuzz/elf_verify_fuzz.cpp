// The whole verify command of the ELF signer on any file: the reader, the
// code data layout read piece by piece, and the signature of whichever
// form the file carries (".sig" section, first-version sections, or a
// signature appended at the end), with the certificate dump.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/brimor-elf-sign/commands.h"
#include "fuzz_common.h"
#include "log/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietVerifier();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("elf-verify-fuzz", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return 0;
        done += static_cast<size_t>(n);
    }
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Nothing is trusted here, so nothing may verify.
    if (elfsign::verify(path, (size & 1) != 0)) std::abort();
    return 0;
}
