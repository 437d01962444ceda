// Lengths from a timestamp authority are outside input: a reply whose DER
// lengths claim gigabytes, and an HTTP reply that never ends, are refused
// without allocating what they claim (each case runs under an
// address-space limit).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fixtures/tsa/tsa.h"
#include "support/testsupport.h"
#include "time3161/timestamp.h"
#include "time3161/tsclient.h"

namespace {

using testsupport::UnderMemoryLimit;

// An element of a DER encoding: where it starts, the length of its tag and
// of its whole header.
struct Node {
    size_t offset;
    size_t tagLength;
    size_t headerLength;
};

// Every element of well-formed DER `d` between `begin` and `end`, the
// elements inside constructed ones included.
void walk(const std::vector<uint8_t>& d, size_t begin, size_t end, std::vector<Node>& out) {
    size_t pos = begin;
    while (pos < end) {
        const size_t offset = pos;
        const uint8_t id = d[pos++];
        if ((id & 0x1f) == 0x1f) {
            while (d[pos] & 0x80) pos++;
            pos++;
        }
        const size_t tagLength = pos - offset;
        const uint8_t first = d[pos++];
        size_t length = first;
        if (first & 0x80) {
            length = 0;
            for (int n = first & 0x7f; n > 0; --n) length = (length << 8) | d[pos++];
        }
        out.push_back({offset, tagLength, pos - offset});
        if (id & 0x20) walk(d, pos, pos + length, out);
        pos += length;
    }
}

// A reply from the test authority with, in turn, each of its elements
// claiming a length of 4 GiB: none decodes into a token with its signed data
// (the decoder reads a token or its content that is not well formed as
// absent, which the client refuses as a reply without a token).
TEST(TimestampLimits, LyingDerLengthsInAReplyAreRefusedBeforeAllocating) {
    std::vector<uint8_t> reply;
    {
        // The authority's server thread ends here, before the fork below.
        fixtures::tsa::TestTsa tsa;
        auto request = time3161::NewTsRequest(time3161::CryptoHash::SHA256, std::vector<uint8_t>(32, 0x11));
        ASSERT_TRUE(request);
        reply = tsa.Respond(*request->Marshal());
    }
    ASSERT_TRUE(time3161::DecodeReply(reply).Response);
    std::vector<Node> nodes;
    walk(reply, 0, reply.size(), nodes);
    ASSERT_GT(nodes.size(), 50u);
    UnderMemoryLimit(256u << 20, [&] {
        for (const Node& node : nodes) {
            SCOPED_TRACE("element at " + std::to_string(node.offset));
            std::vector<uint8_t> lying(reply.begin(), reply.begin() + static_cast<long>(node.offset + node.tagLength));
            lying.insert(lying.end(), {0x84, 0xFF, 0xFF, 0xFF, 0xF0});
            lying.insert(lying.end(), reply.begin() + static_cast<long>(node.offset + node.headerLength), reply.end());
            time3161::TsResponse decoded;
            const bool read = time3161::Unmarshal(lying, decoded).has_value();
            EXPECT_FALSE(read && decoded.Token && decoded.Token->SignedDataPresent);
        }
    });
}

// An HTTP reply that announces 4 GiB and sends until the client hangs up:
// the client stops at its reply limit.
TEST(TimestampLimits, EndlessHttpReplyStopsAtTheReplyLimit) {
    UnderMemoryLimit(256u << 20, [] {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        socklen_t length = sizeof addr;
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
        std::thread server([listener] {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            char request[4096];
            (void)::recv(fd, request, sizeof request, 0);
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: 4294967296\r\n\r\n";
            bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
            static const std::vector<char> zeros(1 << 16, 0);
            for (uint64_t sent = 0; open && sent < (uint64_t{4} << 30); sent += zeros.size()) {
                open = ::send(fd, zeros.data(), zeros.size(), MSG_NOSIGNAL) > 0;
            }
            ::close(fd);
        });
        const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        time3161::HTTPClient client;
        client.Timeout = std::chrono::seconds(120);
        auto reply = time3161::PostTimestampQuery(client, url, std::vector<uint8_t>(40, 1));
        server.join();
        ::close(listener);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), "Post \"" + url + "\": reply larger than 16777216 bytes");
    });
}

}  // namespace
