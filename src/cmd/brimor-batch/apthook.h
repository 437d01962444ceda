// brimor-batch apt-hook: the check APT runs before it hands packages to dpkg
// (DPkg::Pre-Install-Pkgs), and the one the dpkg wrapper runs on its files.
#pragma once

#include <string>
#include <vector>

namespace batch {

// The installation policy: /etc/brimor/install-policy.conf, or the file
// BRIMOR_INSTALL_POLICY names. A file that does not exist is mode "off".
struct InstallPolicy {
    enum class Mode { kOff, kWarn, kEnforce };
    Mode mode = Mode::kOff;
    int type = 0;  // the certificate type required, as -t
    std::vector<std::string> allowUnsigned;  // package-name globs
};

// Reads "key = value" lines ('#' starts a comment line). The error names the
// file and the line.
bool ReadInstallPolicy(const std::string& path, InstallPolicy* policy, std::string* error);

// The path of the policy file: BRIMOR_INSTALL_POLICY, else the default.
std::string InstallPolicyPath();

// A package about to be unpacked: its name and its .deb file. A name taken
// from the file's name (version 1 input, files given) only labels the
// package: whoever names the file chooses it, so allow-unsigned never
// applies to it.
struct PendingPackage {
    std::string name;
    std::string file;
    bool nameFromFile = false;
};

// Reads APT's hook protocol (version 1: one .deb path per line; versions 2
// and 3: "VERSION N", the configuration, a blank line, one action line per
// package) and returns the packages whose action is to unpack a file.
bool ReadHookInput(const std::string& text, std::vector<PendingPackage>* packages, std::string* error);

// Runs the hook: the packages from APT's hook input (on APT_HOOK_INFO_FD, or
// standard input), or the .deb `files` when any are given. Returns the exit
// status: 1 when the policy refuses a package (or cannot be read), else 0.
int AptHook(const std::vector<std::string>& files, unsigned jobs);

}  // namespace batch
