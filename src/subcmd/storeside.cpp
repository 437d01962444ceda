/*
 * Prepares and makes signatures from digests computed elsewhere. The readers check the
 * certificate's dates and the digest sizes and hand back values for a signature request;
 * SignIntoFile completes that request with any existing signature and the timestamp choice, has it
 * built and writes the PEM text. SignToFile wraps it for console use, turning the result into
 * messages and a bool.
 */
#include "subcmd/storeside.h"

#include "base/files.h"
#include "base/replace.h"
#include "subcmd/report.h"

namespace subcmd {

base::Result<cert::CertInfo> LoadStoreSideCertificate(const std::string& path, std::string_view ending) {
    ASSIGN_OR_RETURN(cert::CertInfo certificate, cert::NewCertInfo(path));
    // This only looks 30 days ahead and its outcome refuses nothing; the two comparisons below
    // decide.
    certificate.CheckCertValidityWithDayOffset(30);
    // -1 is taken as a time already past and 1 as one still to come, so the end date is tested for
    // -1 and the start date for 1.
    if (cert::CmpX509CurrentTime(certificate.GetX509NotAfter()) == -1)
        return base::Error(
            "certificate has expired comparing with system time!\nyou should replace a valid certificate or check "
            "your system time at first!" +
            std::string(ending));
    if (cert::CmpX509CurrentTime(certificate.GetX509NotBefore()) == 1)
        return base::Error("certificate not yet valid comparing with system time!");
    return certificate;
}

namespace {

constexpr size_t kDigestBytes = 32;

}  // namespace

// The size is the only test: the bytes are raw, so a digest saved as 64 hexadecimal characters is
// refused.
base::Result<std::vector<uint8_t>> DigestOf(const std::string& path, std::vector<uint8_t> bytes) {
    if (bytes.size() != kDigestBytes)
        return base::Error(path + " is not a digest file: it holds " + std::to_string(bytes.size()) +
                           " bytes, not the 32 bytes of one SHA-256 digest");
    return bytes;
}

base::Result<std::vector<uint8_t>> ReadDigestFile(const std::string& path) {
    ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, base::ReadFile(path, base::kMaxDigestFileBytes));
    return DigestOf(path, std::move(bytes));
}

base::Result<std::optional<std::vector<uint8_t>>> ReadChunkDigestFile(const std::string& path) {
    int openErrno = 0;
    auto bytes = base::ReadFile(path, base::kMaxDigestFileBytes, &openErrno);
    // A set openErrno means the file could not be opened and yields an empty optional, which is a
    // success. A failure that leaves it 0 came after opening and is passed on as an error.
    if (!bytes && openErrno != 0) return std::optional<std::vector<uint8_t>>();
    if (!bytes) return bytes.error();
    ASSIGN_OR_RETURN(std::vector<uint8_t> digest, DigestOf(path, std::move(*bytes)));
    return std::optional<std::vector<uint8_t>>(std::move(digest));
}

base::Result<pkcs7::BuiltSignature> SignIntoFile(pkcs7::SignatureRequest request, const std::string& signFile,
                                                 bool noTimestamp, int64_t timeout, bool force, std::string_view ending,
                                                 const std::function<void()>& merged) {
    // A file that cannot be opened means there is nothing to merge with;
    // one that is no regular file or too large is refused.
    int openErrno = 0;
    auto read = base::ReadFileText(signFile, base::kMaxSignatureFileBytes, &openErrno);
    // Only a failed open may pass as "no signature yet". Going on after any other failure would
    // overwrite content that was never merged.
    if (!read && openErrno == 0) return read.error();
    const std::string existing = read ? std::move(*read) : std::string();
    // The output is refused before the signature is made (and timestamped).
    RETURN_IF_ERROR(base::CheckOutputPath(signFile));
    // With noTimestamp the field is left untouched, and the timeout is then ignored.
    if (!noTimestamp) request.timestampSeconds = timeout == 0 ? 15 : timeout;
    if (!existing.empty()) request.existing = existing;
    // Setting the refusal text is what asks for the same-signer check; with force it stays unset.
    if (!force) request.sameSignerRefusal = "Here a same certificate present!" + std::string(ending);
    ASSIGN_OR_RETURN(pkcs7::BuiltSignature built, pkcs7::BuildSignature(request));
    // The callback may be empty, and calling an empty std::function throws, hence the second test.
    // It runs before the write, so a call does not mean that the file was stored.
    if (built.merged && merged) merged();
    RETURN_IF_ERROR(base::WriteOutputFile(signFile, built.pem));
    return built;
}

bool SignToFile(pkcs7::SignatureRequest request, const std::string& signFile, bool noTimestamp, int64_t timeout,
                bool force, std::string_view ending) {
    auto built = SignIntoFile(std::move(request), signFile, noTimestamp, timeout, force, ending,
                              [ending] { writeTo(stdout, "attach sign success" + std::string(ending)); });
    if (!built) return fail(built.error());
    return true;
}

}  // namespace subcmd
