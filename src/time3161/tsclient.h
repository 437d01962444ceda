// The HTTP side of a timestamp exchange: a request body POSTed to the
// authority with libcurl, the reply read whole (up to a bound).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "time3161/timestamp.h"

namespace time3161 {

// The settings an exchange is sent with. They are read, never changed, by
// the exchange, so one value can serve several threads at once; a caller
// that wants its own time limit copies DefaultHTTPClient() and sets it on
// the copy.
struct HTTPClient {
    // Limit of one whole exchange (connect, send, wait, read); zero: none.
    std::chrono::milliseconds Timeout{0};
    // Replies longer than this are refused as a transport failure. A real
    // reply is a few KiB.
    size_t MaxReplyBytes = 16u << 20;
};

// The process-wide defaults (no time limit). Read only: a shared value that
// callers changed before each exchange would race between threads.
const HTTPClient& DefaultHTTPClient();

// POSTs `body` to `url` with the one header "Content-Type:
// application/timestamp-query" and returns the reply body, whatever the HTTP
// status. Transport failures (address, connection, time limit, an oversized
// reply) are errors whose text starts with `Post "<url>": `.
base::Result<std::vector<uint8_t>> PostTimestampQuery(const HTTPClient& client, const std::string& url,
                                                     std::span<const uint8_t> body);

// What Do gives back: the decoded response (also when its status is an
// error), and the error, if any. A response that could not be obtained or
// decoded comes with no response at all.
struct DoResult {
    std::optional<TsResponse> Response;
    std::optional<base::Error> Err;

    explicit operator bool() const { return !Err.has_value(); }
};

// A timestamp authority reached through an HTTP client. Every exchange has
// its own connection: one Client can be used from several threads at once.
struct Client {
    const time3161::HTTPClient* HTTPClient = nullptr;
    std::string URL;

    // Sends the request and decodes the reply. Transport and decoding
    // failures come alone; "timesign: Got unrecognized data and end of DER"
    // when bytes follow the response; a response whose status is an error
    // (anything but granted, granted with modifications and waiting) comes
    // with its status information as the error.
    DoResult Do(const TsRequest& request) const;
};

// The client keeps the address of `httpClient`, which must outlive it.
Client NewClient(const time3161::HTTPClient& httpClient, std::string url);
Client NewClient(const time3161::HTTPClient&& httpClient, std::string url) = delete;

// Decodes a reply body as Do does.
DoResult DecodeReply(der::ByteView body);

}  // namespace time3161
