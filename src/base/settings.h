// The fixed paths and addresses of the system. Each has the system's value as
// its default and can be changed through an environment variable, read with
// secure_getenv (ignored for set-user-ID programs), so that tests and demos can
// point the programs at their own trees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::settings {

// Directory of the trusted certificates (".crt" files).
std::string CertDir();                // BRIMOR_CERT_DIR
std::string InternalAppstoreDir();    // BRIMOR_INTERNAL_APPSTORE_DIR
// These five are read from the configuration file (below) too, when their
// environment variable is not set.
std::string TsaUrl();                 // BRIMOR_TSA_URL, as it stands; tsa_url
std::string TsaRoots();               // BRIMOR_TSA_ROOTS, empty: none; tsa_roots
std::string PolicyUrl();              // BRIMOR_POLICY_URL; policy_url
std::string CpsUrl();                 // BRIMOR_CPS_URL; cps_url
std::string Pkcs11Module();           // BRIMOR_PKCS11_MODULE; pkcs11_module
std::string WosignConf();             // BRIMOR_WOSIGN_CONF
std::string VerifyEtcDir();           // BRIMOR_VERIFY_ETC_DIR
std::string VerifyShareDir();         // BRIMOR_VERIFY_SHARE_DIR
std::string SyslogSocket();           // BRIMOR_SYSLOG_SOCKET
std::string EntropyFile();            // BRIMOR_ENTROPY_FILE
std::string DebugMarker();            // BRIMOR_DEBUG_MARKER
// Whether the single-file signers cover the whole program of an ELF file
// (its image digest) besides its code: BRIMOR_COVER_IMAGE set to exactly "1".
bool CoverImage();
// The machine's TLS store (ca-certificates' /etc/ssl/certs), which the
// trust directory's roots must stay out of.
std::string TlsCertsDir();            // BRIMOR_TLS_CERTS_DIR
// The installation policy that brimor-batch apt-hook applies.
std::string InstallPolicy();          // BRIMOR_INSTALL_POLICY

// The timestamp authorities of BRIMOR_TSA_URL in the order given: the value
// may hold several addresses separated by blanks (spaces, tabs, line feeds),
// each one tried when those before it fail. Empty entries are dropped, so a
// value of blanks alone gives none; unset, the one default address.
std::vector<std::string> TsaUrls();

// The value of the environment variable `name`, or `fallback` when it is not
// set (or the process runs in secure-execution mode).
std::string Get(const char* name, const char* fallback);

// ---- the configuration file ----
//
// /etc/brimor/brimor.conf (BRIMOR_CONF names another) holds, as "key = value"
// lines, the settings a machine is set up with: tsa_url, tsa_roots,
// policy_url, cps_url and pkcs11_module. Blanks around the key and the value
// are dropped; empty lines and lines whose first non-blank is "#" are
// comments. The environment variable of a setting overrides the file.

std::string ConfigPath();             // BRIMOR_CONF
inline constexpr uint64_t kMaxConfigBytes = 64u << 10;

struct Config {
    // Key to value, for the known keys.
    std::vector<std::pair<std::string, std::string>> values;
    // What was wrong, "line N: ..." (or about the whole file); lines in
    // error are left out.
    std::vector<std::string> problems;
    // Whether the file was there to be read.
    bool present = false;

    // The value of `key`: the last line that gives it.
    const std::string* Find(const std::string& key) const;
};

// Parses the text of a configuration file.
Config ParseConfig(std::string_view text);
// The configuration file of this process, read once on first use.
const Config& LoadedConfig();

}  // namespace base::settings
