// Client::Do against the test timestamp authority, and the reply decoder.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "time3161/errors.h"
#include "time3161/tsclient.h"
#include "fixtures/pki/pki.h"
#include "fixtures/tsa/tsa.h"

namespace {

using fixtures::tsa::Behaviour;
using fixtures::tsa::TestTsa;
using time3161::CryptoHash;

// The authority is started once per suite and shared by the tests, while the request and the HTTP
// settings are members and so start fresh for each test. Whatever a test changes on the authority
// stays until something sets it back: SetUp does that for the behaviour and the rejection, but not
// for the delay.
class ClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tsa_ = new TestTsa(); }
    static void TearDownTestSuite() {
        delete tsa_;
        tsa_ = nullptr;
    }
    void SetUp() override {
        tsa_->SetBehaviour(Behaviour::Grant);
        tsa_->SetRejection(2, "request refused by the test authority");
        auto request = time3161::NewTsRequest(CryptoHash::SHA256, digest_);
        // A fatal assertion in SetUp keeps the test body from running, so the tests can use
        // request_ without checking it again.
        ASSERT_TRUE(request);
        request_ = *request;
        // Asks for the signer's certificate inside the token;
        // TokenVerifiesAgainstTheFixtureAnchors expects to find exactly one there.
        request_.CertReq = true;
        // Draws the nonce that ends up in request_.Random. The tests compare it with the nonce in
        // the token to tell that an answer belongs to this request.
        ASSERT_TRUE(request_.TsRandom());
        http_.Timeout = std::chrono::seconds(10);
    }
    // Builds a new client on each call, so a test can change http_, the authority's behaviour or
    // its rejection between two calls and the next one sees it.
    time3161::DoResult send() { return time3161::NewClient(http_, tsa_->Url()).Do(request_); }

    static TestTsa* tsa_;
    const std::vector<uint8_t> digest_ = std::vector<uint8_t>(32, 0xab);
    time3161::TsRequest request_;
    time3161::HTTPClient http_;
};
TestTsa* ClientTest::tsa_ = nullptr;

TEST_F(ClientTest, GrantedResponseCarriesTheToken) {
    auto result = send();
    ASSERT_TRUE(result) << result.Err->message();
    ASSERT_TRUE(result.Response);
    const auto& response = *result.Response;
    EXPECT_EQ(response.Status.Status.value, 0);
    ASSERT_TRUE(response.Token);
    EXPECT_EQ(response.ContentType().ToString(), "1.2.840.113549.1.7.2");
    EXPECT_EQ(response.SignedData().EncapsulatedContentInfo.EContentType.ToString(), "1.2.840.113549.1.9.16.1.4");
    auto info = response.SignedData().EncapsulatedContentInfo.GetTSTInfo();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Version, 1);
    EXPECT_EQ(info->Policy.ToString(), fixtures::tsa::kTestPolicyOid);
    EXPECT_EQ(info->MsHash.HashedMessage, digest_);
    EXPECT_EQ(info->MsHash.HashAlgorithm.Algorithm.ToString(), "2.16.840.1.101.3.4.2.1");
    ASSERT_TRUE(info->Nonce);
    // A DER INTEGER with its top bit set needs a 0x00 in front to stay positive, so a nonce
    // starting with 9a can come back as 00 9a. Leading zeros are dropped before the comparison
    // with the raw random bytes.
    std::vector<uint8_t> nonce = *info->Nonce;
    while (!nonce.empty() && nonce[0] == 0) nonce.erase(nonce.begin());
    EXPECT_EQ(nonce, *request_.Random);
    // GenTime counts seconds since the epoch. The margin of 5 seconds covers rounding and the time
    // the exchange takes.
    EXPECT_LE(std::abs(info->GenTime - static_cast<int64_t>(std::time(nullptr))), 5);
    EXPECT_EQ(info->Accuracy.Seconds, 1);
    EXPECT_TRUE(info->TSA);

    // The request went out as built, with its header.
    EXPECT_EQ(tsa_->LastRequestBody(), *request_.Marshal());
    // The leading line break ties the match to the start of a header line, so the same text inside
    // another header's value would not count.
    EXPECT_NE(tsa_->LastRequestHead().find("\r\nContent-Type: application/timestamp-query"), std::string::npos);
}

TEST_F(ClientTest, TokenVerifiesAgainstTheFixtureAnchors) {
    auto result = send();
    ASSERT_TRUE(result);
    const auto& sd = result.Response->SignedData();
    auto certs = sd.GetCertificates();
    ASSERT_TRUE(certs) << certs.error().message();
    ASSERT_EQ(certs->size(), 1u);
    EXPECT_EQ(X509_cmp((*certs)[0].get(), pki::Pki::Get().Tsa().x509()), 0);
    auto signature = sd.VerifySignature((*certs)[0].get());
    EXPECT_TRUE(signature) << signature.error().message();
    // The response object is empty on purpose: the signed data, certificate and anchors all come
    // in as arguments. The second call below changes nothing but the anchor, from the RSA root to
    // the SM2 root, so its failure shows that the anchor decides the result.
    auto path = time3161::TsResponse{}.VerifyCertificate(sd, (*certs)[0].get(),
                                                         {pki::Pki::Get().Root(pki::Algorithm::kRsa).x509()}, {});
    EXPECT_TRUE(path) << path.error().message();
    auto untrusted = time3161::TsResponse{}.VerifyCertificate(sd, (*certs)[0].get(),
                                                              {pki::Pki::Get().Root(pki::Algorithm::kSm2).x509()}, {});
    EXPECT_FALSE(untrusted);
}

TEST_F(ClientTest, SameRequestCanBeSentAgain) {
    auto first = send();
    auto second = send();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    auto a = first.Response->SignedData().EncapsulatedContentInfo.GetTSTInfo();
    auto b = second.Response->SignedData().EncapsulatedContentInfo.GetTSTInfo();
    ASSERT_TRUE(a && b);
    // Equal nonces show that sending left the request unchanged; different serial numbers show
    // that the second token was newly issued and is not the first one repeated.
    EXPECT_EQ(a->Nonce, b->Nonce);
    EXPECT_NE(a->SerialNumber, b->SerialNumber);
}

// The DER body alone decides the outcome; an HTTP error status does not turn a decodable, granted
// reply into a failure.
TEST_F(ClientTest, Http500WithAValidBodyIsAccepted) {
    tsa_->SetBehaviour(Behaviour::Http500);
    auto result = send();
    ASSERT_TRUE(result) << result.Err->message();
    ASSERT_TRUE(result.Response && result.Response->Token);
}

// Status 3 counts as success although no token came. A true result is therefore not enough for a
// caller, who must also check Token before using the signed data.
TEST_F(ClientTest, WaitingIsNoError) {
    tsa_->SetBehaviour(Behaviour::Waiting);
    auto result = send();
    ASSERT_TRUE(result);
    ASSERT_TRUE(result.Response);
    EXPECT_EQ(result.Response->Status.Status.value, 3);
    EXPECT_FALSE(result.Response->Token);
    EXPECT_TRUE(result.Response->ContentType().empty());
}

TEST_F(ClientTest, RejectionComesWithTheResponseAndItsStatusText) {
    tsa_->SetBehaviour(Behaviour::Reject);
    // The expected message is a fixed prefix, the text for the failure bit and, only if the status
    // text is not empty, a colon and that text. Bit 3 has no meaning of its own and gives the
    // "Invalid PKIFailureInfo" wording.
    struct Case {
        int bit;
        std::string text;
        std::string expected;
    } cases[] = {
        {5, "no way", "Invalid or rejected request: The data submitted has the wrong format: no way"},
        {-1, "", "Invalid or rejected request: Unrecognized or unsupported Algorithm Identifier"},
        {25, "", "Invalid or rejected request: The request cannot be handled due to system failure"},
        {3, "x", "Invalid or rejected request: Invalid PKIFailureInfo: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        tsa_->SetRejection(c.bit, c.text);
        auto result = send();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.Err->message(), c.expected);
        // A rejection fills both Err and Response, so the caller can still read the status.
        // Replies that cannot be decoded and transport failures leave Response empty.
        ASSERT_TRUE(result.Response);
        EXPECT_EQ(result.Response->Status.Status.value, 2);
        EXPECT_FALSE(result.Response->Token);
    }
}

TEST_F(ClientTest, UndecodableRepliesComeWithoutResponse) {
    tsa_->SetBehaviour(Behaviour::Html);
    auto html = send();
    ASSERT_FALSE(html);
    EXPECT_FALSE(html.Response);
    // These numbers are what a body starting with '<' gives: 0x3c is class universal, the
    // constructed bit 0x20 and tag number 28, where a SEQUENCE (0x30, number 16) has to stand.
    EXPECT_EQ(html.Err->message(), "der: expected universal 16 constructed, found universal 28 constructed");

    tsa_->SetBehaviour(Behaviour::TrailingByte);
    auto trailing = send();
    ASSERT_FALSE(trailing);
    EXPECT_FALSE(trailing.Response);
    // Data after the outer SEQUENCE spoils the whole reply, while leftover elements inside a
    // SEQUENCE are accepted, as MalformedReplies shows.
    EXPECT_EQ(trailing.Err->message(), "timesign: Got unrecognized data and end of DER");
}

TEST_F(ClientTest, TransportFailuresComeAlone) {
    tsa_->SetBehaviour(Behaviour::Close);
    auto closed = send();
    ASSERT_FALSE(closed);
    EXPECT_FALSE(closed.Response);
    // Only the prefix is compared, since the rest is the transport's own wording of the reason.
    EXPECT_EQ(closed.Err->message().rfind("Post \"" + tsa_->Url() + "\": ", 0), 0u);

    tsa_->SetBehaviour(Behaviour::Delay);
    tsa_->SetDelay(std::chrono::seconds(60));
    // send() passes http_ to a new client, so the shorter limit applies from the next call on.
    // With a 60 second delay and a 1 second limit, ending in under 30 seconds can only be the
    // limit's doing.
    http_.Timeout = std::chrono::seconds(1);
    auto start = std::chrono::steady_clock::now();
    auto late = send();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(late);
    EXPECT_NE(late.Err->message().find("timed out"), std::string::npos) << late.Err->message();
    EXPECT_LT(took, std::chrono::seconds(30));  // ended by the time limit, not by the answer
    // SetUp does not reset the delay, so without this line the 60 seconds would stay on the shared
    // authority for later tests.
    tsa_->SetDelay(std::chrono::seconds(3));

    // The bracket of the IPv6 literal is never closed, so the URL itself is invalid. The error
    // still quotes it exactly as given.
    auto badUrl = time3161::NewClient(http_, "http://[").Do(request_);
    ASSERT_FALSE(badUrl);
    EXPECT_EQ(badUrl.Err->message().rfind("Post \"http://[\": ", 0), 0u);
}

// One client serves several threads at once: every exchange has its own
// connection, and each thread gets the answer to its own request.
TEST_F(ClientTest, OneClientServesSeveralThreadsAtOnce) {
    constexpr size_t kThreads = 4;
    const time3161::Client client = time3161::NewClient(http_, tsa_->Url());
    std::vector<time3161::TsRequest> requests(kThreads, request_);
    // The copies start with the same nonce from request_. Each draws its own here, otherwise
    // mixed-up answers would go unnoticed.
    for (time3161::TsRequest& request : requests) ASSERT_TRUE(request.TsRandom());
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never reallocates; no lock is needed.
    std::vector<time3161::DoResult> results(kThreads);
    // The authority's count goes on from test to test, so the wait below is for four more than
    // this value.
    const int before = tsa_->Requests();
    // Answers are held back until all four requests have arrived. A client that sent them one
    // after another would never get the count that far.
    tsa_->Hold(true);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; i++) threads.emplace_back([&, i] { results[i] = client.Do(requests[i]); });
    // The outcome is only stored here and checked after the joins. A fatal assertion before them
    // would return with threads still joinable, and destroying such a thread terminates the
    // program.
    const bool allInFlight = tsa_->WaitForRequests(before + static_cast<int>(kThreads), std::chrono::seconds(60));
    tsa_->Hold(false);
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(allInFlight);
    for (size_t i = 0; i < kThreads; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(results[i]) << results[i].Err->message();
        auto info = results[i].Response->SignedData().EncapsulatedContentInfo.GetTSTInfo();
        ASSERT_TRUE(info && info->Nonce);
        std::vector<uint8_t> nonce = *info->Nonce;
        while (!nonce.empty() && nonce[0] == 0) nonce.erase(nonce.begin());
        EXPECT_EQ(nonce, *requests[i].Random);
    }
}

TEST_F(ClientTest, ClientUsesTheSharedHttpClientByDefault) {
    time3161::Client client = time3161::NewClient(time3161::DefaultHTTPClient(), tsa_->Url());
    // The client keeps a pointer to the HTTPClient it was given, not a copy, so that object must
    // outlive the client.
    EXPECT_EQ(client.HTTPClient, &time3161::DefaultHTTPClient());
    EXPECT_EQ(client.URL, tsa_->Url());
    auto result = client.Do(request_);
    EXPECT_TRUE(result);
}

// Works on bytes without HTTP: Respond turns an encoded request into an encoded reply, which
// DecodeReply reads directly.
TEST(DecodeReply, MalformedReplies) {
    TestTsa tsa;
    auto request = time3161::NewTsRequest(CryptoHash::SHA256, std::vector<uint8_t>(32, 1));
    ASSERT_TRUE(request);
    request->CertReq = true;
    const std::vector<uint8_t> good = tsa.Respond(*request->Marshal());
    ASSERT_TRUE(time3161::DecodeReply(good));

    // Every truncation fails without a response.
    for (size_t n = 0; n < good.size(); n += (n < 64 ? 1 : 97)) {
        SCOPED_TRACE(n);
        // Prefixes grow by one byte up to 64, where the nested headers lie close together, then by
        // 97 to keep the run short. The full length is never reached, so each prefix must fail.
        auto result = time3161::DecodeReply(der::ByteView(good.data(), n));
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.Response);
    }
    // An outer length that claims more than there is.
    std::vector<uint8_t> longer = good;
    // 0x82 says that two length bytes follow, at index 2 and 3. Index 3 is the low one, so raising
    // it changes the claimed length and not the tag.
    ASSERT_EQ(longer[1], 0x82);
    longer[3]++;
    EXPECT_FALSE(time3161::DecodeReply(longer));
    // A length in long form where the short one fits.
    auto nonMinimal = time3161::DecodeReply(std::vector<uint8_t>{0x30, 0x81, 0x03, 0x30, 0x01, 0x02});
    ASSERT_FALSE(nonMinimal);
    // The content 30 01 02 is malformed too, but the length form of the outer header is checked
    // first and gives the message.
    EXPECT_EQ(nonMinimal.Err->message(), "der: non-minimal length");
    // Status alone, the smallest granted reply.
    auto bare = time3161::DecodeReply(std::vector<uint8_t>{0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x00});
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare.Response->Token);
    // Elements left over at the end of a SEQUENCE are ignored.
    auto extra =
        time3161::DecodeReply(std::vector<uint8_t>{0x30, 0x09, 0x30, 0x03, 0x02, 0x01, 0x00, 0x04, 0x00, 0x05, 0x00});
    ASSERT_TRUE(extra);
    // The empty OCTET STRING (04 00) stands where a token would be. It is not a SEQUENCE, so the
    // token counts as absent and the reply still decodes.
    EXPECT_FALSE(extra.Response->Token);
    auto extraInStatus = time3161::DecodeReply(
        std::vector<uint8_t>{0x30, 0x07, 0x30, 0x05, 0x02, 0x01, 0x00, 0x05, 0x00});
    ASSERT_TRUE(extraInStatus);
    // A status that is not an INTEGER.
    auto notInteger = time3161::DecodeReply(std::vector<uint8_t>{0x30, 0x04, 0x30, 0x02, 0x05, 0x00});
    ASSERT_FALSE(notInteger);
    EXPECT_EQ(notInteger.Err->message(), "der: expected universal 2, found universal 5");
    // Status strings: the standard PKIFreeText joined, or a lone UTF8String.
    auto freeText = time3161::DecodeReply(std::vector<uint8_t>{0x30, 0x13, 0x30, 0x11, 0x02, 0x01, 0x02, 0x30, 0x08,
                                                               0x0c, 0x01, 'a', 0x0c, 0x03, 'b', 'c', 'd', 0x03,
                                                               0x02, 0x02, 0x04});
    ASSERT_FALSE(freeText);
    // The last element, 03 02 02 04, is the failure info: two unused bits, then 0x04. Bits count
    // from the most significant one, so 00000100 sets bit 5, the wrong data format. The two
    // strings are joined with "; ".
    EXPECT_EQ(freeText.Err->message(),
              "Invalid or rejected request: The data submitted has the wrong format: a; bcd");
    auto lone = time3161::DecodeReply(
        std::vector<uint8_t>{0x30, 0x0a, 0x30, 0x08, 0x02, 0x01, 0x02, 0x0c, 0x03, 'x', 'y', 'z'});
    ASSERT_FALSE(lone);
    // This reply has no failure info at all, and the message then uses the algorithm text.
    EXPECT_EQ(lone.Err->message(), "Invalid or rejected request: Unrecognized or unsupported Algorithm Identifier: xyz");
}

}  // namespace
