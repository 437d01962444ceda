// The leveled logger: every message the programs write about their progress.
//
// A message passes when its level is at or below the logger's level; it is
// formatted once ("file.cpp:12: " and the values joined by blanks) and handed
// to every output: the console (standard output), then the local system log.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <version>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace logging {

// The call site of a message. Clang 14 with libstdc++ 12 (the fuzzing build)
// has no std::source_location; the compiler built-ins serve there.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        SourceLocation where;
        where.file_ = file;
        where.line_ = line;
        return where;
    }
    constexpr const char* file_name() const { return file_; }
    constexpr unsigned line() const { return line_; }

private:
    const char* file_ = "";
    unsigned line_ = 0;
};
#endif

using Priority = int64_t;
inline constexpr Priority LevelDisable = 0;
inline constexpr Priority LevelFatal = 1;
inline constexpr Priority LevelPanic = 2;
inline constexpr Priority LevelError = 3;
inline constexpr Priority LevelWarning = 4;
inline constexpr Priority LevelInfo = 5;
inline constexpr Priority LevelDebug = 6;

// Appends the plain textual form of a value: texts as they are, numbers in
// decimal, booleans as true/false, errors as their message.
inline void AppendValue(std::string& out, std::string_view v) { out.append(v); }
inline void AppendValue(std::string& out, const char* v) { out.append(v != nullptr ? v : ""); }
inline void AppendValue(std::string& out, const std::string& v) { out.append(v); }
inline void AppendValue(std::string& out, char v) { out.append(std::to_string(static_cast<int>(v))); }
inline void AppendValue(std::string& out, bool v) { out.append(v ? "true" : "false"); }
inline void AppendValue(std::string& out, const base::Error& v) { out.append(v.message()); }
template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void AppendValue(std::string& out, T v) {
    out.append(std::to_string(v));
}

// The first value of a message, carrying the call site with it so that the
// caller's file and line are captured without a macro.
class Located {
public:
    template <class T>
    Located(const T& value, SourceLocation where = SourceLocation::current())
        : value_(&value), append_(&appendAs<T>), where_(where) {}
    // String literals decay here so that the array type is not instantiated
    // for every length.
    Located(const char* value, SourceLocation where = SourceLocation::current())
        : value_(value), append_(&appendCString), where_(where) {}

    void Append(std::string& out) const { append_(out, value_); }
    const SourceLocation& where() const { return where_; }

private:
    template <class T>
    static void appendAs(std::string& out, const void* v) {
        AppendValue(out, *static_cast<const T*>(v));
    }
    static void appendCString(std::string& out, const void* v) { AppendValue(out, static_cast<const char*>(v)); }

    const void* value_;
    void (*append_)(std::string&, const void*);
    SourceLocation where_;
};

// An output of a logger.
class Backend {
public:
    virtual ~Backend() = default;
    virtual base::Status log(Priority level, const std::string& text) = 0;
    virtual base::Status close() = 0;
};

// The console output: one line per message on standard output.
class backendConsole : public Backend {
public:
    backendConsole(std::string name, bool syslogMode) : name_(std::move(name)), syslogMode_(syslogMode) {}
    base::Status log(Priority level, const std::string& text) override;
    base::Status close() override { return {}; }

    // The line as printed, without its line feed; an error for unknown levels.
    base::Result<std::string> formatLine(Priority level, const std::string& text) const;

private:
    std::string name_;
    bool syslogMode_;
};

// The console tag of a level ("<warning>"), or an error for unknown levels.
base::Result<std::string> formatMsg(Priority level, const std::string& text);

std::unique_ptr<Backend> newBackendConsole(const std::string& name);
// Missing (null) when the system log cannot be reached; the reason goes to
// the internal reporter.
std::unique_ptr<Backend> newBackendSyslog(const std::string& name);

class Logger {
public:
    explicit Logger(std::string name, Priority level) : name_(std::move(name)), level_(level) {}

    const std::string& name() const { return name_; }
    Priority level() const { return level_; }
    void SetLogLevel(Priority level) { level_ = level; }

    bool AddBackend(std::unique_ptr<Backend> backend);
    bool AddBackendConsole();
    bool AddBackendSyslog();
    size_t backendCount() const { return backends_.size(); }

    template <class... Rest>
    void Debug(Located first, const Rest&... rest) { log(LevelDebug, first, rest...); }
    template <class... Rest>
    void Info(Located first, const Rest&... rest) { log(LevelInfo, first, rest...); }
    template <class... Rest>
    void Warning(Located first, const Rest&... rest) { log(LevelWarning, first, rest...); }

private:
    template <class... Rest>
    void log(Priority level, const Located& first, const Rest&... rest) {
        if (level_ < level) return;
        std::string text;
        first.Append(text);
        ((text.push_back(' '), AppendValue(text, rest)), ...);
        doLog(level, first.where(), text);
    }
    void doLog(Priority level, const SourceLocation& where, const std::string& joined);

    std::string name_;
    Priority level_;
    std::vector<std::unique_ptr<Backend>> backends_;
    std::mutex backendsLock_;
};

// A new logger with its starting level from the environment, the console
// output and, when reachable and `systemLog`, the system-log output. Never
// fails.
std::unique_ptr<Logger> NewLogger(const std::string& name, bool systemLog = true);

// The starting level of the logger `name` from TAVO_DEBUG_LEVEL, TAVO_DEBUG,
// the marker path and TAVO_DEBUG_MATCH.
Priority getDefaultLogLevel(const std::string& name);

// The process-wide loggers, created by Init (once, at program start).
// Without `systemLog` they have no system-log output: nothing is sent to the
// system log, nor said about it.
void Init(bool systemLog = true);
Logger& ToolLogger();
Logger& DaemonLogger();

}  // namespace logging
