// The three commands of brimor-batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace batch {

struct CommandLine {
    std::string command;
    std::string cert;
    std::string key;
    std::string wosignConf;
    // An RFC 7512 PKCS#11 URI naming the private key on a token (--pkcs11).
    std::string pkcs11;
    bool noTimestamp = false;
    int64_t timeout = 0;
    bool force = false;
    int type = 0;
    unsigned jobs = 1;
    std::string report;
    std::vector<std::string> paths;
    // verify: an unsigned file fails the run (--require-signed).
    bool requireSigned = false;
    // verify: an ELF signature must cover the whole program (--require-image).
    bool requireImage = false;
    // sign, sign-digests: sign the code of ELF files only (--no-cover-image).
    bool noCoverImage = false;
    // sign, sign-digests: a file that already holds a valid signature by
    // this certificate is counted as skipped (--skip-signed).
    bool skipSigned = false;
    // Say what would be signed or verified: nothing is written and no key
    // is used (--dry-run).
    bool dryRun = false;
    // Files and directories whose name, or path below the PATH given,
    // matches one of these globs are left out (--exclude, repeatable).
    std::vector<std::string> excludes;
    // No summary line and no progress line (--quiet).
    bool quiet = false;
    // No progress line, even on a terminal (--no-progress).
    bool noProgress = false;
    // Failures and the summary go to the system log too (--syslog); without
    // it nothing goes there.
    bool syslog = false;
};

// Each returns the exit status: 0 when every file went well or was skipped,
// 1 otherwise.
int Sign(const CommandLine& line);
int Verify(const CommandLine& line);
int SignDigests(const CommandLine& line);

}  // namespace batch
