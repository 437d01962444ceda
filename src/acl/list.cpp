#include <sys/stat.h>

#include "acl/acl.h"
#include "base/files.h"
#include "base/settings.h"

namespace acl {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

BlackWhite& blackWhite() {
    static BlackWhite lists;
    return lists;
}

// Lists larger than this are not read.
constexpr uint64_t kMaxListBytes = 16u << 20;

// A list that is not a regular file (a FIFO would block, /dev/zero never
// ends) or is too large counts as unreadable: empty.
std::vector<std::string> loadList(const std::string& path) {
    auto content = base::ReadFileText(path, kMaxListBytes);
    if (!content) return {};
    return parseList(*content);
}

}  // namespace

std::vector<std::string> parseList(std::string_view content) {
    std::vector<std::string> entries;
    size_t pos = 0;
    for (;;) {
        size_t end = content.find('\n', pos);
        if (end == std::string_view::npos) break;  // a last line without line feed
        std::string_view line = content.substr(pos, end - pos);
        pos = end + 1;
        size_t start = 0;
        while (start < line.size() && isSpace(line[start])) ++start;
        if (start == line.size()) break;  // an empty line ends the list
        size_t stop = start;
        while (stop < line.size() && !isSpace(line[stop])) ++stop;
        entries.emplace_back(line.substr(start, stop - start));
    }
    return entries;
}

std::string getBlackWhiteListPath(const std::string& preferred, const std::string& fallback) {
    struct stat st;
    return ::stat(preferred.c_str(), &st) == 0 ? preferred : fallback;
}

void LoadLists() {
    std::string etc = base::settings::VerifyEtcDir();
    std::string share = base::settings::VerifyShareDir();
    BlackWhite& lists = blackWhite();
    lists.blackList = loadList(getBlackWhiteListPath(etc + "/blacklist", share + "/blacklist"));
    lists.whiteList = loadList(getBlackWhiteListPath(etc + "/whitelist", share + "/whitelist"));
}

const BlackWhite& GetBlackWhite() { return blackWhite(); }

}  // namespace acl
