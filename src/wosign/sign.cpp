// Signature values through the PKCS#11 library: wosign_sign makes one in a
// complete session of its own, a TokenSession logs in once and makes many.
// Both go through the same steps: logIn, signValue, logout, cleanUp.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "base/settings.h"
#include "wosign/wosign.h"

namespace wosign {
namespace {

constexpr CK_ULONG kMaxObjects = 255;
constexpr CK_ULONG kSignatureBufferSize = 2048;
// The vendor attribute holding the container name.
constexpr CK_ATTRIBUTE_TYPE kContainerAttribute = CKA_VENDOR_DEFINED + 1;

// Opens the PKCS#11 library named by the BRIMOR_PKCS11_MODULE setting (once
// per name; it stays loaded, as a linked library would) and returns its
// function list, or null after an "[ERROR]" line.
CK_FUNCTION_LIST_PTR loadModule() {
    static std::map<std::string, void*> handles;
    const std::string path = base::settings::Pkcs11Module();
    if (path.empty()) {
        std::fprintf(stderr, "[%s] failed to load PKCS#11 module: no module named\n", "ERROR");
        return nullptr;
    }
    void* handle = nullptr;
    if (auto it = handles.find(path); it != handles.end()) {
        handle = it->second;
    } else {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* reason = dlerror();
            std::fprintf(stderr, "[%s] failed to load PKCS#11 module: %s\n", "ERROR",
                         reason != nullptr ? reason : path.c_str());
            return nullptr;
        }
        handles.emplace(path, handle);
    }
    dlerror();
    auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (get_function_list == nullptr) {
        std::fprintf(stderr, "[%s] failed to load PKCS#11 module: %s: no C_GetFunctionList\n", "ERROR",
                     path.c_str());
        return nullptr;
    }
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_RV rv = get_function_list(&functions);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "[%s] C_GetFunctionList failed! ret %ld\n", "ERROR", static_cast<long>(rv));
        return nullptr;
    }
    if (functions == nullptr) {
        std::fprintf(stderr, "[%s] failed to load PKCS#11 module: %s: no function list\n", "ERROR", path.c_str());
        return nullptr;
    }
    const struct {
        const char* name;
        bool present;
    } required[] = {
        {"C_Initialize", functions->C_Initialize != nullptr},
        {"C_Finalize", functions->C_Finalize != nullptr},
        {"C_GetSlotList", functions->C_GetSlotList != nullptr},
        {"C_GetTokenInfo", functions->C_GetTokenInfo != nullptr},
        {"C_OpenSession", functions->C_OpenSession != nullptr},
        {"C_CloseSession", functions->C_CloseSession != nullptr},
        {"C_Login", functions->C_Login != nullptr},
        {"C_Logout", functions->C_Logout != nullptr},
        {"C_FindObjectsInit", functions->C_FindObjectsInit != nullptr},
        {"C_FindObjects", functions->C_FindObjects != nullptr},
        {"C_FindObjectsFinal", functions->C_FindObjectsFinal != nullptr},
        {"C_SignInit", functions->C_SignInit != nullptr},
        {"C_Sign", functions->C_Sign != nullptr},
    };
    for (const auto& function : required) {
        if (!function.present) {
            std::fprintf(stderr, "[%s] failed to load PKCS#11 module: %s: no %s\n", "ERROR", path.c_str(),
                         function.name);
            return nullptr;
        }
    }
    return functions;
}

// Searches the token for the key object of class `key_class` with the
// identifier and container of `info`; the first handle found goes to `*key`.
bool findKey(CK_FUNCTION_LIST_PTR f, SignInfo& info, CK_OBJECT_CLASS key_class, CK_OBJECT_HANDLE* key) {
    CK_BBOOL on_token = CK_TRUE;
    CK_ATTRIBUTE search[4] = {
        {CKA_CLASS, &key_class, sizeof key_class},
        {CKA_TOKEN, &on_token, sizeof on_token},
        {CKA_ID, info.id.data(), info.id.size()},
        {kContainerAttribute, info.container.data(), info.container.size()},
    };
    (void)f->C_FindObjectsInit(info.hSession, search, 4);
    CK_OBJECT_HANDLE handles[kMaxObjects] = {};
    CK_ULONG found = 0;
    CK_RV rv = f->C_FindObjects(info.hSession, handles, kMaxObjects, &found);
    f->C_FindObjectsFinal(info.hSession);
    const bool is_public = key_class == CKO_PUBLIC_KEY;
    if (rv != CKR_OK || found == 0) {
        if (is_public) {
            std::fprintf(stderr, "[%s] no public key found: 0x%lx!!\n", "ERROR", static_cast<unsigned long>(rv));
        } else {
            std::fprintf(stderr, "[%s] no private key found: 0x%lx!!\n", "ERROR", static_cast<unsigned long>(rv));
        }
        return false;
    }
    *key = handles[0];
    if (is_public) {
        std::fprintf(stderr, "[%s] \n%lu, public key object found.\n", "INFO", static_cast<unsigned long>(found));
    } else {
        std::fprintf(stderr, "[%s] \n%lu private key object found.\n", "INFO", static_cast<unsigned long>(found));
    }
    return true;
}

bool findKeys(CK_FUNCTION_LIST_PTR f, SignInfo& info) {
    info.hPublicKey = 0;
    info.hPrivateKey = 0;
    return findKey(f, info, CKO_PUBLIC_KEY, &info.hPublicKey) && findKey(f, info, CKO_PRIVATE_KEY, &info.hPrivateKey);
}

bool logout(CK_FUNCTION_LIST_PTR f, SignInfo& info) {
    CK_RV rv = f->C_Logout(info.hSession);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "[%s] C_Logout failed! ret %ld\n", "ERROR", static_cast<long>(rv));
        return false;
    }
    return true;
}

// From the PIN check to the keys: loads the library, initialises it, opens a
// session on the first slot with a token, refuses a locked PIN, logs in and
// finds the public and private key of `info`. On kSignOk the session is logged
// in; a failed key search logs out again. `*module` receives the library's
// functions once it is loaded, for the clean-up.
int logIn(SignInfo& info, CK_FUNCTION_LIST_PTR* module) {
    if (!info.pin.present()) {
        std::fprintf(stderr, "[%s] pin wrong\n!", "ERROR");
        return kSignUnavailable;
    }
    info.hSession = 0;
    info.hPrivateKey = 0;
    info.hPublicKey = 0;
    info.pSlotList.reset();

    CK_FUNCTION_LIST_PTR f = loadModule();
    if (f == nullptr) return kSignUnavailable;
    *module = f;

    CK_RV rv = f->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "[%s] C_Initialize failed! ret %ld\n", "ERROR", static_cast<long>(rv));
        return kSignUnavailable;
    }

    CK_ULONG count = 0;
    rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "[%s] C_GetSlotList failed! ret %ld\n", "ERROR", static_cast<long>(rv));
        return kSignUnavailable;
    }
    if (count == 0) {
        std::fprintf(stderr, "[%s] get no slot! ret %ld\n", "ERROR", 0L);
        return kSignUnavailable;
    }
    info.pSlotList.reset(new (std::nothrow) CK_SLOT_ID[count]());
    if (!info.pSlotList) {
        std::fprintf(stderr, "[%s] _sign_info.pSlotList alloc failed\n!", "ERROR");
        return kSignUnavailable;
    }
    rv = f->C_GetSlotList(CK_TRUE, info.pSlotList.get(), &count);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "[%s] cannot get slot! ret %ld\n", "ERROR", static_cast<long>(rv));
        return kSignUnavailable;
    }
    if (count == 0) {
        // The token went away between the two calls: there is no first slot.
        std::fprintf(stderr, "[%s] get no slot! ret %ld\n", "ERROR", 0L);
        return kSignUnavailable;
    }
    const CK_SLOT_ID slot = info.pSlotList[0];

    CK_TOKEN_INFO token_info;
    std::memset(&token_info, 0, sizeof token_info);
    rv = f->C_GetTokenInfo(slot, &token_info);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "[%s] C_GetTokenInfo failed! ret %ld\n", "ERROR", static_cast<long>(rv));
        return kSignUnavailable;
    }
    // A locked PIN is never tried: a login would cost one of the token's retries.
    if ((token_info.flags & CKF_USER_PIN_LOCKED) != 0) {
        std::fprintf(stderr, "[%s] tokenInfo.flags&CKF_USER_PIN_LOCKED \n", "ERROR");
        return kSignUnavailable;
    }

    CK_SESSION_HANDLE session = 0;
    rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "[%s] C_OpenSession failed! ret %ld\n", "ERROR", static_cast<long>(rv));
        return kSignUnavailable;
    }
    info.hSession = session;

    rv = f->C_Login(info.hSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(info.pin.data()),
                    info.pin.size());
    if (rv != CKR_OK) {
        std::fprintf(stderr, "[%s] C_Login failed! ret %ld\n", "ERROR", static_cast<long>(rv));
        return kSignLoginRefused;
    }

    if (!findKeys(f, info)) {
        logout(f, info);
        return kSignKeyNotFound;
    }
    return kSignOk;
}

// C_SignInit and C_Sign in the logged-in session of `info`. On kSignOk
// `*buffer` holds the value, `*signature_length` bytes long; otherwise the
// module's "[ERROR]" line (if any) is printed and the session stays logged in.
int signValue(CK_FUNCTION_LIST_PTR f, SignInfo& info, const uint8_t* data, size_t length,
              std::unique_ptr<uint8_t[]>* buffer, CK_ULONG* signature_length) {
    CK_RV rv = f->C_SignInit(info.hSession, &info.mechanism, info.hPrivateKey);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "[%s] failed to init wosign sign: %lu\n", "ERROR", static_cast<unsigned long>(rv));
        return kSignFailed;
    }

    buffer->reset(new (std::nothrow) uint8_t[kSignatureBufferSize]());
    if (!*buffer) return kSignFailed;
    *signature_length = kSignatureBufferSize;
    rv = f->C_Sign(info.hSession, const_cast<CK_BYTE_PTR>(data), length, buffer->get(), signature_length);
    if (rv == CKR_OK && *signature_length > kSignatureBufferSize) {
        // A library that reports more than it could have written is not believed.
        rv = CKR_BUFFER_TOO_SMALL;
    }
    if (rv != CKR_OK) {
        std::fprintf(stderr, "[%s] failed to wosign sign: %lu\n", "ERROR", static_cast<unsigned long>(rv));
        buffer->reset();
        return kSignFailed;
    }
    return kSignOk;
}

// Everything between the argument check and the clean-up of wosign_sign.
// `*module` receives the library's functions once it is loaded, for the
// clean-up.
int signSteps(const uint8_t* data, size_t length, std::vector<uint8_t>* value, size_t* value_length,
              CK_FUNCTION_LIST_PTR* module) {
    const int code = logIn(_sign_info, module);
    if (code != kSignOk) return code;
    CK_FUNCTION_LIST_PTR f = *module;
    std::unique_ptr<uint8_t[]> buffer;
    CK_ULONG signature_length = 0;
    if (signValue(f, _sign_info, data, length, &buffer, &signature_length) != kSignOk) {
        buffer.reset();
        logout(f, _sign_info);
        return kSignFailed;
    }
    *value_length = signature_length;
    if (!logout(f, _sign_info)) return kSignLogoutFailed;
    value->assign(buffer.get(), buffer.get() + signature_length);
    return kSignOk;
}

// Releases the PIN, container, identifier and slot list of `info`, closes its
// session and finalises the library (when it was loaded).
void cleanUp(CK_FUNCTION_LIST_PTR f, SignInfo& info) {
    info.pin.Clear();
    info.container.Clear();
    info.id.Clear();
    info.pSlotList.reset();
    if (f != nullptr) {
        if (info.hSession != 0) f->C_CloseSession(info.hSession);
        f->C_Finalize(nullptr);
    }
    info.hSession = 0;
}

// Set while a TokenSession holds the library. A library is initialised once
// per process: a second session would see its C_Initialize refused and then
// finalise the library under the first one.
std::atomic<bool> session_open{false};

}  // namespace

int wosign_sign(const uint8_t* data, size_t length, std::vector<uint8_t>* value, size_t* value_length) {
    if (data == nullptr || length == 0 || value == nullptr || value_length == nullptr) return kSignUnavailable;
    CK_FUNCTION_LIST_PTR module = nullptr;
    const int code = signSteps(data, length, value, value_length, &module);
    cleanUp(module, _sign_info);
    return code;
}

base::Result<std::unique_ptr<TokenSession>> TokenSession::Open(const std::string& configPath) {
    std::unique_ptr<_wosign_sign_config_> config = load_wosign_config(configPath.c_str());
    std::unique_ptr<TokenSession> session(new TokenSession());
    if (wosign_config_init(config.get(), &session->info_) != 0) return base::Error("failed to init environment");
    if (session_open.exchange(true)) {
        std::fprintf(stderr, "[%s] a token session is already open\n", "ERROR");
        return base::Error("failed to signature");
    }
    session->holds_library_ = true;
    if (logIn(session->info_, &session->module_) != kSignOk) return base::Error("failed to signature");
    session->logged_in_ = true;
    // The token knows us now: the PIN is not kept for the session's life.
    session->info_.pin.Clear();
    return session;
}

base::Result<std::vector<uint8_t>> TokenSession::Sign(std::span<const uint8_t> data) {
    if (data.empty()) return base::Error("failed to signature");
    // The library receives storage of its own, not the caller's bytes.
    std::vector<uint8_t> copy(data.begin(), data.end());
    copy.push_back(0);
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<uint8_t[]> buffer;
    CK_ULONG length = 0;
    if (signValue(module_, info_, copy.data(), data.size(), &buffer, &length) != kSignOk) {
        return base::Error("failed to signature");
    }
    return std::vector<uint8_t>(buffer.get(), buffer.get() + length);
}

TokenSession::~TokenSession() {
    if (logged_in_) logout(module_, info_);
    cleanUp(module_, info_);
    if (holds_library_) session_open.store(false);
}

}  // namespace wosign
