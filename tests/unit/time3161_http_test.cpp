// The HTTP exchange with a timestamp authority, against the test authority.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "time3161/tsclient.h"
#include "fixtures/tsa/tsa.h"

namespace {

using fixtures::tsa::Behaviour;
using fixtures::tsa::TestTsa;

// With position 0, rfind can match only at the very start and does not search the rest of the
// text.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
    // The address is zeroed, so the port is 0 and the bind lets the system choose a free one;
    // getsockname then reads which. The socket never listens and is closed before returning, so a
    // connection to the port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tsa_ = new TestTsa(); }
    static void TearDownTestSuite() {
        delete tsa_;
        tsa_ = nullptr;
    }
    // The authority is shared by the suite, so the behaviour left by the previous test is replaced
    // here. The delay is not, which is why TimeLimitEndsTheExchange sets it back itself.
    void SetUp() override { tsa_->SetBehaviour(Behaviour::Grant); }
    static TestTsa* tsa_;
    const std::vector<uint8_t> query_ = fixtures::tsa::OpensslRequest(std::vector<uint8_t>(32, 7), true, true);
};
TestTsa* HttpTest::tsa_ = nullptr;

TEST_F(HttpTest, PostsTheBodyWithTheOneHeader) {
    time3161::HTTPClient client;
    auto reply = time3161::PostTimestampQuery(client, tsa_->Url(), query_);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_GT(reply->size(), 1000u);
    EXPECT_EQ(tsa_->LastRequestBody(), query_);
    const std::string head = tsa_->LastRequestHead();
    EXPECT_TRUE(startsWith(head, "POST / HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nContent-Type: application/timestamp-query"), std::string::npos) << head;
}

TEST_F(HttpTest, StatusCodeIsNotExamined) {
    tsa_->SetBehaviour(Behaviour::Http500);
    time3161::HTTPClient client;
    auto reply = time3161::PostTimestampQuery(client, tsa_->Url(), query_);
    ASSERT_TRUE(reply) << reply.error().message();
    // 0x30 is the tag of a SEQUENCE: the DER body is handed back in spite of the 500 status.
    EXPECT_EQ((*reply)[0], 0x30);
}

TEST_F(HttpTest, TransportFailures) {
    time3161::HTTPClient client;
    client.Timeout = std::chrono::seconds(5);
    // The cases fail at different points: a refused connection, a connection closed by the
    // authority, an unclosed IPv6 bracket, a scheme other than HTTP and an empty URL. The
    // behaviour matters only for the one that reaches the authority.
    struct Case {
        std::string url;
        Behaviour behaviour;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closedPort()), Behaviour::Grant},
        {tsa_->Url(), Behaviour::Close},
        {"http://[::1", Behaviour::Grant},
        {"file:///etc/passwd", Behaviour::Grant},
        {"", Behaviour::Grant},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        tsa_->SetBehaviour(c.behaviour);
        auto reply = time3161::PostTimestampQuery(client, c.url, query_);
        ASSERT_FALSE(reply);
        EXPECT_TRUE(startsWith(reply.error().message(), "Post \"" + c.url + "\": ")) << reply.error().message();
        // The frame around the URL takes 9 characters, 6 for the opening word, space and quote and
        // 3 for the closing quote, colon and space. Anything longer means that a reason follows.
        EXPECT_GT(reply.error().message().size(), c.url.size() + 9);
    }
}

TEST_F(HttpTest, TimeLimitEndsTheExchange) {
    tsa_->SetBehaviour(Behaviour::Delay);
    tsa_->SetDelay(std::chrono::seconds(60));
    time3161::HTTPClient client;
    client.Timeout = std::chrono::seconds(1);
    auto start = std::chrono::steady_clock::now();
    auto reply = time3161::PostTimestampQuery(client, tsa_->Url(), query_);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().message().find("timed out"), std::string::npos) << reply.error().message();
    // The lower bound shows that the client really waited for its 1 second limit, with 100 ms of
    // slack for timer differences, and did not fail early for another reason.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(30));  // ended by the time limit, not by the answer
    tsa_->SetDelay(std::chrono::seconds(3));
}

TEST_F(HttpTest, OversizedReplyIsATransportFailure) {
    tsa_->SetBehaviour(Behaviour::Oversized);
    time3161::HTTPClient client;
    // 16 << 20 is 16777216, the number that the message below must contain.
    EXPECT_EQ(client.MaxReplyBytes, 16u << 20);
    auto reply = time3161::PostTimestampQuery(client, tsa_->Url(), query_);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Post \"" + tsa_->Url() + "\": reply larger than 16777216 bytes");

    tsa_->SetBehaviour(Behaviour::Grant);
    // An ordinary granted reply is over 1000 bytes, as PostsTheBodyWithTheOneHeader checks, so it
    // now breaks the limit. The message names the limit in force, not the default.
    client.MaxReplyBytes = 100;
    reply = time3161::PostTimestampQuery(client, tsa_->Url(), query_);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Post \"" + tsa_->Url() + "\": reply larger than 100 bytes");
}

TEST(DefaultHttpClient, IsSharedAndHasNoLimitAtFirst) {
    EXPECT_EQ(&time3161::DefaultHTTPClient(), &time3161::DefaultHTTPClient());
    // The object is shared by the whole process, so this holds only if no earlier test has set a
    // Timeout on it.
    EXPECT_EQ(time3161::DefaultHTTPClient().Timeout.count(), 0);
}

}  // namespace
