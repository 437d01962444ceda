// The configuration file of the hardware key and the hand-over of its values
// to the signing state.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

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

// Owns the stdio buffer of the configuration file so that the bytes read
// through it (the PIN among them) are wiped once the file is closed.
constexpr uint64_t kMaxConfigBytes = 65536;

struct ConfigFile {
    std::FILE* file = nullptr;
    char buffer[BUFSIZ];
    ~ConfigFile() {
        if (file != nullptr) std::fclose(file);
        OPENSSL_cleanse(buffer, sizeof buffer);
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
    // Only a regular file of modest size: a FIFO would block, /dev/zero
    // would never end.
    struct stat st {};
    int fd = ::open(wosign_conf_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "[%s] failed to open wosign config: %s\n", "ERROR", std::strerror(errno));
        return nullptr;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
        ::close(fd);
        std::fprintf(stderr, "[%s] failed to open wosign config: %s\n", "ERROR",
                     S_ISREG(st.st_mode) ? "larger than 65536 bytes" : "not a regular file");
        return nullptr;
    }
    config_file.file = ::fdopen(fd, "r");
    if (config_file.file == nullptr) {
        std::fprintf(stderr, "[%s] failed to open wosign config: %s\n", "ERROR", std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    std::setvbuf(config_file.file, config_file.buffer, _IOFBF, sizeof config_file.buffer);
    return ParseWosignConfig(config_file.file);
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
