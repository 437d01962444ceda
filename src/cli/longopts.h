// A parser of double-dash options that allows positional arguments anywhere
// (--name, --name=value, --name value). There is no built-in help: --help is
// an unknown option like any other.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace cli {

class LongOptions {
public:
    void Bool(const std::string& name, bool* target) { options_[name] = {Kind::Bool, target}; }
    void String(const std::string& name, std::string* target) { options_[name] = {Kind::String, target}; }
    void Int(const std::string& name, int64_t* target) { options_[name] = {Kind::Int, target}; }

    // Parses `args` (without the program name); returns the positional
    // arguments in order, or the reason the arguments cannot be parsed.
    base::Result<std::vector<std::string>> Parse(const std::vector<std::string>& args) const;

private:
    enum class Kind { Bool, String, Int };
    struct Option {
        Kind kind;
        void* target;
    };
    std::map<std::string, Option> options_;
};

}  // namespace cli
