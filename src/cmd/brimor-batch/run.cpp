#include "cmd/brimor-batch/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/replace.h"

namespace batch {

namespace {

using Clock = std::chrono::steady_clock;

std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Console write errors never change an outcome.
void writeAll(int fd, std::string_view text) { (void)base::WriteFull(fd, bytesOf(text)); }

std::string jsonLine(const nlohmann::ordered_json& object) {
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string humanBytes(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// The report: written as the run goes into a file without a name beside
// its path, which takes that path only when the run is over, so that a run
// that fails or is killed leaves the previous report whole.
class ReportFile {
public:
    // The path follows the rule of every output file: a symbolic link
    // there is refused, not followed.
    base::Status Open(const std::string& path) {
        path_ = path;
        if (path == "-") {
            fd_ = 1;
            return {};
        }
        ASSIGN_OR_RETURN(base::OutputPlace place, base::OpenOutputPlace(path));
        place_ = std::move(place);
        if (place_.existing && !S_ISREG(place_.existing->st_mode)) {
            // A device or a pipe is written as it is.
            fd_ = ::openat(place_.dir.get(), place_.name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd_ < 0) return base::Error("open " + path + ": " + base::ErrnoText(errno));
            owned_ = true;
            return {};
        }
        fd_ = ::openat(place_.dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ < 0) return base::Error("open " + path + ": " + base::ErrnoText(errno));
        owned_ = true;
        unnamed_ = true;
        return {};
    }

    void Write(std::string_view text) {
        if (fd_ < 0 || error_ != 0) return;
        if (const base::IoOutcome written = base::WriteFull(fd_, bytesOf(text)); !written)
            error_ = written.error != 0 ? written.error : EIO;
    }

    // Gives the report its name.
    base::Status Close() {
        if (fd_ < 0) return {};
        base::Status outcome;
        if (error_ != 0) outcome = base::Error("write " + path_ + ": " + base::ErrnoText(error_));
        if (outcome && unnamed_) outcome = name();
        if (owned_) ::close(fd_);
        fd_ = -1;
        return outcome;
    }

private:
    // Links the finished report under a name of its own in the directory,
    // then renames it over the path, unless a link took the path meanwhile.
    base::Status name() {
        const int dir = place_.dir.get();
        if (::fchmod(fd_, base::CreationMode()) != 0 || ::fdatasync(fd_) != 0)
            return base::Error("write " + path_ + ": " + base::ErrnoText(errno));
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        const std::string temporary = place_.name + ".tmp-" + std::to_string(::getpid());
        if (::linkat(AT_FDCWD, self.c_str(), dir, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return base::Error("write " + path_ + ": " + base::ErrnoText(errno));
        base::Status outcome = base::CheckOutputPath(path_);
        if (outcome && ::renameat(dir, temporary.c_str(), dir, place_.name.c_str()) != 0)
            outcome = base::Error("write " + path_ + ": " + base::ErrnoText(errno));
        if (!outcome) ::unlinkat(dir, temporary.c_str(), 0);
        return outcome;
    }

    std::string path_;
    base::OutputPlace place_;
    int fd_ = -1;
    bool owned_ = false;
    bool unnamed_ = false;
    int error_ = 0;
};

// Files found and not yet taken by a worker; the producer waits while it
// is full, so that a tree of any size takes the same memory.
class Queue {
public:
    void Push(Found&& found) {
        std::unique_lock<std::mutex> hold(lock_);
        notFull_.wait(hold, [this] { return items_.size() < kCapacity; });
        items_.push_back(std::move(found));
        notEmpty_.notify_one();
    }
    void Close() {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
        notEmpty_.notify_all();
    }
    std::optional<Found> Pop() {
        std::unique_lock<std::mutex> hold(lock_);
        notEmpty_.wait(hold, [this] { return !items_.empty() || closed_; });
        if (items_.empty()) return std::nullopt;
        Found found = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return found;
    }

private:
    static constexpr size_t kCapacity = 1024;
    std::mutex lock_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<Found> items_;
    bool closed_ = false;
};

// The progress line on a terminal.
class Progress {
public:
    Progress(uint64_t files, uint64_t bytes) : totalFiles_(files), totalBytes_(bytes), start_(Clock::now()) {}
    void Done(uint64_t bytes) {
        files_ += 1;
        bytes_ += bytes;
    }
    // The line, redrawn in place.
    void Draw() {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(bytes_) / seconds : 0;
        std::string left = "?";
        if (rate > 0 && bytes_ > 0) {
            const auto remaining = static_cast<long long>(static_cast<double>(totalBytes_ - std::min(totalBytes_, bytes_.load())) / rate);
            char text[32];
            std::snprintf(text, sizeof text, "%lld:%02lld", remaining / 60, remaining % 60);
            left = text;
        }
        char line[256];
        std::snprintf(line, sizeof line, "\r\033[K%llu/%llu files, %s of %s, %s/s, %s left",
                      static_cast<unsigned long long>(files_), static_cast<unsigned long long>(totalFiles_),
                      humanBytes(static_cast<double>(bytes_)).c_str(), humanBytes(static_cast<double>(totalBytes_)).c_str(),
                      humanBytes(rate).c_str(), left.c_str());
        writeAll(2, line);
    }
    static void Clear() { writeAll(2, "\r\033[K"); }

private:
    uint64_t totalFiles_, totalBytes_;
    std::atomic<uint64_t> files_{0}, bytes_{0};
    Clock::time_point start_;
};

}  // namespace

FileResult Skipped(const Found& found, const std::string& kind, const std::string& reason) {
    FileResult result;
    result.outcome = "skipped";
    result.object = {{"path", found.path}, {"kind", kind}, {"outcome", "skipped"}, {"reason", reason},
                     {"signer", nullptr}, {"timestamp", nullptr}};
    return result;
}

std::string Rfc3339(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    if (::gmtime_r(&t, &parts) == nullptr) return std::string();
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

Summary Run(const RunOptions& options, const Producer& produce, const Worker& work) {
    Summary summary;
    for (const std::string& name : options.outcomeNames) summary.counts[name] = 0;
    const auto start = Clock::now();

    ReportFile report;
    if (!options.reportPath.empty()) {
        if (base::Status opened = report.Open(options.reportPath); !opened) {
            writeAll(2, "brimor-batch: " + opened.error().message() + "\n");
            summary.reportFailed = true;
            return summary;
        }
    }

    // The totals for the progress line take a first walk: only on a terminal.
    std::optional<Progress> progress;
    if (::isatty(2) == 1) {
        uint64_t files = 0, bytes = 0;
        produce([&](Found&& found) {
            files += 1;
            bytes += found.size;
        });
        progress.emplace(files, bytes);
    }

    std::mutex lock;  // the counts, the report and the console
    uint64_t totalBytes = 0;
    auto record = [&](const Found& found, FileResult&& result) {
        std::lock_guard<std::mutex> hold(lock);
        summary.files += 1;
        summary.counts[result.outcome] += 1;
        totalBytes += found.size;
        if (result.failed) {
            summary.failed += 1;
            if (progress) Progress::Clear();
            const auto reason = result.object.find("reason");
            const std::string why = reason != result.object.end() && reason->is_string() ? reason->get<std::string>() : "";
            writeAll(2, "brimor-batch: " + found.path + ": " + why + "\n");
        }
        report.Write(jsonLine(result.object));
        if (progress) progress->Done(found.size);
    };

    Slots slots(options.jobs, std::max(1u, options.exchanges));
    Queue queue;
    std::vector<std::thread> workers;
    const unsigned threads = options.jobs + options.exchanges;
    for (unsigned i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            while (std::optional<Found> found = queue.Pop()) {
                slots.Begin();
                FileResult result = work(*found, slots);
                slots.End();
                record(*found, std::move(result));
            }
        });
    }
    std::atomic<bool> finished{false};
    std::thread drawer;
    if (progress) {
        drawer = std::thread([&] {
            while (!finished) {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    progress->Draw();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    produce([&](Found&& found) { queue.Push(std::move(found)); });
    queue.Close();
    for (std::thread& worker : workers) worker.join();
    finished = true;
    if (drawer.joinable()) drawer.join();
    if (progress) Progress::Clear();

    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    nlohmann::ordered_json counts = {{"command", options.command}, {"files", summary.files}};
    std::string line = options.command + ": " + std::to_string(summary.files) + " files:";
    bool first = true;
    for (const std::string& name : options.outcomeNames) {
        counts[name] = summary.counts[name];
        line += (first ? " " : ", ") + std::to_string(summary.counts[name]) + " " + name;
        first = false;
    }
    counts["bytes"] = totalBytes;
    counts["seconds"] = std::round(seconds * 1000) / 1000;
    char tail[96];
    std::snprintf(tail, sizeof tail, "; %s in %.2f s\n", humanBytes(static_cast<double>(totalBytes)).c_str(), seconds);
    line += tail;
    report.Write(jsonLine(nlohmann::ordered_json{{"summary", counts}}));
    if (base::Status closed = report.Close(); !closed) {
        writeAll(2, "brimor-batch: " + closed.error().message() + "\n");
        summary.reportFailed = true;
    }
    writeAll(1, line);
    return summary;
}

}  // namespace batch
