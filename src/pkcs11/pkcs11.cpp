// The PKCS#11 URI signer: the module loaded through p11-kit, one login, one
// key, sessions pooled for the signing threads.
#include "pkcs11/pkcs11.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <p11-kit-1/p11-kit/p11-kit.h>
#include <p11-kit-1/p11-kit/pkcs11.h>
#include <p11-kit-1/p11-kit/uri.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/fd.h"
#include "base/files.h"

namespace pkcs11 {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr size_t kMaxPinBytes = 4096;
// Keys looked for at most: two are enough to call the URI ambiguous, a few
// more make the count in the message worth reading.
constexpr CK_ULONG kMaxKeys = 16;
// An RSA signature is as long as its modulus, so 1024 bytes hold one from a key of up to 8192
// bits.
constexpr CK_ULONG kMaxSignatureBytes = 1024;

// A PIN's storage, wiped when it goes.
struct Secret {
    std::string text;
    Secret() = default;
    explicit Secret(std::string t) : text(std::move(t)) {}
    Secret(Secret&& other) noexcept : text(std::move(other.text)) { other.wipe(); }
    // Assigning over a Secret would replace a held PIN, so it is deleted; the declared move
    // constructor also suppresses copying.
    Secret& operator=(Secret&&) = delete;
    ~Secret() { wipe(); }
    void wipe() {
        // The cleanse must come before clear(), which sets the size to 0 and would leave nothing
        // to overwrite. Unlike a plain memset, OPENSSL_cleanse is not optimised away when the
        // memory is about to be freed.
        OPENSSL_cleanse(text.data(), text.size());
        text.clear();
    }
};

// The number follows the text in brackets, as in "... (0xa0)" for CKR_PIN_INCORRECT, so that a
// vendor's own code can still be told apart.
std::string rvText(CK_RV rv) {
    const char* text = p11_kit_strerror(rv);
    char code[32];
    std::snprintf(code, sizeof code, "0x%lx", static_cast<unsigned long>(rv));
    return text != nullptr ? std::string(text) + " (" + code + ")" : std::string(code);
}

// A PKCS#11 text field: blank-padded, not terminated.
std::string field(const unsigned char* bytes, size_t size) {
    std::string text(reinterpret_cast<const char*>(bytes), size);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

struct UriDeleter {
    void operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }
};

// Drops one line end (LF or CR LF) from the end of `text`.
void dropLineEnd(std::string& text) {
    // LF goes first, so that the CR of a CR LF pair is then last: "1234\r\n" becomes "1234\r",
    // then "1234". Only one line end goes; "1234\n\n" keeps its first LF.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
}

// Reads a PIN from the controlling terminal with echo off.
Result<Secret> promptForPin(const std::string& tokenLabel) {
    // Opening the terminal itself keeps the prompt working when standard input or output is
    // redirected.
    base::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty.valid())
        return Error(
            "no PIN for the token: give pin-source= in the URI, set BRIMOR_PKCS11_PIN, or run on a terminal");
    struct termios saved {};
    if (::tcgetattr(tty.get(), &saved) != 0) return Error(std::string("cannot read the PIN: ") + std::strerror(errno));
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // In canonical mode the terminal hands over whole lines, so the user can correct typing before
    // Enter.
    quiet.c_lflag |= ICANON;
    // Echo goes off before the prompt shows: nothing typed after it is seen.
    if (::tcsetattr(tty.get(), TCSAFLUSH, &quiet) != 0)
        return Error(std::string("cannot turn the terminal's echo off: ") + std::strerror(errno));
    const std::string prompt = "PIN for token \"" + tokenLabel + "\": ";
    (void)!::write(tty.get(), prompt.data(), prompt.size());
    Secret pin;
    char c = 0;
    bool ended = false;
    int readErrno = 0;
    // Reads byte by byte up to the newline. An empty line counts as an empty PIN, but end of input
    // before a newline, or kMaxPinBytes bytes without one, leaves `ended` false and the PIN is
    // refused.
    while (pin.text.size() < kMaxPinBytes) {
        ssize_t n = ::read(tty.get(), &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // Kept aside because restoring the terminal below may change errno before the message is
        // made.
        if (n < 0) readErrno = errno;
        if (n <= 0 || c == '\n') {
            ended = n > 0;
            break;
        }
        pin.text.push_back(c);
    }
    OPENSSL_cleanse(&c, sizeof c);
    ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
    (void)!::write(tty.get(), "\n", 1);
    if (!ended) {
        return Error(readErrno != 0 ? std::string("cannot read the PIN: ") + std::strerror(readErrno)
                                    : std::string("no PIN was typed"));
    }
    dropLineEnd(pin.text);
    return pin;
}

}  // namespace

Result<std::string> ReadPinFile(const std::string& source) {
    std::string path = source;
    if (path.rfind("file://", 0) == 0) {
        path = path.substr(7);
    } else if (path.rfind("file:", 0) == 0) {
        path = path.substr(5);
    }
    if (path.empty() || path[0] != '/') return Error("pin-source " + source + " is not an absolute file path");
    unsigned mode = 0;
    ASSIGN_OR_RETURN(std::string pin, base::ReadFileText(path, kMaxPinBytes, nullptr, &mode));
    // Either read bit is enough to refuse: mode 0640 fails, 0600 passes. The PIN has been read by
    // now, so it is wiped before the error returns.
    if ((mode & (S_IRGRP | S_IROTH)) != 0) {
        OPENSSL_cleanse(pin.data(), pin.size());
        return Error("PIN file " + path + " is readable by others; chmod 600 it");
    }
    dropLineEnd(pin);
    return pin;
}

// What Open acquires, step by step. Each step records its result here as soon as it succeeds, so
// when a later step fails the destructor undoes just what was done.
struct UriSigner::State {
    CK_FUNCTION_LIST** registered = nullptr;  // every module registered with p11-kit, when one is taken by name
    CK_FUNCTION_LIST* module = nullptr;
    bool initialized = false;  // by us: finalised when the signer goes
    bool loggedIn = false;
    bool pooled = false;  // the module locks for itself: a session per signing thread
    CK_SLOT_ID slot = 0;
    // Found through the login session but used in every pooled one: object handles, like the
    // login, are shared by all sessions the application has with the token.
    CK_OBJECT_HANDLE key = 0;
    KeyKind kind = KeyKind::kRsa;
    CK_MECHANISM_TYPE mechanism = CKM_SHA256_RSA_PKCS;
    // Stays open as long as the signer does. PKCS#11 ends a login when the application's last
    // session with the token closes, so this one keeps the pooled sessions logged in.
    CK_SESSION_HANDLE loginSession = CK_INVALID_HANDLE;

    std::mutex mutex;  // the pool; and every signing, when the module cannot lock
    // Sessions in no thread's hands, a subset of `all`. A session being signed with is in `all`
    // alone, and the destructor closes sessions through `all`, so no Sign may still be running
    // then.
    std::vector<CK_SESSION_HANDLE> idle;
    std::vector<CK_SESSION_HANDLE> all;

    // Order matters: logging out needs an open session, sessions must close before C_Finalize, and
    // the module's code must stay loaded until the last call into it.
    ~State() {
        if (module != nullptr) {
            // Set only when our own C_Login succeeded, so a login made by other code in the
            // process is left standing.
            if (loggedIn) module->C_Logout(loginSession);
            for (CK_SESSION_HANDLE session : all) module->C_CloseSession(session);
            if (loginSession != CK_INVALID_HANDLE) module->C_CloseSession(loginSession);
            if (initialized) module->C_Finalize(nullptr);
        }
        // A module taken by name belongs to the registered list and is released with it; only one
        // loaded by path is released on its own.
        if (registered != nullptr) {
            p11_kit_modules_release(registered);
        } else if (module != nullptr) {
            p11_kit_module_release(module);
        }
    }

    // The caller holds `mutex`. A new session is opened only when none is idle, so the pool grows
    // to the largest number of signings that held a session at once: three overlapping calls leave
    // three sessions, which later calls reuse.
    Result<CK_SESSION_HANDLE> takeSession() {
        if (!idle.empty()) {
            CK_SESSION_HANDLE session = idle.back();
            idle.pop_back();
            return session;
        }
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        CK_RV rv = module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        if (rv != CKR_OK) return Error("cannot open a session on the token: " + rvText(rv));
        all.push_back(session);
        return session;
    }
};

namespace {

using State = UriSigner::State;

// Every entry point the signer calls; a module that lacks one is refused
// before it is called.
Status checkFunctions(const CK_FUNCTION_LIST* f, const std::string& module) {
    // The first missing entry in table order is the one reported. The rest of the file calls these
    // pointers without a null test, so a call to another module function needs a row here.
    const struct {
        const char* name;
        bool present;
    } required[] = {
        {"C_Initialize", f->C_Initialize != nullptr},
        {"C_Finalize", f->C_Finalize != nullptr},
        {"C_GetInfo", f->C_GetInfo != nullptr},
        {"C_GetSlotList", f->C_GetSlotList != nullptr},
        {"C_GetSlotInfo", f->C_GetSlotInfo != nullptr},
        {"C_GetTokenInfo", f->C_GetTokenInfo != nullptr},
        {"C_GetMechanismInfo", f->C_GetMechanismInfo != nullptr},
        {"C_OpenSession", f->C_OpenSession != nullptr},
        {"C_CloseSession", f->C_CloseSession != nullptr},
        {"C_Login", f->C_Login != nullptr},
        {"C_Logout", f->C_Logout != nullptr},
        {"C_GetAttributeValue", f->C_GetAttributeValue != nullptr},
        {"C_FindObjectsInit", f->C_FindObjectsInit != nullptr},
        {"C_FindObjects", f->C_FindObjects != nullptr},
        {"C_FindObjectsFinal", f->C_FindObjectsFinal != nullptr},
        {"C_SignInit", f->C_SignInit != nullptr},
        {"C_Sign", f->C_Sign != nullptr},
    };
    for (const auto& function : required) {
        if (!function.present) return Error("PKCS#11 module " + module + " has no " + function.name);
    }
    return {};
}

// Loads the module the URI names, into `state`.
Status loadModule(P11KitUri* uri, State& state) {
    // A path wins when the URI gives both a path and a name.
    const char* path = p11_kit_uri_get_module_path(uri);
    const char* name = p11_kit_uri_get_module_name(uri);
    std::string what;
    if (path != nullptr) {
        what = path;
        if (what.empty() || what[0] != '/') return Error("module-path " + what + " is not an absolute path");
        // Unmanaged means p11-kit does not coordinate initialising and finalising between users of
        // the module; the C_Initialize below and the C_Finalize in ~State do that for this signer.
        state.module = p11_kit_module_load(path, P11_KIT_MODULE_UNMANAGED);
        if (state.module == nullptr) {
            const char* message = p11_kit_message();
            return Error("cannot load PKCS#11 module " + what + (message != nullptr ? ": " + std::string(message) : ""));
        }
    } else if (name != nullptr) {
        what = name;
        // The list goes into `state` before the name is looked up, so it is released even when
        // nothing matches.
        state.registered = p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
        if (state.registered != nullptr) state.module = p11_kit_module_for_name(state.registered, name);
        if (state.module == nullptr)
            return Error(std::string("no PKCS#11 module named ") + name + " is registered with p11-kit");
    } else {
        return Error("the PKCS#11 URI names no module: add module-path= or module-name=");
    }
    RETURN_IF_ERROR(checkFunctions(state.module, what));
    // With the flag set and no mutex callbacks, the module is told that several threads may call
    // it and that it may lock with the system's own primitives.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = state.module->C_Initialize(&args);
    // A module that cannot lock for its callers (or takes no arguments at
    // all) is called by one thread at a time.
    if (rv == CKR_CANT_LOCK || rv == CKR_ARGUMENTS_BAD) {
        rv = state.module->C_Initialize(nullptr);
    } else if (rv == CKR_OK) {
        state.pooled = true;
    }
    // Three outcomes remain. Success on the first call gives pooled signing, and success on the
    // second gives signing in turn. A module that other code in the process already initialised is
    // used as it is: signing goes in turn, since its locking is unknown, and it is not finalised
    // here, which would end it for that other code too.
    if (rv == CKR_OK) {
        state.initialized = true;
    } else if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        return Error("PKCS#11 module " + what + " does not initialise: " + rvText(rv));
    }
    CK_INFO info{};
    rv = state.module->C_GetInfo(&info);
    if (rv != CKR_OK) return Error("PKCS#11 module " + what + " gives no information: " + rvText(rv));
    // Library attributes that the URI leaves out match any module.
    if (p11_kit_uri_match_module_info(uri, &info) != 1)
        return Error("PKCS#11 module " + what + " is not the library the URI describes");
    return {};
}

// The one initialised token that matches the URI.
Result<CK_TOKEN_INFO> findToken(P11KitUri* uri, State& state) {
    CK_FUNCTION_LIST* f = state.module;
    CK_ULONG count = 0;
    // CK_TRUE limits the list to slots that hold a token. With no buffer, this call returns only
    // the number of slots; the second one fills the list.
    CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) return Error("cannot list the module's slots: " + rvText(rv));
    std::vector<CK_SLOT_ID> slots(count);
    if (count > 0) rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK) return Error("cannot list the module's slots: " + rvText(rv));
    // A token may be pulled out between the two calls: 3 slots counted and then 2 listed leaves 2,
    // not a third made-up slot 0.
    slots.resize(std::min<size_t>(count, slots.size()));
    // p11-kit returns -1, the largest CK_SLOT_ID, when the URI names no slot.
    const CK_SLOT_ID wantedSlot = p11_kit_uri_get_slot_id(uri);
    std::vector<std::pair<CK_SLOT_ID, CK_TOKEN_INFO>> matches;
    for (CK_SLOT_ID slot : slots) {
        if (wantedSlot != static_cast<CK_SLOT_ID>(-1) && slot != wantedSlot) continue;
        CK_SLOT_INFO slotInfo{};
        // A slot or token that cannot be queried is passed over, so one faulty reader does not
        // hide a good token in another.
        if (f->C_GetSlotInfo(slot, &slotInfo) != CKR_OK || p11_kit_uri_match_slot_info(uri, &slotInfo) != 1) continue;
        CK_TOKEN_INFO tokenInfo{};
        if (f->C_GetTokenInfo(slot, &tokenInfo) != CKR_OK) continue;
        if ((tokenInfo.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
        if (p11_kit_uri_match_token_info(uri, &tokenInfo) != 1) continue;
        matches.emplace_back(slot, tokenInfo);
    }
    if (matches.empty()) return Error("no token matches the PKCS#11 URI");
    if (matches.size() > 1)
        return Error(std::to_string(matches.size()) +
                     " tokens match the PKCS#11 URI; name one with token= or serial=");
    state.slot = matches[0].first;
    return matches[0].second;
}

// The first source present decides. A pin-source that cannot be used is an error and does not fall
// through to the variable or the prompt, and a variable set to an empty text counts as an empty
// PIN.
Result<Secret> pinFor(P11KitUri* uri, const std::string& label) {
    if (const char* source = p11_kit_uri_get_pin_source(uri); source != nullptr) {
        ASSIGN_OR_RETURN(std::string pin, ReadPinFile(source));
        return Secret(std::move(pin));
    }
    if (const char* pin = std::getenv("BRIMOR_PKCS11_PIN"); pin != nullptr) return Secret(pin);
    return promptForPin(label);
}

// Leaves `loginSession` open on success, with or without a login, because findKey searches through
// it.
Status logIn(P11KitUri* uri, State& state, const CK_TOKEN_INFO& token) {
    const std::string label = field(token.label, sizeof token.label);
    // A locked PIN is refused before any try, so that none of the token's
    // tries is spent on it.
    if ((token.flags & CKF_USER_PIN_LOCKED) != 0) return Error("the user PIN of token \"" + label + "\" is locked");
    CK_RV rv = state.module->C_OpenSession(state.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &state.loginSession);
    if (rv != CKR_OK) {
        // The module may have written to the handle although it failed; the reset keeps the
        // destructor from closing a session that was never opened.
        state.loginSession = CK_INVALID_HANDLE;
        return Error("cannot open a session on token \"" + label + "\": " + rvText(rv));
    }
    if ((token.flags & CKF_LOGIN_REQUIRED) == 0) return {};
    // The token takes the PIN by its own means, such as a keypad on the reader, so a null PIN is
    // passed and none of the PIN sources is asked.
    if ((token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
        rv = state.module->C_Login(state.loginSession, CKU_USER, nullptr, 0);
    } else {
        // `pin` lives only in this branch: its destructor wipes it right after C_Login, before the
        // result is looked at. C_Login is called once and not repeated, so a wrong PIN costs one
        // of the token's tries.
        ASSIGN_OR_RETURN(Secret pin, pinFor(uri, label));
        rv = state.module->C_Login(state.loginSession, CKU_USER,
                                   reinterpret_cast<CK_UTF8CHAR*>(pin.text.data()), pin.text.size());
    }
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
        state.loggedIn = rv == CKR_OK;
        return {};
    }
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE)
        return Error("token \"" + label + "\" refused the PIN: " + rvText(rv));
    if (rv == CKR_PIN_LOCKED) return Error("the user PIN of token \"" + label + "\" is locked");
    return Error("cannot log in to token \"" + label + "\": " + rvText(rv));
}

// A token may offer a mechanism for verifying only, so being listed is not enough. One it does not
// know makes the query fail, which also counts as no.
bool signs(State& state, CK_MECHANISM_TYPE mechanism) {
    CK_MECHANISM_INFO info{};
    return state.module->C_GetMechanismInfo(state.slot, mechanism, &info) == CKR_OK && (info.flags & CKF_SIGN) != 0;
}

// The one private key the URI names, its kind and the mechanism to sign with.
Status findKey(P11KitUri* uri, State& state) {
    CK_FUNCTION_LIST* f = state.module;
    CK_ULONG n = 0;
    CK_ATTRIBUTE* named = p11_kit_uri_get_attributes(uri, &n);
    // Copies the attribute records but not the values they point to; those still belong to `uri`,
    // which must outlive the search.
    std::vector<CK_ATTRIBUTE> search(named, named + n);
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    bool hasClass = false;
    for (const CK_ATTRIBUTE& attribute : search) {
        if (attribute.type != CKA_CLASS) continue;
        hasClass = true;
        // A class value of the wrong size leaves `wanted` at 0, which is not CKO_PRIVATE_KEY, and
        // so is refused as well.
        CK_OBJECT_CLASS wanted = 0;
        if (attribute.ulValueLen == sizeof wanted) std::memcpy(&wanted, attribute.pValue, sizeof wanted);
        if (wanted != CKO_PRIVATE_KEY) return Error("the PKCS#11 URI names no private key: sign with type=private");
    }
    // A certificate and a public key often share the private key's label and id; without the class
    // they would match too and make the URI look ambiguous.
    if (!hasClass) search.push_back({CKA_CLASS, &privateKey, sizeof privateKey});
    CK_SESSION_HANDLE session = state.loginSession;
    CK_RV rv = f->C_FindObjectsInit(session, search.data(), search.size());
    if (rv != CKR_OK) return Error("cannot search the token: " + rvText(rv));
    CK_OBJECT_HANDLE keys[kMaxKeys] = {};
    CK_ULONG found = 0;
    rv = f->C_FindObjects(session, keys, kMaxKeys, &found);
    // Ends the search before the result is checked, because a session allows one active search at
    // a time and would otherwise keep this one after a failure.
    f->C_FindObjectsFinal(session);
    if (rv != CKR_OK) return Error("cannot search the token: " + rvText(rv));
    if (found == 0) return Error("no private key on the token matches the PKCS#11 URI");
    if (found > 1) {
        // With 2 to 15 matches the count is exact; at 16 the array is full and there may be more,
        // hence "many".
        return Error((found >= kMaxKeys ? "many" : std::to_string(found)) +
                     " private keys match the PKCS#11 URI; name one with object= or id=");
    }
    state.key = keys[0];

    CK_KEY_TYPE keyType = 0;
    CK_ATTRIBUTE typeAttribute{CKA_KEY_TYPE, &keyType, sizeof keyType};
    rv = f->C_GetAttributeValue(session, state.key, &typeAttribute, 1);
    if (rv != CKR_OK) return Error("cannot read the key's type: " + rvText(rv));
    if (keyType == CKK_RSA) {
        state.kind = KeyKind::kRsa;
        // Hashing on the token is preferred; the plain mechanism serves tokens that only pad and
        // sign, and Sign then does the hashing.
        if (signs(state, CKM_SHA256_RSA_PKCS)) {
            state.mechanism = CKM_SHA256_RSA_PKCS;
        } else if (signs(state, CKM_RSA_PKCS)) {
            state.mechanism = CKM_RSA_PKCS;  // over a DigestInfo made here
        } else {
            return Error("the token signs with neither CKM_SHA256_RSA_PKCS nor CKM_RSA_PKCS");
        }
        return {};
    }
    // Any other key signs with SM2 when the token offers the vendor's SM2
    // mechanism; whether it is the certificate's key is checked on a probe
    // before any file is signed.
    if (!signs(state, kVendorSm2Mechanism))
        return Error("the key on the token is not an RSA key, and the token offers no SM2 signing mechanism "
                     "(CKM_VENDOR_DEFINED + 1)");
    state.kind = KeyKind::kSm2;
    state.mechanism = kVendorSm2Mechanism;
    return {};
}

// The DER DigestInfo of SHA-256 before the digest itself.
constexpr unsigned char kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

}  // namespace

UriSigner::UriSigner(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because deleting a State needs its full definition, which the header does not have.
UriSigner::~UriSigner() = default;

KeyKind UriSigner::kind() const { return state_->kind; }

// The steps depend on each other: findToken needs the initialised module, logIn the chosen slot
// and the token's flags, and findKey the login session, since private keys are commonly hidden
// until login. An early return destroys `state`, which undoes the steps already taken.
Result<std::unique_ptr<UriSigner>> UriSigner::Open(const std::string& text) {
    std::unique_ptr<P11KitUri, UriDeleter> uri(p11_kit_uri_new());
    if (!uri) return Error("out of memory");
    int parsed = p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_ANY, uri.get());
    if (parsed != P11_KIT_URI_OK) {
        return Error(std::string("not a PKCS#11 URI: ") + p11_kit_uri_message(parsed) +
                     " (pkcs11:token=...;object=...?module-path=...)");
    }
    // Checked before any module is loaded, so a refused URI runs no module code.
    if (p11_kit_uri_get_pin_value(uri.get()) != nullptr)
        return Error("a PIN in the PKCS#11 URI (pin-value=) is visible to every user; use pin-source= or "
                     "BRIMOR_PKCS11_PIN");
    auto state = std::make_unique<State>();
    RETURN_IF_ERROR(loadModule(uri.get(), *state));
    ASSIGN_OR_RETURN(CK_TOKEN_INFO token, findToken(uri.get(), *state));
    RETURN_IF_ERROR(logIn(uri.get(), *state, token));
    RETURN_IF_ERROR(findKey(uri.get(), *state));
    return std::unique_ptr<UriSigner>(new UriSigner(std::move(state)));
}

Result<std::vector<uint8_t>> UriSigner::Sign(std::span<const uint8_t> data) {
    State& s = *state_;
    std::vector<uint8_t> input;
    // CKM_RSA_PKCS signs the bytes it is given without hashing them, so the input is built here:
    // the 19-byte prefix and the 32-byte hash, 51 bytes however long `data` is. The other
    // mechanisms get `data` whole and hash it on the token.
    if (s.mechanism == CKM_RSA_PKCS) {
        unsigned char hash[32];
        unsigned int hashLength = 0;
        if (EVP_Digest(data.data(), data.size(), hash, &hashLength, EVP_sha256(), nullptr) != 1)
            return Error("SHA-256 failed");
        input.assign(std::begin(kSha256DigestInfo), std::end(kSha256DigestInfo));
        input.insert(input.end(), hash, hash + hashLength);
    } else {
        input.assign(data.begin(), data.end());
    }
    // Without the module's own locking every call takes its turn; with it,
    // each signing has a session of its own for as long as it signs.
    std::unique_lock<std::mutex> serial(s.mutex, std::defer_lock);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    {
        // The pool and signing in turn share one mutex, which is not recursive. This guard must
        // therefore be gone before serial.lock() below, or the thread would deadlock on itself.
        std::lock_guard<std::mutex> pool(s.mutex);
        ASSIGN_OR_RETURN(session, s.takeSession());
    }
    if (!s.pooled) serial.lock();
    CK_MECHANISM mechanism{s.mechanism, nullptr, 0};
    std::vector<uint8_t> value(kMaxSignatureBytes);
    // Holds the buffer's capacity going in and the signature's size coming out: 256 for a 2048-bit
    // RSA key, so the 1024-byte buffer is then cut to 256.
    CK_ULONG length = value.size();
    // C_SignInit and C_Sign form one operation kept in the session. No other thread can slip in
    // between, because the session is out of `idle` until both are done.
    CK_RV rv = s.module->C_SignInit(session, &mechanism, s.key);
    if (rv == CKR_OK) rv = s.module->C_Sign(session, input.data(), input.size(), value.data(), &length);
    // Released before the guard below takes the same mutex.
    if (serial.owns_lock()) serial.unlock();
    {
        std::lock_guard<std::mutex> pool(s.mutex);
        // The session goes back after a failed signing too; otherwise each failure would strand an
        // open session until the signer goes.
        s.idle.push_back(session);
    }
    if (rv != CKR_OK) return Error("the token did not sign: " + rvText(rv));
    if (length > value.size()) return Error("the token's signature is too long");
    value.resize(length);
    return value;
}

}  // namespace pkcs11
