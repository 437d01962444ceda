// The single-dash option set of the three programs: -x, --x, -x=v, -x v,
// boolean -x=false; parsing stops at the first argument that is not an option
// or after "--". Parse errors and the option listing read exactly as the
// programs' users know them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/quote.h"
#include "base/result.h"

namespace cli {

// Integers as the option set reads them: an optional sign, base prefixes
// 0x, 0o, 0b or a leading 0 for octal, underscores between digits.
// Errors: "parse error", "value out of range".
base::Result<int64_t> ParseInteger(const std::string& text);
// 1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False; else "parse error".
base::Result<bool> ParseBoolean(const std::string& text);
using base::Quote;

class FlagSet {
public:
    enum class Outcome { Parsed, Help, Failed };

    FlagSet() = default;
    FlagSet(const FlagSet&) = delete;
    FlagSet& operator=(const FlagSet&) = delete;

    // Each returns the place the option's value lives; it stays valid as long
    // as the set.
    std::string* String(const std::string& name, const std::string& value, const std::string& usage);
    int64_t* Int(const std::string& name, int64_t value, const std::string& usage);
    bool* Bool(const std::string& name, bool value, const std::string& usage);

    // Called on a parse error (after the message) and for -help/--help.
    void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

    // Parses the arguments after the program name. On a parse error the
    // message is written to standard error and the usage is called.
    Outcome Parse(const std::vector<std::string>& args);
    // The error text of the last failed parse.
    const std::string& ErrorText() const { return error_; }
    // The arguments left after the options.
    const std::vector<std::string>& Args() const { return rest_; }

    // The option listing, in lexical order of names, as written by
    // PrintDefaults.
    std::string Defaults() const;
    void PrintDefaults() const;

private:
    enum class Kind { String, Int, Bool };
    struct Flag {
        Kind kind;
        std::string name;
        std::string usage;
        std::string defaultText;
        std::string stringValue;
        int64_t intValue = 0;
        bool boolValue = false;
    };
    Flag& define(Kind kind, const std::string& name, const std::string& usage);
    // Parses one option; false when no option is left (or on error, with
    // error_ set).
    bool parseOne();
    bool fail(std::string message);

    std::map<std::string, std::unique_ptr<Flag>> flags_;
    std::function<void()> usage_;
    std::vector<std::string> rest_;
    std::string error_;
    bool help_ = false;
};

// Parses like FlagSet::Parse and ends the process as the programs do: status
// 0 after -help/--help, 2 after a parse error.
void ParseOrExit(FlagSet& flags, const std::vector<std::string>& args);

}  // namespace cli
