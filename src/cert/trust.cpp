// The trust half of the certificate package: the installed authority
// certificates, the chain search against them, and the per-type trust rules.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "base/quote.h"
#include "base/settings.h"
#include "cert/cert.h"
#include "cert/internal.h"
#include "log/log.h"
#include "ossl/ossl.h"

namespace cert {

using base::Error;
using base::Result;
using base::Status;

namespace {

// Holds the list behind CaCerts. There is no lock: loading must be finished before other threads
// verify, and a reload replaces the elements under anyone still going through them.
std::vector<CertInfo>& trustList() {
    static std::vector<CertInfo> list;
    return list;
}

// The requested type is a plain int without a lock, so it must be set before threads read it. The
// value 0 asks for no particular type.
int& policy() {
    static int requested = 0;
    return requested;
}

// Sixteen characters are the identity. The array also has the terminating zero, which is why
// setDefaultSm2Identity passes its size minus one.
constexpr char kSm2Identity[] = "1234567812345678";

// One directory's entries (without "." and ".."), sorted by name, and
// whether each is a directory (symbolic links are not). The error when the
// directory cannot be read.
struct DirEntry {
    std::string name;
    bool directory = false;
};

base::Result<std::vector<DirEntry>> readDirectory(const std::string& dir) {
    std::vector<DirEntry> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return base::Error(std::strerror(errno));
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        DirEntry entry{e->d_name, e->d_type == DT_DIR};
        // Some file systems do not report the entry type, so it is asked for separately. lstat
        // does not follow links, which keeps a link to a directory a non-directory here too. When
        // lstat fails, the entry counts as a non-directory.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            std::string path = dir + "/" + entry.name;
            entry.directory = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(std::move(entry));
    }
    closedir(d);
    // readdir gives no fixed order. Sorting by bytes makes the trust list and the file walk the
    // same on each run, whatever the locale.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

// The same, empty when the directory cannot be read.
std::vector<DirEntry> listDirectory(const std::string& dir) {
    auto entries = readDirectory(dir);
    return entries ? std::move(*entries) : std::vector<DirEntry>();
}

// A directory path and a name joined by exactly the one "/" the listing adds.
std::string joinPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// The text after the last dot of a name is "crt".
bool isCrtName(const std::string& name) {
    // "ca.crt" and ".crt" pass, while "ca.crt.bak" and "CA.CRT" do not. A name that ends in its
    // dot compares an empty rest, which is within the range compare allows.
    size_t dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "crt") == 0;
}

// A name in its RFC 4514 string form.
std::string nameText(const X509_NAME* name) {
    // Used for the log lines of the chain search, so a null name or a printing failure just gives
    // empty text.
    if (name == nullptr) return "";
    OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return "";
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return len > 0 ? base::DisplayText(std::string_view(data, static_cast<size_t>(len))) : std::string();
}

// The text of a name attribute's value in UTF-8, whatever its string type;
// nothing when it is not a string.
std::optional<std::string> valueText(const ASN1_STRING* value) {
    return ossl::Utf8Text(value);
}

// Whether two names are the same, attribute by attribute, in order: the same
// grouping into relative distinguished names, the same attribute types and
// the same values. A value is compared as text, so that a UTF8String and a
// PrintableString of the same characters are the same; values that are not
// strings are compared as they are encoded.
bool sameName(const X509_NAME* a, const X509_NAME* b) {
    // The comparison is exact, so case and spacing count, unlike in X509_NAME_cmp, which folds
    // both. A missing name equals nothing, not even another missing one.
    if (a == nullptr || b == nullptr) return false;
    const int count = X509_NAME_entry_count(a);
    if (count != X509_NAME_entry_count(b)) return false;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* ea = X509_NAME_get_entry(a, i);
        const X509_NAME_ENTRY* eb = X509_NAME_get_entry(b, i);
        // The set number tells which relative distinguished name an entry belongs to. Two
        // attributes joined in one have the numbers 0 and 0, while the same two standing apart
        // have 0 and 1, so those names differ.
        if (ea == nullptr || eb == nullptr || X509_NAME_ENTRY_set(ea) != X509_NAME_ENTRY_set(eb) ||
            OBJ_cmp(X509_NAME_ENTRY_get_object(ea), X509_NAME_ENTRY_get_object(eb)) != 0)
            return false;
        const ASN1_STRING* va = X509_NAME_ENTRY_get_data(ea);
        const ASN1_STRING* vb = X509_NAME_ENTRY_get_data(eb);
        const auto ta = valueText(va);
        const auto tb = valueText(vb);
        // When just one of the two values is text they differ. When neither is, ASN1_STRING_cmp
        // compares their bytes and type.
        if (ta && tb) {
            if (*ta != *tb) return false;
        } else if (ta || tb || ASN1_STRING_cmp(va, vb) != 0) {
            return false;
        }
    }
    return true;
}

// Compares issuer and subject names only. searchChain uses it to recognise the end of a chain.
bool selfIssued(const CertInfo& c) {
    X509* x = c.GetCertificate();
    return x != nullptr && sameName(X509_get_issuer_name(x), X509_get_subject_name(x));
}

// The depth-first search of verifyRootChainByCerts; `searched` holds the
// candidates a search has already started from.
bool searchChain(const CertInfo& info, const std::vector<CertInfo>& candidates, std::vector<char>& searched) {
    // Looks for a candidate that signed `info`. A self-issued one ends the search with success,
    // any other becomes the next certificate whose signer is sought. When one branch fails, the
    // loop goes on with the remaining candidates, so several authorities with the same name or key
    // are all tried.
    auto& log = logging::ToolLogger();
    X509* x = info.GetCertificate();
    log.Debug("info Issuer: ", nameText(x ? X509_get_issuer_name(x) : nullptr), "info Subject: ",
              nameText(x ? X509_get_subject_name(x) : nullptr));
    for (size_t i = 0; i < candidates.size(); ++i) {
        const CertInfo& parent = candidates[i];
        X509* p = parent.GetCertificate();
        log.Debug("parent Issuer: ", nameText(p ? X509_get_issuer_name(p) : nullptr), "parent Subject: ",
                  nameText(p ? X509_get_subject_name(p) : nullptr));
        Status checked = checkSignatureFrom(info, parent);
        if (!checked) {
            log.Debug("check parent :", checked.error(), "Subject", nameText(p ? X509_get_subject_name(p) : nullptr));
            continue;
        }
        log.Debug("x509: cert verification success!");
        if (selfIssued(parent)) return true;
        // Searching again from a candidate could reach nothing new, so its mark stays set after a
        // failure. If A and B issued each other, the search goes from the leaf to A, then to B,
        // finds A marked and ends with false. The marks also bound the recursion by the number of
        // candidates.
        if (searched[i] != 0) continue;
        searched[i] = 1;
        if (searchChain(parent, candidates, searched)) return true;
    }
    return false;
}

// Big-number parameter of a key, or null.
OsslPtr<BIGNUM> keyNumber(EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, which the returned pointer then owns.
    BIGNUM* bn = nullptr;
    if (key == nullptr || EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
    return OsslPtr<BIGNUM>(bn);
}

bool sameNumber(EVP_PKEY* a, EVP_PKEY* b, const char* name) {
    OsslPtr<BIGNUM> x = keyNumber(a, name);
    OsslPtr<BIGNUM> y = keyNumber(b, name);
    // A number missing from either key makes them unequal, so two keys that both lack it do not
    // match.
    return x && y && BN_cmp(x.get(), y.get()) == 0;
}

enum class KeyFamily { kRsa, kElliptic, kOther };

// Keys made by OpenSSL's providers have no legacy type number: ask by name.
bool isRsa(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA"); }
bool isRsaPss(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA-PSS"); }
bool isEc(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "EC"); }
bool isSm2(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "SM2"); }

// EC and SM2 share a family because the same public point can be held under either key type.
// RSA-PSS keys, other algorithms and null are kOther, which publickeyEqual never treats as equal.
KeyFamily family(EVP_PKEY* key) {
    if (isRsa(key)) return KeyFamily::kRsa;
    if (isEc(key) || isSm2(key)) return KeyFamily::kElliptic;
    return KeyFamily::kOther;
}

// The curve of an elliptic-curve key, empty when it has no name (explicit
// parameters).
std::string groupName(EVP_PKEY* key) {
    // A name that does not fit the buffer makes the call fail and reads as empty, like explicit
    // parameters.
    char name[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return "";
    return std::string(name, len);
}

// An OpenSSL "SM2" key with the public point of `key` (which lies on the
// SM2 curve).
Result<OsslPtr<EVP_PKEY>> asSm2Key(EVP_PKEY* key) {
    // A key already of the right type is shared, not rebuilt. The extra reference gives the caller
    // something to release in both cases.
    if (isSm2(key)) {
        if (EVP_PKEY_up_ref(key) != 1) return Error("unsupported encryption algorithm");
        return OsslPtr<EVP_PKEY>(key);
    }
    // An uncompressed SM2 point takes 1 + 2 * 32 = 65 bytes and fits. A longer encoding makes the
    // call below fail.
    unsigned char point[133];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1)
        return Error("unsupported encryption algorithm");
    char group[] = "SM2";
    // The parameters hold pointers to `group` and `point`, so both must stay alive until
    // EVP_PKEY_fromdata has run. The length 0 for the group name makes OpenSSL measure the string
    // itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, len),
        OSSL_PARAM_construct_end(),
    };
    // The key type chosen here decides the signature scheme: an "EC" key would be used for ECDSA
    // even on the SM2 curve.
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* out = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        (void)ossl::LastError();
        return Error("unsupported encryption algorithm");
    }
    return OsslPtr<EVP_PKEY>(out);
}

}  // namespace

// ---- trust list and policy ----

const std::vector<CertInfo>& CaCerts() { return trustList(); }

void LoadTrustList() { LoadTrustList(base::settings::CertDir()); }

base::Result<std::vector<std::string>> TrustListFiles(const std::string& dir) {
    ASSIGN_OR_RETURN(std::vector<DirEntry> entries, readDirectory(dir));
    std::vector<std::string> names;
    for (DirEntry& e : entries) {
        // The order comes from readDirectory, and filtering keeps it. A symbolic link with a
        // fitting name passes here, and whether it counts is settled when LoadTrustList tries to
        // load it.
        if (!e.directory && isCrtName(e.name)) names.push_back(std::move(e.name));
    }
    return names;
}

void LoadTrustList(const std::string& dir) {
    // The new list is built aside and put in place at the end. An unreadable directory therefore
    // does not keep the previous list: it leaves an empty one, with which VerifyRootChain fails
    // for every certificate.
    std::vector<CertInfo> loaded;
    auto names = TrustListFiles(dir);
    for (const std::string& name : names ? *names : std::vector<std::string>()) {
        auto info = NewCertInfo(joinPath(dir, name));
        if (info) loaded.push_back(std::move(*info));
    }
    (void)ossl::LastError();
    trustList() = std::move(loaded);
}

void SetVerifyPolicy(int type) { policy() = type; }
int GetVerifyPolicy() { return policy(); }

// ---- keys ----

Result<PublicKey> CertInfo::GetPublicKey() const {
    X509* x = cert_.get();
    // The key is borrowed from the certificate, which is why the RSA branch takes its own
    // reference before returning it: a PublicKey may outlive this object.
    EVP_PKEY* key = x != nullptr ? X509_get0_pubkey(x) : nullptr;
    if (key == nullptr) {
        (void)ossl::LastError();
        return Error("unsupported encryption algorithm");
    }
    // This is the algorithm with which the certificate itself was signed. It must fit the
    // certificate's key, so an RSA key in a certificate signed with SM2 is refused.
    const int signature = X509_get_signature_nid(x);
    if (isRsa(key) && signature == NID_sha256WithRSAEncryption) {
        if (EVP_PKEY_up_ref(key) != 1) return Error("unsupported encryption algorithm");
        return PublicKey{KeyKind::kRsa, OsslPtr<EVP_PKEY>(key)};
    }
    // An SM2 certificate's key may be held as "EC" with the SM2 curve, so both types are accepted
    // here and asSm2Key brings them to one.
    if ((isEc(key) || isSm2(key)) && signature == NID_SM2_with_SM3) {
        // Named SM2 curve only.
        if (groupName(key) != "SM2") return Error("unsupported encryption algorithm");
        ASSIGN_OR_RETURN(OsslPtr<EVP_PKEY> sm2, asSm2Key(key));
        return PublicKey{KeyKind::kSm2, std::move(sm2)};
    }
    return Error("unsupported encryption algorithm");
}

bool publickeyEqual(const CertInfo& stored, EVP_PKEY* key) {
    X509* x = stored.GetCertificate();
    EVP_PKEY* own = x != nullptr ? X509_get0_pubkey(x) : nullptr;
    // A certificate without a readable key falls into kOther, so the comparison below is skipped
    // and the answer is false.
    const KeyFamily kind = family(own);
    bool equal = false;
    if (kind != KeyFamily::kOther && family(key) == kind) {
        if (kind == KeyFamily::kRsa) {
            equal = sameNumber(own, key, OSSL_PKEY_PARAM_RSA_N) && sameNumber(own, key, OSSL_PKEY_PARAM_RSA_E);
        } else {
            equal = sameNumber(own, key, OSSL_PKEY_PARAM_EC_PUB_X) && sameNumber(own, key, OSSL_PKEY_PARAM_EC_PUB_Y);
        }
    }
    (void)ossl::LastError();
    return equal;
}

// ---- chain ----

bool setDefaultSm2Identity(X509* x) {
    int digest = NID_undef;
    int keyType = NID_undef;
    const int algorithm = X509_get_signature_nid(x);
    // True here means that nothing had to be done: the algorithm is unknown or not SM2, or an
    // identity is already present. Only a failed allocation gives false.
    if (algorithm == NID_undef || OBJ_find_sigid_algs(algorithm, &digest, &keyType) != 1 || keyType != NID_sm2 ||
        X509_get0_distinguishing_id(x) != nullptr)
        return true;
    OsslPtr<ASN1_STRING> id(ASN1_OCTET_STRING_new());
    if (!id || ASN1_OCTET_STRING_set(id.get(), reinterpret_cast<const unsigned char*>(kSm2Identity),
                                     sizeof kSm2Identity - 1) != 1)
        return false;
    // The certificate takes ownership of the string, hence the release. The identity belongs to
    // the object in memory and not to the encoding, so Der() gives the same bytes as before.
    X509_set0_distinguishing_id(x, id.release());
    return true;
}

Status checkSignatureFrom(const CertInfo& info, const CertInfo& candidate) {
    X509* x = info.GetCertificate();
    X509* parent = candidate.GetCertificate();
    if (x == nullptr || parent == nullptr) return Error("x509: missing certificate");

    // The candidate must be usable as an issuer.
    const uint32_t flags = X509_get_extension_flags(parent);
    if ((flags & EXFLAG_INVALID) != 0) {
        (void)ossl::LastError();
        return Error("x509: invalid extensions in parent certificate");
    }
    const bool hasConstraints = (flags & EXFLAG_BCONS) != 0;
    const bool isCa = (flags & EXFLAG_CA) != 0;
    // A version 3 parent must have basic constraints that say CA. An older version has no
    // extensions to say so and passes without them, but constraints that are present and deny CA
    // refuse any version.
    if ((X509_get_version(parent) == X509_VERSION_3 && !hasConstraints) || (hasConstraints && !isCa))
        return Error("x509: invalid signature: parent certificate cannot sign this kind of certificate");
    // Key usage limits the key only when the extension is present, so a parent without it is not
    // refused here.
    if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(parent) & KU_KEY_CERT_SIGN) == 0)
        return Error("x509: invalid signature: parent certificate cannot sign this kind of certificate");

    // The signature algorithm: RSA, ECDSA or SM2; never MD2 or MD5.
    int digest = NID_undef;
    int keyType = NID_undef;
    const int algorithm = X509_get_signature_nid(x);
    // Splits the signature algorithm into its digest and key type, for example
    // sha256WithRSAEncryption into SHA-256 and rsaEncryption. The checks below use the two halves
    // separately.
    if (algorithm == NID_undef || OBJ_find_sigid_algs(algorithm, &digest, &keyType) != 1)
        return Error("x509: cannot verify signature: algorithm unimplemented");
    if (digest == NID_md2 || digest == NID_md4 || digest == NID_md5 || digest == NID_md5_sha1)
        return Error("x509: cannot verify signature: insecure algorithm");
    EVP_PKEY* key = X509_get0_pubkey(parent);
    if (key == nullptr) {
        (void)ossl::LastError();
        return Error("x509: cannot read the parent's public key");
    }
    bool keyMatches = false;
    // The parent's key must be of the kind the signature names. For SM2 an "EC" key is let through
    // at this point, and its curve is tested afterwards.
    switch (keyType) {
        case NID_rsaEncryption:
        case NID_rsassaPss: keyMatches = isRsa(key) || isRsaPss(key); break;
        case NID_X9_62_id_ecPublicKey: keyMatches = isEc(key); break;
        case NID_sm2: keyMatches = isSm2(key) || isEc(key); break;
        default: return Error("x509: cannot verify signature: algorithm unimplemented");
    }
    if (!keyMatches) return Error("x509: signature algorithm specifies a different public key type");

    // Owns the converted key, to which `key` points from then on, so it must live until
    // X509_verify has returned.
    OsslPtr<EVP_PKEY> sm2Key;
    if (keyType == NID_sm2) {
        if (groupName(key) != "SM2") return Error("x509: signature algorithm specifies a different public key type");
        auto converted = asSm2Key(key);
        if (!converted) return Error("x509: cannot read the parent's public key");
        sm2Key = std::move(*converted);
        key = sm2Key.get();
    }
    // A certificate parsed here has its signer identity already; one made
    // elsewhere is checked through a copy, never changed in place.
    OsslPtr<X509> withIdentity;
    if (keyType == NID_sm2 && X509_get0_distinguishing_id(x) == nullptr) {
        withIdentity.reset(X509_dup(x));
        if (!withIdentity || !setDefaultSm2Identity(withIdentity.get())) return Error("x509: out of memory");
        x = withIdentity.get();
    }
    // The result is 1 for a good signature, 0 for a bad one and negative when the check could not
    // be made. Anything but 1 is refused.
    const int verified = X509_verify(x, key);
    (void)ossl::LastError();
    if (verified != 1) return Error("x509: invalid signature");
    return {};
}

bool verifyRootChainByCerts(const CertInfo& info, const std::vector<CertInfo>& candidates) {
    // One mark for each candidate, by index, made fresh for each call, so searches on several
    // threads share no state except the candidates they read.
    std::vector<char> searched(candidates.size(), 0);
    return searchChain(info, candidates, searched);
}

bool CertInfo::VerifyRootChain() const { return verifyRootChainByCerts(*this, CaCerts()); }

// ---- internal app store ----

namespace {

void collectFiles(const std::string& dir, int depth, std::vector<std::string>& out) {
    // The starting directory has depth 0, so directories down to 32 levels below it are still
    // listed and deeper ones add nothing.
    if (depth > kMaxDirectoryDepth) return;
    // A directory that cannot be read lists as empty, so the walk goes on with its neighbours. The
    // contents of a subdirectory appear at its place in the name order.
    for (const DirEntry& e : listDirectory(dir)) {
        std::string path = joinPath(dir, e.name);
        if (e.directory) {
            collectFiles(path, depth + 1, out);
        } else {
            out.push_back(std::move(path));
        }
    }
}

}  // namespace

std::vector<std::string> getFile(const std::string& dir) {
    std::vector<std::string> out;
    collectFiles(dir, 0, out);
    return out;
}

bool inInternalCaPath(const CertInfo& info, const std::string& dir) {
    const der::Bytes own = info.Der();
    X509* x = info.GetCertificate();
    EVP_PKEY* key = x != nullptr ? X509_get0_pubkey(x) : nullptr;
    // Without an encoding or a key nothing could match, so the directory is not walked at all.
    if (own.empty() || key == nullptr) {
        (void)ossl::LastError();
        return false;
    }
    // Files are read anew on each call, so adding or removing one takes effect at the next check.
    // Names do not matter here: files without the ".crt" ending are tried too, and those that do
    // not load are skipped.
    for (const std::string& path : getFile(dir)) {
        auto installed = NewCertInfo(path);
        if (!installed) continue;
        if (installed->Der() == own && publickeyEqual(*installed, key)) return true;
    }
    (void)ossl::LastError();
    return false;
}

// ---- trust decision ----

bool CertInfo::CheckCertType() const {
    const Weapon type = GetType();
    // The requested values are the Weapon numbers. kWeaponFifth has no case, so asking for 5
    // refuses every certificate, as does any unknown number.
    switch (GetVerifyPolicy()) {
        case 0: return true;
        // A developer certificate must also carry a binding value. Whether it names this machine
        // is the question of CheckMachineID, which is not asked here.
        case kWeaponDeveloper: return type == kWeaponDeveloper && GetMachineIsEmbedFormCert();
        case kWeaponAppStore: return type == kWeaponAppStore;
        case kWeaponInternalAppStore: return type == kWeaponInternalAppStore;
        case kWeaponFourth: return type == kWeaponFourth;
        default: return false;
    }
}

bool CertInfo::CertVerify(int strict) const {
    auto& log = logging::ToolLogger();
    if (!VerifyRootChain()) {
        log.Warning("verify root chain failed");
        return false;
    }
    log.Debug("verify root chain success");

    // Date problems are logged at once but only remembered, because whether they matter depends on
    // the type and on `strict`.
    bool timeProblem = false;
    // An end date equal to the current second compares as 0, so the certificate is still valid
    // during its last second.
    if (CmpX509CurrentTime(GetX509NotAfter()) == -1) {
        log.Warning(
            "certificate has expired comparing with system time!\nyou should replace a valid certificate or check "
            "your system time at first!");
        timeProblem = true;
    }
    if (CmpX509CurrentTime(GetX509NotBefore()) == 1) {
        log.Warning("certificate not yet valid comparing with system time!");
        timeProblem = true;
    }

    const Weapon type = GetType();
    const int requested = GetVerifyPolicy();
    if (type == kWeaponAppStore) return true;
    // The requested type is tested first, which spares reading the installed files when it already
    // settles the answer.
    if (type == kWeaponInternalAppStore &&
        (requested == kWeaponInternalAppStore || inInternalCaPath(*this, base::settings::InternalAppstoreDir())))
        return true;
    // Must stay below the two store types, which pass whatever their dates, and above the types
    // for which dates can refuse. An expired developer certificate with type 1 requested is
    // refused with `strict` 1 and accepted with 0, with the warning logged both times.
    if (timeProblem && strict == 1) return false;
    // CheckMachineID calls a service on the system bus and can wait for its time limit, so it runs
    // only when the developer type was not requested.
    if (type == kWeaponDeveloper && (requested == kWeaponDeveloper || CheckMachineID())) return true;
    if (type == kWeaponFourth && requested == kWeaponFourth) return true;
    // Certificates with no known type and those of kWeaponFifth end here even when their chain is
    // good, since no rule above accepts them.
    log.Warning("verify cert failed, certType: ", type);
    return false;
}

}  // namespace cert
