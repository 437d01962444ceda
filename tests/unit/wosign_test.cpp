// Signing through the PKCS#11 test token: every return code, message and
// clean-up path of the hardware-key module, one value per session and many
// values in one TokenSession.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/token/token.h"
#include "support/testsupport.h"
#include "wosign/wosign.h"

namespace {

// Writes a configuration file only its owner can read, as the signers
// require of a file that holds a PIN.
std::string writePrivate(const testsupport::TestDir& dir, const std::string& name, const std::string& text) {
    // dir.Write picks the mode of a new file, so the owner-only mode is set afterwards. Without it
    // a group- or world-readable file holding a PIN could be refused at load, and the tests would
    // fail before reaching the token.
    const std::string path = dir.Write(name, text);
    ::chmod(path.c_str(), 0600);
    return path;
}

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testtoken::KeyKind;

// The 17 calls of one successful signing, in order. Tests cut it by position: the first 12 end
// with the second key search, the first 13 include C_SignInit. A call added or moved here shifts
// those cuts. C_GetSlotList appears twice because it is asked first for the count and then for the
// list.
const std::vector<std::string> kFullSession = {
    "C_Initialize",      "C_GetSlotList",      "C_GetSlotList", "C_GetTokenInfo",    "C_OpenSession",
    "C_Login",           "C_FindObjectsInit",  "C_FindObjects", "C_FindObjectsFinal", "C_FindObjectsInit",
    "C_FindObjects",     "C_FindObjectsFinal", "C_SignInit",    "C_Sign",            "C_Logout",
    "C_CloseSession",    "C_Finalize",
};

// What a successful key lookup prints, compared byte for byte. The comma after the 1 stands in the
// public key's line and not in the private key's.
const std::string kFoundBoth = "[INFO] \n1, public key object found.\n[INFO] \n1 private key object found.\n";

// The first list is taken by value, so the append works on a copy: concat(kFullSession,
// kFullSession) yields 34 names and leaves the constant as it was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The iterator pair picks the range constructor, so the result holds exactly the characters of the
// text, with no terminating zero byte.
std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The signing state is global to the process, so the fixture clears it before and after each test.
// The usual path of a test is to change fields of `token`, call token.Write(), then call Sign,
// which loads a configuration and signs once.
class WosignSignTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        // The PIN is set before Install. It is an unusual text on purpose of the searches below: a
        // short one such as 1234 could turn up in a message or trace line by chance.
        token.pin = "s3cr3t-PIN";
        token.Install();
    }
    void TearDown() override {
        Reset();
        ::unsetenv("BRIMOR_PKCS11_MODULE");
        ::unsetenv("BRIMOR_TEST_TOKEN_CONFIG");
    }
    // The slot list and the session handle are left alone here; ExpectCleanedUp checks that the
    // module itself has released them.
    static void Reset() {
        wosign::_sign_info.pin.Clear();
        wosign::_sign_info.container.Clear();
        wosign::_sign_info.id.Clear();
        wosign::_sign_info.mechanism = CK_MECHANISM{0, nullptr, 0};
        // An empty path makes initWTCrypto read the last file again, so a path kept from an
        // earlier test would point into that test's directory.
        wosign::wosign_conf_file.clear();
    }

    struct Outcome {
        // 99 is none of the codes the tests expect (0 and -1 to -5), so an outcome that was never
        // filled in cannot pass for a result.
        int code = 99;
        std::vector<uint8_t> value;
        size_t length = 0;
        std::string err;
    };

    // Loads `conf` (a configuration text) into the signing state and signs
    // `data` with wosign_sign.
    Outcome Sign(const std::string& conf, const std::vector<uint8_t>& message) {
        // The name is the same on each call, so a second Sign overwrites the first configuration.
        // The path stays remembered, which lets tests call initWTCrypto("") afterwards to load the
        // same text again.
        const std::string path = writePrivate(token.dir(), "wosign.conf", conf);
        EXPECT_TRUE(wosign::initWTCrypto(path));
        return SignLoaded(message);
    }
    // Signs with whatever state is loaded. Called after a signing without a new initWTCrypto, it
    // meets a state without a PIN.
    Outcome SignLoaded(const std::vector<uint8_t>& message) {
        Outcome outcome;
        CaptureStderr();
        outcome.code = wosign::wosign_sign(message.data(), message.size(), &outcome.value, &outcome.length);
        outcome.err = GetCapturedStderr();
        // Checked on each signing, failures included, since an error message is the likeliest
        // place for a PIN to leak. npos means the text was not found.
        EXPECT_EQ(outcome.err.find(token.pin), std::string::npos) << "the PIN was printed";
        return outcome;
    }
    // After every signing attempt the module holds no PIN, container,
    // identifier, slot list or session.
    void ExpectCleanedUp() {
        // These are EXPECT checks, so one leftover does not hide the others.
        EXPECT_FALSE(wosign::_sign_info.pin.present());
        EXPECT_FALSE(wosign::_sign_info.container.present());
        EXPECT_FALSE(wosign::_sign_info.id.present());
        EXPECT_EQ(wosign::_sign_info.pSlotList, nullptr);
        EXPECT_EQ(wosign::_sign_info.hSession, 0u);
    }

    testtoken::TestToken token;
    // 36 bytes long, which is the length the C_Sign line of the trace must show.
    const std::vector<uint8_t> data = bytes("the signed attributes of a container");
};

// One value signed with each of the token's keys: the value the key makes
// (RSA PKCS#1 v1.5, or SM2 as r || s), and what the token was asked, call by
// call.
struct KeyCase {
    const char* name;
    KeyKind kind;
    // 256 bytes for the RSA value; 64 for SM2, which is r and s at 32 bytes each.
    size_t length;
    // The arguments are the key, the message and the signature, in that order.
    bool (*verifies)(EVP_PKEY*, std::span<const uint8_t>, std::span<const uint8_t>);
    // Each entry reads type/length=value: 0x102/9=rsa-key-1 is the PKCS#11 attribute CKA_ID with
    // its nine bytes, and 0x80000001/13=rsa-container carries the container name.
    std::string objects;  // the key's attributes the objects are looked up by
    std::string signInit;
};

const KeyCase kKeyCases[] = {
    {"Rsa", KeyKind::kRsa, 256, testtoken::VerifyRsa, "0x102/9=rsa-key-1 0x80000001/13=rsa-container",
     "C_SignInit mechanism=0x40 key=2 -> 0x0"},
    {"Sm2", KeyKind::kSm2, 64, testtoken::VerifySm2, "0x102/9=sm2-key-1 0x80000001/13=sm2-container",
     "C_SignInit mechanism=0x80000001 key=4 -> 0x0"},
};

// WithParamInterface adds the parameter to the existing fixture, so these tests share its set-up
// and helpers with the plain TEST_F ones.
class WosignKeySignTest : public WosignSignTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(WosignKeySignTest, SignsWithTheKey) {
    const KeyCase& c = GetParam();
    Outcome out = Sign(token.WosignConf(c.kind), data);
    // A failure ends the test here, because the checks below need a value.
    ASSERT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(out.err, kFoundBoth);
    EXPECT_EQ(out.length, c.length);
    ASSERT_EQ(out.value.size(), c.length);
    EXPECT_TRUE(c.verifies(token.Key(c.kind), data, out.value));
    // Flipping one bit of the message must make the check fail; otherwise a verifier that accepts
    // anything would let the test pass.
    auto other = data;
    other.back() ^= 1;
    EXPECT_FALSE(c.verifies(token.Key(c.kind), other, out.value));
    ExpectCleanedUp();
    for (const std::string& line : token.Calls()) EXPECT_EQ(line.find(token.pin), std::string::npos) << line;

    const std::string size = std::to_string(data.size());
    // The whole trace is compared, so an extra, missing or reordered call fails. Flags 0x6 are
    // CKF_RW_SESSION (2) and CKF_SERIAL_SESSION (4) together. The searches differ in the class, 2
    // for the public key and 3 for the private one, with the same identifier and container. C_Sign
    // is offered room for 2048 bytes in a single call, with no earlier call to ask for the length.
    EXPECT_EQ(token.Calls(), (std::vector<std::string>{
                                 "C_Initialize -> 0x0",
                                 "C_GetSlotList present=1 count -> 0x0",
                                 "C_GetSlotList present=1 list -> 0x0",
                                 "C_GetTokenInfo slot=1 -> 0x0",
                                 "C_OpenSession slot=1 flags=0x6 -> 0x0",
                                 "C_Login user=1 -> 0x0",
                                 "C_FindObjectsInit 0x0/8=2 0x1/1=1 " + c.objects + " -> 0x0",
                                 "C_FindObjects max=255 found=1 -> 0x0",
                                 "C_FindObjectsFinal -> 0x0",
                                 "C_FindObjectsInit 0x0/8=3 0x1/1=1 " + c.objects + " -> 0x0",
                                 "C_FindObjects max=255 found=1 -> 0x0",
                                 "C_FindObjectsFinal -> 0x0",
                                 c.signInit,
                                 "C_Sign length=" + size + " room=2048 -> 0x0",
                                 "C_Logout -> 0x0",
                                 "C_CloseSession session=1 -> 0x0",
                                 "C_Finalize -> 0x0",
                             }));
}

// The generator replaces the index in the test name, giving
// Keys/WosignKeySignTest.SignsWithTheKey/Rsa. Such names must be unique and hold nothing but
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, WosignKeySignTest, ::testing::ValuesIn(kKeyCases),
                         [](const auto& key) { return std::string(key.param.name); });

TEST_F(WosignSignTest, SignatureWTDeliversTheValue) {
    for (KeyKind kind : {KeyKind::kRsa, KeyKind::kSm2}) {
        SCOPED_TRACE(kind == KeyKind::kRsa ? "RSA" : "SM2");
        // Loaded anew for each key, since a signing leaves no PIN or names behind.
        ASSERT_TRUE(wosign::initWTCrypto(token.WriteWosignConf(kind)));
        CaptureStderr();
        auto value = wosign::signatureWT(data);
        const std::string err = GetCapturedStderr();
        ASSERT_TRUE(value) << err;
        EXPECT_EQ(err, kFoundBoth);
        if (kind == KeyKind::kRsa) {
            EXPECT_TRUE(testtoken::VerifyRsa(token.Key(kind), data, *value));
        } else {
            EXPECT_TRUE(testtoken::VerifySm2(token.Key(kind), data, *value));
        }
        ExpectCleanedUp();
    }
}

// The first signing clears the PIN, so the second stops at the PIN check, before C_Initialize. The
// message is the one for a missing PIN; its line feed comes before the exclamation mark.
TEST_F(WosignSignTest, EverySignatureNeedsAFreshInit) {
    ASSERT_EQ(Sign(token.WosignConf(KeyKind::kRsa), data).code, 0);
    token.Write();  // empties the trace
    Outcome again = SignLoaded(data);
    EXPECT_EQ(again.code, -1);
    EXPECT_EQ(again.err, "[ERROR] pin wrong\n!");
    EXPECT_TRUE(token.Calls().empty());
    ExpectCleanedUp();

    CaptureStderr();
    auto value = wosign::signatureWT(data);
    // signatureWT prints the same line as wosign_sign but returns one general message in place of
    // the code.
    EXPECT_EQ(GetCapturedStderr(), "[ERROR] pin wrong\n!");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), "failed to signature");
}

TEST_F(WosignSignTest, NoDataIsRefusedBeforeAnythingElse) {
    ASSERT_TRUE(wosign::initWTCrypto(token.WriteWosignConf(KeyKind::kRsa)));
    std::vector<uint8_t> value;
    // 7 is a marker: if a refused call wrote to the length, even a zero, the check below would
    // notice.
    size_t length = 7;
    const uint8_t byte = 0;
    CaptureStderr();
    // Each call breaks one argument and leaves the others usable: null data, zero size, no place
    // for the value, no place for the length. So each check is proven by itself.
    EXPECT_EQ(wosign::wosign_sign(nullptr, 10, &value, &length), -1);
    EXPECT_EQ(wosign::wosign_sign(&byte, 0, &value, &length), -1);
    EXPECT_EQ(wosign::wosign_sign(&byte, 1, nullptr, &length), -1);
    EXPECT_EQ(wosign::wosign_sign(&byte, 1, &value, nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(length, 7u);
    EXPECT_TRUE(token.Calls().empty());
    // The loaded configuration is still there for a real signing.
    EXPECT_TRUE(wosign::_sign_info.pin.present());

    CaptureStderr();
    // An empty span takes the same silent refusal, here reported through the result.
    auto result = wosign::signatureWT({});
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to signature");
}

TEST_F(WosignSignTest, AWrongPinIsRefusedWithoutLogout) {
    std::string conf = token.WosignConf(KeyKind::kRsa);
    // Swaps the PIN inside the finished text and keeps container, identifier and mechanism right,
    // so the login is the one step that can fail.
    conf.replace(conf.find(token.pin), token.pin.size(), "wrong-pin");
    Outcome out = Sign(conf, data);
    EXPECT_EQ(out.code, -2);
    // 160 is 0xa0, CKR_PIN_INCORRECT. The login never took effect, so there is nothing to log out
    // of, but the session was opened and the library initialised, and both are undone.
    EXPECT_EQ(out.err, "[ERROR] C_Login failed! ret 160\n");
    EXPECT_TRUE(out.value.empty());
    EXPECT_EQ(token.CallNames(), (std::vector<std::string>{"C_Initialize", "C_GetSlotList", "C_GetSlotList",
                                                           "C_GetTokenInfo", "C_OpenSession", "C_Login",
                                                           "C_CloseSession", "C_Finalize"}));
    EXPECT_EQ(token.Count("C_Logout"), 0u);
    ExpectCleanedUp();
}

TEST_F(WosignSignTest, ALockedPinIsNeverTried) {
    token.locked = true;
    // Write hands the changed fields to the test module and starts an empty trace; a field changed
    // without it would have no effect on the next signing.
    token.Write();
    Outcome out = Sign(token.WosignConf(KeyKind::kRsa), data);
    EXPECT_EQ(out.code, -1);
    // The flag comes from C_GetTokenInfo, before a session exists, so the way out is C_Finalize
    // alone.
    EXPECT_EQ(out.err, "[ERROR] tokenInfo.flags&CKF_USER_PIN_LOCKED \n");
    EXPECT_EQ(token.Count("C_Login"), 0u);
    EXPECT_EQ(token.CallNames(), (std::vector<std::string>{"C_Initialize", "C_GetSlotList", "C_GetSlotList",
                                                           "C_GetTokenInfo", "C_Finalize"}));
    ExpectCleanedUp();
}

TEST_F(WosignSignTest, ThePinKeepsItsCarriageReturn) {
    // A CR LF configuration file gives a PIN ending in a carriage return: it
    // matches a token whose PIN has one, and no other.
    std::string conf = "pin:" + token.pin + "\r\ncontainer:rsa-container\nid:rsa-key-1\nalgorithm:40\n";
    EXPECT_EQ(Sign(conf, data).code, -2);
    token.pin += "\r";
    token.Write();
    EXPECT_EQ(Sign(conf, data).code, 0);
}

TEST_F(WosignSignTest, NoTokenNoSlot) {
    token.tokens = 0;
    token.Write();
    Outcome out = Sign(token.WosignConf(KeyKind::kRsa), data);
    EXPECT_EQ(out.code, -1);
    // The call itself succeeds, hence ret 0; it is the count of zero that fails the signing. No
    // second C_GetSlotList follows, as there is no list to fetch.
    EXPECT_EQ(out.err, "[ERROR] get no slot! ret 0\n");
    EXPECT_EQ(token.CallNames(), (std::vector<std::string>{"C_Initialize", "C_GetSlotList", "C_Finalize"}));
    ExpectCleanedUp();
}

TEST_F(WosignSignTest, OnlyTheFirstSlotIsUsed) {
    // The second slot holds a locked token without keys.
    token.tokens = 2;
    token.Write();
    Outcome out = Sign(token.WosignConf(KeyKind::kSm2), data);
    // Must hold before the fixed positions 3 and 4 of the trace are read below.
    ASSERT_EQ(out.code, 0) << out.err;
    EXPECT_TRUE(testtoken::VerifySm2(token.Key(KeyKind::kSm2), data, out.value));
    for (const std::string& line : token.Calls()) {
        EXPECT_EQ(line.find("slot=2"), std::string::npos) << line;
    }
    EXPECT_EQ(token.Calls()[3], "C_GetTokenInfo slot=1 -> 0x0");
    EXPECT_EQ(token.Calls()[4], "C_OpenSession slot=1 flags=0x6 -> 0x0");
}

// Identifier and container must both match one object: rsa-key-1 in sm2-container finds nothing
// although each exists. The 0x0 in the message is the search's return code, so the search worked
// and found no object.
TEST_F(WosignSignTest, MissingKeysAreReportedAfterLogout) {
    struct Case {
        const char* name;
        std::string conf;
        bool no_public, no_private, no_keys;
        std::string err;
        // The public key is looked up first and its absence ends the search, so one search is
        // expected; with the private key missing there are two.
        size_t searches;
    } cases[] = {
        {"other container",
         "pin:" + token.pin + "\ncontainer:no-such-container\nid:rsa-key-1\nalgorithm:40\n",
         false, false, false, "[ERROR] no public key found: 0x0!!\n", 1},
        {"other identifier",
         "pin:" + token.pin + "\ncontainer:rsa-container\nid:sm2-key-1\nalgorithm:40\n",
         false, false, false, "[ERROR] no public key found: 0x0!!\n", 1},
        {"container of the other key",
         "pin:" + token.pin + "\ncontainer:sm2-container\nid:rsa-key-1\nalgorithm:40\n",
         false, false, false, "[ERROR] no public key found: 0x0!!\n", 1},
        {"no keys", token.WosignConf(KeyKind::kRsa), false, false, true, "[ERROR] no public key found: 0x0!!\n", 1},
        {"no public key", token.WosignConf(KeyKind::kRsa), true, false, false,
         "[ERROR] no public key found: 0x0!!\n", 1},
        {"no private key", token.WosignConf(KeyKind::kRsa), false, true, false,
         "[INFO] \n1, public key object found.\n[ERROR] no private key found: 0x0!!\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three switches are set in each round, so none carries over from the round before.
        token.no_public = c.no_public;
        token.no_private = c.no_private;
        token.no_keys = c.no_keys;
        token.Write();
        Outcome out = Sign(c.conf, data);
        EXPECT_EQ(out.code, -4);
        EXPECT_EQ(out.err, c.err);
        std::vector<std::string> expected = {"C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_GetTokenInfo",
                                             "C_OpenSession", "C_Login"};
        // Each search adds its three calls, and C_FindObjectsFinal is among them even when nothing
        // was found.
        for (size_t i = 0; i < c.searches; ++i) {
            expected = concat(expected, {"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"});
        }
        expected = concat(expected, {"C_Logout", "C_CloseSession", "C_Finalize"});
        EXPECT_EQ(token.CallNames(), expected);
        ExpectCleanedUp();
    }
}

TEST_F(WosignSignTest, AFailedLogoutWithholdsTheValue) {
    token.logout_fails = true;
    token.Write();
    Outcome out = Sign(token.WosignConf(KeyKind::kRsa), data);
    EXPECT_EQ(out.code, -3);
    // The failure comes after a good C_Sign, so both keys are reported first. 48 is 0x30,
    // CKR_DEVICE_ERROR. The trace below is still a full session: the failed logout does not stop
    // C_CloseSession and C_Finalize.
    EXPECT_EQ(out.err, kFoundBoth + "[ERROR] C_Logout failed! ret 48\n");
    EXPECT_EQ(out.length, 256u);  // the length is delivered, the value is not
    EXPECT_TRUE(out.value.empty());
    EXPECT_EQ(token.CallNames(), kFullSession);
    ExpectCleanedUp();

    // The failed signing cleared the state; the empty path loads the same file again.
    ASSERT_TRUE(wosign::initWTCrypto(""));
    CaptureStderr();
    auto value = wosign::signatureWT(data);
    GetCapturedStderr();
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), "failed to signature");

    // On the way out of a failed key search the logout's failure is printed
    // but the code stays that of the search.
    out = Sign("pin:" + token.pin + "\ncontainer:none\nid:none\nalgorithm:40\n", data);
    EXPECT_EQ(out.code, -4);
    EXPECT_EQ(out.err, "[ERROR] no public key found: 0x0!!\n[ERROR] C_Logout failed! ret 48\n");
}

// All of these fail after both keys were found and must still log out. The codes are printed in
// decimal: 112 is 0x70 (CKR_MECHANISM_INVALID), 99 is 0x63 (CKR_KEY_TYPE_INCONSISTENT), 336 is
// 0x150 (CKR_BUFFER_TOO_SMALL). In the last case the token claims 4096 bytes against a room of
// 2048.
TEST_F(WosignSignTest, SigningFailuresLogOut) {
    struct Case {
        const char* name;
        std::string conf;
        std::map<std::string, unsigned long> failures;
        long sign_length;
        std::string err;
        size_t sign_calls;
    } cases[] = {
        {"no mechanism configured", "pin:" + token.pin + "\ncontainer:rsa-container\nid:rsa-key-1\n", {}, -1,
         "[ERROR] failed to init wosign sign: 112\n", 0},
        {"RSA mechanism with the SM2 key",
         "pin:" + token.pin + "\ncontainer:sm2-container\nid:sm2-key-1\nalgorithm:40\n", {}, -1,
         "[ERROR] failed to init wosign sign: 99\n", 0},
        {"SM2 mechanism with the RSA key",
         "pin:" + token.pin + "\ncontainer:rsa-container\nid:rsa-key-1\nalgorithm:80000001\n", {}, -1,
         "[ERROR] failed to init wosign sign: 99\n", 0},
        {"signing refused", token.WosignConf(KeyKind::kRsa), {{"C_Sign", 6}}, -1,
         "[ERROR] failed to wosign sign: 6\n", 1},
        // A library that claims a longer value than the buffer holds is not
        // believed.
        {"length beyond the buffer", token.WosignConf(KeyKind::kRsa), {}, 4096,
         "[ERROR] failed to wosign sign: 336\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        token.failures = c.failures;
        token.sign_length = c.sign_length;
        token.Write();
        Outcome out = Sign(c.conf, data);
        EXPECT_EQ(out.code, -5);
        EXPECT_EQ(out.err, kFoundBoth + c.err);
        EXPECT_TRUE(out.value.empty());
        // The first 13 names end with C_SignInit, which is called in each case here; C_Sign
        // follows when the initialisation succeeded.
        std::vector<std::string> expected(kFullSession.begin(), kFullSession.begin() + 13);
        if (c.sign_calls != 0) expected.push_back("C_Sign");
        expected = concat(expected, {"C_Logout", "C_CloseSession", "C_Finalize"});
        EXPECT_EQ(token.CallNames(), expected);
        ExpectCleanedUp();
    }
}

// Fails one library function per round and checks that what was set up before it is undone:
// C_CloseSession appears once a session was opened, C_Logout once a login succeeded, and
// C_Finalize in each round, even after a failed C_Initialize.
TEST_F(WosignSignTest, LibraryFailuresAreReportedAndCleanedUp) {
    const std::vector<std::string> start = {"C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_GetTokenInfo",
                                            "C_OpenSession", "C_Login"};
    // The first n calls of the opening, the failing one included: prefix(4) ends with
    // C_GetTokenInfo.
    auto prefix = [&](size_t n) { return std::vector<std::string>(start.begin(), start.begin() + static_cast<long>(n)); };
    struct Case {
        // The name C_GetSlotList fails the first call, the one for the count; C_GetSlotList.list
        // fails the second, the one that fetches the list.
        std::string function;
        unsigned long rv;
        int code;
        std::string err;
        std::vector<std::string> calls;
    } cases[] = {
        {"C_Initialize", 5, -1, "[ERROR] C_Initialize failed! ret 5\n", {"C_Initialize", "C_Finalize"}},
        {"C_GetSlotList", 0x30, -1, "[ERROR] C_GetSlotList failed! ret 48\n",
         concat(prefix(2), {"C_Finalize"})},
        {"C_GetSlotList.list", 0x30, -1, "[ERROR] cannot get slot! ret 48\n", concat(prefix(3), {"C_Finalize"})},
        {"C_GetTokenInfo", 0xe0, -1, "[ERROR] C_GetTokenInfo failed! ret 224\n", concat(prefix(4), {"C_Finalize"})},
        {"C_OpenSession", 0xb4, -1, "[ERROR] C_OpenSession failed! ret 180\n", concat(prefix(5), {"C_Finalize"})},
        {"C_Login", 0xa4, -2, "[ERROR] C_Login failed! ret 164\n",
         concat(prefix(6), {"C_CloseSession", "C_Finalize"})},
        {"C_FindObjects", 0x30, -4, "[ERROR] no public key found: 0x30!!\n",
         concat(prefix(6), {"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal", "C_Logout",
                            "C_CloseSession", "C_Finalize"})},
        {"C_SignInit", 0x70, -5, kFoundBoth + "[ERROR] failed to init wosign sign: 112\n",
         concat(std::vector<std::string>(kFullSession.begin(), kFullSession.begin() + 13),
                {"C_Logout", "C_CloseSession", "C_Finalize"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // The assignment replaces the map, so the failure of the previous round is gone.
        token.failures = {{c.function, c.rv}};
        token.Write();
        Outcome out = Sign(token.WosignConf(KeyKind::kRsa), data);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.err, c.err);
        EXPECT_EQ(token.CallNames(), c.calls);
        ExpectCleanedUp();
    }
}

TEST_F(WosignSignTest, AModuleThatCannotBeLoadedFailsLikeItsInitialisation) {
    struct Case {
        const char* name;
        std::string module;
        // A null entry gives an empty std::function, which tests false and is skipped below.
        std::function<void(testtoken::TestToken&)> setup;
        // An empty text stands for a message whose ending depends on the dynamic loader; then its
        // beginning and its being a single line are checked.
        std::string err;
    } cases[] = {
        {"absent file", token.dir() / "libabsent.so", nullptr,
         "[ERROR] failed to load PKCS#11 module: " + (token.dir() / "libabsent.so") +
             ": cannot open shared object file: No such file or directory\n"},
        {"not a library", token.dir() / "wosign.conf", nullptr, ""},
        {"no entry point", "libz.so.1", nullptr, "[ERROR] failed to load PKCS#11 module: libz.so.1: no C_GetFunctionList\n"},
        {"no function list", testtoken::ModulePath(), [](testtoken::TestToken& t) { t.no_function_list = true; },
         "[ERROR] C_GetFunctionList failed! ret 5\n"},
        {"incomplete function list", testtoken::ModulePath(),
         [](testtoken::TestToken& t) { t.missing = {"C_Sign"}; },
         "[ERROR] failed to load PKCS#11 module: " + testtoken::ModulePath() + ": no C_Sign\n"},
        {"no module named", "", nullptr, "[ERROR] failed to load PKCS#11 module: no module named\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undone before the setup of the round, because setups change the shared token and would
        // otherwise add up.
        token.no_function_list = false;
        token.missing.clear();
        if (c.setup) c.setup(token);
        token.Write();
        ::setenv("BRIMOR_PKCS11_MODULE", c.module.c_str(), 1);
        Outcome out = Sign(token.WosignConf(KeyKind::kRsa), data);
        EXPECT_EQ(out.code, -1);
        if (c.err.empty()) {
            EXPECT_EQ(out.err.rfind("[ERROR] failed to load PKCS#11 module: ", 0), 0u) << out.err;
            EXPECT_EQ(testsupport::Lines(out.err).size(), 1u) << out.err;
        } else {
            EXPECT_EQ(out.err, c.err);
        }
        // No call was recorded, not even C_Initialize or C_Finalize: the failure comes before the
        // library is used.
        EXPECT_TRUE(token.Calls().empty());
        ExpectCleanedUp();

        ASSERT_TRUE(wosign::initWTCrypto(""));
        CaptureStderr();
        auto value = wosign::signatureWT(data);
        GetCapturedStderr();
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().message(), "failed to signature");
    }
    // The token serves again once named.
    token.no_function_list = false;
    token.missing.clear();
    // The rounds left the module variable naming other libraries, last an empty name; Install puts
    // the test token back.
    token.Install();
    EXPECT_EQ(Sign(token.WosignConf(KeyKind::kRsa), data).code, 0);
}

TEST_F(WosignSignTest, TwoSignaturesAreTwoSessionsEachWithItsOwnReading) {
    // As for a container with chunk signer information: initWTCrypto and
    // signatureWT once per value. The configuration is read again each time.
    const std::string path = token.WriteWosignConf(KeyKind::kRsa);
    ASSERT_TRUE(wosign::initWTCrypto(path));
    CaptureStderr();
    auto first = wosign::signatureWT(data);
    GetCapturedStderr();
    ASSERT_TRUE(first);
    EXPECT_TRUE(testtoken::VerifyRsa(token.Key(KeyKind::kRsa), data, *first));

    token.WriteWosignConf(KeyKind::kSm2);  // same path, new contents
    // Without this second call the state would be empty after the first signing. Reading the file
    // again also brings the new mechanism, so the second value comes from the SM2 key.
    ASSERT_TRUE(wosign::initWTCrypto(path));
    const auto chunk_data = bytes("the signed attributes of the chunk signer");
    CaptureStderr();
    auto second = wosign::signatureWT(chunk_data);
    GetCapturedStderr();
    ASSERT_TRUE(second);
    EXPECT_TRUE(testtoken::VerifySm2(token.Key(KeyKind::kSm2), chunk_data, *second));

    // The trace was not emptied in between, so it holds two complete sessions one after the other,
    // with nothing shared between them.
    EXPECT_EQ(token.CallNames(), concat(kFullSession, kFullSession));
    EXPECT_EQ(token.Count("C_Initialize"), 2u);
    EXPECT_EQ(token.Count("C_Finalize"), 2u);
}

class TokenSessionTest : public WosignSignTest {
protected:
    // TokenSession::Open with its standard error in `*err`.
    base::Result<std::unique_ptr<wosign::TokenSession>> Open(const std::string& path, std::string* err) {
        // Captures just the opening; what a later Sign prints must be captured by the test itself.
        CaptureStderr();
        auto session = wosign::TokenSession::Open(path);
        *err = GetCapturedStderr();
        EXPECT_EQ(err->find(token.pin), std::string::npos) << "the PIN was printed";
        return session;
    }
    bool Verify(KeyKind kind, std::span<const uint8_t> message, std::span<const uint8_t> value) {
        return kind == KeyKind::kRsa ? testtoken::VerifyRsa(token.Key(kind), message, value)
                                     : testtoken::VerifySm2(token.Key(kind), message, value);
    }
    // The calls of a session that signs: up to the key search, `signing`, then
    // the way out.
    std::vector<std::string> SessionCalls(const std::vector<std::string>& signing) {
        // Keeps 12 names, up to the end of the second search. C_SignInit is left out because it
        // belongs to `signing`, once for each value.
        return concat(concat(std::vector<std::string>(kFullSession.begin(), kFullSession.begin() + 12), signing),
                      {"C_Logout", "C_CloseSession", "C_Finalize"});
    }
};

TEST_F(TokenSessionTest, OneLoginSignsManyValuesFromFourThreads) {
    constexpr size_t kValues = 50;
    constexpr size_t kThreads = 4;
    for (KeyKind kind : {KeyKind::kRsa, KeyKind::kSm2}) {
        SCOPED_TRACE(kind == KeyKind::kRsa ? "RSA" : "SM2");
        // The state of single signatures is loaded with the other key; the
        // session leaves it as it is.
        const KeyKind other = kind == KeyKind::kRsa ? KeyKind::kSm2 : KeyKind::kRsa;
        // The two configurations have separate file names, so writing the session's does not
        // overwrite the one for single signatures.
        ASSERT_TRUE(wosign::initWTCrypto(token.WriteWosignConf(other, "single.conf")));
        token.Write();

        std::string err;
        auto session = Open(token.WriteWosignConf(kind, "session.conf"), &err);
        ASSERT_TRUE(session) << err;
        EXPECT_EQ(err, kFoundBoth);

        std::vector<std::vector<uint8_t>> messages, values(kValues);
        std::vector<std::string> errors(kValues);
        for (size_t i = 0; i < kValues; ++i) messages.push_back(bytes("file number " + std::to_string(i)));
        CaptureStderr();
        {
            // The threads join at the end of this block, so the captured output, the trace and the
            // values are complete when they are read below.
            std::vector<std::jthread> threads;
            for (size_t t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    // Thread t takes t, t + 4, t + 8 and so on: threads 0 and 1 sign 13 values,
                    // threads 2 and 3 sign 12, 50 in all. No index belongs to two threads and the
                    // vectors keep their size, so they need no lock.
                    for (size_t i = t; i < kValues; i += kThreads) {
                        auto value = (*session)->Sign(messages[i]);
                        if (value) {
                            values[i] = std::move(*value);
                        } else {
                            errors[i] = value.error().message();
                        }
                    }
                });
            }
        }
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(token.Count("C_Login"), 1u);
        EXPECT_EQ(token.Count("C_Logout"), 0u);
        // Destroys the TokenSession, which is what logs out, closes and finalises. The counts
        // above show that no logout happened while it was alive.
        session->reset();

        // The signings took turns: every C_SignInit is followed by its C_Sign.
        std::vector<std::string> signing;
        // Fifty pairs, whatever order the threads signed in: the trace names the functions and not
        // the values. Two signings that interleaved would show two C_SignInit in a row.
        for (size_t i = 0; i < kValues; ++i) signing = concat(signing, {"C_SignInit", "C_Sign"});
        EXPECT_EQ(token.CallNames(), SessionCalls(signing));
        EXPECT_EQ(token.Count("C_Login"), 1u);
        EXPECT_EQ(token.Count("C_Logout"), 1u);
        EXPECT_EQ(token.Count("C_Finalize"), 1u);
        for (size_t i = 0; i < kValues; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(errors[i], "");
            EXPECT_EQ(values[i].size(), kind == KeyKind::kRsa ? 256u : 64u);
            EXPECT_TRUE(Verify(kind, messages[i], values[i]));
        }
        // A value must not fit another message, which would also reveal results mixed up between
        // threads.
        EXPECT_FALSE(Verify(kind, messages[0], values[1]));

        // A single signature afterwards: its own session, with its own key.
        EXPECT_TRUE(wosign::_sign_info.pin.present());
        token.Write();
        CaptureStderr();
        // No initWTCrypto comes before this: the configuration loaded before the session was
        // opened is still in place, and the value verifies with the other key.
        auto single = wosign::signatureWT(data);
        err = GetCapturedStderr();
        ASSERT_TRUE(single) << err;
        EXPECT_EQ(err, kFoundBoth);
        EXPECT_TRUE(Verify(other, data, *single));
        EXPECT_EQ(token.CallNames(), kFullSession);
        ExpectCleanedUp();
    }
}

TEST_F(TokenSessionTest, AFailedOpeningLogsInAtMostOnceAndLeavesNothingOpen) {
    const std::vector<std::string> start = {"C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_GetTokenInfo",
                                            "C_OpenSession", "C_Login"};
    // The three calls of one key search.
    const std::vector<std::string> search = {"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"};
    std::string wrong_pin = token.WosignConf(KeyKind::kRsa);
    wrong_pin.replace(wrong_pin.find(token.pin), token.pin.size(), "wrong-pin");
    struct Case {
        const char* name;
        // The files are written while the table is built, before the first round. Two rows share
        // the default name and hold the same RSA configuration.
        std::string path;
        bool locked, no_private;
        std::string message, err;
        std::vector<std::string> calls;
    } cases[] = {
        {"wrong PIN", writePrivate(token.dir(), "wrong-pin.conf", wrong_pin), false, false, "failed to signature",
         "[ERROR] C_Login failed! ret 160\n", concat(start, {"C_CloseSession", "C_Finalize"})},
        {"locked PIN", token.WriteWosignConf(KeyKind::kRsa), true, false, "failed to signature",
         "[ERROR] tokenInfo.flags&CKF_USER_PIN_LOCKED \n",
         {"C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_GetTokenInfo", "C_Finalize"}},
        {"no private key", token.WriteWosignConf(KeyKind::kRsa), false, true, "failed to signature",
         "[INFO] \n1, public key object found.\n[ERROR] no private key found: 0x0!!\n",
         concat(concat(concat(start, search), search), {"C_Logout", "C_CloseSession", "C_Finalize"})},
        {"no configuration", token.dir() / "absent.conf", false, false, "failed to init environment",
         "[ERROR] failed to open wosign config: No such file or directory\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        token.locked = c.locked;
        token.no_private = c.no_private;
        token.Write();
        std::string err;
        auto session = Open(c.path, &err);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().message(), c.message);
        EXPECT_EQ(err, c.err);
        // The calls show how far each opening came: a refused login closes without logging out, a
        // missing private key logs out as well, and a missing file never reaches the token.
        EXPECT_EQ(token.CallNames(), c.calls);
    }
    // Nothing of the failed openings stands in the way of the next one.
    token.locked = false;
    token.no_private = false;
    token.Write();
    std::string err;
    // A new opening succeeds only if the failed ones left no session registered as open and the
    // library finalised.
    auto session = Open(token.WriteWosignConf(KeyKind::kRsa), &err);
    ASSERT_TRUE(session) << err;
    auto value = (*session)->Sign(data);
    ASSERT_TRUE(value);
    EXPECT_TRUE(Verify(KeyKind::kRsa, data, *value));
}

TEST_F(TokenSessionTest, AFailedSignatureSpoilsOnlyItsValue) {
    struct Case {
        // The suffix #2 picks the second call of that function, so the first and third values go
        // through.
        std::string failure;
        unsigned long rv;
        std::string err;
        std::vector<std::string> second;  // the calls for the value that fails
    } cases[] = {
        {"C_Sign#2", 6, "[ERROR] failed to wosign sign: 6\n", {"C_SignInit", "C_Sign"}},
        {"C_SignInit#2", 0x70, "[ERROR] failed to init wosign sign: 112\n", {"C_SignInit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        token.failures = {{c.failure, c.rv}};
        token.Write();
        std::string err;
        auto session = Open(token.WriteWosignConf(KeyKind::kSm2), &err);
        ASSERT_TRUE(session) << err;
        // One step unwraps the result, the next the unique_ptr; the reference is valid until the
        // reset below.
        wosign::TokenSession& open = **session;

        const std::vector<std::vector<uint8_t>> messages = {bytes("first"), bytes("second"), bytes("third")};
        std::vector<std::string> errs;
        std::vector<base::Result<std::vector<uint8_t>>> values;
        for (const auto& message : messages) {
            // Captured for each value separately, so the message can be tied to the second one.
            CaptureStderr();
            values.push_back(open.Sign(message));
            errs.push_back(GetCapturedStderr());
        }
        ASSERT_TRUE(values[0]) << errs[0];
        EXPECT_TRUE(Verify(KeyKind::kSm2, messages[0], *values[0]));
        ASSERT_FALSE(values[1]);
        EXPECT_EQ(values[1].error().message(), "failed to signature");
        EXPECT_EQ(errs[1], c.err);
        // The third value shows that the session is still usable after the failure, with no new
        // login.
        ASSERT_TRUE(values[2]) << errs[2];
        EXPECT_TRUE(Verify(KeyKind::kSm2, messages[2], *values[2]));
        EXPECT_EQ(errs[0] + errs[2], "");

        // Neither empty data nor a second session reaches the token.
        const size_t calls = token.Calls().size();
        auto empty = open.Sign({});
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().message(), "failed to signature");
        // `err` is overwritten by this opening. It fails before any library call, though its
        // configuration is a good one.
        auto second = Open(token.WriteWosignConf(KeyKind::kRsa), &err);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), "failed to signature");
        EXPECT_EQ(err, "[ERROR] a token session is already open\n");
        EXPECT_EQ(token.Calls().size(), calls);

        // Closed before the trace is compared, since the expected calls include the way out.
        session->reset();
        EXPECT_EQ(token.CallNames(),
                  SessionCalls(concat(concat({"C_SignInit", "C_Sign"}, c.second), {"C_SignInit", "C_Sign"})));
        EXPECT_EQ(token.Count("C_Login"), 1u);
    }
}

}  // namespace
