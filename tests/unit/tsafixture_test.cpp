// The test timestamp authority itself: its tokens are real RFC 3161 tokens
// that OpenSSL's own verifier accepts, and each behaviour answers as told.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ts.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixtures/tsa/tsa.h"

namespace {

using fixtures::tsa::Behaviour;
using fixtures::tsa::TestTsa;

// Checks a timestamp authority in two ways: by handing DER requests straight to Respond, and by
// posting them over a loopback socket to its port. The replies are decoded with OpenSSL's TS
// functions, which then give the status, the token and the failure information. The tests of the
// fixture class share one authority. SetUp puts back its behaviour and generation time but not its
// rejection or delay, so a test that changes those two sets them again at its end. The last test
// starts an authority of its own, because it measures how long that one takes to go away.
std::vector<uint8_t> digest(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

// The response is an OpenSSL object, so unique_ptr has to release it through TS_RESP_free and not
// through delete.
struct TsRespFree {
    void operator()(TS_RESP* p) const { TS_RESP_free(p); }
};
using TsResp = std::unique_ptr<TS_RESP, TsRespFree>;

TsResp decode(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    TsResp resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(resp != nullptr);
    // d2i_TS_RESP moves p past the bytes it used, so p at the end of the buffer shows that nothing
    // follows the response.
    EXPECT_EQ(p, der.data() + der.size());
    return resp;
}

// Both getters return pointers into resp, so nothing is freed here and resp has to outlive the
// call.
long status(TS_RESP* resp) { return ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp))); }

// Posts a body over plain HTTP/1.1 and returns everything the server sent.
std::string post(int port, const std::vector<uint8_t>& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Content-Length counts the body alone. The DER is appended through iterators, so zero bytes
    // inside it do not cut the request short.
    std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/timestamp-query\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + std::string(body.begin(), body.end());
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
    // SIGPIPE could end the whole test program.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buffer[4096];
    // No length is read from the reply: the loop runs until recv gives 0, when the server closes
    // the connection, or a negative value on error. A server that kept the connection open would
    // hold the test here.
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return reply;
}

// The body starts 4 bytes after the first blank line: in "A\r\n\r\nB" the match is at 1 and the
// body at 5. The reply must contain that blank line.
std::vector<uint8_t> replyBody(const std::string& reply) {
    size_t end = reply.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    return std::vector<uint8_t>(reply.begin() + static_cast<long>(end) + 4, reply.end());
}

class TsaFixtureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tsa_ = new TestTsa(); }
    static void TearDownTestSuite() {
        delete tsa_;
        tsa_ = nullptr;
    }
    void SetUp() override {
        tsa_->SetBehaviour(Behaviour::Grant);
        tsa_->SetGenTime(std::nullopt);
    }
    static TestTsa* tsa_;
};
TestTsa* TsaFixtureTest::tsa_ = nullptr;

TEST_F(TsaFixtureTest, GrantedTokenVerifiesWithOpenssl) {
    std::vector<uint8_t> request = fixtures::tsa::OpensslRequest(digest(0x5a), true, true);
    TsResp resp = decode(tsa_->Respond(request));
    ASSERT_TRUE(resp);
    EXPECT_EQ(status(resp.get()), TS_STATUS_GRANTED);

    const unsigned char* p = request.data();
    TS_REQ* req = d2i_TS_REQ(nullptr, &p, static_cast<long>(request.size()));
    ASSERT_NE(req, nullptr);
    // With a null second argument OpenSSL allocates a context and fills it from the request, so
    // the response is compared with this request's imprint, and with its nonce if it has one.
    TS_VERIFY_CTX* ctx = TS_REQ_to_TS_VERIFY_CTX(req, nullptr);
    ASSERT_NE(ctx, nullptr);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, tsa_->RootCert());
    // The context takes the store over, and TS_VERIFY_CTX_free releases both, so the store gets no
    // free of its own. The root certificate stays with the authority, since the store holds its
    // own reference.
    TS_VERIFY_CTX_set_store(ctx, store);
    EXPECT_EQ(TS_RESP_verify_response(ctx, resp.get()), 1);
    TS_VERIFY_CTX_free(ctx);
    TS_REQ_free(req);
}

TEST_F(TsaFixtureTest, GenTimeCanBeFixed) {
    tsa_->SetGenTime(1700000000);
    TsResp resp = decode(tsa_->Respond(fixtures::tsa::OpensslRequest(digest(1), true, false)));
    // The time points into the response, so resp has to stay alive until the comparison below is
    // done.
    const ASN1_GENERALIZEDTIME* t = TS_TST_INFO_get_time(TS_RESP_get_tst_info(resp.get()));
    ASSERT_NE(t, nullptr);
    // 1700000000 seconds after the epoch is 14 November 2023, 22:13:20 UTC, written as
    // YYYYMMDDHHMMSS and Z without a fraction.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t->data), static_cast<size_t>(t->length)), "20231114221320Z");
}

TEST_F(TsaFixtureTest, RejectionCarriesFailureBitAndText) {
    tsa_->SetBehaviour(Behaviour::Reject);
    tsa_->SetRejection(5, "bad format here");
    TsResp resp = decode(tsa_->Respond(fixtures::tsa::OpensslRequest(digest(2), true, false)));
    EXPECT_EQ(status(resp.get()), TS_STATUS_REJECTION);
    EXPECT_EQ(TS_RESP_get_token(resp.get()), nullptr);
    const TS_STATUS_INFO* info = TS_RESP_get_status_info(resp.get());
    ASSERT_NE(TS_STATUS_INFO_get0_failure_info(info), nullptr);
    // The failure information is a bit string, so reason 5 shows as bit 5 being set and not as the
    // number 5.
    EXPECT_EQ(ASN1_BIT_STRING_get_bit(TS_STATUS_INFO_get0_failure_info(info), 5), 1);
    ASSERT_NE(TS_STATUS_INFO_get0_text(info), nullptr);
    EXPECT_EQ(sk_ASN1_UTF8STRING_num(TS_STATUS_INFO_get0_text(info)), 1);
    // The authority outlives this test, and the values set above would otherwise stay for the
    // tests that follow.
    tsa_->SetRejection(2, "request refused by the test authority");
}

TEST_F(TsaFixtureTest, WaitingHasNoToken) {
    tsa_->SetBehaviour(Behaviour::Waiting);
    TsResp resp = decode(tsa_->Respond(fixtures::tsa::OpensslRequest(digest(3), true, false)));
    EXPECT_EQ(status(resp.get()), TS_STATUS_WAITING);
    EXPECT_EQ(TS_RESP_get_token(resp.get()), nullptr);
}

TEST_F(TsaFixtureTest, HttpBehaviours) {
    std::vector<uint8_t> request = fixtures::tsa::OpensslRequest(digest(4), true, false);
    // The count runs on through the suite, so the check at the end is made relative to this value.
    int before = tsa_->Requests();

    std::string reply = post(tsa_->Port(), request);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(status(decode(replyBody(reply)).get()), TS_STATUS_GRANTED);
    EXPECT_EQ(tsa_->LastRequestBody(), request);
    EXPECT_NE(tsa_->LastRequestHead().find("Content-Type: application/timestamp-query"), std::string::npos);

    tsa_->SetBehaviour(Behaviour::Http500);
    reply = post(tsa_->Port(), request);
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u);
    // Only the HTTP status tells of the failure: the body is still a granted response, which a
    // client that ignored the status would accept.
    EXPECT_EQ(status(decode(replyBody(reply)).get()), TS_STATUS_GRANTED);

    tsa_->SetBehaviour(Behaviour::TrailingByte);
    std::vector<uint8_t> body = replyBody(post(tsa_->Port(), request));
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), 0);
    // The extra byte has to go first, because decode expects the response to end exactly where the
    // buffer does.
    body.pop_back();
    EXPECT_EQ(status(decode(body).get()), TS_STATUS_GRANTED);

    tsa_->SetBehaviour(Behaviour::Html);
    // '<' is 0x3c, while a DER response starts with the SEQUENCE tag 0x30, so the first byte is
    // enough to tell them apart.
    EXPECT_EQ(replyBody(post(tsa_->Port(), request)).front(), '<');

    tsa_->SetBehaviour(Behaviour::Close);
    EXPECT_EQ(post(tsa_->Port(), request), "");

    tsa_->SetBehaviour(Behaviour::Delay);
    tsa_->SetDelay(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    reply = post(tsa_->Port(), request);
    // Only the lower bound is checked, since a busy machine can add any amount of time to the
    // delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    tsa_->SetDelay(std::chrono::milliseconds(3000));

    // Six posts were made, and the one closed without a reply counts as well.
    EXPECT_EQ(tsa_->Requests(), before + 6);
}

// The authority lives in the inner block, so its destructor has run before the clock is read
// again. With a delay of 60 seconds and a limit of 30, the test passes only if destruction cuts
// the delay short.
TEST(TsaFixtureStop, StopsWhileDelaying) {
    auto start = std::chrono::steady_clock::now();
    {
        TestTsa tsa;
        tsa.SetBehaviour(Behaviour::Delay);
        tsa.SetDelay(std::chrono::seconds(60));
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(tsa.Port()));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string request = "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Without this wait the authority could be destroyed before it had seen the request, and
        // no delay would be under way to interrupt.
        ASSERT_TRUE(tsa.WaitForRequests(1, std::chrono::seconds(30))) << "the request never arrived";
        ::close(fd);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
