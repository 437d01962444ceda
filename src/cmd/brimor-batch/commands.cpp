#include "cmd/brimor-batch/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/fd.h"
#include "base/files.h"
#include "cert/cert.h"
#include "checkfile/checkfile.h"
#include "cmd/brimor-batch/run.h"
#include "cmd/common/signer.h"
#include "der/pem.h"
#include "pkcs7/build.h"
#include "pkcs7/signer.h"
#include "signfile/signfile.h"
#include "subcmd/storeside.h"
#include "verify/verdict.h"

namespace batch {

namespace {

constexpr char kNotOurs[] = "not an ELF file or Debian package";

void writeError(const std::string& text) {
    const std::string line = "brimor-batch: " + text + "\n";
    (void)!::write(2, line.data(), line.size());
}

// Timestamp exchanges in flight at once: enough to hide the authority's
// latency behind the other files' work, few enough not to flood it.
unsigned exchangesFor(const CommandLine& line) {
    // Verifying asks no authority for anything.
    if (line.noTimestamp || line.command == "verify") return 0;
    return std::clamp(2 * line.jobs, 4u, 32u);
}

// The signer of the whole run, opened once: the key file read, or the
// hardware key logged in to.
base::Result<std::unique_ptr<pkcs7::ValueSigner>> openSigner(const CommandLine& line) {
    if (!line.key.empty()) return pkcs7::OpenKeyFileSigner(line.key);
    return pkcs7::OpenHardwareSigner(line.wosignConf);
}

// What signs for the whole run: the checked certificate, its subject, and
// the signer opened once.
struct RunSigner {
    cert::CertInfo certificate;
    std::string subject;
    std::unique_ptr<pkcs7::ValueSigner> signer;
};

// Nothing, after the reason on standard error, when the certificate was
// refused or the signer cannot be opened.
std::optional<RunSigner> openRunSigner(const CommandLine& line, base::Result<cert::CertInfo> certificate) {
    if (!certificate) {
        writeError(line.cert + ": " + certificate.error().message());
        return std::nullopt;
    }
    auto signer = openSigner(line);
    if (!signer) {
        writeError(signer.error().message());
        return std::nullopt;
    }
    // Once for the run: a key that is not the certificate's would make
    // signatures no verifier accepts, one file after another.
    if (base::Status matches = pkcs7::CheckSignerMatches(**signer, *certificate); !matches) {
        writeError(matches.error().message());
        return std::nullopt;
    }
    std::string subject = cert::SubjectText(*certificate);
    return RunSigner{std::move(*certificate), std::move(subject), std::move(*signer)};
}

Producer treeProducer(const std::vector<std::string>& paths) {
    return [paths](const std::function<void(Found&&)>& visit) {
        for (const std::string& path : paths) Walk(path, visit);
    };
}

FileResult failedFile(const Found& found, const std::string& kind, const std::string& reason) {
    FileResult result = Skipped(found, kind, reason);
    result.outcome = "failed";
    result.failed = true;
    result.object["outcome"] = "failed";
    return result;
}

// A file found that cannot be worked on: its error, or why it is passed by.
std::optional<FileResult> notWorkedOn(const Found& found) {
    if (found.error != 0) return failedFile(found, "other", base::ErrnoText(found.error));
    if (!found.skipReason.empty()) return Skipped(found, "other", found.skipReason);
    return std::nullopt;
}

// Opens the file to see what kind it is; nothing when it cannot be opened.
base::Result<Kind> kindOf(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return base::Error("open " + path + ": " + base::ErrnoText(errno));
    return Classify(fd.get());
}

nlohmann::ordered_json timeValue(std::optional<int64_t> seconds) {
    if (!seconds) return nullptr;
    return Rfc3339(*seconds);
}

RunOptions runOptions(const CommandLine& line, std::vector<std::string> outcomes) {
    RunOptions options;
    options.command = line.command;
    options.outcomeNames = std::move(outcomes);
    options.jobs = line.jobs;
    options.exchanges = exchangesFor(line);
    options.reportPath = line.report;
    return options;
}

int exitStatus(const Summary& summary) { return summary.failed == 0 && !summary.reportFailed ? 0 : 1; }

}  // namespace

int Sign(const CommandLine& line) {
    std::optional<RunSigner> run = openRunSigner(line, frontend::LoadSignerCertificate(line.cert));
    if (!run) return 1;
    const std::string& subject = run->subject;
    signfile::Options base;
    base.certificate = &run->certificate;
    base.key = {line.key, line.wosignConf, run->signer.get()};
    base.force = line.force;
    if (!line.noTimestamp) base.timestampSeconds = line.timeout;

    const Summary summary = Run(runOptions(line, {"signed", "skipped", "failed"}), treeProducer(line.paths),
                                [&](const Found& found, Slots& slots) -> FileResult {
        if (auto early = notWorkedOn(found)) return *early;
        auto kind = kindOf(found.path);
        if (!kind) return failedFile(found, "other", kind.error().message());
        if (*kind == Kind::kOther) return Skipped(found, "other", kNotOurs);
        signfile::Options options = base;
        options.timestampGate = &slots;
        auto done = *kind == Kind::kElf ? signfile::SignElf(found.path, options) : signfile::SignDeb(found.path, options);
        if (!done) return failedFile(found, KindName(*kind), done.error().Detailed());
        std::string reason = *kind == Kind::kDeb ? "package signature"
                             : done->appended     ? "appended signature"
                                                  : "section signature";
        if (done->merged) reason += ", nested in the existing signature";
        FileResult result;
        result.outcome = "signed";
        result.object = {{"path", found.path},
                         {"kind", KindName(*kind)},
                         {"outcome", "signed"},
                         {"reason", reason},
                         {"signer", subject},
                         {"timestamp", line.noTimestamp ? nullptr : timeValue(done->tokenTime)}};
        return result;
    });
    return exitStatus(summary);
}

int Verify(const CommandLine& line) {
    cert::SetVerifyPolicy(line.type);
    const Summary summary = Run(runOptions(line, {"verified", "unsigned", "failed", "skipped"}),
                                treeProducer(line.paths), [&](const Found& found, Slots&) -> FileResult {
        if (auto early = notWorkedOn(found)) return *early;
        auto kind = kindOf(found.path);
        if (!kind) return failedFile(found, "other", kind.error().message());
        if (*kind == Kind::kOther) return Skipped(found, "other", kNotOurs);
        checkfile::Details details;
        if (*kind == Kind::kElf) {
            (void)checkfile::VerifyElf(found.path, false, &details);
        } else {
            (void)checkfile::VerifyDeb(found.path, false, &details);
        }
        FileResult result;
        result.outcome = details.outcome == checkfile::Outcome::kVerified   ? "verified"
                         : details.outcome == checkfile::Outcome::kUnsigned ? "unsigned"
                                                                            : "failed";
        result.failed = details.outcome == checkfile::Outcome::kFailed;
        nlohmann::ordered_json signers = nlohmann::ordered_json::array();
        for (const verify::SignerFacts& facts : details.signers) {
            signers.push_back({{"subject", facts.subject},
                               {"type", facts.type},
                               {"timestamp", timeValue(facts.timestamp)},
                               {"depth", facts.depth}});
        }
        const bool any = !details.signers.empty();
        result.object = {{"path", found.path},
                         {"kind", KindName(*kind)},
                         {"outcome", result.outcome},
                         {"reason", details.outcome == checkfile::Outcome::kVerified ? nlohmann::ordered_json(nullptr)
                                                                                      : nlohmann::ordered_json(details.reason)},
                         {"signer", any ? nlohmann::ordered_json(details.signers.front().subject) : nlohmann::ordered_json(nullptr)},
                         {"timestamp", any ? timeValue(details.signers.front().timestamp) : nlohmann::ordered_json(nullptr)},
                         {"signers", std::move(signers)}};
        return result;
    });
    return exitStatus(summary);
}

int SignDigests(const CommandLine& line) {
    const std::string& dir = line.paths.front();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        writeError(dir + ": " + base::ErrnoText(errno));
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        writeError(dir + ": " + base::ErrnoText(ENOTDIR));
        return 1;
    }
    std::optional<RunSigner> run = openRunSigner(line, subcmd::LoadStoreSideCertificate(line.cert, ""));
    if (!run) return 1;
    const std::string& subject = run->subject;
    // The digest files of the directory itself, in name order.
    Producer digests = [&dir](const std::function<void(Found&&)>& visit) {
        Walk(
            dir,
            [&](Found&& found) {
                const std::string_view name = base::BaseName(found.path);
                if (found.error != 0 || (name.size() > 5 && name.ends_with(".hash"))) visit(std::move(found));
            },
            false);
    };
    const Summary summary =
        Run(runOptions(line, {"signed", "skipped", "failed"}), digests, [&](const Found& found, Slots& slots) -> FileResult {
            if (auto early = notWorkedOn(found)) return *early;
            const std::string stem = found.path.substr(0, found.path.size() - 5);
            auto digest = subcmd::ReadDigestFile(found.path);
            if (!digest) return failedFile(found, "digest", digest.error().message());
            auto chunk = subcmd::ReadChunkDigestFile(stem + ".chunk");
            if (!chunk) return failedFile(found, "digest", chunk.error().message());
            pkcs7::SignatureRequest request;
            request.certificate = &run->certificate;
            request.digest = *digest;
            if (*chunk) request.chunkDigest = der::ByteView(**chunk);
            request.key = {line.key, line.wosignConf, run->signer.get()};
            request.timestampGate = &slots;
            auto built = subcmd::SignIntoFile(std::move(request), stem + ".sig", line.noTimestamp, line.timeout,
                                              line.force, "");
            if (!built) return failedFile(found, "digest", built.error().message());
            FileResult result;
            result.outcome = "signed";
            result.object = {{"path", found.path},
                             {"kind", "digest"},
                             {"outcome", "signed"},
                             {"reason", built->merged ? "signature, nested in the existing signature" : "signature"},
                             {"signer", subject},
                             {"timestamp", line.noTimestamp ? nullptr : timeValue(built->tokenTime)}};
            return result;
        });
    return exitStatus(summary);
}

}  // namespace batch
