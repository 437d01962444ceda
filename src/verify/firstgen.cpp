// First-generation signatures: a bare signature value and a PEM certificate.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

#include "log/log.h"
#include "verify/verify.h"

namespace verify {

using base::Error;
using base::Status;

Status VerifyFinalUsedSign(CodeData& data, der::ByteView signature, der::ByteView certificatePem) {
    ASSIGN_OR_RETURN(cert::CertInfo certificate, cert::NewCertInfoWithData(certificatePem));
    // The certificate type asked for holds here as it does for the second
    // generation, and is checked before the trust decision as it is there:
    // that decision alone lets an app-store certificate through whatever
    // type was asked for.
    if (!certificate.CheckCertType()) {
        logging::ToolLogger().Warning("check current certificate failed");
        return Error("certificate type " + std::to_string(cert::GetVerifyPolicy()) + " required, signer is type " +
                     std::to_string(certificate.GetType()));
    }
    if (!certificate.CertVerify(1)) return Error("Certificate verification failed!");
    ASSIGN_OR_RETURN(cert::PublicKey key, certificate.GetPublicKey());

    auto h = data.Sha256();
    if (!h || h->size() != 32) return Error("failed to sha256 sha256Attr");
    // The signed value: SHA-256 of the 64 hexadecimal characters and the
    // zero byte after them.
    static constexpr char kDigits[] = "0123456789abcdef";
    der::Bytes text(65, 0);
    for (size_t i = 0; i < 32; ++i) {
        text[2 * i] = static_cast<uint8_t>(kDigits[(*h)[i] >> 4]);
        text[2 * i + 1] = static_cast<uint8_t>(kDigits[(*h)[i] & 0x0F]);
    }
    auto h2 = sha256::Sha256(text);
    if (!h2) return Error("failed to sha256 sha256NoHex");

    if (key.kind != cert::KeyKind::kRsa) {
        // How an SM2 key signs this form was never settled: refuse rather
        // than accept anything unchecked.
        logging::ToolLogger().Warning("SM2 first-version signatures are not supported");
        return Error("SM2 first-version signatures are not supported");
    }
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.key.get(), nullptr));
    const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                    EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), h2->data(), h2->size()) == 1;
    (void)ossl::LastError();
    if (!ok) return Error("签名验证失败");
    return {};
}

Status VerifyFinalUsedSign(der::ByteView data, der::ByteView signature, der::ByteView certificatePem) {
    CodeData source(data);
    return VerifyFinalUsedSign(source, signature, certificatePem);
}

}  // namespace verify
