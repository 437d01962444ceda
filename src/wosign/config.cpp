// The configuration file of the hardware key and the hand-over of its values
// to the signing state.
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/files.h"
#include "base/settings.h"
#include "wosign/wosign.h"

namespace wosign {

SignInfo _sign_info;
std::string wosign_conf_file;

SecretText::SecretText(std::string_view text) {
    data_ = new char[text.size() + 1];
    if (!text.empty()) std::memcpy(data_, text.data(), text.size());
    data_[text.size()] = '\0';
    size_ = text.size();
}

SecretText::SecretText(SecretText&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        Clear();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

void SecretText::Clear() {
    if (data_ != nullptr) {
        OPENSSL_cleanse(data_, size_ + 1);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The rest of `line` after `prefix`, when the line begins with it.
bool after(const char* line, size_t length, std::string_view prefix, std::string_view* rest) {
    if (length < prefix.size() || std::memcmp(line, prefix.data(), prefix.size()) != 0) return false;
    *rest = std::string_view(line + prefix.size(), length - prefix.size());
    return true;
}

// Owns the configuration's text and the stdio buffer it is read through,
// so that its bytes (the PIN among them) are wiped once it is parsed.
struct ConfigFile {
    std::string text;
    std::FILE* file = nullptr;
    char buffer[BUFSIZ];
    ~ConfigFile() {
        if (file != nullptr) std::fclose(file);
        OPENSSL_cleanse(buffer, sizeof buffer);
        OPENSSL_cleanse(text.data(), text.size());
    }
};

}  // namespace

uint64_t ParseMechanism(const char* text) {
    const char* p = text;
    while (isBlank(*p)) ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexDigit(p[2]) >= 0) p += 2;
    uint64_t value = 0;
    bool saturated = false;
    for (int digit; (digit = hexDigit(*p)) >= 0; ++p) {
        if (value > (std::numeric_limits<uint64_t>::max() >> 4)) saturated = true;
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    if (saturated) value = std::numeric_limits<uint64_t>::max();
    return value & 0xFFFFFFFFu;
}

std::unique_ptr<_wosign_sign_config_> ParseWosignConfig(std::FILE* file) {
    auto config = std::make_unique<_wosign_sign_config_>();
    char line[1024];
    bool failed = false;
    while (!std::feof(file)) {
        std::memset(line, 0, sizeof line);
        if (std::fgets(line, sizeof line, file) == nullptr) {
            if (std::ferror(file)) {
                // A read error would never reach the end of the file.
                std::fprintf(stderr, "[%s] failed to read wosign config: %s\n", "ERROR", std::strerror(errno));
                failed = true;
                break;
            }
            continue;
        }
        size_t length = std::strlen(line);
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
        std::string_view rest;
        if (after(line, length, "pin:", &rest)) {
            config->pin = SecretText(rest);
        } else if (after(line, length, "container:", &rest)) {
            config->container = SecretText(rest);
        } else if (after(line, length, "id:", &rest)) {
            config->id = SecretText(rest);
        } else if (after(line, length, "algorithm:", &rest)) {
            config->algorithm = ParseMechanism(rest.data());  // zero-terminated: rest ends the line
        }
    }
    OPENSSL_cleanse(line, sizeof line);
    if (failed || !config->pin.present() || !config->container.present() || !config->id.present()) {
        return nullptr;
    }
    return config;
}

std::unique_ptr<_wosign_sign_config_> load_wosign_config(const char* path) {
    if (path != nullptr && path[0] != '\0') {
        wosign_conf_file = path;
    } else if (wosign_conf_file.empty()) {
        wosign_conf_file = base::settings::WosignConf();
    }
    ConfigFile config_file;
    // Read whole, as every file is: only a regular file of modest size (a
    // FIFO would block, /dev/zero would never end).
    int openErrno = 0;
    unsigned mode = 0;
    auto text = base::ReadFileText(wosign_conf_file, base::kMaxConfigFileBytes, &openErrno, &mode);
    if (!text) {
        std::fprintf(stderr, "[%s] failed to open wosign config: %s\n", "ERROR",
                     openErrno != 0 ? std::strerror(openErrno) : text.error().message().c_str());
        return nullptr;
    }
    config_file.text = std::move(*text);
    if (config_file.text.empty()) return nullptr;  // no PIN, container or identifier
    config_file.file = ::fmemopen(config_file.text.data(), config_file.text.size(), "r");
    if (config_file.file == nullptr) {
        std::fprintf(stderr, "[%s] failed to open wosign config: %s\n", "ERROR", std::strerror(errno));
        return nullptr;
    }
    std::setvbuf(config_file.file, config_file.buffer, _IOFBF, sizeof config_file.buffer);
    std::unique_ptr<_wosign_sign_config_> config = ParseWosignConfig(config_file.file);
    // The file holds the token's PIN: one that other users can read gives
    // the key away to anyone who also gets hold of the token.
    if (config != nullptr && (mode & 044) != 0) {
        std::fprintf(stderr, "[%s] wosign config is readable by others; chmod 600 it\n", "ERROR");
        return nullptr;
    }
    return config;
}

int wosign_config_init(_wosign_sign_config_* config) { return wosign_config_init(config, &_sign_info); }

int wosign_config_init(_wosign_sign_config_* config, SignInfo* info) {
    if (config == nullptr || !config->pin.present() || !config->container.present() || !config->id.present()) {
        return -1;
    }
    info->pin = std::move(config->pin);
    info->container = std::move(config->container);
    info->id = std::move(config->id);
    info->mechanism = CK_MECHANISM{static_cast<CK_MECHANISM_TYPE>(config->algorithm), nullptr, 0};
    return 0;
}

}  // namespace wosign
