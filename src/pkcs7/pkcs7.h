// Signature containers: making them with a key file or the hardware key,
// and handing them back as DER, PEM text and a temporary file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "cert/cert.h"
#include "der/der.h"
#include "layer/layer.h"

namespace pkcs7 {

class ValueSigner;

// Whether a step also writes its PEM text to a file "sign" in a new private
// temporary directory (PemFile::path), or hands back the text alone. A
// caller that needs only the text asks for it alone, so that no temporary
// directory is made (nor left by a killed run).
enum class PemOutput { kFile, kTextOnly };

// The PEM text of a container and the file "sign" holding exactly that text,
// in a new private temporary directory ("signP7_" prefix) that goes, with
// the file, when this object does.
struct PemFile {
    std::string pem;
    std::string path;
    std::optional<base::TempDir> directory;
};

// Makes a container over `codeDigest` signed for `certificate`, with a
// second, chunk signer information over `chunkDigest` when one of at least
// 2 bytes is given. Signs with `signer` when one is given, else with the key
// file at `keyPath`, or with the hardware key (configuration `configPath`)
// when `keyPath` is empty. On success `out` holds the DER (also after a
// failure to write the file).
base::Result<PemFile> CreateChunkSign(der::Bytes* out, const cert::CertInfo* certificate, der::ByteView codeDigest,
                                      std::optional<der::ByteView> chunkDigest, const std::string& keyPath,
                                      const std::string& configPath, ValueSigner* signer = nullptr,
                                      PemOutput output = PemOutput::kFile);

// The same without chunk signer information.
base::Result<PemFile> CreateSign(der::Bytes* out, const cert::CertInfo* certificate, der::ByteView digest,
                                 const std::string& keyPath, const std::string& configPath,
                                 ValueSigner* signer = nullptr, PemOutput output = PemOutput::kFile);

// The container (DER) CreateChunkSign makes, or CreateSign for a `package`
// (`chunkDigest` then unused), signing with `sign`; nothing is written.
// With `imageDigest` (not for a package), the main signer information also
// gets the image signer information over it.
base::Result<der::Bytes> CreateContainer(const cert::CertInfo* certificate, der::ByteView digest,
                                         std::optional<der::ByteView> chunkDigest, bool package,
                                         const layer::ValueFunction& sign,
                                         std::optional<der::ByteView> imageDigest = std::nullopt);

// Whether the signature `pem` carries, as made by CreateChunkSign (or
// CreateSign when `chunkDigest` is not given) for `certificate`, signer
// informations whose values verify with the certificate's public key over
// `digest` (and `chunkDigest`), with exactly that signed content: at the top
// when `nested` is false, or else as the signature nested in the first
// signer information under the certificate's policy. Only the digests are
// used, never the file again. The error names what does not hold; a key
// that does not belong to the certificate is the usual cause.
// With `imageDigest`, the image signer information must verify over it too.
base::Status CheckNewSignature(const std::string& pem, const cert::CertInfo& certificate, der::ByteView digest,
                               std::optional<der::ByteView> chunkDigest, bool nested,
                               std::optional<der::ByteView> imageDigest = std::nullopt);
// The same for the container's DER.
base::Status CheckNewContainer(der::ByteView container, const cert::CertInfo& certificate, der::ByteView digest,
                               std::optional<der::ByteView> chunkDigest, bool nested,
                               std::optional<der::ByteView> imageDigest = std::nullopt);

// The error of a signature whose values do not verify with the signer
// certificate's public key.
inline constexpr char kKeyMismatch[] = "the private key does not match the certificate's public key";

// The signing function installed in the container layer: `data` (the
// signed-attributes SET) signed with the key file, or with the hardware key
// when `keyPath` is empty.
//   RSA key (PKCS#8): RSASSA-PKCS1-v1_5 with SHA-256, as long as the modulus.
//   SM2 key (PKCS#8, id-ecPublicKey): 64 bytes r || s over SM3(data), without
//   the signer-identity value Z, as the hardware key makes it.
base::Result<der::Bytes> signature(der::ByteView data, const std::string& keyPath, const std::string& configPath);

// PEM text ("PKCS7", 64-character lines) of a container and, unless only
// the text is asked for, the temporary file holding it. On failure nothing
// is left behind.
base::Result<PemFile> decodePkcs7(der::ByteView containerDer, PemOutput output = PemOutput::kFile);

// Parses each raw certificate element, in order; the first failure is
// returned.
base::Result<std::vector<cert::CertInfo>> GetSignDataCerts(std::span<const der::Bytes> rawCertificates);
base::Result<std::vector<cert::CertInfo>> GetSignDataCerts(std::span<const der::ByteView> rawCertificates);

}  // namespace pkcs7
