/*
 * Serves the first line of a file, reading it from disk only while nothing is kept. The kept
 * string is one per process, shared by the getter and the function that clears it, and empty means
 * nothing is kept. A failed read leaves it as it was.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/settings.h"
#include "gi/gi.h"

namespace gi {

namespace {

// A line longer than this is cut here, as a buffered line reader would.
constexpr size_t kMaxLine = 4096;

std::string& importedSerial() {
    static std::string serial;
    return serial;
}

base::Result<std::string> readFirstLine(const std::string& path) {
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return base::Error("open " + path + ": " + base::ErrnoText(errno));
    std::string line;
    char buffer[512];
    bool ended = false;
    while (!ended && line.size() < kMaxLine) {
        // The request shrinks to the room left: with 4000 bytes held, at most 96 more are asked
        // for.
        ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, kMaxLine - line.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error("read " + path + ": " + base::ErrnoText(errno));
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                ended = true;
                break;
            }
            line.push_back(buffer[i]);
        }
    }
    // A carriage return is dropped only right before a newline; without the newline it stays.
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::string ImportedSerialPath() { return base::settings::VerifyShareDir() + "/custom-cert-serial"; }

base::Result<std::string> GetImportedSerialImpl() {
    std::string& kept = importedSerial();
    if (!kept.empty()) return kept;
    ASSIGN_OR_RETURN(std::string line, readFirstLine(ImportedSerialPath()));
    // An empty line counts as nothing kept, so the next call opens the file again.
    kept = line;
    return line;
}

void ForgetImportedSerial() { importedSerial().clear(); }

}  // namespace gi
