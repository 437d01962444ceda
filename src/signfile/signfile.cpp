#include "signfile/signfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "base/fileat.h"
#include "base/files.h"
#include "base/settings.h"
#include "deb/deb.h"
#include "elf/elf.h"
#include "log/log.h"
#include "pkcs7/attach.h"
#include "pkcs7/pkcs7.h"
#include "sha256/sha256.h"
#include "signfile/elfstore.h"

namespace signfile {

namespace {

// Code data from this size on gets the chunk signer information.
constexpr uint64_t kChunkThreshold = 4194304;

// How much a signing may add to the signature a file has: the new
// signer's certificate, signer informations and timestamp token, well
// within this.
constexpr uint64_t kSignatureRoom = 1 << 20;

pkcs7::SignatureRequest requestFor(const Options& options) {
    pkcs7::SignatureRequest request;
    request.certificate = options.certificate;
    request.key = options.key;
    request.timestampSeconds = options.timestampSeconds;
    request.timestampGate = options.timestampGate;
    return request;
}

}  // namespace

Options CommandLineOptions(const cert::CertInfo& certificate, const std::string& keyPath,
                           const std::string& wosignConfPath, bool force, bool noTimestamp, int64_t timeout) {
    Options options;
    options.certificate = &certificate;
    options.key = {keyPath, wosignConfPath};
    options.force = force;
    if (!noTimestamp) options.timestampSeconds = timeout;
    options.coverImage = base::settings::CoverImage();
    return options;
}

namespace {

// Signs the ELF file `block` has open; `prepare` makes its new file.
base::Result<Signed> signOpenElf(elf::Opened opened, const std::string& elfPath, const Options& options,
                                 const std::function<base::Result<ElfSigning>(elf::ELFBlock&, bool)>& prepare) {
    auto& logger = logging::ToolLogger();
    const cert::CertInfo& certificate = *options.certificate;
    if (opened.code != 0) {
        logger.Debug("new elf error code : ", opened.code);
        return base::Error("new elf error", opened.cause.message());
    }
    elf::ELFBlock& block = *opened.block;
    if (options.refuseEmptyCode) {
        ASSIGN_OR_RETURN(elf::CodeLayout code, block.CodeDataLayout());
        if (code.size == 0) return base::Error(kNoCodeReason, "", kNoCode);
    }
    struct stat st {};
    if (::fstat(block.ELFFd.get(), &st) != 0) return base::Error("stat " + elfPath + ": " + base::ErrnoText(errno));

    const bool appended = block.TakesAppendedSignature();
    std::string existing;
    if (appended) {
        elf::AppendedSignature found = block.ExtraSignatureV2();
        if (found.endFound) existing.assign(found.text.begin(), found.text.end());
    } else {
        // A ".sig" that is there but cannot be read is refused, not taken
        // for a missing signature.
        ASSIGN_OR_RETURN(auto section, block.ExistingSection(".sig"));
        if (section) existing.assign(section->begin(), section->end());
    }
    if (!existing.empty() && pkcs7::CheckCertPresentInPkcs7(existing, certificate) && !options.force)
        return base::Error("Here a same certificate present!");

    // A file the section writer cannot lay out is refused now, before a
    // timestamp is asked for or a key is used. The layout is checked for
    // contents larger than any signature made here: offsets only grow with
    // the size, so the signature that is stored fits too.
    if (!appended) {
        const uint64_t room = existing.size() + kSignatureRoom;
        if (auto laidOut = block.CheckUpdateSection(block.ELFFd.get(), kSigSection, room); !laidOut) {
            logger.Warning(laidOut.error());
            return base::Error("insert sign file error", laidOut.error().message());
        }
    }

    // The file is opened for writing now, or the new file made: then, in
    // the section form, the code data goes into it as it is streamed
    // through both digests.
    auto prepared = prepare(block, appended);
    if (!prepared) {
        if (!appended) return prepared.error();
        logger.Debug(prepared.error());
        return base::Error("insert sign file error V2", prepared.error().message());
    }
    ElfSigning& signing = *prepared;
    signing.SetDiskGate(options.diskGate);
    ASSIGN_OR_RETURN(elf::CodeLayout layout, block.CodeDataLayout());
    const bool chunked = !appended && layout.size >= kChunkThreshold;
    ASSIGN_OR_RETURN(sha256::StreamDigests digests, signing.DigestCode(layout, chunked));

    pkcs7::SignatureRequest request = requestFor(options);
    request.digest = digests.whole;
    if (chunked) request.chunkDigest = der::ByteView(digests.chunked);
    std::vector<uint8_t> image;
    if (options.coverImage) {
        ASSIGN_OR_RETURN(image, block.ImageDigest());
        request.imageDigest = der::ByteView(image);
        signing.KeepImage(image);
    }
    if (!existing.empty()) request.existing = existing;
    ASSIGN_OR_RETURN(pkcs7::BuiltSignature built, pkcs7::BuildSignature(request));
    if (built.merged) logger.Warning("attach sign success");
    block.data.assign(built.pem.begin(), built.pem.end());
    Signed result{std::move(built.pem), built.merged, appended, built.tokenTime};

    if (appended) {
        if (auto stored = signing.StoreAppended(st.st_size, static_cast<int64_t>(existing.size())); !stored) {
            logger.Debug(stored.error());
            return base::Error("insert sign file error V2", stored.error().message());
        }
        return result;
    }
    StoreResult stored = signing.StoreSection(st.st_mode);
    switch (stored.step) {
        case StoreStep::Done: return result;
        case StoreStep::Insert:
            logger.Warning(stored.error);
            return base::Error("insert sign file error", stored.error.message());
        case StoreStep::Copy: return stored.error;
    }
    return result;
}

}  // namespace

base::Result<Signed> SignElf(const std::string& elfPath, const Options& options) {
    // Locked until the signing returns: a second signer waits, then merges.
    elf::Opened opened = OpenELFForSigning(elfPath);
    if (opened.code == elf::kNotRegularFile) return elf::NotRegularFileError(elfPath);
    return signOpenElf(std::move(opened), elfPath, options,
                       [&elfPath](elf::ELFBlock& block, bool appended) {
                           return ElfSigning::Prepare(block, elfPath, appended);
                       });
}

base::Result<Signed> SignElfAt(const base::FileAt& at, int fd, const Options& options) {
    RETURN_IF_ERROR(FinishUnfinishedSigning(fd, at.path));
    ASSIGN_OR_RETURN(base::UniqueFd own, base::DupFd(fd));
    return signOpenElf(elf::NewELFObject(std::move(own)), at.path, options,
                       [&at](elf::ELFBlock& block, bool appended) { return ElfSigning::PrepareAt(block, at, appended); });
}

namespace {

base::Result<Signed> signDeb(const deb::DebController& controller, const Options& options) {
    auto& logger = logging::ToolLogger();
    const cert::CertInfo& certificate = *options.certificate;
    RETURN_IF_ERROR(controller.Lock());
    const deb::SignMembers members = controller.CheckSignVersion();
    // A package its readers could take in different ways is refused before
    // anything is asked of the key or the timestamp authority.
    if (members.refusal) return *members.refusal;
    std::optional<std::string> existing;
    if (members.v2) existing.emplace(members.v2->begin(), members.v2->end());
    if (existing && pkcs7::CheckCertPresentInPkcs7(*existing, certificate) && !options.force)
        return base::Error("here a same certificate present");
    // A package without a control member would get its signature where dpkg
    // reads the control member: no verifier could accept it.
    RETURN_IF_ERROR(controller.CheckSignable());

    // The members are written into the signed package's new file as they
    // are digested.
    controller.PrepareSign();
    ASSIGN_OR_RETURN(std::string digestText, controller.CalcHashByAr(0));
    ASSIGN_OR_RETURN(std::vector<uint8_t> digest, sha256::Sha256(std::string_view(digestText)));

    pkcs7::SignatureRequest request = requestFor(options);
    request.digest = digest;
    request.package = true;
    if (existing) request.existing = *existing;
    ASSIGN_OR_RETURN(pkcs7::BuiltSignature built, pkcs7::BuildSignature(request));
    if (built.merged) logger.Warning("attach sign success");
    RETURN_IF_ERROR(controller.SignData(deb::kSignMember, built.pem));
    return Signed{std::move(built.pem), built.merged, false, built.tokenTime};
}

}  // namespace

base::Result<Signed> SignDeb(const std::string& debPath, const Options& options) {
    // The package is read through one descriptor, under an exclusive lock
    // held to the end: a second signer waits, then merges with this one's
    // signature. Only the current "sign" member takes part; a first-version
    // "sign.tar.gz" stays in the package as it is.
    return signDeb(deb::NewDebController(debPath), options);
}

base::Result<Signed> SignDebAt(const base::FileAt& at, int fd, const Options& options) {
    ASSIGN_OR_RETURN(base::UniqueFd own, base::DupFd(fd));
    return signDeb(deb::DebController(at, std::move(own)), options);
}

}  // namespace signfile
