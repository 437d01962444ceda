// The fixed paths and addresses of the system. Each has the system's value as
// its default and can be changed through an environment variable, read with
// secure_getenv (ignored for set-user-ID programs), so that tests and demos can
// point the programs at their own trees.
#pragma once

#include <string>
#include <vector>

namespace base::settings {

// Directory of the trusted certificates (".crt" files).
std::string CertDir();                // BRIMOR_CERT_DIR
std::string InternalAppstoreDir();    // BRIMOR_INTERNAL_APPSTORE_DIR
std::string TsaUrl();                 // BRIMOR_TSA_URL, as it stands
std::string TsaRoots();               // BRIMOR_TSA_ROOTS, empty: none
std::string PolicyUrl();              // BRIMOR_POLICY_URL
std::string CpsUrl();                 // BRIMOR_CPS_URL
std::string Pkcs11Module();           // BRIMOR_PKCS11_MODULE
std::string WosignConf();             // BRIMOR_WOSIGN_CONF
std::string VerifyEtcDir();           // BRIMOR_VERIFY_ETC_DIR
std::string VerifyShareDir();         // BRIMOR_VERIFY_SHARE_DIR
std::string SyslogSocket();           // BRIMOR_SYSLOG_SOCKET
std::string EntropyFile();            // BRIMOR_ENTROPY_FILE
std::string DebugMarker();            // BRIMOR_DEBUG_MARKER
// The machine's TLS store (ca-certificates' /etc/ssl/certs), which the
// trust directory's roots must stay out of.
std::string TlsCertsDir();            // BRIMOR_TLS_CERTS_DIR

// The timestamp authorities of BRIMOR_TSA_URL in the order given: the value
// may hold several addresses separated by blanks (spaces, tabs, line feeds),
// each one tried when those before it fail. Empty entries are dropped, so a
// value of blanks alone gives none; unset, the one default address.
std::vector<std::string> TsaUrls();

// The value of the environment variable `name`, or `fallback` when it is not
// set (or the process runs in secure-execution mode).
std::string Get(const char* name, const char* fallback);

}  // namespace base::settings
