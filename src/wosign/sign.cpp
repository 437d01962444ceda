// One signature value in one complete PKCS#11 session.
#include <dlfcn.h>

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
// configured identifier and container; the first handle found goes to `*key`.
bool findKey(CK_FUNCTION_LIST_PTR f, CK_OBJECT_CLASS key_class, CK_OBJECT_HANDLE* key) {
    CK_BBOOL on_token = CK_TRUE;
    CK_ATTRIBUTE search[4] = {
        {CKA_CLASS, &key_class, sizeof key_class},
        {CKA_TOKEN, &on_token, sizeof on_token},
        {CKA_ID, _sign_info.id.data(), _sign_info.id.size()},
        {kContainerAttribute, _sign_info.container.data(), _sign_info.container.size()},
    };
    (void)f->C_FindObjectsInit(_sign_info.hSession, search, 4);
    CK_OBJECT_HANDLE handles[kMaxObjects] = {};
    CK_ULONG found = 0;
    CK_RV rv = f->C_FindObjects(_sign_info.hSession, handles, kMaxObjects, &found);
    f->C_FindObjectsFinal(_sign_info.hSession);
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

bool findKeys(CK_FUNCTION_LIST_PTR f) {
    _sign_info.hPublicKey = 0;
    _sign_info.hPrivateKey = 0;
    return findKey(f, CKO_PUBLIC_KEY, &_sign_info.hPublicKey) && findKey(f, CKO_PRIVATE_KEY, &_sign_info.hPrivateKey);
}

bool logout(CK_FUNCTION_LIST_PTR f) {
    CK_RV rv = f->C_Logout(_sign_info.hSession);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "[%s] C_Logout failed! ret %ld\n", "ERROR", static_cast<long>(rv));
        return false;
    }
    return true;
}

// Everything between the argument check and the clean-up. `*module` receives
// the library's functions once it is loaded, for the clean-up.
int signSteps(const uint8_t* data, size_t length, std::vector<uint8_t>* value, size_t* value_length,
              CK_FUNCTION_LIST_PTR* module) {
    if (!_sign_info.pin.present()) {
        std::fprintf(stderr, "[%s] pin wrong\n!", "ERROR");
        return kSignUnavailable;
    }
    _sign_info.hSession = 0;
    _sign_info.hPrivateKey = 0;
    _sign_info.hPublicKey = 0;
    _sign_info.pSlotList.reset();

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
    _sign_info.pSlotList.reset(new (std::nothrow) CK_SLOT_ID[count]());
    if (!_sign_info.pSlotList) {
        std::fprintf(stderr, "[%s] _sign_info.pSlotList alloc failed\n!", "ERROR");
        return kSignUnavailable;
    }
    rv = f->C_GetSlotList(CK_TRUE, _sign_info.pSlotList.get(), &count);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "[%s] cannot get slot! ret %ld\n", "ERROR", static_cast<long>(rv));
        return kSignUnavailable;
    }
    if (count == 0) {
        // The token went away between the two calls: there is no first slot.
        std::fprintf(stderr, "[%s] get no slot! ret %ld\n", "ERROR", 0L);
        return kSignUnavailable;
    }
    const CK_SLOT_ID slot = _sign_info.pSlotList[0];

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
    _sign_info.hSession = session;

    rv = f->C_Login(_sign_info.hSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(_sign_info.pin.data()),
                    _sign_info.pin.size());
    if (rv != CKR_OK) {
        std::fprintf(stderr, "[%s] C_Login failed! ret %ld\n", "ERROR", static_cast<long>(rv));
        return kSignLoginRefused;
    }

    if (!findKeys(f)) {
        logout(f);
        return kSignKeyNotFound;
    }

    rv = f->C_SignInit(_sign_info.hSession, &_sign_info.mechanism, _sign_info.hPrivateKey);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "[%s] failed to init wosign sign: %lu\n", "ERROR", static_cast<unsigned long>(rv));
        logout(f);
        return kSignFailed;
    }

    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kSignatureBufferSize]());
    if (!buffer) {
        logout(f);
        return kSignFailed;
    }
    CK_ULONG signature_length = kSignatureBufferSize;
    rv = f->C_Sign(_sign_info.hSession, const_cast<CK_BYTE_PTR>(data), length, buffer.get(), &signature_length);
    if (rv == CKR_OK && signature_length > kSignatureBufferSize) {
        // A library that reports more than it could have written is not believed.
        rv = CKR_BUFFER_TOO_SMALL;
    }
    if (rv != CKR_OK) {
        std::fprintf(stderr, "[%s] failed to wosign sign: %lu\n", "ERROR", static_cast<unsigned long>(rv));
        buffer.reset();
        logout(f);
        return kSignFailed;
    }

    *value_length = signature_length;
    if (!logout(f)) return kSignLogoutFailed;
    value->assign(buffer.get(), buffer.get() + signature_length);
    return kSignOk;
}

// Releases the PIN, container, identifier and slot list, closes the session
// and finalises the library (when it was loaded).
void cleanUp(CK_FUNCTION_LIST_PTR f) {
    _sign_info.pin.Clear();
    _sign_info.container.Clear();
    _sign_info.id.Clear();
    _sign_info.pSlotList.reset();
    if (f != nullptr) {
        if (_sign_info.hSession != 0) f->C_CloseSession(_sign_info.hSession);
        f->C_Finalize(nullptr);
    }
    _sign_info.hSession = 0;
}

}  // namespace

int wosign_sign(const uint8_t* data, size_t length, std::vector<uint8_t>* value, size_t* value_length) {
    if (data == nullptr || length == 0 || value == nullptr || value_length == nullptr) return kSignUnavailable;
    CK_FUNCTION_LIST_PTR module = nullptr;
    const int code = signSteps(data, length, value, value_length, &module);
    cleanUp(module);
    return code;
}

}  // namespace wosign
