// The hardware-key module: signs through the PKCS#11 library of the wosign
// USB key. The configuration file names the key's PIN, its container, its key
// identifier and the mechanism to sign with. wosign_sign and signatureWT make
// every signature value in one complete PKCS#11 session (initialise, log in,
// find the keys, sign, log out, close, finalise); a TokenSession logs in once
// and makes many values in its session, for runs that sign many files.
//
// The PKCS#11 library is loaded with dlopen from the BRIMOR_PKCS11_MODULE
// setting (default "libmkpkcs11.so") and stays loaded for the process.
//
// The module prints its own "[ERROR]" and "[INFO]" lines to standard error.
// The PIN is never printed, and every copy of it is wiped before its storage
// is released.
//
// The signing state of wosign_sign is process-wide and unguarded: one signing
// at a time. A TokenSession keeps a state of its own and serialises its
// signings. While one is open the library is its own: a wosign_sign at that
// time would find the library initialised and fail, and its clean-up would
// finalise the library under the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <p11-kit-1/p11-kit/pkcs11.h>

#include "base/result.h"

namespace wosign {

// A zero-terminated text in storage of its own that is wiped before it is
// released. It is either absent (no storage) or present, possibly empty.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text);
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { Clear(); }

    // Wipes and releases the storage; the text is absent afterwards.
    void Clear();
    bool present() const { return data_ != nullptr; }
    // The text (empty when absent), its length without the terminator.
    const char* c_str() const { return data_ != nullptr ? data_ : ""; }
    char* data() { return data_; }
    size_t size() const { return size_; }
    std::string_view view() const { return {c_str(), size_}; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
};

// The configuration record made by load_wosign_config.
struct _wosign_sign_config_ {
    SecretText container;
    SecretText id;
    SecretText pin;
    uint64_t algorithm = 0;  // PKCS#11 mechanism type
};

// A signing state: the process-wide one of wosign_sign, or a TokenSession's.
struct SignInfo {
    CK_SESSION_HANDLE hSession = 0;
    std::unique_ptr<CK_SLOT_ID[]> pSlotList;
    CK_OBJECT_HANDLE hPublicKey = 0;
    CK_OBJECT_HANDLE hPrivateKey = 0;
    CK_MECHANISM mechanism{0, nullptr, 0};
    SecretText container;
    SecretText id;
    SecretText pin;
};
extern SignInfo _sign_info;

// The configuration path last used ("" before the first load).
extern std::string wosign_conf_file;

// Return codes of wosign_sign.
inline constexpr int kSignOk = 0;
inline constexpr int kSignUnavailable = -1;  // no data, no PIN, library/slot/token/session unusable, PIN locked
inline constexpr int kSignLoginRefused = -2;
inline constexpr int kSignLogoutFailed = -3;  // signed, but no value delivered
inline constexpr int kSignKeyNotFound = -4;
inline constexpr int kSignFailed = -5;

// The mechanism value of an "algorithm:" line: an unsigned hexadecimal number
// after optional blanks and an optional "0x", read up to the first character
// that is no hexadecimal digit (unparseable text gives 0), low 32 bits kept.
uint64_t ParseMechanism(const char* text);

// Reads configuration lines from an open file (see load_wosign_config).
// Null when "pin:", "container:" or "id:" is missing, or when the file cannot
// be read (then an "[ERROR]" line is printed).
std::unique_ptr<_wosign_sign_config_> ParseWosignConfig(std::FILE* file);

// Loads the configuration file at `path`; an empty path selects the path used
// last time, or, before any, the default (BRIMOR_WOSIGN_CONF,
// "/etc/brimor-elf-sign-tool/wosign.conf"). Null when the file cannot be opened
// (an "[ERROR]" line is printed) or lacks a required line (silently).
std::unique_ptr<_wosign_sign_config_> load_wosign_config(const char* path);

// Takes the PIN, container and identifier over from `config` into _sign_info
// and sets the mechanism. -1 (nothing changed) when `config` or one of the
// three texts is missing; 0 otherwise.
int wosign_config_init(_wosign_sign_config_* config);
// The same into the signing state `*info`.
int wosign_config_init(_wosign_sign_config_* config, SignInfo* info);

// Signs `length` bytes at `data` with the private key named by _sign_info.
// On 0 `*value` holds the signature value and `*value_length` its length; on
// -3 only `*value_length` is set. The PIN, container and identifier are
// released at the end, whatever the outcome. Return codes above.
int wosign_sign(const uint8_t* data, size_t length, std::vector<uint8_t>* value, size_t* value_length);

// Loads the configuration from `path` ("" for the last or default path) and
// hands it to the signing state; "failed to init environment" otherwise.
base::Status initWTCrypto(const std::string& path);

// Signs `data` with the hardware key set up by initWTCrypto; "failed to
// signature" when the module does not return 0. For an RSA key and mechanism
// CKM_SHA256_RSA_PKCS the value is the RSASSA-PKCS1-v1_5 signature over the
// SHA-256 of `data` (as long as the modulus); for an SM2 key the token returns
// the 64-byte r || s over SM3 of `data` (without Z), delivered as it is.
base::Result<std::vector<uint8_t>> signatureWT(std::span<const uint8_t> data);

// One logged-in session on the hardware key, kept open for many signature
// values: one C_Login per run however many values are made. It has a signing
// state of its own and leaves _sign_info alone. One at a time per process.
class TokenSession {
public:
    // Loads the configuration at `configPath` ("" for the last or default
    // path, as initWTCrypto does), initialises the library, takes the first
    // slot with a token, refuses a locked PIN, opens a session, logs in once
    // and finds the public and private key; the PIN is wiped once logged in.
    // "failed to init environment" when the configuration cannot be loaded;
    // "failed to signature" when a token step fails (with the "[ERROR]" lines
    // wosign_sign prints for it; nothing is left open) or when another
    // session is open ("[ERROR] a token session is already open").
    static base::Result<std::unique_ptr<TokenSession>> Open(const std::string& configPath);

    TokenSession(const TokenSession&) = delete;
    TokenSession& operator=(const TokenSession&) = delete;
    // Logs out, closes the session, finalises the library and wipes what is
    // left of the configuration. No Sign may be running.
    ~TokenSession();

    // Signs `data` (C_SignInit and C_Sign in the open session): the value
    // signatureWT gives for the same key. Calls from several threads take
    // turns. "failed to signature" for empty data or when the library does
    // not sign (after its "[ERROR]" line); the session stays usable.
    base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> data);

private:
    TokenSession() = default;

    std::mutex mutex_;  // one C_SignInit/C_Sign pair at a time
    SignInfo info_;
    CK_FUNCTION_LIST_PTR module_ = nullptr;
    bool holds_library_ = false;
    bool logged_in_ = false;
};

}  // namespace wosign
