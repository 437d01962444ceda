#include "cmd/brimor-deb-verify/verify.h"

#include <unistd.h>

namespace debverify {

bool verify(const std::string&, int, bool) {
    static const char kText[] = "verifying Debian packages is not available in this build\n";
    (void)!::write(2, kText, sizeof kText - 1);
    return false;
}

}  // namespace debverify
