#include "cmd/brimor-batch/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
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
#include "base/quote.h"
#include "base/replace.h"
#include "der/der.h"
#include "der/pem.h"

namespace batch {

namespace {

using Clock = std::chrono::steady_clock;

// Set by main before the run.
Console& console() {
    static Console settings;
    return settings;
}

// What the process's run came to, for its exit status.
struct Ending {
    bool ran = false;
    uint64_t files = 0;
    int signal = 0;
};
Ending& ending() {
    static Ending ended;
    return ended;
}

// The signals that stop a run, less those the program was started ignoring
// (nohup's SIGHUP): those stay ignored. Set by HoldStopSignals.
sigset_t& stopSignals() {
    static sigset_t set;
    return set;
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

// The stop signals, waited for by a thread of their own (started after they
// are held back, and so holding them back too). The first one that comes
// during a run goes to the run, which stops; one that comes outside a run,
// or a second one, takes its default action and ends the program at once:
// every file is then either as it was or signed whole (a program signed in
// place may keep, past its old end, what was staged there, which its next
// signing drops).
class StopWatch {
public:
    static StopWatch& Process() {
        // Never destroyed: its thread lives as long as the program.
        static StopWatch* const watch = new StopWatch();
        return *watch;
    }

    void Start() {
        std::lock_guard<std::mutex> hold(lock_);
        if (started_) return;
        std::thread(&StopWatch::watch, this).detach();
        started_ = true;
    }

    // `stop` hears of the first stop signal until Defer or Leave.
    void Enter(std::function<void(int)> stop) {
        Start();
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = std::move(stop);
        stopping_ = false;
        deferring_ = false;
        deferred_ = 0;
    }
    // From here to Leave the first stop signal is only noted: the run is
    // writing its end, which it finishes.
    void Defer() {
        std::lock_guard<std::mutex> hold(lock_);
        deferring_ = true;
    }
    // The signal noted since Defer, or 0.
    int Leave() {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = nullptr;
        return deferred_;
    }

    // Delivers `signal` to the calling thread, which stops holding it back:
    // it ends the program.
    static void End(int signal) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        ::signal(signal, SIG_DFL);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(signal);
    }

private:
    StopWatch() = default;

    void watch() {
        const sigset_t set = stopSignals();
        for (;;) {
            siginfo_t info {};
            const int signal = ::sigwaitinfo(&set, &info);
            if (signal < 0) continue;  // EINTR
            {
                // Held while the run hears of it, so that it cannot end
                // meanwhile.
                std::lock_guard<std::mutex> hold(lock_);
                if (stop_ && !stopping_) {
                    stopping_ = true;
                    if (deferring_) {
                        deferred_ = signal;
                    } else {
                        stop_(signal);
                    }
                    continue;
                }
            }
            End(signal);
        }
    }

    std::mutex lock_;
    std::function<void(int)> stop_;
    bool stopping_ = false;
    bool deferring_ = false;
    int deferred_ = 0;
    bool started_ = false;
};

// Thrown from the walk's visits once the run stops: the walk ends there.
struct Stopped {};

// `bytes` as UTF-8: each maximal part that is not well-formed UTF-8 becomes
// U+FFFD. Whether any did.
bool asUtf8(std::string_view bytes, std::string* text) {
    static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
    bool replaced = false;
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            text->push_back(bytes[i++]);
            continue;
        }
        // The bytes that follow the lead, and the range of the first of them.
        size_t follow = 0;
        unsigned char low = 0x80, high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            follow = 1;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            follow = 2;
            if (lead == 0xe0) low = 0xa0;
            if (lead == 0xed) high = 0x9f;  // no surrogates
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            follow = 3;
            if (lead == 0xf0) low = 0x90;
            if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
        }
        size_t good = 0;
        while (good < follow && i + 1 + good < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + 1 + good]);
            if (next < (good == 0 ? low : 0x80) || next > (good == 0 ? high : 0xbf)) break;
            ++good;
        }
        if (follow > 0 && good == follow) {
            text->append(bytes.substr(i, 1 + follow));
        } else {
            text->append(kReplacement);
            replaced = true;
        }
        i += 1 + good;
    }
    return replaced;
}

// Sets `key` to the name `bytes` and `key`_bytes to null, or, when it is
// not UTF-8, to its exact bytes in Base64.
void putName(nlohmann::ordered_json& object, const std::string& key, const std::string& bytes) {
    std::string text;
    if (asUtf8(bytes, &text)) {
        object[key] = text;
        object[key + "_bytes"] = der::Base64Encode(der::AsBytes(bytes));
    } else {
        object[key] = bytes;
        object[key + "_bytes"] = nullptr;
    }
}

// The report object of the file at `path` as the worker made it, with every
// field of its kind in one order: what the worker left out is null (the
// signers of verify: none), and the names are lossless (putName). Fields of
// the worker's beyond these follow them.
nlohmann::ordered_json completeObject(const std::string& command, const std::string& path,
                                      nlohmann::ordered_json made) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    auto take = [&](const char* key, nlohmann::ordered_json absent) {
        auto found = made.find(key);
        object[key] = found != made.end() ? std::move(*found) : std::move(absent);
    };
    putName(object, "path", path);
    take("kind", nullptr);
    take("outcome", nullptr);
    take("reason", nullptr);
    if (auto link = made.find("link_of"); link != made.end() && link->is_string()) {
        putName(object, "link_of", link->get<std::string>());
    } else {
        object["link_of"] = nullptr;
        object["link_of_bytes"] = nullptr;
    }
    take("signer", nullptr);
    take("timestamp", nullptr);
    take("covers_image", nullptr);
    if (command == "verify") take("signers", nlohmann::ordered_json::array());
    for (auto& [key, value] : made.items())
        if (!object.contains(key)) object[key] = std::move(value);
    return object;
}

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

// The report, written as the run goes into an output file that takes its
// path only when the run is over (base::OutputFile), so that a run that
// fails or is killed leaves the previous report whole and nothing beside
// it. A device or a FIFO there is written as the run goes; "-" is standard
// output.
class ReportFile {
public:
    // The path follows the rule of every output file: a symbolic link
    // there is refused, not followed.
    base::Status Open(const std::string& path) {
        path_ = path;
        if (path == "-") {
            console_ = true;
            return {};
        }
        ASSIGN_OR_RETURN(base::OutputFile file, base::OutputFile::Open(path, base::FifoOpen::kWaitForReader));
        file_.emplace(std::move(file));
        return {};
    }

    // After a failed write nothing more is written; Close tells.
    void Write(std::string_view text) {
        if (failure_) return;
        if (console_) {
            if (const base::IoOutcome written = base::WriteFull(1, bytesOf(text)); !written)
                failure_ = base::Error("write " + path_ + ": " +
                                       base::ErrnoText(written.error != 0 ? written.error : EIO));
        } else if (file_) {
            if (base::Status written = file_->Write(text); !written) failure_ = written.error();
        }
    }

    // Gives the report its name.
    base::Status Close() {
        base::Status closed = failure_ ? base::Status(*failure_) : file_ ? file_->Commit() : base::Status();
        file_.reset();
        return closed;
    }

private:
    std::string path_;
    bool console_ = false;
    std::optional<base::OutputFile> file_;
    std::optional<base::Error> failure_;
};

// The files found and not yet taken, and the workers that take them,
// started as they are needed: one more whenever a file waits that no idle
// worker is there to take, while fewer than `jobs` workers are at work
// (not waiting for the timestamp authority), so that a run starts no more
// workers than it has files, and only a run whose workers wait for the
// authority starts more than `jobs`. The producer waits while the queue is
// full, so that a tree of any size takes the same memory.
class Crew {
public:
    Crew(unsigned jobs, unsigned most) : jobs_(jobs), most_(most) {}
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // What each worker does; set before the first Push.
    void SetWork(std::function<void()> work) { work_ = std::move(work); }

    // A stopped crew takes nothing more.
    void Push(Found&& found) {
        std::unique_lock<std::mutex> hold(lock_);
        notFull_.wait(hold, [this] { return items_.size() < kCapacity || stopped_; });
        if (stopped_) return;
        items_.push_back(std::move(found));
        notEmpty_.notify_one();
        grow();
    }
    void Close() {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
        notEmpty_.notify_all();
    }
    // Drops the files not taken yet, and takes no more: the workers end
    // with the files they have.
    void Stop() {
        std::lock_guard<std::mutex> hold(lock_);
        stopped_ = closed_ = true;
        items_.clear();
        notEmpty_.notify_all();
        notFull_.notify_all();
    }
    std::optional<Found> Pop() {
        std::unique_lock<std::mutex> hold(lock_);
        ++idle_;
        notEmpty_.wait(hold, [this] { return !items_.empty() || closed_; });
        --idle_;
        if (items_.empty()) return std::nullopt;
        Found found = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return found;
    }
    // A worker starts (+1) or stops (-1) waiting for the authority.
    void Away(int change) {
        std::lock_guard<std::mutex> hold(lock_);
        away_ = static_cast<unsigned>(static_cast<int>(away_) + change);
        if (change > 0) grow();
    }
    // Waits for every worker to end, after Close.
    void Join() {
        for (;;) {
            std::thread worker;
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (threads_.empty()) return;
                worker = std::move(threads_.back());
                threads_.pop_back();
            }
            worker.join();
        }
    }

private:
    static constexpr size_t kCapacity = 1024;

    // With the lock held.
    void grow() {
        if (items_.size() > idle_ && started_ - away_ < jobs_ && started_ < most_) {
            threads_.emplace_back(work_);
            ++started_;
        }
    }

    const unsigned jobs_, most_;
    std::function<void()> work_;
    std::mutex lock_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<Found> items_;
    bool closed_ = false;
    bool stopped_ = false;
    unsigned idle_ = 0;     // workers waiting for a file
    unsigned away_ = 0;     // workers waiting for the authority
    unsigned started_ = 0;  // workers started, ended or not
    std::vector<std::thread> threads_;  // those not joined yet
};

// The names of files with more than one: the first name found is worked
// on; the others wait for its outcome and are then reported with it.
class Links {
public:
    using Record = std::function<void(const Found&, const FileResult&)>;
    explicit Links(Record record) : record_(std::move(record)) {}

    // True when `found` is another name of a file already found: it is
    // reported with that file's outcome, now or when it is known.
    bool Follows(const Found& found) {
        if (!found.error.empty() || !found.skipReason.empty() || found.status.st_nlink < 2) return false;
        std::unique_lock<std::mutex> hold(lock_);
        auto [group, added] = groups_.try_emplace(key(found));
        if (added) {
            group->second.first = found.path;
            return false;
        }
        if (!group->second.outcome) {
            group->second.waiting.push_back(found);
            return true;
        }
        const FileResult result = follower(group->second, found);
        hold.unlock();
        record_(found, result);
        return true;
    }

    // The first name's outcome: the names waiting for it are reported.
    void Done(const Found& found, const FileResult& result) {
        if (!found.error.empty() || !found.skipReason.empty() || found.status.st_nlink < 2) return;
        std::vector<std::pair<Found, FileResult>> ready;
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto group = groups_.find(key(found));
            if (group == groups_.end() || group->second.first != found.path) return;
            group->second.outcome = result;
            for (Found& other : group->second.waiting) {
                FileResult copy = follower(group->second, other);
                ready.emplace_back(std::move(other), std::move(copy));
            }
            group->second.waiting.clear();
        }
        for (const auto& [other, copy] : ready) record_(other, copy);
    }

private:
    struct Group {
        std::string first;
        std::optional<FileResult> outcome;
        std::vector<Found> waiting;
    };
    static std::pair<dev_t, ino_t> key(const Found& found) { return {found.status.st_dev, found.status.st_ino}; }
    static FileResult follower(const Group& group, const Found& found) {
        FileResult result = *group.outcome;
        result.object["path"] = found.path;
        result.object["link_of"] = group.first;
        return result;
    }

    Record record_;
    std::mutex lock_;
    std::map<std::pair<dev_t, ino_t>, Group> groups_;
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

Slots::Slots(unsigned jobs, unsigned exchanges, std::function<void(int)> away)
    : work_(jobs), exchanges_(exchanges), budget_(base::WorkBudget::Process()), away_(std::move(away)) {}

void Slots::Enter() {
    budget_.Release();
    work_.release();
    if (away_) away_(+1);
    exchanges_.acquire();
}

void Slots::Leave() {
    exchanges_.release();
    if (away_) away_(-1);
    work_.acquire();
    budget_.Acquire();
}

void Slots::Disk::Enter() {
    slots_.budget_.Release();
    slots_.work_.release();
    if (slots_.away_) slots_.away_(+1);
}

void Slots::Disk::Leave() {
    if (slots_.away_) slots_.away_(-1);
    slots_.work_.acquire();
    slots_.budget_.Acquire();
}

void Slots::Begin() {
    work_.acquire();
    budget_.Acquire();
}

void Slots::End() {
    budget_.Release();
    work_.release();
}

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

void SetConsole(const Console& settings) { console() = settings; }

void HoldStopSignals() {
    sigset_t& set = stopSignals();
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) sigaddset(&set, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals() { StopWatch::Process().Start(); }

int ProgramStatus(int status) {
    const Ending& ended = ending();
    if (ended.signal != 0) return 128 + ended.signal;
    if (ended.ran && ended.files == 0) return 1;
    return status;
}

Summary Run(const RunOptions& options, const Producer& produce, const Worker& work) {
    const Console& talk = console();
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
    // The report on standard output keeps it to itself.
    const int summaryFd = options.reportPath == "-" ? 2 : 1;

    std::mutex lock;  // the counts, the report, the console and the progress line
    std::optional<Progress> progress;
    Crew crew(options.jobs, options.jobs + options.exchanges);
    // A stop signal ends the walk and drops the files not started; the
    // files in progress are finished and reported.
    std::atomic<int> stopSignal{0};
    StopWatch::Process().Enter([&](int signal) {
        stopSignal = signal;
        crew.Stop();
        std::lock_guard<std::mutex> hold(lock);
        if (progress) Progress::Clear();
        const std::string text = std::string("interrupted by ") + signalName(signal) + ": finishing the files in progress";
        writeAll(2, "brimor-batch: " + text + "\n");
        if (talk.systemLog != nullptr) talk.systemLog->Warning(text);
    });
    // The walks stop where they are.
    auto walk = [&](const std::function<void(Found&&)>& visit) {
        try {
            produce([&](Found&& found) {
                if (stopSignal != 0) throw Stopped();
                visit(std::move(found));
            });
        } catch (const Stopped&) {
        }
    };

    // The totals for the progress line take a first walk: only on a terminal.
    if (talk.progress && ::isatty(2) == 1) {
        uint64_t files = 0, bytes = 0;
        walk([&](Found&& found) {
            files += 1;
            bytes += found.size;
        });
        std::lock_guard<std::mutex> hold(lock);
        if (stopSignal == 0) progress.emplace(files, bytes);
    }

    uint64_t totalBytes = 0;
    auto record = [&](const Found& found, const FileResult& result) {
        const nlohmann::ordered_json object = completeObject(options.command, found.path, result.object);
        std::lock_guard<std::mutex> hold(lock);
        summary.files += 1;
        summary.counts[result.outcome] += 1;
        totalBytes += found.size;
        if (result.failed) {
            summary.failed += 1;
            if (progress) Progress::Clear();
            const auto reason = object.find("reason");
            const std::string why = reason != object.end() && reason->is_string() ? reason->get<std::string>() : "";
            // A name or a reason cannot make a line of its own, nor move
            // the cursor.
            const std::string text = base::DisplayText(found.path + ": " + why);
            writeAll(2, "brimor-batch: " + text + "\n");
            if (talk.systemLog != nullptr) talk.systemLog->Warning(text);
        }
        report.Write(jsonLine(object));
        if (progress) progress->Done(found.size);
    };

    Links links([&](const Found& found, const FileResult& result) { record(found, result); });
    Slots slots(options.jobs, std::max(1u, options.exchanges), [&crew](int change) { crew.Away(change); });
    crew.SetWork([&] {
        while (std::optional<Found> found = crew.Pop()) {
            FileResult result = work(*found, slots);
            record(*found, result);
            links.Done(*found, result);
        }
    });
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
    walk([&](Found&& found) {
        if (links.Follows(found)) return;
        crew.Push(std::move(found));
    });
    crew.Close();
    crew.Join();
    finished = true;
    if (drawer.joinable()) drawer.join();
    // Every file is done: the report and the summary are written whole, and
    // a signal that comes meanwhile takes effect after them.
    StopWatch::Process().Defer();
    if (progress) Progress::Clear();
    summary.stopSignal = stopSignal;

    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    nlohmann::ordered_json counts = {{"command", options.command}, {"files", summary.files}};
    std::string line = options.command + ": " + std::to_string(summary.files) + (summary.files == 1 ? " file:" : " files:");
    bool first = true;
    for (const std::string& name : options.outcomeNames) {
        counts[name] = summary.counts[name];
        line += (first ? " " : ", ") + std::to_string(summary.counts[name]) + " " + name;
        first = false;
    }
    counts["bytes"] = totalBytes;
    counts["seconds"] = std::round(seconds * 1000) / 1000;
    counts["interrupted"] = summary.stopSignal != 0;
    char tail[96];
    std::snprintf(tail, sizeof tail, "; %s in %.2f s", humanBytes(static_cast<double>(totalBytes)).c_str(), seconds);
    line += tail;
    report.Write(jsonLine(nlohmann::ordered_json{{"summary", counts}}));
    if (base::Status closed = report.Close(); !closed) {
        writeAll(2, "brimor-batch: " + closed.error().message() + "\n");
        summary.reportFailed = true;
    }
    if (summary.files == 0 && summary.stopSignal == 0) {
        writeAll(2, "brimor-batch: no file found\n");
        if (talk.systemLog != nullptr) talk.systemLog->Warning("no file found");
    }
    if (!talk.quiet) writeAll(summaryFd, line + "\n");
    if (talk.systemLog != nullptr) talk.systemLog->Info(line);
    ending() = {true, summary.files, summary.stopSignal};
    if (const int late = StopWatch::Process().Leave(); late != 0) StopWatch::End(late);
    return summary;
}

}  // namespace batch
