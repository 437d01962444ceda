// Verifying one package.
#include <utility>

#include "cert/cert.h"
#include "checkfile/internal.h"
#include "deb/deb.h"
#include "der/der.h"
#include "der/pem.h"
#include "log/log.h"
#include "verify/dump.h"
#include "verify/verify.h"

namespace checkfile {

namespace {

// A package whose members cannot be taken as dpkg takes them, in words.
std::string packageRefusal(const base::Error& error) {
    // Only the two duplicate-member codes get wording of their own; other errors keep their
    // message.
    switch (error.code()) {
        case deb::kExtraDataMember: return "package has more than one data member";
        case deb::kExtraControlMember: return "package has more than one control member";
        default: return error.message();
    }
}

// Returns a view, not a copy, so the string must outlive every use of the result.
der::ByteView bytesOf(const std::string& text) {
    return der::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Checks the first-version record against the package digest. `reason` must not be null; it is
// written on each failure and left alone on success. The digest comes first, so members that
// cannot be digested give kExtractFailed even if the record is unreadable too. The caller clears
// `reportDigestError` when a second-version signature will be tried next, since that path computes
// a digest and logs its own failure.
DebOutcome verifyV1DEB(const deb::DebController& controller, const std::vector<uint8_t>& record,
                       bool reportDigestError, std::string* reason) {
    auto digestText = controller.CalcHashByAr(1);
    if (!digestText) {
        if (reportDigestError) logging::ToolLogger().Warning(digestText.error());
        *reason = packageRefusal(digestText.error());
        return DebOutcome::kExtractFailed;
    }
    auto info = deb::GetUsedSignInfo(record);
    if (!info) {
        *reason = "first-version signature cannot be read";
        return DebOutcome::kRefused;
    }
    if (base::Status checked = verify::VerifyFinalUsedSign(bytesOf(*digestText), info->signature, info->certificate);
        !checked) {
        logging::ToolLogger().Debug(checked.error());
        *reason = "first-version signature refused: " + checked.error().message();
        return DebOutcome::kRefused;
    }
    return DebOutcome::kVerified;
}

// Checks the second-version signature, which is PEM text in its own member. Unlike the
// first-version check it fills in `details` itself, on every path.
DebOutcome verifyV2DEB(const deb::DebController& controller, const std::vector<uint8_t>& member, bool dump,
                       Details* details) {
    auto& logger = logging::ToolLogger();
    auto digestText = controller.CalcHashByAr(0);
    if (!digestText) {
        logger.Warning(digestText.error());
        tell(details, Outcome::kFailed, packageRefusal(digestText.error()));
        return DebOutcome::kExtractFailed;
    }
    auto block = der::PemDecode(der::ByteView(member));
    if (!block) {
        tell(details, Outcome::kFailed, kUnreadableSignature);
        return DebOutcome::kNoSignInfo;
    }
    if (dump) {
        // The certificates are dumped before the signature is judged, so a refused signature has
        // its signers shown as well. A failed dump is only logged and does not change the outcome.
        if (base::Status dumped = verify::CertsPrintfWitchP7(block->bytes); !dumped) logger.Warning(dumped.error());
    }
    verify::CodeData data(bytesOf(*digestText));
    verify::SignatureVerdict verdict = verify::VerifySignature(block->bytes, data, false, details != nullptr);
    // Kept in a local because the verdict is moved into tell below, while the return value still
    // needs it.
    const bool accepted = verdict.accepted;
    // The outcome in the words the package verifier has always logged.
    logger.Warning(accepted ? verify::kVerifySuccess
                            : verdict.readable ? verify::kVerifyFailed
                                               : verify::kVerifyUnparsable);
    tell(details, std::move(verdict));
    return accepted ? DebOutcome::kVerified : DebOutcome::kRefused;
}

}  // namespace

namespace {

// Runs the common sequence for both entry points: open, look for signature members, then verify.
// The controller has to be opened before it is asked for members.
DebOutcome verifyDeb(const deb::DebController& controller, bool dump, Details* details) {
    auto& logger = logging::ToolLogger();
    if (base::Status opened = controller.Open(); !opened) {
        logger.Warning(opened.error());
        tell(details, Outcome::kFailed, opened.error().message());
        return DebOutcome::kNotRegular;
    }
    const deb::SignMembers members = controller.CheckSignVersion();
    if (members.refusal) {
        logger.Warning(*members.refusal);
        tell(details, Outcome::kFailed, members.refusal->message());
        return DebOutcome::kExtractFailed;
    }
    if (!members.found) {
        // A package that cannot be read to its end is damaged, not
        // unsigned: its signature may be what is missing.
        if (base::Status whole = controller.CheckReadable(); !whole) {
            tell(details, Outcome::kFailed, "package cannot be read: " + packageRefusal(whole.error()));
        } else {
            tell(details, Outcome::kUnsigned, kNotSigned);
        }
        return DebOutcome::kNoSignature;
    }
    DebOutcome outcome = DebOutcome::kVerified;
    if (members.v1) {
        std::string reason;
        // A valid first-version record settles the matter and the second-version signature is not
        // looked at. If the record fails and a second-version signature exists, that signature
        // alone decides and `reason` is dropped; without one, the first-version failure is final.
        outcome = verifyV1DEB(controller, *members.v1, !members.v2, &reason);
        if (outcome == DebOutcome::kVerified) {
            tell(details, Outcome::kVerified, {});
            return outcome;
        }
        if (!members.v2) {
            tell(details, Outcome::kFailed, reason);
            return outcome;
        }
    }
    // Reached when there is no first-version record, or when it failed and a second-version
    // signature exists. The dereference relies on `found` meaning that at least one of the two
    // members is set.
    return verifyV2DEB(controller, *members.v2, dump, details);
}

}  // namespace

DebOutcome VerifyDeb(const std::string& path, bool dump, Details* details) {
    return verifyDeb(deb::NewDebController(path), dump, details);
}

DebOutcome VerifyDebAt(const base::FileAt& at, int fd, Details* details) {
    // The controller is given a duplicate of the descriptor, so the caller keeps its own. A failed
    // duplication is reported as kNotRegular, like a failed open.
    auto own = base::DupFd(fd);
    if (!own) {
        tell(details, Outcome::kFailed, own.error().message());
        return DebOutcome::kNotRegular;
    }
    return verifyDeb(deb::DebController(at, std::move(*own)), false, details);
}

}  // namespace checkfile
