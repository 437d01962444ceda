// What the store-side forms of both signers share: the signer certificate,
// read and checked, and the signature built and written to a file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cert/cert.h"
#include "pkcs7/build.h"

namespace subcmd {

// The certificate at `path`, warned about when it expires within 30 days.
// Refused when it has expired (the text ends with `ending`) or is not valid
// yet; a file that cannot be read gives its own error.
base::Result<cert::CertInfo> LoadStoreSideCertificate(const std::string& path, std::string_view ending);

// Builds the signature `request` describes, timestamped unless `noTimestamp`
// (within `timeout` seconds, 15 for 0), nested in the signature the file
// `signFile` holds, if any, and writes it to that file. Without `force`, a
// signature there that the certificate already made is refused ("Here a same
// certificate present!"). `ending` ends the texts written ("attach sign
// success" on standard output when the signatures were merged). False on
// failure, with the reason written to standard error.
bool SignToFile(pkcs7::SignatureRequest request, const std::string& signFile, bool noTimestamp, int64_t timeout,
                bool force, std::string_view ending);

// The same without writing anything to the console: `merged` is called
// when the signatures were merged, before the file is written.
base::Result<pkcs7::BuiltSignature> SignIntoFile(pkcs7::SignatureRequest request, const std::string& signFile,
                                                 bool noTimestamp, int64_t timeout, bool force, std::string_view ending,
                                                 const std::function<void()>& merged = {});

}  // namespace subcmd
