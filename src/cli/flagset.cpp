/*
 * Parses single-dash options into typed values and lists them for help output. String, Int and
 * Bool register options through define() and hand out pointers into the stored flags; Parse then
 * runs parseOne() until it returns false, and the results appear behind those pointers. How it
 * ended is read from the shared members error_ and help_, which fail() and the help branch set.
 * Options must be defined before Parse, since an unregistered name is an error.
 */
#include "cli/flagset.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace cli {

namespace {

// Setting bit 0x20 folds ASCII capitals to small letters: 'B' (0x42) becomes 'b' (0x62). Other
// characters may change too, so the result is only good for comparing with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (the base prefix counts as one).
bool underscoreOK(std::string_view s) {
    // The kind of the last character: '^' at the start, '0' for a digit or the prefix, '_' for an
    // underscore, '!' for anything else. So "0x_1f" passes, while "_1", "1__2" and "1_" fail.
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); i++) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

const base::Error kParseError("parse error");
const base::Error kRangeError("value out of range");

base::Result<uint64_t> parseUnsigned(std::string_view s) {
    if (s.empty()) return kParseError;
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        // A prefix needs something after it: "0x" falls to the octal branch, where 'x' counts as
        // 33 and is refused. A lone "0" leaves nothing to read there and yields 0.
        if (s.size() >= 3 && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
            base = lower(s[1]) == 'b' ? 2 : lower(s[1]) == 'o' ? 8 : 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    bool underscores = false;
    uint64_t n = 0;
    // The smallest n for which n * base overflows; for base 10 it is 1844674407370955162.
    const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
    for (char c : s) {
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return kParseError;
        }
        // This also refuses "08", because the leading 0 chose base 8.
        if (d >= base) return kParseError;
        if (n >= cutoff) return kRangeError;
        n *= base;
        uint64_t n1 = n + d;
        // The addition can still wrap: for 18446744073709551616, n is 18446744073709551610 after
        // the multiplication, and adding 6 gives 0.
        if (n1 < n) return kRangeError;
        n = n1;
    }
    // Checked on the whole text, since underscoreOK() has to see the prefix that was cut off
    // above.
    if (underscores && !underscoreOK(whole)) return kParseError;
    return n;
}

}  // namespace

base::Result<int64_t> ParseInteger(const std::string& text) {
    if (text.empty()) return kParseError;
    std::string_view s = text;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    auto magnitude = parseUnsigned(s);
    if (!magnitude) return magnitude.error();
    // The negative range reaches one further than the positive: -9223372036854775808 is accepted,
    // 9223372036854775808 is out of range.
    constexpr uint64_t cutoff = uint64_t{1} << 63;
    if (!negative && *magnitude >= cutoff) return kRangeError;
    if (negative && *magnitude > cutoff) return kRangeError;
    // Negating while still unsigned avoids signed overflow for 2^63, which has no positive
    // int64_t.
    if (negative) return static_cast<int64_t>(0 - *magnitude);
    return static_cast<int64_t>(*magnitude);
}

base::Result<bool> ParseBoolean(const std::string& text) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
        if (text == t) return true;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        if (text == f) return false;
    return kParseError;
}

// Each Flag has its own allocation, so its address holds while further options are added. Define a
// name once: a second definition replaces the Flag and frees the one that earlier pointers refer
// to.
FlagSet::Flag& FlagSet::define(Kind kind, const std::string& name, const std::string& usage) {
    auto flag = std::make_unique<Flag>();
    flag->kind = kind;
    flag->name = name;
    flag->usage = usage;
    Flag& ref = *flag;
    flags_[name] = std::move(flag);
    return ref;
}

std::string* FlagSet::String(const std::string& name, const std::string& value, const std::string& usage) {
    Flag& flag = define(Kind::String, name, usage);
    flag.stringValue = value;
    flag.defaultText = value;
    return &flag.stringValue;
}

int64_t* FlagSet::Int(const std::string& name, int64_t value, const std::string& usage) {
    Flag& flag = define(Kind::Int, name, usage);
    flag.intValue = value;
    flag.defaultText = std::to_string(value);
    return &flag.intValue;
}

bool* FlagSet::Bool(const std::string& name, bool value, const std::string& usage) {
    Flag& flag = define(Kind::Bool, name, usage);
    flag.boolValue = value;
    flag.defaultText = value ? "true" : "false";
    return &flag.boolValue;
}

// Returns false so that parseOne() can pass it on and stop the loop. The message must not be
// empty, as Parse takes an empty error_ for success.
bool FlagSet::fail(std::string message) {
    error_ = std::move(message);
    std::string line = error_ + "\n";
    (void)!::write(2, line.data(), line.size());
    if (usage_) usage_();
    return false;
}

bool FlagSet::parseOne() {
    if (rest_.empty()) return false;
    const std::string s = rest_.back();
    // Such an argument stays in rest_ and becomes the first of Args(). A lone "-" is one of them.
    if (s.size() < 2 || s[0] != '-') return false;
    size_t minuses = 1;
    if (s[1] == '-') {
        minuses++;
        if (s.size() == 2) {  // "--" ends the options
            rest_.pop_back();
            return false;
        }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    rest_.pop_back();

    bool hasValue = false;
    std::string value;
    // Only the first '=' splits: "-a=b=c" gives a the value "b=c".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        hasValue = true;
        name.resize(eq);
    }
    auto found = flags_.find(name);
    if (found == flags_.end()) {
        // Reached only when the program has not defined an option of that name, so its own -h
        // takes precedence.
        if (name == "help" || name == "h") {
            help_ = true;
            if (usage_) usage_();
            return false;
        }
        return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = *found->second;
    if (flag.kind == Kind::Bool) {
        // A boolean does not take the next argument: in "-x false" the word false stays behind and
        // ends the options.
        if (!hasValue) {
            flag.boolValue = true;
            return true;
        }
        auto parsed = ParseBoolean(value);
        if (!parsed)
            return fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + parsed.error().message());
        flag.boolValue = *parsed;
        return true;
    }
    // The next argument is taken whatever it looks like, even "--" or another option. After "-x="
    // hasValue is already true, so the empty value stands.
    if (!hasValue && !rest_.empty()) {
        hasValue = true;
        value = rest_.back();
        rest_.pop_back();
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (flag.kind == Kind::String) {
        flag.stringValue = value;
        return true;
    }
    auto parsed = ParseInteger(value);
    if (!parsed)
        return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + parsed.error().message());
    flag.intValue = *parsed;
    return true;
}

// Option values are not reset here: a second call starts from what the first left, and a failed
// parse keeps the values set before the error.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
    // The arguments not yet parsed are kept last to first, so that taking
    // one is constant time however many there are.
    rest_.assign(args.rbegin(), args.rend());
    error_.clear();
    help_ = false;
    while (parseOne()) {
    }
    // Back to the order in which they were given, for Args().
    std::reverse(rest_.begin(), rest_.end());
    if (help_) return Outcome::Help;
    return error_.empty() ? Outcome::Parsed : Outcome::Failed;
}

// Shows defaultText, which is fixed at definition, so values changed by Parse do not alter the
// listing.
std::string FlagSet::Defaults() const {
    std::string out;
    for (const auto& [name, flag] : flags_) {
        std::string line = "  -" + name;
        // A back-quoted word in the help text names the value; otherwise
        // the kind does.
        std::string usage = flag->usage;
        std::string valueName;
        bool quoted = false;
        // "write to `file`" gives the value name file and the text "write to file". An unpaired
        // back-quote is left in the text.
        if (auto open = usage.find('`'); open != std::string::npos) {
            if (auto close = usage.find('`', open + 1); close != std::string::npos) {
                valueName = usage.substr(open + 1, close - open - 1);
                usage = usage.substr(0, open) + valueName + usage.substr(close + 1);
                quoted = true;
            }
        }
        if (!quoted) valueName = flag->kind == Kind::String ? "string" : flag->kind == Kind::Int ? "int" : "";
        if (!valueName.empty()) line += " " + valueName;
        // A one-letter option without a value name ("  -x", 4 characters) keeps its help text on
        // the same line; longer ones put it on the next.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        for (char c : usage) {
            line.push_back(c);
            if (c == '\n') line += "    \t";
        }
        bool zero = flag->kind == Kind::String ? flag->defaultText.empty()
                    : flag->kind == Kind::Int  ? flag->defaultText == "0"
                                               : flag->defaultText == "false";
        if (!zero) line += " (default " + (flag->kind == Kind::String ? Quote(flag->defaultText) : flag->defaultText) + ")";
        out += line + "\n";
    }
    return out;
}

void FlagSet::PrintDefaults() const {
    std::string text = Defaults();
    (void)!::write(2, text.data(), text.size());
}

// Returns only when parsing succeeded, so callers have no outcome to check.
void ParseOrExit(FlagSet& flags, const std::vector<std::string>& args) {
    switch (flags.Parse(args)) {
        case FlagSet::Outcome::Parsed: return;
        case FlagSet::Outcome::Help: std::exit(0);
        case FlagSet::Outcome::Failed: std::exit(2);
    }
}

}  // namespace cli
