#include "base/settings.h"

#include <cstdlib>

namespace base::settings {

std::string Get(const char* name, const char* fallback) {
    const char* value = secure_getenv(name);
    return value != nullptr ? std::string(value) : std::string(fallback);
}

std::string CertDir() { return Get("BRIMOR_CERT_DIR", "/usr/share/ca-certificates/brimor/certs/"); }
std::string InternalAppstoreDir() {
    return Get("BRIMOR_INTERNAL_APPSTORE_DIR", "/usr/share/ca-certificates/brimor/internal_appstore");
}
std::string TsaUrl() { return Get("BRIMOR_TSA_URL", "http://tsa.brimor.cn"); }
std::string TsaRoots() { return Get("BRIMOR_TSA_ROOTS", ""); }
std::string PolicyUrl() { return Get("BRIMOR_POLICY_URL", "http://ca.brimor.cn/policy/"); }
std::string CpsUrl() { return Get("BRIMOR_CPS_URL", "http://ca.brimor.cn/ca/cps"); }
std::string Pkcs11Module() { return Get("BRIMOR_PKCS11_MODULE", "libmkpkcs11.so"); }
std::string WosignConf() { return Get("BRIMOR_WOSIGN_CONF", "/etc/brimor-elf-sign-tool/wosign.conf"); }
std::string VerifyEtcDir() { return Get("BRIMOR_VERIFY_ETC_DIR", "/etc/brimor-elf-verify"); }
std::string VerifyShareDir() { return Get("BRIMOR_VERIFY_SHARE_DIR", "/usr/share/brimor-elf-verify"); }
std::string SyslogSocket() { return Get("BRIMOR_SYSLOG_SOCKET", "/dev/log"); }
std::string EntropyFile() { return Get("BRIMOR_ENTROPY_FILE", "/proc/sys/kernel/random/entropy_avail"); }
std::string DebugMarker() { return Get("BRIMOR_DEBUG_MARKER", "/var/cache/tavo_debug"); }
std::string TlsCertsDir() { return Get("BRIMOR_TLS_CERTS_DIR", "/etc/ssl/certs"); }

std::vector<std::string> TsaUrls() {
    constexpr const char* kBlanks = " \t\n\v\f\r";
    const std::string value = TsaUrl();
    std::vector<std::string> urls;
    for (size_t start = value.find_first_not_of(kBlanks); start != std::string::npos;
         start = value.find_first_not_of(kBlanks, start)) {
        const size_t end = value.find_first_of(kBlanks, start);
        urls.push_back(value.substr(start, end - start));  // to the end when end is npos
        start = end;
    }
    return urls;
}

}  // namespace base::settings
