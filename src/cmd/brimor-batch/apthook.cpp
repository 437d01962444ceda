/*
 * Checks the signatures of packages APT is about to install and decides whether to go on. AptHook
 * takes the packages from its file arguments or, without any, from the hook input that readAll()
 * fetches and ReadHookInput() parses. It then loads the policy, lets threads verify the packages,
 * and reports refusals in input order. The workers claim packages through a shared counter and
 * write each refusal to that package's own slot. The result is 0 to go on and 1 to stop; unusable
 * input or an unreadable policy gives 1, while refused packages do so only in enforce mode.
 */
#include "cmd/brimor-batch/apthook.h"

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/settings.h"
#include "cert/cert.h"
#include "checkfile/checkfile.h"

namespace batch {

namespace {

constexpr uint64_t kMaxPolicyBytes = 64u << 10;
// APT's hook input: a line per package, and the configuration space.
constexpr uint64_t kMaxHookInputBytes = 64u << 20;

void writeError(const std::string& text) {
    const std::string line = "brimor-batch: " + text + "\n";
    (void)!::write(2, line.data(), line.size());
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    // For blank text first is npos, and substr would throw.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Trailing blanks would otherwise add an empty field.
        if (i == line.size()) break;
        size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        out.push_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

// Empty lines are kept, because ReadHookInput() looks for the blank one that ends the
// configuration. A final newline adds no extra line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The package name a .deb file's name gives (NAME_VERSION_ARCH.deb, or
// NAME.deb).
std::string nameOfFile(const std::string& file) {
    const size_t slash = file.rfind('/');
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    // "dir/foo_1.0_amd64.deb" gives "foo" here. Without an underscore the whole name is kept, and
    // the next line cuts the ".deb" from "foo.deb".
    base = base.substr(0, base.find('_'));
    if (base.size() > 4 && base.ends_with(".deb")) base.resize(base.size() - 4);
    return base;
}

// Reads the whole of descriptor `fd`.
bool readAll(int fd, std::string* text, std::string* error) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data came; nothing is lost by trying again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::string("cannot read APT's hook input: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        // Tested before appending, so the text never grows past the limit; input of exactly 64 MiB
        // is accepted.
        if (text->size() + static_cast<size_t>(n) > kMaxHookInputBytes) {
            *error = "APT's hook input is larger than 64 MiB";
            return false;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
}

const char* modeName(InstallPolicy::Mode mode) {
    switch (mode) {
        case InstallPolicy::Mode::kOff: return "off";
        case InstallPolicy::Mode::kWarn: return "warn";
        case InstallPolicy::Mode::kEnforce: return "enforce";
    }
    return "off";
}

}  // namespace

std::string InstallPolicyPath() { return base::settings::InstallPolicy(); }

// A missing file succeeds with the default policy, while any other read failure or a bad line
// fails. After a failure the policy may hold the keys read before the bad line, so it must not be
// used.
bool ReadInstallPolicy(const std::string& path, InstallPolicy* policy, std::string* error) {
    *policy = InstallPolicy{};
    int openErrno = 0;
    auto text = base::ReadFileText(path, kMaxPolicyBytes, &openErrno);
    if (!text) {
        if (openErrno == ENOENT) return true;  // no policy: nothing enforced
        *error = "install policy " + path + ": " + text.error().message();
        return false;
    }
    // Blank lines and comments count too, so the number in a message matches the line in the file.
    int number = 0;
    for (const std::string& raw : lines(*text)) {
        ++number;
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        auto fail = [&](const std::string& what) {
            *error = "install policy " + path + ": line " + std::to_string(number) + ": " + what;
            return false;
        };
        const size_t equals = line.find('=');
        if (equals == std::string::npos) return fail("not \"key = value\"");
        const std::string key = trim(line.substr(0, equals));
        const std::string value = trim(line.substr(equals + 1));
        if (key == "mode") {
            if (value == "enforce") {
                policy->mode = InstallPolicy::Mode::kEnforce;
            } else if (value == "warn") {
                policy->mode = InstallPolicy::Mode::kWarn;
            } else if (value == "off") {
                policy->mode = InstallPolicy::Mode::kOff;
            } else {
                return fail("mode must be enforce, warn or off, not \"" + value + "\"");
            }
        } else if (key == "type") {
            // Exactly one digit is let through, so the subtraction below gives 0 to 3; "02" and an
            // empty value are refused.
            if (value.size() != 1 || value[0] < '0' || value[0] > '3')
                return fail("type must be 0 (any), 1, 2 or 3, not \"" + value + "\"");
            policy->type = value[0] - '0';
        } else if (key == "allow-unsigned") {
            // Globs add up over repeated lines, whereas for mode and type the last line wins.
            for (const std::string& glob : fields(value)) policy->allowUnsigned.push_back(glob);
        } else {
            return fail("unknown key \"" + key + "\"");
        }
    }
    return true;
}

bool ReadHookInput(const std::string& text, std::vector<PendingPackage>* packages, std::string* error) {
    const std::vector<std::string> all = lines(text);
    size_t i = 0;
    // Input without a VERSION line is version 1: one file name per line and no configuration.
    int version = 1;
    if (!all.empty() && all[0].starts_with("VERSION ")) {
        const std::string number = trim(all[0].substr(8));
        if (number != "2" && number != "3") {
            *error = "APT's hook input is of version " + number + ", not 1, 2 or 3";
            return false;
        }
        version = number[0] - '0';
        // The configuration space, up to a blank line.
        for (i = 1; i < all.size() && !all[i].empty(); ++i) {
        }
        // Without the blank line there is no telling where the packages begin, so the input is
        // refused rather than taken as an empty list.
        if (i == all.size()) {
            *error = "APT's hook input has no end to its configuration";
            return false;
        }
        ++i;
    }
    // Version 2: name, old version, direction, new version, action; version
    // 3: an architecture and a Multi-Arch field after each version.
    const size_t before = version == 2 ? 4 : 8;
    for (; i < all.size(); ++i) {
        const std::string line = trim(all[i]);
        if (line.empty()) continue;
        if (version == 1) {
            // Version 1 gives no package name, so it is derived from the file name and marked as
            // such.
            packages->push_back({nameOfFile(line), line, true});
            continue;
        }
        const std::vector<std::string> words = fields(line);
        // At least one word must follow the fixed fields, or there is no action.
        if (words.size() <= before) {
            *error = "APT's hook input has a package line of " + std::to_string(words.size()) +
                     " fields: \"" + line + "\"";
            return false;
        }
        // The action: a file name (which may hold blanks), or what dpkg does
        // with an unpacked package.
        size_t at = 0;
        // Steps over the fixed fields in the line itself, as joining the words again would lose
        // the blanks in a file name. In version 2, "foo 1.0 < 1.1 /tmp/my  pkg.deb" moves at to 3,
        // 7, 9 and 13, and the rest is the file with both its blanks.
        for (size_t w = 0; w < before; ++w) at = line.find(words[w], at) + words[w].size();
        const std::string action = trim(line.substr(at));
        // These lines name no file, so there is nothing to verify.
        if (action == "**CONFIGURE**" || action == "**REMOVE**") continue;
        packages->push_back({words[0], action});
    }
    return true;
}

int AptHook(const std::vector<std::string>& files, unsigned jobs) {
    const std::string policyPath = InstallPolicyPath();
    std::vector<PendingPackage> packages;
    std::string error;
    if (files.empty()) {
        // APT writes to the pipe until it has said everything: read it all,
        // whatever the policy, so that APT is never stopped by a broken pipe.
        int fd = 0;
        // With the variable unset or empty, the input comes from standard input.
        if (const char* info = std::getenv("APT_HOOK_INFO_FD"); info != nullptr && *info != '\0')
            fd = std::atoi(info);
        std::string text;
        // Input that cannot be read or parsed gives 1 even if the policy is off, since the policy
        // has not been read yet.
        if (!readAll(fd, &text, &error) || !ReadHookInput(text, &packages, &error)) {
            writeError(error);
            return 1;
        }
    } else {
        for (const std::string& file : files) packages.push_back({nameOfFile(file), file, true});
    }

    InstallPolicy policy;
    if (!ReadInstallPolicy(policyPath, &policy, &error)) {
        // A policy that cannot be read may be one that enforces.
        writeError(error + "; no package is installed until it is mended");
        return 1;
    }
    // Past this point there is at least one package, which the thread count below relies on.
    if (policy.mode == InstallPolicy::Mode::kOff || packages.empty()) return 0;

    // Set before the workers start, so that no check runs ahead of the policy's type.
    cert::SetVerifyPolicy(policy.type);
    // An empty slot means the package was accepted. The vector is not resized while the workers
    // run, and each index belongs to one thread, so the slots need no lock.
    std::vector<std::string> refusals(packages.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        // fetch_add returns the old value, so no index is handed out twice. With 3 packages and 2
        // threads, 0, 1 and 2 are worked on, and 3 and 4 end the two loops.
        for (size_t k; (k = next.fetch_add(1)) < packages.size();) {
            const PendingPackage& package = packages[k];
            checkfile::Details details;
            const checkfile::DebOutcome outcome = checkfile::VerifyDeb(package.file, false, &details);
            if (outcome == checkfile::DebOutcome::kVerified) continue;
            // The allow-unsigned globs excuse only a missing signature, not one that fails. They
            // are not applied to a name derived from the file name, which need not be the
            // package's real name.
            if (outcome == checkfile::DebOutcome::kNoSignature && !package.nameFromFile) {
                const bool allowed = std::any_of(policy.allowUnsigned.begin(), policy.allowUnsigned.end(),
                                                 [&](const std::string& glob) {
                                                     return ::fnmatch(glob.c_str(), package.name.c_str(), 0) == 0;
                                                 });
                if (allowed) continue;
            }
            // An empty reason needs a substitute, or the package would count as accepted.
            refusals[k] = details.reason.empty() ? std::string("the signature does not verify") : details.reason;
        }
    };
    // At least one thread and no more than there are packages: jobs 0 gives 1, and jobs 8 with 3
    // packages gives 3.
    const unsigned threads = static_cast<unsigned>(std::min<size_t>(std::max(1u, jobs), packages.size()));
    std::vector<std::thread> workers;
    // Starts at 1 because the calling thread does a share of the work itself.
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
    // All workers must be done before the slots are read below.
    for (auto& worker : workers) worker.join();

    size_t refused = 0;
    const bool enforce = policy.mode == InstallPolicy::Mode::kEnforce;
    for (size_t k = 0; k < packages.size(); ++k) {
        if (refusals[k].empty()) continue;
        ++refused;
        writeError(std::string(enforce ? "refused " : "warning: ") + packages[k].name + " (" + packages[k].file +
                   "): " + refusals[k]);
    }
    if (refused == 0) return 0;
    const std::string counted = std::to_string(refused) + " of " + std::to_string(packages.size()) + " packages";
    // In warn mode the refusals have been reported, but the result is still 0.
    if (!enforce) {
        writeError(counted + " would be refused; installed anyway (mode = " + modeName(policy.mode) + " in " +
                   policyPath + ")");
        return 0;
    }
    writeError(counted + " refused (mode = enforce in " + policyPath + "): nothing is installed");
    return 1;
}

}  // namespace batch
