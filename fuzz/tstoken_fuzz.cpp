// A timestamp token on its own, as the verifier meets it in a signer
// information's unauthenticated attributes. The input is the token (a
// ContentInfo holding a SignedData over a TSTInfo) followed by the
// signature value it is meant to cover. The token is checked twice: against
// the (empty) trust list, and with its own certificates trusted as
// timestamp authorities, so that the imprint and time checks run as well.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "der/der.h"
#include "log/log.h"
#include "verify/verify.h"

namespace {

std::string& anchorsPath() {
    static std::string path;
    return path;
}

// Writes the token's certificates as the timestamp authority anchors.
bool trustTokenCertificates(const time3161::SignedData& token) {
    auto certs = token.GetCertificates();
    if (!certs || certs->empty()) return false;
    FILE* out = std::fopen(anchorsPath().c_str(), "w");
    if (out == nullptr) return false;
    for (const auto& c : *certs) PEM_write_X509(out, c.get());
    std::fclose(out);
    setenv("BRIMOR_TSA_ROOTS", anchorsPath().c_str(), 1);
    verify::ReloadTrustedTsaRoots();
    return true;
}

void forgetAnchors() {
    unsetenv("BRIMOR_TSA_ROOTS");
    verify::ReloadTrustedTsaRoots();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    logging::ToolLogger().SetLogLevel(logging::LevelDisable);
    // No trust list: only what the token itself brings is ever trusted.
    setenv("BRIMOR_CERT_DIR", "/nonexistent/brimor-fuzz", 1);
    unsetenv("BRIMOR_TSA_ROOTS");
    anchorsPath() = "/tmp/brimor-fuzz-tsa-anchors-" + std::to_string(::getpid()) + ".pem";
    std::atexit([] { ::unlink(anchorsPath().c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    der::Reader reader(der::ByteView(data, size));
    auto token = reader.ReadElement();
    if (!token) return 0;

    layer::SignerInfo signer;
    signer.EncryptedDigest.assign(reader.rest().begin(), reader.rest().end());
    signer.UnauthenticatedAttributes.push_back(
        {verify::kOidTimestampToken, der::EncodeElement(der::kSet, token->encoding)});

    auto signedData = verify::getAttachToken(signer);
    if (!signedData) {
        if (verify::verifySignTime(cert::CertInfo(OsslPtr<X509>()), signer) != verify::kSignTimeNoToken) std::abort();
        return 0;
    }
    (void)verify::verifyTime(*signedData);
    (void)signedData->EncapsulatedContentInfo.GetTSTInfo();

    auto certs = signedData->GetCertificates();
    if (!certs || certs->empty()) {
        (void)verify::verifySignTime(cert::CertInfo(OsslPtr<X509>()), signer);
        return 0;
    }
    X509* first = (*certs)[0].get();
    X509_up_ref(first);
    const cert::CertInfo signerCertificate{OsslPtr<X509>(first)};
    if (verify::verifySignTime(signerCertificate, signer) == verify::kSignTimeValid) std::abort();

    std::vector<X509*> all;
    for (const auto& c : *certs) all.push_back(c.get());
    (void)verify::verifyCertsWithToken(*signedData, first, all, all);
    if (trustTokenCertificates(*signedData)) {
        (void)verify::verifySignTime(signerCertificate, signer);
        forgetAnchors();
    }
    return 0;
}
