// Options shared by the command lines of the three programs.
#pragma once

#include <cstdint>
#include <string>

#include "cli/flagset.h"

namespace startup {

// Declared inline, like the texts below, so that several source files can include this header and
// share one definition.
inline constexpr const char* kLogLevelHelp =
    "-logLevel LOG_LEVEL\nLevel Disable Fatal:1, Panic:2, Error:3, Warning:4, Info:5, Debug:6";
inline constexpr const char* kCertHelp =
    "-c CERT_FILEPATH\nthe certificate file for signature, this argument must be present";
inline constexpr const char* kKeyHelp =
    "-k KEY_FILEPATH\nthe key file for signature, this argument can be absent if you use u-key";
inline constexpr const char* kWosignConfHelp =
    "-wosign-conf=WOSIGN_CONFPATH, --wosign-conf=WOSIGN_CONFPATH, -wosign-conf WOSIGN_CONFPATH, --wosign-conf "
    "WOSIGN_CONFPATH\nthe conf file for signature, this argument can be configured if you use u-key";
inline constexpr const char* kForceHelp =
    "-force, --force\nforced to replace signature, this argument can be absent if you need to force-sign";
inline constexpr const char* kNoTimestampHelp =
    "-no-timestamp, --no-timestamp\ndenote that signature without timestamp, this argument can be absent if you "
    "don`t signature without timestamp";
inline constexpr const char* kTimeoutHelp = "timestamp request timed-out";
inline constexpr const char* kDumpHelp = "dump the signed x509 certificate";

// The options both signers share.
struct SignerOptions {
    // Each field points at a value bound to its flag. It holds the default until the command line
    // is parsed, so read it after ParseOrExit.
    std::string* cert;
    std::string* key;
    std::string* wosignConf;
    int64_t* logLevel;
    bool* force;
    bool* noTimestamp;
    int64_t* timeout;
    bool* help;
};

// Call this before parsing, on the set that will be parsed. The caller may add its own flags to
// the same set, as both signers do with -f, but must not reuse a name defined here.
inline SignerOptions DefineSignerOptions(cli::FlagSet& flags) {
    // The pointers start out indeterminate, so a field added to SignerOptions needs its own
    // assignment here before the return.
    SignerOptions o;
    o.help = flags.Bool("h", false, "this help");
    o.cert = flags.String("c", "", kCertHelp);
    o.key = flags.String("k", "", kKeyHelp);
    o.wosignConf = flags.String("wosign-conf", "", kWosignConfHelp);
    // The default 4 is the Warning level in the numbering of kLogLevelHelp.
    o.logLevel = flags.Int("logLevel", 4, kLogLevelHelp);
    o.force = flags.Bool("force", false, kForceHelp);
    o.noTimestamp = flags.Bool("no-timestamp", false, kNoTimestampHelp);
    o.timeout = flags.Int("timeout", 15, kTimeoutHelp);
    return o;
}

}  // namespace startup
