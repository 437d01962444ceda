// What the store-side forms of both signers share: the signer certificate,
// read and checked, and the signature built and written to a file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cert/cert.h"
#include "pkcs7/build.h"

namespace subcmd {

// The certificate at `path`, warned about when it expires within 30 days.
// Refused when it has expired (the text ends with `ending`) or is not valid
// yet; a file that cannot be read gives its own error.
base::Result<cert::CertInfo> LoadStoreSideCertificate(const std::string& path, std::string_view ending);

// The digest in the file at `path`, in the form the hash subcommand writes
// it: exactly the 32 raw bytes of one SHA-256 digest. Anything else is
// refused ("<path> is not a digest file: it holds N bytes, not the 32 bytes
// of one SHA-256 digest"), as is a file that is not a regular one.
base::Result<std::vector<uint8_t>> ReadDigestFile(const std::string& path);
// The same check of the bytes of a digest file already read; `path` names
// it in the error.
base::Result<std::vector<uint8_t>> DigestOf(const std::string& path, std::vector<uint8_t> bytes);

// The same for a chunk digest, which may be absent: nothing when the file
// cannot be opened (it is not written for small code data).
base::Result<std::optional<std::vector<uint8_t>>> ReadChunkDigestFile(const std::string& path);

// Builds the signature `request` describes, timestamped unless `noTimestamp`
// (within `timeout` seconds, 15 for 0), nested in the signature the file
// `signFile` holds, if any, and writes it to that file. Without `force`, a
// signature there that the certificate already made is refused ("Here a same
// certificate present!"). `ending` ends the texts written ("attach sign
// success" on standard output when the signatures were merged). The file is
// read as a signature file (a regular file of at most 16 MiB; one that
// cannot be opened holds nothing) and written as an output file (a symbolic
// link is refused, before the signature is made). False on failure, with
// the reason written to standard error.
bool SignToFile(pkcs7::SignatureRequest request, const std::string& signFile, bool noTimestamp, int64_t timeout,
                bool force, std::string_view ending);

// The same without writing anything to the console: `merged` is called
// when the signatures were merged, before the file is written.
base::Result<pkcs7::BuiltSignature> SignIntoFile(pkcs7::SignatureRequest request, const std::string& signFile,
                                                 bool noTimestamp, int64_t timeout, bool force, std::string_view ending,
                                                 const std::function<void()>& merged = {});

}  // namespace subcmd
