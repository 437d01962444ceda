// Until the PKCS#11 module support is built in, the hardware key cannot be
// initialised.
#include "pkcs7/hardware.h"

namespace pkcs7 {

base::Status initWTCrypto(const std::string& configPath) {
    (void)configPath;
    return base::Error("failed to init environment");
}

base::Result<der::Bytes> signatureWT(der::ByteView data) {
    (void)data;
    return base::Error("failed to signature");
}

}  // namespace pkcs7
