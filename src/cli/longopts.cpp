/*
 * Reads double-dash options into variables the caller registered and returns the other arguments
 * as positional. Each registered name maps to a kind and an untyped pointer, and Parse uses the
 * kind to choose both the text reader and the cast. Targets are written as the options are met, so
 * those set before an error keep their new values.
 */
#include "cli/longopts.h"

#include "cli/flagset.h"

namespace cli {

base::Result<std::vector<std::string>> LongOptions::Parse(const std::vector<std::string>& args) const {
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        if (arg == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        // A single dash never starts an option here, so a positional argument such as "-5" has to
        // come after "--".
        if (arg[1] != '-') return base::Error("unknown flag `" + arg.substr(1) + "'");
        std::string name = arg.substr(2);
        std::string value;
        bool hasValue = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        auto found = options_.find(name);
        if (found == options_.end()) return base::Error("unknown flag `" + name + "'");
        const Option& option = found->second;
        // A boolean takes a value only through '=': in "--x false" the word false is positional.
        if (option.kind == Kind::Bool) {
            bool on = true;
            if (hasValue) {
                auto parsed = ParseBoolean(value);
                if (!parsed) return base::Error("invalid argument for flag `--" + name + "': " + value);
                on = *parsed;
            }
            *static_cast<bool*>(option.target) = on;
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return base::Error("expected argument for flag `--" + name + "'");
            // Advancing i keeps the loop from reading the value again as an argument, even when it
            // is "--".
            value = args[++i];
        }
        if (option.kind == Kind::String) {
            *static_cast<std::string*>(option.target) = value;
            continue;
        }
        auto parsed = ParseInteger(value);
        if (!parsed) return base::Error("invalid argument for flag `--" + name + "': " + parsed.error().message());
        *static_cast<int64_t*>(option.target) = *parsed;
    }
    return positional;
}

}  // namespace cli
