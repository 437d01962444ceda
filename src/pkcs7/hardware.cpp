// The hardware key, reached through the vendor's PKCS#11 module.
#include "pkcs7/hardware.h"

#include "wosign/wosign.h"

namespace pkcs7 {

base::Status initWTCrypto(const std::string& configPath) { return wosign::initWTCrypto(configPath); }

base::Result<der::Bytes> signatureWT(der::ByteView data) { return wosign::signatureWT(data); }

}  // namespace pkcs7
