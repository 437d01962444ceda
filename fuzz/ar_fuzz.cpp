// The ar reader on arbitrary archives: the lookup of one member, the strict
// walk of every member, and the package layout and digests built on it.
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "deb/ar.h"
#include "deb/deb.h"

namespace {

std::string hexSha256(const uint8_t* data, size_t size) {
    unsigned char md[32];
    unsigned int len = 0;
    if (EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr) != 1) __builtin_trap();
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : md) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("ar-fuzz", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    // Every member the walk reports lies within the file, after the one
    // before it.
    uint64_t last = deb::kArGlobalHeaderSize;
    std::vector<deb::ArMemberSpan> spans;
    base::Status walked = deb::WalkArMembers(fd, size, [&](const deb::ArMemberSpan& m) -> base::Status {
        if (m.header != last || m.data != m.header + deb::kArHeaderSize || m.end < m.data + m.size ||
            m.end > size || m.end > m.data + m.size + 1)
            __builtin_trap();
        last = m.end;
        if (spans.size() < 64) spans.push_back(m);
        return {};
    });
    if (walked && last != size) __builtin_trap();

    // The lookup of one member reads the archive as the walk does: on an
    // archive the walk takes whole, it finds exactly the first member of
    // that name, and nothing else.
    for (const char* name : {"sign", "sign.tar.gz", "control.tar.xz"}) {
        deb::ArFault fault = deb::ArFault::kNone;
        auto member = deb::FindArMember(fd, size, name, &fault);
        if (member && *member && (*member)->size() > size) __builtin_trap();
        if (!member && fault == deb::ArFault::kNone) __builtin_trap();
        if (!walked || spans.size() >= 64) continue;
        if (!member) __builtin_trap();
        const deb::ArMemberSpan* first = nullptr;
        for (const auto& span : spans)
            if (span.name == name) {
                first = &span;
                break;
            }
        if ((first == nullptr) != !member->has_value()) __builtin_trap();
        if (first != nullptr &&
            ((*member)->size() != first->size ||
             ((*member)->size() > 0 && std::memcmp((*member)->data(), data + first->data, first->size) != 0)))
            __builtin_trap();
    }

    // The digests are those of the members the layout names, in that order.
    auto layout = deb::ReadPackageLayout(fd, size);
    if (!layout) return 0;
    if (!walked) __builtin_trap();
    if (layout->control && layout->data && layout->data->header < layout->control->end) __builtin_trap();
    if (layout->sign && ((layout->data && layout->sign->header < layout->data->end) ||
                         (layout->control && layout->sign->header < layout->control->end)))
        __builtin_trap();
    deb::DebController controller("/proc/self/fd/" + std::to_string(fd));
    auto text = controller.CalcHashByAr(1);
    if (!text) __builtin_trap();
    std::string expected;
    if (layout->control) expected = hexSha256(data + layout->control->data, layout->control->size);
    expected += "-";
    if (layout->data) expected += hexSha256(data + layout->data->data, layout->data->size);
    if (*text != expected) __builtin_trap();
    return 0;
}
