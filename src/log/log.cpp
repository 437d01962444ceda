#include "log/log.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/fd.h"
#include "base/files.h"
#include "base/settings.h"

namespace logging {

namespace {

// The logger's own problems go to standard error, one line per report,
// prefixed with this file's name and the reporting line.
void report(const std::string& text, SourceLocation where = SourceLocation::current()) {
    std::string line(base::BaseName(where.file_name()));
    line += ":" + std::to_string(where.line()) + ": " + text + "\n";
    (void)!::write(2, line.data(), line.size());
}

// Writes all of `data` with as few calls as the system allows (one for any
// line of ordinary size).
base::Status writeAll(int fd, const std::string& data) {
    const base::IoOutcome written =
        base::WriteFull(fd, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!written) return base::Error("write: " + base::ErrnoText(written.error != 0 ? written.error : EIO));
    return {};
}

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mar 7 09:05:01", or with the day padded to two columns ("Mar  7 09:05:01")
// as system-log records conventionally carry it.
std::string stamp(bool padDay) {
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, padDay ? "%s %2d %02d:%02d:%02d" : "%s %d %02d:%02d:%02d",
                  kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buffer;
}

std::string hostName() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "";
    return buffer;
}

bool defined(const char* name) { return secure_getenv(name) != nullptr; }

// The system-log severity of a level, or -1 for unknown levels.
int severity(Priority level) {
    switch (level) {
        case LevelFatal:
        case LevelPanic: return 0;
        case LevelError: return 3;
        case LevelWarning: return 4;
        case LevelInfo: return 6;
        case LevelDebug: return 7;
        default: return -1;
    }
}

constexpr int kFacilityDaemon = 3 << 3;

// A connection to the local system log: a datagram socket, or a stream
// socket when the service only listens on one.
class syslogWriter {
public:
    explicit syslogWriter(std::string tag) : tag_(std::move(tag)), path_(base::settings::SyslogSocket()) {}
    syslogWriter(const syslogWriter&) = delete;
    syslogWriter& operator=(const syslogWriter&) = delete;
    ~syslogWriter() { close(); }

    base::Status connect() {
        close();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path_.size() >= sizeof addr.sun_path)
            return base::Error("dial unixgram " + path_ + ": socket path too long");
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        int lastErr = 0;
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                lastErr = errno;
                continue;
            }
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                fd_ = fd;
                return {};
            }
            lastErr = errno;
            ::close(fd);
        }
        return base::Error("dial unixgram " + path_ + ": connect: " + base::ErrnoText(lastErr));
    }

    void close() {
        std::lock_guard<std::mutex> hold(lock_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    base::Status write(int sev, const std::string& text) {
        std::string record = "<" + std::to_string(kFacilityDaemon | sev) + ">" + stamp(true) + " " + tag_ + "[" +
                             std::to_string(::getpid()) + "]: " + text;
        if (record.empty() || record.back() != '\n') record.push_back('\n');
        if (send(record)) return {};
        // The service may have restarted: reconnect and try once more.
        RETURN_IF_ERROR(connect());
        if (send(record)) return {};
        return base::Error("syslog: " + base::ErrnoText(errno));
    }

private:
    // A system log whose queue is full gets a little time to make room: a
    // burst of records (the kernel queues ten datagrams by default) must not
    // lose the last ones, the verdict among them. The waiting is bounded for
    // the whole run, so a stalled system log never stops the program: once
    // the budget is spent, records that find the queue full are dropped.
    bool send(const std::string& record) {
        std::lock_guard<std::mutex> hold(lock_);
        if (fd_ < 0) return false;
        for (;;) {
            const ssize_t n = ::send(fd_, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == static_cast<ssize_t>(record.size())) return true;
            if (n < 0 && errno == EINTR) continue;
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || waitBudget_.count() <= 0) return false;
            const auto start = std::chrono::steady_clock::now();
            pollfd p{fd_, POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(waitBudget_.count()));
            waitBudget_ -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (ready < 0 && errno != EINTR) return false;
            if (ready == 0) waitBudget_ = std::chrono::milliseconds(0);
        }
    }

    // What a run may spend waiting for room in the system log's queue.
    std::chrono::milliseconds waitBudget_{500};

    std::string tag_;
    std::string path_;
    int fd_ = -1;
    std::mutex lock_;
};

class backendSyslog : public Backend {
public:
    explicit backendSyslog(std::unique_ptr<syslogWriter> writer) : writer_(std::move(writer)) {}
    base::Status log(Priority level, const std::string& text) override {
        int sev = severity(level);
        if (sev < 0) return base::Error("unknown log level");
        return writer_->write(sev, text);
    }
    base::Status close() override {
        writer_->close();
        return {};
    }

private:
    std::unique_ptr<syslogWriter> writer_;
};

// The text of a PCRE2 error code.
std::string pcre2Message(int code) {
    PCRE2_UCHAR text[256];
    if (pcre2_get_error_message(code, text, sizeof text / sizeof text[0]) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(text);
}

// TAVO_DEBUG_MATCH selects loggers by name with a Perl-like expression
// (PCRE2): a logger whose name it does not match is silent, and so is every
// logger when the expression is not valid.
Priority matchLogger(const std::string& name, const char* pattern, bool levelDefined, Priority levelFromEnv) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> re(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &code, &offset,
                      nullptr),
        &pcre2_code_free);
    if (!re) {
        report("match variable $TAVO_DEBUG_MATCH failed " + pcre2Message(code) + " at offset " +
               std::to_string(offset));
        return LevelDisable;
    }
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(re.get(), nullptr), &pcre2_match_data_free);
    const int found = match ? pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0,
                                          match.get(), nullptr)
                            : PCRE2_ERROR_NOMEMORY;
    if (found == PCRE2_ERROR_NOMATCH) return LevelDisable;
    if (found < 0) {
        report("match variable $TAVO_DEBUG_MATCH failed " + pcre2Message(found));
        return LevelDisable;
    }
    return levelDefined ? levelFromEnv : LevelDebug;
}

}  // namespace

base::Result<std::string> formatMsg(Priority level, const std::string& text) {
    const char* tag = nullptr;
    switch (level) {
        case LevelFatal:
        case LevelPanic:
        case LevelError: tag = "<error>"; break;
        case LevelWarning: tag = "<warning>"; break;
        case LevelInfo: tag = "<info>"; break;
        case LevelDebug: tag = "<debug>"; break;
        default: return base::Error("unknown log level");
    }
    return std::string(tag) + " " + text;
}

base::Result<std::string> backendConsole::formatLine(Priority level, const std::string& text) const {
    ASSIGN_OR_RETURN(std::string line, formatMsg(level, text));
    if (!syslogMode_) return line;
    return stamp(false) + " " + hostName() + " " + name_ + "[" + std::to_string(::getpid()) + "]: " + line;
}

base::Status backendConsole::log(Priority level, const std::string& text) {
    ASSIGN_OR_RETURN(std::string line, formatLine(level, text));
    line.push_back('\n');
    return writeAll(1, line);
}

std::unique_ptr<Backend> newBackendConsole(const std::string& name) {
    return std::make_unique<backendConsole>(name, defined("TAVO_DEBUG_CONSOLE"));
}

std::unique_ptr<Backend> newBackendSyslog(const std::string& name) {
    auto writer = std::make_unique<syslogWriter>(name);
    if (auto connected = writer->connect(); !connected) {
        report("<info> syslog is not available: " + connected.error().message());
        return nullptr;
    }
    return std::make_unique<backendSyslog>(std::move(writer));
}

bool Logger::AddBackend(std::unique_ptr<Backend> backend) {
    if (!backend) return false;
    std::lock_guard<std::mutex> hold(backendsLock_);
    backends_.push_back(std::move(backend));
    return true;
}

bool Logger::AddBackendConsole() { return AddBackend(newBackendConsole(name_)); }
bool Logger::AddBackendSyslog() { return AddBackend(newBackendSyslog(name_)); }

void Logger::doLog(Priority level, const SourceLocation& where, const std::string& joined) {
    std::string text(base::BaseName(where.file_name()));
    text += ":" + std::to_string(where.line()) + ": " + joined;
    // Outputs are attached only while the logger is created, so reading the
    // list needs no lock; their errors never reach the caller.
    for (const auto& backend : backends_) (void)backend->log(level, text);
}

Priority getDefaultLogLevel(const std::string& name) {
    Priority level = LevelInfo;
    const char* levelWord = secure_getenv("TAVO_DEBUG_LEVEL");
    if (levelWord != nullptr) {
        static const std::pair<const char*, Priority> kWords[] = {
            {"debug", LevelDebug}, {"error", LevelError},     {"fatal", LevelFatal},
            {"disable", LevelDisable}, {"warning", LevelWarning}, {"info", LevelInfo},
        };
        for (const auto& [word, value] : kWords)
            if (std::strcmp(levelWord, word) == 0) level = value;
    }
    if (levelWord == nullptr) {
        struct stat st {};
        if (defined("TAVO_DEBUG") || ::stat(base::settings::DebugMarker().c_str(), &st) == 0) level = LevelDebug;
    }
    if (const char* pattern = secure_getenv("TAVO_DEBUG_MATCH"); pattern != nullptr)
        return matchLogger(name, pattern, levelWord != nullptr, level);
    return level;
}

std::unique_ptr<Logger> NewLogger(const std::string& name, bool systemLog) {
    auto logger = std::make_unique<Logger>(name, getDefaultLogLevel(name));
    logger->AddBackendConsole();
    if (systemLog) logger->AddBackendSyslog();
    return logger;
}

namespace {

// Whether the process-wide loggers write to the system log; set by Init
// before it makes them.
std::atomic<bool> processSystemLog{true};

}  // namespace

Logger& ToolLogger() {
    static Logger* const tool = NewLogger("vyr-corbanex", processSystemLog).release();
    return *tool;
}

Logger& DaemonLogger() {
    static Logger* const daemon = NewLogger("elf-verify-daemon", processSystemLog).release();
    return *daemon;
}

void Init(bool systemLog) {
    processSystemLog = systemLog;
    (void)ToolLogger();
    (void)DaemonLogger();
}

}  // namespace logging
