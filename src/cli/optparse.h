// The short/long option parser of the subcommands: -x value, -xvalue,
// --name value, --name=value; boolean options take no value. The value of
// an option is the next argument even when it begins with "-". There is no
// built-in help option and the parser prints nothing: an unknown option
// (-h included), a missing value or a bad integer is a parse error returned
// to the caller. Arguments that are not options are collected in order;
// "--" ends the options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace cli {

class OptionParser {
public:
    // `shortName` 0 for an option that has only a long name; an empty
    // `longName` for one that has only a short name. The pointed-to value
    // must outlive Parse.
    void String(std::string* value, char shortName, const std::string& longName);
    void Bool(bool* value, char shortName, const std::string& longName);
    void Int(int64_t* value, char shortName, const std::string& longName);

    // Parses `args` (the arguments after the subcommand word) and returns the
    // arguments that are not options.
    base::Result<std::vector<std::string>> Parse(const std::vector<std::string>& args) const;

private:
    enum class Kind { String, Bool, Int };
    struct Option {
        Kind kind;
        void* value;
        char shortName;
        std::string longName;
    };
    const Option* findShort(char name) const;
    const Option* findLong(const std::string& name) const;
    static base::Status assign(const Option& option, const std::string& text, const std::string& written);

    std::vector<Option> options_;
};

}  // namespace cli
