// The signing functions the container builder calls for a hardware key.
#include "wosign/wosign.h"

namespace wosign {

base::Status initWTCrypto(const std::string& path) {
    std::unique_ptr<_wosign_sign_config_> config = load_wosign_config(path.c_str());
    if (wosign_config_init(config.get()) != 0) return base::Error("failed to init environment");
    return {};
}

base::Result<std::vector<uint8_t>> signatureWT(std::span<const uint8_t> data) {
    // The library receives storage of its own, not the caller's bytes.
    std::vector<uint8_t> copy(data.begin(), data.end());
    copy.push_back(0);
    std::vector<uint8_t> value;
    size_t value_length = 0;
    if (wosign_sign(copy.data(), data.size(), &value, &value_length) != kSignOk) {
        return base::Error("failed to signature");
    }
    value.resize(value_length);
    return value;
}

}  // namespace wosign
