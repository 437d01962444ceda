// The HTTP side of a timestamp exchange: a request body POSTed to the
// authority with libcurl, the reply read whole (up to a bound).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace time3161 {

// The HTTP client an exchange is sent with. One is shared by the process
// (DefaultHTTPClient); whoever sends sets its overall time limit first.
struct HTTPClient {
    // Limit of one whole exchange (connect, send, wait, read); zero: none.
    std::chrono::milliseconds Timeout{0};
    // Replies longer than this are refused as a transport failure. A real
    // reply is a few KiB.
    size_t MaxReplyBytes = 16u << 20;
};

HTTPClient& DefaultHTTPClient();

// POSTs `body` to `url` with the one header "Content-Type:
// application/timestamp-query" and returns the reply body, whatever the HTTP
// status. Transport failures (address, connection, time limit, an oversized
// reply) are errors whose text starts with `Post "<url>": `.
base::Result<std::vector<uint8_t>> PostTimestampQuery(const HTTPClient& client, const std::string& url,
                                                     std::span<const uint8_t> body);

}  // namespace time3161
