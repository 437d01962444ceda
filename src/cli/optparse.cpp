/*
 * Reads short and long options into variables the caller registered and collects the other
 * arguments in order. String, Bool and Int store a kind with an untyped pointer; Parse looks each
 * option up with findShort() or findLong() and hands its text to assign(), which casts by that
 * kind. When a name is registered twice, the earlier entry wins. An error ends the parse at once,
 * but values already assigned stay.
 */
#include "cli/optparse.h"

#include <cerrno>
#include <cstdlib>

namespace cli {

void OptionParser::String(std::string* value, char shortName, const std::string& longName) {
    options_.push_back({Kind::String, value, shortName, longName});
}
void OptionParser::Bool(bool* value, char shortName, const std::string& longName) {
    options_.push_back({Kind::Bool, value, shortName, longName});
}
void OptionParser::Int(int64_t* value, char shortName, const std::string& longName) {
    options_.push_back({Kind::Int, value, shortName, longName});
}

const OptionParser::Option* OptionParser::findShort(char name) const {
    for (const auto& o : options_) {
        if (o.shortName != 0 && o.shortName == name) return &o;
    }
    return nullptr;
}

const OptionParser::Option* OptionParser::findLong(const std::string& name) const {
    for (const auto& o : options_) {
        // Without the test for empty, an argument such as "--=x", whose name is empty, would match
        // an option that has only a short name.
        if (!o.longName.empty() && o.longName == name) return &o;
    }
    return nullptr;
}

base::Status OptionParser::assign(const Option& option, const std::string& text, const std::string& written) {
    switch (option.kind) {
        case Kind::String: *static_cast<std::string*>(option.value) = text; return {};
        case Kind::Int: {
            // For an empty string strtoll leaves end at the terminator, which the test below would
            // take for success.
            if (text.empty()) return base::Error("invalid argument for flag `" + written + "': empty");
            // strtoll sets errno on overflow but does not clear it otherwise, so an older error
            // would be taken for its own.
            errno = 0;
            char* end = nullptr;
            // Base 10 only: "010" is 10, and "0x10" stops at the x and is refused.
            long long v = std::strtoll(text.c_str(), &end, 10);
            if (errno != 0 || end == nullptr || *end != '\0') {
                return base::Error("invalid argument for flag `" + written + "' (expected int64): " + text);
            }
            *static_cast<int64_t*>(option.value) = v;
            return {};
        }
        case Kind::Bool: *static_cast<bool*>(option.value) = true; return {};
    }
    return {};
}

base::Result<std::vector<std::string>> OptionParser::Parse(const std::vector<std::string>& args) const {
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            rest.push_back(arg);
            continue;
        }
        // The value of an option that needs one: the next argument, whatever
        // it begins with ("-H -dash.bin" names the file "-dash.bin").
        auto nextValue = [&](const std::string& written) -> base::Result<std::string> {
            if (i + 1 >= args.size()) return base::Error("expected argument for flag `" + written + "'");
            // i is captured by reference, so taking the value also moves the outer loop past it.
            return args[++i];
        };
        if (arg[1] == '-') {
            const size_t eq = arg.find('=');
            // In "--out=a=b" eq is 5, so the name is the 3 characters "out" and the value is
            // "a=b".
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const std::string written = "--" + name;
            const Option* option = findLong(name);
            if (option == nullptr) return base::Error("unknown flag `" + name + "'");
            if (option->kind == Kind::Bool) {
                if (eq != std::string::npos) return base::Error("bool flag `" + written + "' cannot have an argument");
                RETURN_IF_ERROR(assign(*option, "", written));
                continue;
            }
            std::string value;
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else {
                ASSIGN_OR_RETURN(value, nextValue(written));
            }
            RETURN_IF_ERROR(assign(*option, value, written));
            continue;
        }
        // One or more short options: booleans may be grouped (-ab); an option
        // with a value takes the rest of the argument, or the next one.
        for (size_t j = 1; j < arg.size(); ++j) {
            const std::string written = std::string("-") + arg[j];
            const Option* option = findShort(arg[j]);
            if (option == nullptr) return base::Error("unknown flag `" + std::string(1, arg[j]) + "'");
            if (option->kind == Kind::Bool) {
                RETURN_IF_ERROR(assign(*option, "", written));
                continue;
            }
            std::string value;
            // With v a boolean and o taking text, "-vofile" sets v and gives o "file"; "-vo file"
            // does the same through the next argument.
            if (j + 1 < arg.size()) {
                value = arg.substr(j + 1);
            } else {
                ASSIGN_OR_RETURN(value, nextValue(written));
            }
            RETURN_IF_ERROR(assign(*option, value, written));
            // The value used up the rest of this argument, so its characters must not be read as
            // options.
            break;
        }
    }
    return rest;
}

}  // namespace cli
