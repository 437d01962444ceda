#include "cmd/brimor-batch/commands.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/fd.h"
#include "base/fileat.h"
#include "base/files.h"
#include "base/replace.h"
#include "base/settings.h"
#include "cert/cert.h"
#include "checkfile/checkfile.h"
#include "cmd/brimor-batch/run.h"
#include "cmd/common/signer.h"
#include "der/pem.h"
#include "pkcs7/attach.h"
#include "pkcs7/build.h"
#include "pkcs7/pkcs7.h"
#include "pkcs7/signer.h"
#include "signfile/signfile.h"
#include "subcmd/storeside.h"
#include "verify/verdict.h"

namespace batch {

namespace {

constexpr char kNotOurs[] = "not an ELF file or Debian package";
constexpr char kAlreadySigned[] =
    "already signed with this certificate (--force signs it again, --skip-signed passes it by)";
constexpr char kSkippedSigned[] = "already holds a valid signature by this certificate";
constexpr char kAuthorityDown[] = "timestamp authority unavailable";
// Files in a row for which every timestamp authority failed, after which
// none is asked any more in this run.
constexpr int kAuthorityFailures = 8;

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
// hardware key or the PKCS#11 token logged in to.
base::Result<std::unique_ptr<pkcs7::ValueSigner>> openSigner(const CommandLine& line) {
    if (!line.key.empty()) return pkcs7::OpenKeyFileSigner(line.key);
    if (!line.pkcs11.empty()) return pkcs7::OpenPkcs11Signer(line.pkcs11);
    return pkcs7::OpenHardwareSigner(line.wosignConf);
}

// What signs for the whole run: the checked certificate, its subject, and
// the signer opened once (none for a dry run).
struct RunSigner {
    cert::CertInfo certificate;
    std::string subject;
    std::unique_ptr<pkcs7::ValueSigner> signer;
};

// Nothing, after the reason on standard error, when the certificate was
// refused or the signer cannot be opened.
std::optional<RunSigner> openRunSigner(const CommandLine& line, base::Result<cert::CertInfo> certificate) {
    if (!certificate) {
        writeError(line.cert + ": " + certificate.error().Detailed());
        return std::nullopt;
    }
    std::string subject = cert::SubjectText(*certificate);
    // A dry run uses no key.
    if (line.dryRun) return RunSigner{std::move(*certificate), std::move(subject), nullptr};
    auto signer = openSigner(line);
    if (!signer) {
        writeError(signer.error().Detailed());
        return std::nullopt;
    }
    // Once for the run: a key that is not the certificate's would make
    // signatures no verifier accepts, one file after another.
    if (base::Status matches = pkcs7::CheckSignerMatches(**signer, *certificate); !matches) {
        writeError(matches.error().Detailed());
        return std::nullopt;
    }
    return RunSigner{std::move(*certificate), std::move(subject), std::move(*signer)};
}

Producer treeProducer(const CommandLine& line) {
    WalkOptions options;
    options.exclude = line.excludes;
    return [paths = line.paths, options](const std::function<void(Found&&)>& visit) {
        for (const std::string& path : paths) Walk(path, visit, options);
    };
}

FileResult failedFile(const Found& found, const std::string& kind, const std::string& reason) {
    FileResult result = Skipped(found, kind, reason);
    result.outcome = "failed";
    result.failed = true;
    result.object["outcome"] = "failed";
    return result;
}

FileResult plainResult(const Found& found, const std::string& kind, const std::string& outcome,
                       nlohmann::ordered_json reason) {
    FileResult result;
    result.outcome = outcome;
    result.object = {{"path", found.path}, {"kind", kind},       {"outcome", outcome},
                     {"reason", std::move(reason)}, {"signer", nullptr}, {"timestamp", nullptr}};
    return result;
}

// A file found that cannot be worked on: its error, or why it is passed by.
std::optional<FileResult> notWorkedOn(const Found& found) {
    if (!found.error.empty()) return failedFile(found, "other", found.error);
    if (!found.skipReason.empty()) return Skipped(found, "other", found.skipReason);
    return std::nullopt;
}

// The file the walk found, opened through its directory, and its kind.
struct Opened {
    base::UniqueFd fd;
    Kind kind = Kind::kOther;
};

base::Result<Opened> openFound(const Found& found) {
    RETURN_IF_ERROR(StillInTree(found));
    ASSIGN_OR_RETURN(base::UniqueFd fd, base::OpenFileAt(found.at, &found.status));
    const Kind kind = Classify(fd.get());
    return Opened{std::move(fd), kind};
}

// Takes the file's exclusive lock (a signer elsewhere may hold it: this
// waits, holding no slot), then checks that the name still names it.
base::Status lockFound(const Found& found, int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return base::Error("lock: " + base::ErrnoText(errno));
    }
    RETURN_IF_ERROR(base::StillAt(found.at, fd));
    return StillInTree(found);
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
    options.exchanges = line.dryRun ? 0 : exchangesFor(line);
    options.reportPath = line.report;
    return options;
}

int exitStatus(const Summary& summary) { return summary.failed == 0 && !summary.reportFailed ? 0 : 1; }

// The verdict on the file open on `fd`, of kind `kind`.
checkfile::Details verifyFound(const Found& found, int fd, Kind kind, bool requireImage = false) {
    checkfile::Details details;
    if (kind == Kind::kElf) {
        (void)checkfile::VerifyElfAt(fd, &details, requireImage);
    } else {
        (void)checkfile::VerifyDebAt(found.at, fd, &details);
    }
    return details;
}

// Whether the file holds a signature by `certificate` that verifies here.
bool signedBy(const Found& found, int fd, Kind kind, const cert::CertInfo& certificate) {
    const checkfile::Details details = verifyFound(found, fd, kind);
    if (details.outcome != checkfile::Outcome::kVerified) return false;
    const der::Bytes mine = certificate.Der();
    return std::any_of(details.signers.begin(), details.signers.end(),
                       [&mine](const verify::SignerFacts& facts) { return facts.certificate == mine; });
}

// A signing's failure in words: the texts the single-file programs print
// for a file this certificate already signed are said plainly here, and a
// failure's cause stands for it where there is one.
std::string signingFailure(const base::Error& error) {
    const std::string& message = error.message();
    if (message == "Here a same certificate present!" || message == "here a same certificate present")
        return kAlreadySigned;
    if (error.code() == pkcs7::kTimestampUnavailable) return std::string(kAuthorityDown) + ": " + error.Detailed();
    // The fixed texts of the single-file programs ("new elf error", "insert
    // sign file error") say less than the cause they carry.
    return error.cause().empty() ? message : error.cause();
}

// Counts the files in a row whose timestamp every authority failed.
class AuthorityWatch {
public:
    bool Down() const { return failures_.load() >= kAuthorityFailures; }
    void Heard(const base::Error* error) {
        if (error == nullptr) {
            failures_ = 0;
        } else if (error->code() == pkcs7::kTimestampUnavailable) {
            failures_.fetch_add(1);
        }
    }

private:
    std::atomic<int> failures_{0};
};

}  // namespace

int Sign(const CommandLine& line) {
    std::optional<RunSigner> run = openRunSigner(line, frontend::LoadSignerCertificate(line.cert));
    if (!run) return 1;
    const std::string& subject = run->subject;
    signfile::Options base;
    base.certificate = &run->certificate;
    base.key = {line.key, line.wosignConf, run->signer.get()};
    base.force = line.force;
    base.refuseEmptyCode = true;
    base.coverImage = !line.noCoverImage;
    if (!line.noTimestamp) base.timestampSeconds = line.timeout;
    AuthorityWatch authority;
    const std::vector<std::string> outcomes =
        line.dryRun ? std::vector<std::string>{"to sign", "skipped", "failed"}
                    : std::vector<std::string>{"signed", "skipped", "failed"};

    const Summary summary = Run(runOptions(line, outcomes), treeProducer(line),
                                [&](const Found& found, Slots& slots) -> FileResult {
        if (auto early = notWorkedOn(found)) return *early;
        auto opened = openFound(found);
        if (!opened) return failedFile(found, "other", opened.error().message());
        const Kind kind = opened->kind;
        const int fd = opened->fd.get();
        if (kind == Kind::kOther) return Skipped(found, "other", kNotOurs);
        if (kind == Kind::kOldDeb) return failedFile(found, "deb", "old package format, cannot be signed");
        if (line.dryRun) return plainResult(found, KindName(kind), "to sign", nullptr);
        if (auto locked = lockFound(found, fd); !locked) return failedFile(found, KindName(kind), locked.error().message());

        Slots::Turn turn(slots);
        if (line.skipSigned && signedBy(found, fd, kind, run->certificate))
            return Skipped(found, KindName(kind), kSkippedSigned);
        if (!line.noTimestamp && authority.Down()) return failedFile(found, KindName(kind), kAuthorityDown);
        signfile::Options options = base;
        options.timestampGate = &slots;
        options.diskGate = &slots.DiskWaits();
        auto done = kind == Kind::kElf ? signfile::SignElfAt(found.at, fd, options)
                                       : signfile::SignDebAt(found.at, fd, options);
        if (!line.noTimestamp) authority.Heard(done ? nullptr : &done.error());
        if (!done && done.error().code() == signfile::kNoCode) return Skipped(found, KindName(kind), signfile::kNoCodeReason);
        if (!done) return failedFile(found, KindName(kind), signingFailure(done.error()));
        std::string reason = kind == Kind::kDeb ? "package signature"
                             : done->appended   ? "appended signature"
                                                : "section signature";
        if (done->merged) reason += ", nested in the existing signature";
        FileResult result = plainResult(found, KindName(kind), "signed", reason);
        result.object["signer"] = subject;
        result.object["timestamp"] = line.noTimestamp ? nullptr : timeValue(done->tokenTime);
        result.object["covers_image"] = kind == Kind::kElf ? nlohmann::ordered_json(base.coverImage) : nullptr;
        return result;
    });
    return exitStatus(summary);
}

int Verify(const CommandLine& line) {
    cert::SetVerifyPolicy(line.type);
    const std::vector<std::string> outcomes =
        line.dryRun ? std::vector<std::string>{"to verify", "skipped", "failed"}
                    : std::vector<std::string>{"verified", "unsigned", "failed", "skipped"};
    auto withSigners = [](FileResult result) {
        result.object["signers"] = nlohmann::ordered_json::array();
        return result;
    };
    const Summary summary = Run(runOptions(line, outcomes), treeProducer(line),
                                [&](const Found& found, Slots& slots) -> FileResult {
        if (auto early = notWorkedOn(found)) return withSigners(*early);
        auto opened = openFound(found);
        if (!opened) return withSigners(failedFile(found, "other", opened.error().message()));
        const Kind kind = opened->kind;
        if (kind == Kind::kOther) return withSigners(Skipped(found, "other", kNotOurs));
        // dpkg installs it, and it cannot carry a signature.
        if (kind == Kind::kOldDeb) return withSigners(failedFile(found, "deb", "old package format, not signed"));
        if (line.dryRun) return withSigners(plainResult(found, KindName(kind), "to verify", nullptr));

        Slots::Turn turn(slots);
        const checkfile::Details details = verifyFound(found, opened->fd.get(), kind, line.requireImage);
        // An ELF file without executable code: a signature over it covers
        // nothing, and the signer passes such files by.
        const bool noCode = kind == Kind::kElf && details.codeSize && *details.codeSize == 0;
        FileResult result;
        switch (details.outcome) {
            case checkfile::Outcome::kVerified: result.outcome = noCode ? "failed" : "verified"; break;
            case checkfile::Outcome::kUnsigned: result.outcome = noCode ? "skipped" : "unsigned"; break;
            case checkfile::Outcome::kFailed: result.outcome = "failed"; break;
        }
        std::string reason = details.reason;
        if (noCode && details.outcome == checkfile::Outcome::kVerified)
            reason = "the signature covers no code: the file has no executable loadable segment";
        if (noCode && details.outcome == checkfile::Outcome::kUnsigned) reason = signfile::kNoCodeReason;
        // With no certificate to trust, no signature can verify, whatever
        // the verifier's own reason says.
        if (details.outcome == checkfile::Outcome::kFailed && cert::CaCerts().empty())
            reason = "the trust directory " + base::settings::CertDir() +
                     " holds no certificate: no signature can verify (" + reason + ")";
        result.failed = result.outcome == "failed" || (result.outcome == "unsigned" && line.requireSigned);
        // Whether an ELF signature covers the whole program; packages: null.
        auto elfImage = [kind](const verify::SignerFacts& facts) {
            return kind == Kind::kElf ? nlohmann::ordered_json(facts.coversImage) : nlohmann::ordered_json(nullptr);
        };
        nlohmann::ordered_json signers = nlohmann::ordered_json::array();
        for (const verify::SignerFacts& facts : details.signers) {
            signers.push_back({{"subject", facts.subject},
                               {"type", facts.type},
                               {"timestamp", timeValue(facts.timestamp)},
                               {"depth", facts.depth},
                               {"covers_image", elfImage(facts)}});
        }
        // The signer reported is the one whose signature was accepted.
        const bool accepted = result.outcome == "verified" && details.signer.has_value();
        result.object = {{"path", found.path},
                         {"kind", KindName(kind)},
                         {"outcome", result.outcome},
                         {"reason", result.outcome == "verified" ? nlohmann::ordered_json(nullptr)
                                                                  : nlohmann::ordered_json(reason)},
                         {"signer", accepted ? nlohmann::ordered_json(details.signer->subject) : nlohmann::ordered_json(nullptr)},
                         {"timestamp", accepted ? timeValue(details.signer->timestamp) : nlohmann::ordered_json(nullptr)},
                         {"covers_image", accepted ? elfImage(*details.signer) : nlohmann::ordered_json(nullptr)},
                         {"signers", std::move(signers)}};
        return result;
    });
    return exitStatus(summary);
}

namespace {

// The whole of the regular file open on `fd` (`path` in messages), at most
// `most` bytes.
base::Result<std::optional<std::vector<uint8_t>>> readOpened(int fd, const std::string& path, uint64_t most) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Error(path + ": " + base::ErrnoText(errno));
    if (!S_ISREG(st.st_mode)) return base::Error(path + " is not a regular file");
    if (static_cast<uint64_t>(st.st_size) > most)
        return base::Error(path + " is larger than " + std::to_string(most) + " bytes");
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    const base::IoOutcome read = base::PreadFull(fd, bytes, 0);
    if (!read) return base::Error(path + ": " + base::ErrnoText(read.error != 0 ? read.error : EIO));
    return std::optional<std::vector<uint8_t>>(std::move(bytes));
}

// The file `name` beside the digest file `found` in its directory, read as
// a digest input: a regular file, not a link; nothing when there is none.
base::Result<std::optional<std::vector<uint8_t>>> readBeside(const Found& found, const std::string& name,
                                                              uint64_t most) {
    const std::string path = found.path.substr(0, found.path.size() - found.at.name.size()) + name;
    base::UniqueFd fd(::openat(found.at.dirFd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid() && errno == ENOENT) return std::optional<std::vector<uint8_t>>();
    if (!fd.valid() && errno == ELOOP) return base::Error(path + " is a symbolic link");
    if (!fd.valid()) return base::Error(path + ": " + base::ErrnoText(errno));
    return readOpened(fd.get(), path, most);
}

// The path of the file `name` beside `found`.
std::string sigAtPath(const Found& found, const std::string& name) {
    return found.path.substr(0, found.path.size() - found.at.name.size()) + name;
}

base::Result<std::vector<uint8_t>> digestIn(const std::string& name, std::optional<std::vector<uint8_t>> bytes) {
    if (!bytes) return base::Error(name + ": " + base::ErrnoText(ENOENT));
    return subcmd::DigestOf(name, std::move(*bytes));
}

}  // namespace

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
    // The digest files of the directory itself, in name order: regular
    // files only.
    WalkOptions walkOptions;
    walkOptions.recursive = false;
    walkOptions.exclude = line.excludes;
    Producer digests = [&dir, walkOptions](const std::function<void(Found&&)>& visit) {
        Walk(
            dir,
            [&](Found&& found) {
                const std::string_view name = base::BaseName(found.path);
                if (!found.error.empty() || (name.size() > 5 && name.ends_with(".hash"))) visit(std::move(found));
            },
            walkOptions);
    };
    AuthorityWatch authority;
    const std::vector<std::string> outcomes =
        line.dryRun ? std::vector<std::string>{"to sign", "skipped", "failed"}
                    : std::vector<std::string>{"signed", "skipped", "failed"};
    const Summary summary = Run(runOptions(line, outcomes), digests, [&](const Found& found, Slots& slots) -> FileResult {
        if (auto early = notWorkedOn(found)) return *early;
        const std::string stem = found.at.name.substr(0, found.at.name.size() - 5);
        auto hashFd = base::OpenFileAt(found.at, &found.status);
        if (!hashFd) return failedFile(found, "digest", hashFd.error().message());
        auto hashBytes = readOpened(hashFd->get(), found.path, base::kMaxDigestFileBytes);
        if (!hashBytes) return failedFile(found, "digest", hashBytes.error().message());
        auto digest = digestIn(found.path, std::move(*hashBytes));
        if (!digest) return failedFile(found, "digest", digest.error().message());
        auto chunk = readBeside(found, stem + ".chunk", base::kMaxDigestFileBytes);
        if (!chunk) return failedFile(found, "digest", chunk.error().message());
        std::optional<std::vector<uint8_t>> chunkDigest;
        if (*chunk) {
            auto checked = digestIn(sigAtPath(found, stem + ".chunk"), std::move(*chunk));
            if (!checked) return failedFile(found, "digest", checked.error().message());
            chunkDigest = std::move(*checked);
        }
        // The image digest beside it, written by the hash command when the
        // whole program is to be covered.
        std::optional<std::vector<uint8_t>> imageDigest;
        if (!line.noCoverImage) {
            auto image = readBeside(found, stem + ".hash.image", base::kMaxDigestFileBytes);
            if (!image) return failedFile(found, "digest", image.error().message());
            if (*image) {
                auto checked = digestIn(sigAtPath(found, stem + ".hash.image"), std::move(**image));
                if (!checked) return failedFile(found, "digest", checked.error().message());
                imageDigest = std::move(*checked);
            }
        }
        // The signature file: a new file, or the regular file there, never
        // anything a link points at.
        const base::FileAt sigAt{found.at.dir, stem + ".sig", sigAtPath(found, stem + ".sig")};
        // Refused as every output path that is a link is, before anything
        // is signed.
        struct stat sigStatus {};
        if (::fstatat(sigAt.dirFd(), sigAt.name.c_str(), &sigStatus, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sigStatus.st_mode))
            return failedFile(found, "digest", "refusing to write " + sigAt.path + ": it is a symbolic link");
        auto existing = readBeside(found, sigAt.name, base::kMaxSignatureFileBytes);
        if (!existing) return failedFile(found, "digest", existing.error().message());
        if (line.dryRun) return plainResult(found, "digest", "to sign", nullptr);
        if (!line.noTimestamp && authority.Down()) return failedFile(found, "digest", kAuthorityDown);

        Slots::Turn turn(slots);
        pkcs7::SignatureRequest request;
        request.certificate = &run->certificate;
        request.digest = *digest;
        if (chunkDigest) request.chunkDigest = der::ByteView(*chunkDigest);
        if (imageDigest) request.imageDigest = der::ByteView(*imageDigest);
        request.key = {line.key, line.wosignConf, run->signer.get()};
        request.timestampGate = &slots;
        if (!line.noTimestamp) request.timestampSeconds = line.timeout == 0 ? 15 : line.timeout;
        std::string existingText;
        if (*existing && !(*existing)->empty()) {
            existingText.assign((*existing)->begin(), (*existing)->end());
            if (pkcs7::CheckCertPresentInPkcs7(existingText, run->certificate)) {
                if (line.skipSigned) return Skipped(found, "digest", "already signed with this certificate");
                if (!line.force) return failedFile(found, "digest", kAlreadySigned);
            }
            request.existing = existingText;
        }
        auto built = pkcs7::BuildSignature(std::move(request));
        if (!line.noTimestamp) authority.Heard(built ? nullptr : &built.error());
        if (!built) return failedFile(found, "digest", signingFailure(built.error()));
        auto out = base::OutputFile::OpenAt(sigAt);
        base::Status written = out ? out->Write(built->pem) : base::Status(out.error());
        if (written) written = out->Commit();
        if (!written) return failedFile(found, "digest", written.error().message());
        FileResult result = plainResult(found, "digest", "signed",
                                        built->merged ? "signature, nested in the existing signature" : "signature");
        result.object["signer"] = subject;
        result.object["timestamp"] = line.noTimestamp ? nullptr : timeValue(built->tokenTime);
        result.object["covers_image"] = imageDigest.has_value();
        return result;
    });
    return exitStatus(summary);
}

}  // namespace batch
