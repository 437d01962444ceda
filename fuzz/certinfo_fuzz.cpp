// Certificates from any bytes (PEM or not) and every answer that reads
// their extensions; the machine identifier, which asks the system bus, is
// left out.
#include <cstddef>
#include <cstdint>

#include "cert/cert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    der::ByteView input(data, size);
    auto check = [](const cert::CertInfo& info) {
        (void)info.GetType();
        (void)info.GetX509PolicyObj();
        (void)cert::GetCertPolicyOid(info.GetCertificate());
        (void)info.GetMachineIsEmbedFormCert();
        (void)info.GetX509NotAfter();
        (void)info.GetX509NotBefore();
        (void)cert::AddCert(info);
    };
    if (auto info = cert::NewCertInfoWithData(input)) check(*info);
    if (auto x = cert::ParseCertificateDer(input)) check(cert::CertInfo(std::move(*x)));
    return 0;
}
