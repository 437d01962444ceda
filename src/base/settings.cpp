/*
 * Answers each setting from the environment first, then, for the five settings that go through
 * configured(), from the parsed configuration file, and last from a built-in default. The file is
 * parsed on the first lookup that its variable does not settle, and the result is shared for the
 * life of the process. Environment variables are read afresh on each call. Parsing never fails as
 * a whole: bad lines become entries in problems, while the good ones still count.
 */
#include "base/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/files.h"

namespace base::settings {

namespace {

// Must hold each key that configured() is called with: ParseConfig drops any other, so a setting
// missing here could never be set from the file.
constexpr const char* kConfigKeys[] = {"tsa_url", "tsa_roots", "policy_url", "cps_url", "pkcs11_module"};
// No line feed, since ParseConfig has already split on it; the carriage return lets files with
// CRLF line ends parse cleanly.
constexpr std::string_view kBlanks = " \t\r\v\f";

// Returns a view into the caller's text, valid only as long as that is. Text of blanks alone
// returns early, because substr at npos would throw.
std::string_view trimmed(std::string_view text) {
    const size_t start = text.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

// A key or value fit for a message: printable ASCII kept, the rest as \xNN.
std::string shown(std::string_view text) {
    std::string out;
    for (const char ch : text.substr(0, 64)) {
        const auto c = static_cast<unsigned char>(ch);
        // The backslash is escaped too, so that a literal \x09 in the text cannot be mistaken for
        // an escaped tab.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            static constexpr char kDigits[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0x0F]);
        }
    }
    if (text.size() > 64) out += "...";
    return out;
}

// The value of the environment variable `name`; else that of `key` in the
// configuration file; else `fallback`.
std::string configured(const char* name, const char* key, const char* fallback) {
    // A variable that is set but empty still wins over the file and the default.
    if (const char* value = secure_getenv(name)) return value;
    if (const std::string* value = LoadedConfig().Find(key)) return *value;
    return fallback;
}

}  // namespace

std::string Get(const char* name, const char* fallback) {
    const char* value = secure_getenv(name);
    return value != nullptr ? std::string(value) : std::string(fallback);
}

// Uses Get and not configured(): LoadedConfig calls this inside its call_once, and looking in the
// file for the file's own path would enter that again.
std::string ConfigPath() { return Get("BRIMOR_CONF", "/etc/brimor/brimor.conf"); }

// Searches from the back so that a later line wins. The pointer is into values and holds only
// until values changes.
const std::string* Config::Find(const std::string& key) const {
    for (auto it = values.rbegin(); it != values.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

Config ParseConfig(std::string_view text) {
    Config config;
    config.present = true;
    size_t number = 0;
    while (!text.empty()) {
        // Counts blank and comment lines too, so the numbers in problems match an editor's.
        ++number;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a final line feed the rest must be emptied here: npos + 1 wraps to 0 and the
        // same line would be read forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        line = trimmed(line);
        if (line.empty() || line.front() == '#') continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (line.find('\0') != std::string_view::npos) {
            config.problems.push_back(where + "a NUL byte");
            continue;
        }
        // Only the first equals sign splits: "tsa_url = x?a=b" gives the value "x?a=b".
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            config.problems.push_back(where + "not key = value: " + shown(line));
            continue;
        }
        const std::string key(trimmed(line.substr(0, equals)));
        const std::string value(trimmed(line.substr(equals + 1)));
        bool known = false;
        for (const char* k : kConfigKeys) known = known || key == k;
        if (!known) {
            config.problems.push_back(where + "unknown key \"" + shown(key) + "\"");
            continue;
        }
        // Asked before the new pair is added, or each key would find itself. A repeated key is
        // reported but kept, unlike the other problems.
        if (config.Find(key) != nullptr) config.problems.push_back(where + "\"" + key + "\" given again: this one holds");
        config.values.emplace_back(key, value);
    }
    return config;
}

const Config& LoadedConfig() {
    static Config config;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string path = ConfigPath();
        int openErrno = 0;
        auto text = ReadFileText(path, kMaxConfigBytes, &openErrno);
        // A file that does not exist leaves config as it was made: not present and without
        // problems.
        if (text) {
            config = ParseConfig(*text);
        } else if (openErrno != ENOENT) {
            // Any other failure counts as present, so that it shows in problems; with no values
            // held, lookups fall through to the defaults.
            config.present = true;
            config.problems.push_back("cannot be read: " + text.error().message());
        }
    });
    return config;
}

std::string CertDir() { return Get("BRIMOR_CERT_DIR", "/usr/share/ca-certificates/brimor/certs/"); }
std::string InternalAppstoreDir() {
    return Get("BRIMOR_INTERNAL_APPSTORE_DIR", "/usr/share/ca-certificates/brimor/internal_appstore");
}
std::string TsaUrl() { return configured("BRIMOR_TSA_URL", "tsa_url", "http://tsa.brimor.cn"); }
std::string TsaRoots() { return configured("BRIMOR_TSA_ROOTS", "tsa_roots", ""); }
std::string PolicyUrl() { return configured("BRIMOR_POLICY_URL", "policy_url", "http://ca.brimor.cn/policy/"); }
std::string CpsUrl() { return configured("BRIMOR_CPS_URL", "cps_url", "http://ca.brimor.cn/ca/cps"); }
std::string Pkcs11Module() { return configured("BRIMOR_PKCS11_MODULE", "pkcs11_module", "libmkpkcs11.so"); }
std::string WosignConf() { return Get("BRIMOR_WOSIGN_CONF", "/etc/brimor-elf-sign-tool/wosign.conf"); }
std::string InstallPolicy() { return Get("BRIMOR_INSTALL_POLICY", "/etc/brimor/install-policy.conf"); }
std::string VerifyEtcDir() { return Get("BRIMOR_VERIFY_ETC_DIR", "/etc/brimor-elf-verify"); }
std::string VerifyShareDir() { return Get("BRIMOR_VERIFY_SHARE_DIR", "/usr/share/brimor-elf-verify"); }
std::string SyslogSocket() { return Get("BRIMOR_SYSLOG_SOCKET", "/dev/log"); }
std::string EntropyFile() { return Get("BRIMOR_ENTROPY_FILE", "/proc/sys/kernel/random/entropy_avail"); }
std::string DebugMarker() { return Get("BRIMOR_DEBUG_MARKER", "/var/cache/tavo_debug"); }
bool CoverImage() {
    const char* value = secure_getenv("BRIMOR_COVER_IMAGE");
    return value != nullptr && std::string_view(value) == "1";
}
std::string TlsCertsDir() { return Get("BRIMOR_TLS_CERTS_DIR", "/etc/ssl/certs"); }

std::vector<std::string> TsaUrls() {
    // Hides the file-level set to add the line feed, which a value from the environment can
    // contain.
    constexpr const char* kBlanks = " \t\n\v\f\r";
    const std::string value = TsaUrl();
    std::vector<std::string> urls;
    for (size_t start = value.find_first_not_of(kBlanks); start != std::string::npos;
         start = value.find_first_not_of(kBlanks, start)) {
        const size_t end = value.find_first_of(kBlanks, start);
        urls.push_back(value.substr(start, end - start));  // to the end when end is npos
        // After the last address this is npos, from which the next search finds nothing, ending
        // the loop.
        start = end;
    }
    return urls;
}

}  // namespace base::settings
