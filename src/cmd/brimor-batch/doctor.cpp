// brimor-batch doctor: checks the set-up the programs depend on and says in
// words what is missing or wrong, one line per check.
#include "cmd/brimor-batch/doctor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/settings.h"
#include "cmd/brimor-batch/apthook.h"
#include "cert/cert.h"
#include "der/pem.h"
#include "ossl/ossl.h"
#include "time3161/cryptohashoid.h"
#include "time3161/timestamp.h"
#include "time3161/tsclient.h"
#include "tstrust/tstrust.h"

namespace batch {

namespace {

// Decides both the word printed and the effect on the exit status: an error makes the run return
// 1, while a warning is counted and printed but leaves the status at 0.
enum class Level { kOk, kWarning, kError };

// One object is passed by reference through all the checks, so its counters hold the totals of the
// whole run when Doctor builds the summary and the exit status from them.
struct Report {
    int errors = 0;
    int warnings = 0;

    // Prints and counts in one step, so a check that reports a problem through here cannot forget
    // to count it. The text goes out unbuffered, which lets a user see earlier results while a
    // slow check, such as a timestamp exchange, is still running. A failed write is ignored and
    // does not change the counts.
    void Line(Level level, const std::string& text) {
        const char* word = level == Level::kOk ? "ok" : level == Level::kWarning ? "warning" : "error";
        if (level == Level::kError) ++errors;
        if (level == Level::kWarning) ++warnings;
        const std::string line = std::string(word) + ": " + text + "\n";
        (void)!::write(1, line.data(), line.size());
    }
};

// A certificate of the trust directory, with the file it came from.
struct Anchor {
    // The bare name as listed in the directory; messages put the directory in front of it
    // separately.
    std::string file;
    cert::CertInfo info;
    // Filled in from selfIssued when the directory is loaded. checkTlsStore relies on it to pick
    // the certificates it compares.
    bool root = false;
};

// Gives "1 root" for one and the plural form for any other count, zero included: "0 roots".
std::string plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Avoids a doubled slash: "/a" and "/a/" joined with "b" both give "/a/b".
std::string joinPath(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Asks OpenSSL whether the certificate could be its own issuer. That compares names, key
// identifiers and key usage, but does not check the signature, so "root" in this check means
// self-issued by its fields.
bool selfIssued(X509* x) { return X509_check_issued(x, x) == X509_V_OK; }

// The trust directory: readable, holding certificates, every one of them
// readable, and every authority that is not a root chaining to one here.
std::vector<Anchor> checkTrustDirectory(Report& report) {
    const std::string dir = base::settings::CertDir();
    const std::string named = "trust directory " + dir;
    std::vector<Anchor> anchors;
    // Cleared by an unreadable file or by a chain that leads nowhere. It does not stop the check;
    // it holds back the closing ok line so that a directory with errors is not also reported as
    // fine.
    bool sound = true;
    auto names = cert::TrustListFiles(dir);
    if (!names) {
        report.Line(Level::kError, named + " cannot be read (" + names.error().message() +
                                       "): every signature would be refused");
        return anchors;
    }
    // A file that fails to load is reported and passed over, so one run names all the bad files
    // and the good ones still take part in the chain checks below.
    for (const std::string& name : *names) {
        auto info = cert::NewCertInfo(joinPath(dir, name));
        if (!info) {
            report.Line(Level::kError, named + ": " + base::DisplayText(name) + " is not a readable certificate (" +
                                           info.error().message() + ")");
            sound = false;
            continue;
        }
        Anchor a{name, std::move(*info), false};
        // Reads the certificate through a.info because info has just been moved from.
        a.root = selfIssued(a.info.GetCertificate());
        anchors.push_back(std::move(a));
    }
    (void)ossl::LastError();
    // Comes in addition to the errors for single files: a directory whose one certificate is
    // unreadable gives two error lines.
    if (anchors.empty()) {
        report.Line(Level::kError, named + " holds no certificate (*.crt): every signature would be refused");
        return anchors;
    }
    // The pool is completed before the first chain is checked, so an authority can chain through
    // another one whatever order the files were listed in.
    std::vector<cert::CertInfo> all;
    for (const Anchor& a : anchors) all.push_back(a.info);
    size_t roots = 0;
    for (const Anchor& a : anchors) {
        // Roots are counted and need no chain of their own; the others must reach a root through
        // the pool.
        if (a.root) {
            ++roots;
            continue;
        }
        if (!cert::verifyRootChainByCerts(a.info, all)) {
            sound = false;
            report.Line(Level::kError, named + ": " + base::DisplayText(a.file) + " (" + cert::SubjectText(a.info) +
                                           ") does not lead to a root in the directory");
        }
    }
    (void)ossl::LastError();
    // Tested apart from sound, because an absent root is an error even if nothing before it was
    // reported.
    if (roots == 0) {
        report.Line(Level::kError, named + " holds no root (self-signed) certificate: every signature would be refused");
    } else if (sound) {
        // Three readable files, one of them self-issued, give "3 certificates, 1 root".
        report.Line(Level::kOk, named + ": " + plural(anchors.size(), "certificate", "certificates") + ", " +
                                    plural(roots, "root", "roots"));
    }
    return anchors;
}

// The certificates of a PEM file (nothing when it cannot be read).
std::vector<der::Bytes> pemCertificates(const std::string& path) {
    // The size limit keeps an oversized file from being loaded whole. An unreadable or absent file
    // is a normal case here, since checkTlsStore tries names that mostly do not exist.
    auto text = base::ReadFile(path, base::kMaxAnchorFileBytes);
    if (!text) return {};
    return der::PemCertificates(der::ByteView(*text));
}

// No root of the trust directory is a root of the machine's TLS store too
// (its bundle, or its hashed names).
void checkTlsStore(const std::vector<Anchor>& anchors, Report& report) {
    const std::string dir = base::settings::TlsCertsDir();
    // Read once before the loop, as each root is compared with the same bundle.
    const std::vector<der::Bytes> bundle = pemCertificates(joinPath(dir, "ca-certificates.crt"));
    bool any = false;
    for (const Anchor& a : anchors) {
        if (!a.root) continue;
        // Roots are compared by their full DER encoding, so a certificate with the same subject
        // but another key or validity period is not a match.
        const der::Bytes mine = ossl::EncodeDer(i2d_X509, a.info.GetCertificate());
        bool found = std::find(bundle.begin(), bundle.end(), mine) != bundle.end();
        char hashed[16];
        const unsigned long hash = X509_subject_name_hash(a.info.GetCertificate());
        // OpenSSL's hashed directories name a certificate by its subject hash in eight hex digits
        // and a number that separates equal hashes. A hash of 0x1a2b3c is looked up as
        // "001a2b3c.0" to "001a2b3c.9". A gap in the numbers does not end the search, and a root
        // already found in the bundle skips it.
        for (int i = 0; i < 10 && !found; ++i) {
            std::snprintf(hashed, sizeof hashed, "%08lx.%d", hash, i);
            const std::vector<der::Bytes> there = pemCertificates(joinPath(dir, hashed));
            found = std::find(there.begin(), there.end(), mine) != there.end();
        }
        if (found) {
            any = true;
            report.Line(Level::kError, "root " + base::DisplayText(a.file) + " (" + cert::SubjectText(a.info) +
                                           ") of the trust directory is a TLS root too, in " + dir +
                                           ": take it out (/usr/share/brimor-sign-tools/keep-roots-out-of-tls --update)");
        }
    }
    (void)ossl::LastError();
    // Said once for the whole store, and just when no root matched; otherwise each match has had
    // its own error.
    if (!any) report.Line(Level::kOk, "TLS store " + dir + ": holds no root of the trust directory");
}

// The timestamp anchors: the trust directory's certificates, and those of
// BRIMOR_TSA_ROOTS when it is set.
void checkTimestampAnchors(Report& report) {
    const std::string extra = base::settings::TsaRoots();
    // There is no extra file to examine in this case, and the state of the directory itself has
    // already been reported by checkTrustDirectory.
    if (extra.empty()) {
        report.Line(Level::kOk, "timestamp anchors: the trust directory's certificates (BRIMOR_TSA_ROOTS is not set)");
        return;
    }
    auto text = base::ReadFile(extra, base::kMaxAnchorFileBytes);
    if (!text) {
        report.Line(Level::kError, "timestamp anchors " + extra + " cannot be read (" + text.error().message() +
                                       "): no timestamp would verify");
        return;
    }
    // Counts the PEM blocks that also parse as certificates. Of three blocks with one damaged, two
    // are counted and the result is still ok; it becomes an error when none parses.
    size_t count = 0;
    for (const der::Bytes& certificate : der::PemCertificates(der::ByteView(*text))) {
        if (cert::ParseCertificateDer(certificate)) ++count;
    }
    (void)ossl::LastError();
    if (count == 0) {
        report.Line(Level::kError, "timestamp anchors " + extra + " hold no certificate: no timestamp would verify");
        return;
    }
    report.Line(Level::kOk, "timestamp anchors " + extra + ": " + plural(count, "certificate", "certificates"));
}

// Each timestamp authority answers a request with a token that verifies
// against the anchors.
void checkAuthorities(int64_t seconds, Report& report) {
    const std::vector<std::string> urls = base::settings::TsaUrls();
    if (urls.empty()) {
        report.Line(Level::kError, "timestamp authority: none (BRIMOR_TSA_URL is blank): signing needs --no-timestamp");
        return;
    }
    time3161::HTTPClient http = time3161::DefaultHTTPClient();
    // The limit applies to each authority's exchange, not to the whole loop: with three silent
    // authorities and 15 seconds, this check can take about 45 seconds.
    http.Timeout = std::chrono::seconds(seconds);
    const std::string probe = "brimor-batch doctor";
    // The digest is the same for all authorities, so it is computed once. If that fails, the loop
    // still runs and reports the failure under each address.
    auto imprint = time3161::ComputeHash(time3161::CryptoHash::SHA256,
                                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(probe.data()), probe.size()));
    for (const std::string& url : urls) {
        const std::string named = "timestamp authority " + url;
        if (!imprint) {
            report.Line(Level::kError, named + ": no request could be made (" + imprint.error().message() + ")");
            continue;
        }
        auto request = time3161::NewTsRequest(time3161::CryptoHash::SHA256, *imprint);
        if (!request || !request->TsRandom()) {
            report.Line(Level::kError, named + ": no request could be made");
            continue;
        }
        // In the timestamp protocol this asks the authority to put its signing certificate into
        // the token, which the signature check below can then use.
        request->CertReq = true;
        const time3161::Client client = time3161::NewClient(http, url);
        // A steady clock is not moved by changes to the system time. The span covers the exchange
        // alone, not the verification of the token.
        const auto start = std::chrono::steady_clock::now();
        time3161::DoResult result = client.Do(*request);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Covers a failed exchange as well as a reply without a token. When the result carries no
        // error of its own, the message falls back to "no token in its reply".
        if (!result || !result.Response || !result.Response->Token) {
            const std::string why = result.Err ? result.Err->message() : "no token in its reply";
            report.Line(Level::kError, named + " does not answer with a timestamp: " + why);
            continue;
        }
        // An answer is not enough: signatures made with a token that fails here could not have
        // their timestamps verified on this machine.
        if (base::Status trusted = tstrust::VerifyTokenSignature(result.Response->SignedData()); !trusted) {
            report.Line(Level::kError, named + " answers, but its token does not verify against the timestamp anchors: " +
                                           trusted.error().message());
            continue;
        }
        report.Line(Level::kOk, named + " answers with a token that verifies (" + std::to_string(took.count()) + " ms)");
    }
    (void)ossl::LastError();
}

// The hardware key's configuration holds its PIN: nobody but its owner
// may read it.
void checkTokenConfiguration(Report& report) {
    const std::string path = base::settings::WosignConf();
    struct stat st {};
    // stat follows symbolic links, so the type and mode examined below are those of the target
    // file.
    if (::stat(path.c_str(), &st) != 0) {
        // A missing file is a valid set-up, as signing with a key file does not need it. Other
        // failures, such as a directory that may not be searched, leave the state unknown and so
        // give a warning.
        if (errno == ENOENT) {
            report.Line(Level::kOk, "hardware key configuration " + path + ": none (signing with key files only)");
        } else {
            report.Line(Level::kWarning, "hardware key configuration " + path + " cannot be examined (" +
                                             std::strerror(errno) + ")");
        }
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        report.Line(Level::kError, "hardware key configuration " + path + " is not a regular file: the key cannot be used");
        return;
    }
    // The signers refuse such a configuration, its group's members being
    // others too.
    if ((st.st_mode & S_IROTH) != 0) {
        // Access by others is tested before access by the group, so mode 0644, which allows both,
        // gives this one error. Mode 0640 takes the next branch and 0600 the last.
        report.Line(Level::kError, "hardware key configuration " + path +
                                       " is readable by every user, and it holds the PIN (chmod 600)");
    } else if ((st.st_mode & S_IRGRP) != 0) {
        report.Line(Level::kError, "hardware key configuration " + path +
                                       " is readable by its group, and it holds the PIN (chmod 600)");
    } else {
        report.Line(Level::kOk, "hardware key configuration " + path + ": readable by its owner only");
    }
}

// The installation policy APT's hook applies: what it does, or why APT
// installs nothing while it cannot be read.
void checkInstallPolicy(Report& report) {
    const std::string path = InstallPolicyPath();
    InstallPolicy policy;
    std::string error;
    // On failure the function's own error text becomes the start of the message, and policy is not
    // looked at.
    if (!ReadInstallPolicy(path, &policy, &error)) {
        report.Line(Level::kError, error + ": APT installs nothing until it is mended");
        return;
    }
    struct stat st {};
    // Changes the wording alone: with the mode off, it tells a file that says so from a file that
    // is not there.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // Each mode is a legitimate choice, so none raises a warning. A mode without a case here would
    // print no line at all.
    switch (policy.mode) {
        case InstallPolicy::Mode::kOff:
            report.Line(Level::kOk, "installation policy " + path +
                                        (exists ? ": off" : ": none") + " (packages are installed unchecked)");
            break;
        case InstallPolicy::Mode::kWarn:
            report.Line(Level::kOk, "installation policy " + path +
                                        ": warn (packages that are not signed or do not verify are named, and "
                                        "installed anyway)");
            break;
        case InstallPolicy::Mode::kEnforce:
            report.Line(Level::kOk, "installation policy " + path +
                                        ": enforce (packages that are not signed or do not verify are refused)");
            break;
    }
}

// The machine-identity helper on the system bus, which developer
// certificates need.
void checkHelper(Report& report) {
    // An empty identity is taken as no answer. It stays a warning because certificates of other
    // types do not depend on the helper.
    if (cert::getLocalMachieId().empty()) {
        report.Line(Level::kWarning,
                    "machine-identity helper com.brimor.sync.Helper does not answer on the system bus: developer "
                    "certificates can neither sign nor verify here");
        return;
    }
    report.Line(Level::kOk, "machine-identity helper com.brimor.sync.Helper answers");
}

// The system log, which the programs log their verdicts to.
void checkSystemLog(Report& report) {
    const std::string path = base::settings::SyslogSocket();
    sockaddr_un address{};
    // Zeroing the structure matters: the path is copied below without its terminator, and the zero
    // bytes after it end the string.
    address.sun_family = AF_UNIX;
    // The name must leave room for a terminating zero: where sun_path has 108 bytes, as on Linux,
    // 107 is the longest accepted.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        report.Line(Level::kWarning, "system log " + path + ": not a socket name: nothing is logged there");
        return;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // Connecting a datagram socket sends nothing, so the probe leaves no entry in the log. It
    // still fails if the name is absent, nothing is bound to it or access is denied. The
    // descriptor is closed when the function returns.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        report.Line(Level::kWarning, "system log " + path + " cannot be reached (" + std::strerror(errno) +
                                         "): verdicts go to the console only");
        return;
    }
    report.Line(Level::kOk, "system log " + path + " is reachable");
}

// The configuration file: readable, every line understood, writable by
// its owner alone.
void checkConfiguration(Report& report) {
    const std::string path = base::settings::ConfigPath();
    const base::settings::Config& config = base::settings::LoadedConfig();
    const std::string named = "configuration " + base::DisplayText(path);
    if (!config.present) {
        report.Line(Level::kOk, named + ": none (the settings' defaults and the environment)");
        return;
    }
    // One error per problem, and the check goes on to the permissions: two bad lines in a file of
    // mode 0664 give three errors.
    for (const std::string& problem : config.problems) report.Line(Level::kError, named + ", " + problem);
    struct stat st {};
    // Either write bit is enough: 0664 and 0646 are reported, 0644 is not.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        report.Line(Level::kError, named + " is writable by others than its owner: they could name the "
                                           "timestamp authority and the key's module");
        return;
    }
    // With problems already listed, no ok line follows them.
    if (config.problems.empty())
        report.Line(Level::kOk, named + ": " + plural(config.values.size(), "setting", "settings"));
}

}  // namespace

// Runs all the checks in turn whatever the earlier ones found, so one run shows the whole state of
// the machine.
int Doctor(int64_t timeoutSeconds) {
    Report report;
    checkConfiguration(report);
    // Has to come before checkTlsStore, which compares the roots loaded here instead of reading
    // the directory again.
    const std::vector<Anchor> anchors = checkTrustDirectory(report);
    checkTlsStore(anchors, report);
    checkTimestampAnchors(report);
    // The command line leaves the timeout at 0 when the option is absent and also accepts an
    // explicit 0; both select the default of 15 seconds.
    checkAuthorities(timeoutSeconds > 0 ? timeoutSeconds : kDoctorTimeoutSeconds, report);
    checkTokenConfiguration(report);
    checkInstallPolicy(report);
    checkHelper(report);
    checkSystemLog(report);
    // One error and two warnings read "doctor: 1 error, 2 warnings". Sent to standard error, it
    // stays out of the check lines when those are piped elsewhere.
    const std::string summary = "doctor: " + plural(static_cast<size_t>(report.errors), "error", "errors") + ", " +
                                plural(static_cast<size_t>(report.warnings), "warning", "warnings") + "\n";
    (void)!::write(2, summary.data(), summary.size());
    // The number of errors does not show in the status: one or five both give 1, and warnings
    // alone give 0.
    return report.errors > 0 ? 1 : 0;
}

}  // namespace batch
