// Certificates of signers: loading, type, policy, validity and the binding
// of developer certificates to one machine.
//
// A signer's certificate says through its certificate-policies extension
// what kind of signer it belongs to; its first policy identifier decides the
// type (`Weapon`), and, when it carries the authority's policy qualifier, the
// signature-policy identifier that containers record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "base/result.h"
#include "der/der.h"
#include "ossl/ossl.h"

namespace cert {

// The certificate type.
using Weapon = int;
inline constexpr Weapon kWeaponNone = 0;
inline constexpr Weapon kWeaponDeveloper = 1;          // policy arc 1
inline constexpr Weapon kWeaponAppStore = 2;           // policy arc 2
inline constexpr Weapon kWeaponInternalAppStore = 3;   // policy arc 4
inline constexpr Weapon kWeaponFourth = 4;             // policy arc 3
inline constexpr Weapon kWeaponFifth = 5;              // policy arc 11

// Object identifiers read here.
inline constexpr char kCertificatePoliciesOid[] = "2.5.29.32";
inline constexpr char kMachineBindingOid[] = "1.2.156.115230.10.8.1";
inline constexpr char kAuthorityPolicyArc[] = "1.2.156.115230.9.";

// A complete DER element whose contents are the concatenated certificates
// of a signature container (see AddCert).
struct RawCertificates {
    der::Bytes Raw;
};

enum class KeyKind { kRsa, kSm2 };

// A public key for signature checks; an SM2 key is an OpenSSL "SM2" key.
struct PublicKey {
    KeyKind kind = KeyKind::kRsa;
    OsslPtr<EVP_PKEY> key;
};

class CertInfo {
public:
    // Takes ownership of a parsed certificate.
    explicit CertInfo(OsslPtr<X509> cert);
    CertInfo(const CertInfo& other);
    CertInfo& operator=(const CertInfo& other);
    CertInfo(CertInfo&&) noexcept = default;
    CertInfo& operator=(CertInfo&&) noexcept = default;

    X509* GetCertificate() const { return cert_.get(); }
    // The complete DER encoding of the certificate.
    der::Bytes Der() const;

    // Validity ends, in whole seconds since 1970-01-01 UTC.
    int64_t GetX509NotAfter() const;
    int64_t GetX509NotBefore() const;

    // Logs how many whole days remain before the certificate expires: a
    // warning when more than 0 and fewer than `days`, else a debug message.
    void CheckCertValidityWithDayOffset(int64_t days) const;

    // The type, from the first policy of the certificate-policies extension.
    Weapon GetType() const;
    // True when the certificate carries the authority's policy object: a
    // first policy under 1.2.156.115230.9. whose first qualifier is the
    // policy or practice-statement URL.
    bool GetX509PolicyObj() const;
    // True when the machine-binding extension names the local machine
    // (plainly or in double quotation marks).
    bool CheckMachineID() const;
    // True when the certificate carries a non-empty machine-binding value.
    bool GetMachineIsEmbedFormCert() const;

    // ---- trust (trust.cpp) ----

    // The key that checks signatures made for this certificate: RSA when
    // the key is RSA and the certificate is signed with SHA-256 with RSA;
    // SM2 when the key is on the SM2 curve (named) and the certificate is
    // signed with SM2 with SM3. Else "unsupported encryption algorithm".
    base::Result<PublicKey> GetPublicKey() const;
    // Whether the type is the one the verification policy asks for.
    bool CheckCertType() const;
    // Whether the certificate is trusted: it chains to the trust list and
    // its type's rules hold. With `strict` 1 a certificate outside its
    // validity period is refused unless its type passes first (app store,
    // internal app store).
    bool CertVerify(int strict) const;
    // The chain search against the trust list.
    bool VerifyRootChain() const;

    // Set empty and never filled: trust anchors are the process-wide list.
    std::vector<OsslPtr<X509>> rootCerts;

private:
    OsslPtr<X509> cert_;
};

// Loads the first PEM block (any label) of a file as one DER certificate:
// "failed to read cert data" when the file cannot be read, "failed to read
// certificate from pem" when there is no block or it is not one certificate.
base::Result<CertInfo> NewCertInfo(const std::string& path);
// The same on bytes in memory.
base::Result<CertInfo> NewCertInfoWithData(der::ByteView data);
// Wraps a parsed certificate (the caller keeps its own reference).
CertInfo NewCert(X509* cert);
// Parses one DER certificate with nothing after it; OpenSSL's reason or
// "trailing data after certificate" on failure.
base::Result<OsslPtr<X509>> ParseCertificateDer(der::ByteView data);

// -1 when `t` (seconds since 1970-01-01 UTC) is before the current second,
// 1 when after, 0 when equal.
int CmpX509CurrentTime(int64_t t);

// The signature-policy identifier for a certificate: its first policy,
// looked up in the policy map, when the first qualifier of that policy is
// the policy or practice-statement URL; nothing otherwise.
std::optional<der::Oid> GetCertPolicyOid(X509* cert);

// The machine identifier from the hardware-identity service on the system
// bus; empty on any failure.
std::string getLocalMachieId();

// The bytes that embed the certificate in a signature container: identifier
// 0x20, a DER length and the certificate's DER as contents.
der::Bytes AddCert(const CertInfo& info);

// The policy map: 1.2.156.115230.9.8.X.Y (X 1..5, Y 1..2) to
// 1.2.156.115230.10.1.2.X.Y. Built on first use; Init builds it at start-up.
const std::map<std::string, der::Oid>& PolicyMap();
void Init();

// ---- trust list and chain (trust.cpp) ----

// The process-wide trust list (caCerts), in file-name order.
const std::vector<CertInfo>& CaCerts();
// Fills the trust list from `dir` (default: the certificate directory
// setting): the entries of that directory alone, in ascending byte order of
// their names, that are not directories and whose names end in ".crt".
// Files that cannot be loaded are skipped silently; an unreadable directory
// gives an empty list. Called once at start-up; replaces the list.
void LoadTrustList();
void LoadTrustList(const std::string& dir);
// The names of the entries of the trust directory `dir` that LoadTrustList
// loads: the ones that are not directories and whose name ends in ".crt"
// after its last dot, in byte order. The error when the directory cannot be
// read.
base::Result<std::vector<std::string>> TrustListFiles(const std::string& dir);

// The subject of a certificate, RFC 2253 style, UTF-8, with control
// characters shown as \xNN: how reports name a signer.
std::string SubjectText(const CertInfo& certificate);

// The requested certificate type (verifyPolicy), 0 by default.
void SetVerifyPolicy(int type);
int GetVerifyPolicy();

// True when a chain of signatures leads from `info` to a self-issued
// candidate. Candidates already searched from are not searched again, so
// authorities that issue each other in a cycle end the search.
bool verifyRootChainByCerts(const CertInfo& info, const std::vector<CertInfo>& candidates);
// Whether `candidate` may issue certificates and its key verifies the
// signature of `info`; the reason otherwise.
base::Status checkSignatureFrom(const CertInfo& info, const CertInfo& candidate);
// True when the certificate itself (same DER, same key) is installed below
// `dir`.
bool inInternalCaPath(const CertInfo& info, const std::string& dir);
// True when `key` equals the key of `stored` (RSA: modulus and exponent;
// elliptic curve: both coordinates, the curve not compared).
bool publickeyEqual(const CertInfo& stored, EVP_PKEY* key);
// Every file path below `dir`, depth first, each directory in ascending
// name order. Symbolic links to directories are not followed, and the
// walk stops at kMaxDirectoryDepth levels.
std::vector<std::string> getFile(const std::string& dir);
inline constexpr int kMaxDirectoryDepth = 32;

// Time limit of the GetHardware call.
inline constexpr uint64_t kMachineIdTimeoutMicros = 3'000'000;

}  // namespace cert
