/*
 * Delays startup until the system reports enough entropy, then registers the file extensions of
 * timestamp queries and replies. Startup runs the two in that order, so a failed or timed-out wait
 * leaves the extensions unregistered. The extension table is shared by the whole process and
 * guarded by one mutex, while the entropy reading keeps no state and opens its file anew each
 * time.
 */
#include "time3161/entropy.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/quote.h"
#include "base/settings.h"

namespace time3161 {

namespace {

// The value must be greater than this: a reading of 128 keeps waiting, 129 is enough.
constexpr int64_t kEntropyThreshold = 128;
constexpr auto kEntropyWaitLimit = std::chrono::seconds(10);
constexpr auto kEntropyPollInterval = std::chrono::milliseconds(50);

// Guards the table below; hold it for every access, since mimeTypes itself does not lock.
std::mutex mimeLock;
std::map<std::string, std::string>& mimeTypes() {
    static std::map<std::string, std::string> table;
    return table;
}

base::Status addExtensionType(const std::string& extension, const std::string& type) {
    if (extension.empty() || extension[0] != '.') return base::Error("mime: extension " + extension + " missing leading dot");
    std::lock_guard<std::mutex> hold(mimeLock);
    // Assignment replaces the type of an extension already present, so registering twice does no
    // harm.
    mimeTypes()[extension] = type;
    return {};
}

}  // namespace

base::Result<int64_t> GetEntropy() {
    const std::string path = base::settings::EntropyFile();
    ASSIGN_OR_RETURN(std::string text, base::ReadFileText(path, base::kMaxEntropyFileBytes));
    // One line feed is dropped, so "256\n" reads as 256 while "256\n\n" is refused.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // A signed decimal integer and nothing else.
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool ok = !digits.empty();
    // Checked by hand because strtoll would skip leading spaces and stop quietly at trailing
    // characters, reading "12x" as 12.
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (!ok) return base::Error("strconv.Atoi: parsing " + base::Quote(text) + ": invalid syntax");
    // strtoll sets errno only on failure, so an older ERANGE would make a good value look out of
    // range.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE) return base::Error("strconv.Atoi: parsing " + base::Quote(text) + ": value out of range");
    return static_cast<int64_t>(value);
}

base::Status WaitForEntropy() {
    // The deadline plays the part of the timer: it never keeps the process
    // alive or delays its exit.
    const auto deadline = std::chrono::steady_clock::now() + kEntropyWaitLimit;
    for (;;) {
        // A file that cannot be read or parsed ends the wait at once; only a low value is tried
        // again.
        ASSIGN_OR_RETURN(int64_t entropy, GetEntropy());
        if (entropy > kEntropyThreshold) return {};
        // Tested after the reading, so at least one reading is made, and a sufficient one counts
        // even when it arrives late.
        if (std::chrono::steady_clock::now() >= deadline)
            return base::Error("Timed out waiting for sufficient entropy");
        std::this_thread::sleep_for(kEntropyPollInterval);
    }
}

base::Status setMimeTypes() {
    RETURN_IF_ERROR(addExtensionType(".tsq", "application/timestamp-query"));
    RETURN_IF_ERROR(addExtensionType(".tsr", "application/timestamp-reply"));
    return {};
}

std::optional<std::string> MimeTypeByExtension(const std::string& extension) {
    std::lock_guard<std::mutex> hold(mimeLock);
    auto found = mimeTypes().find(extension);
    if (found == mimeTypes().end()) return std::nullopt;
    // The copy is made while the lock is still held, so a later registration cannot change what
    // the caller has.
    return found->second;
}

base::Status Startup() {
    RETURN_IF_ERROR(WaitForEntropy());
    return setMimeTypes();
}

}  // namespace time3161
