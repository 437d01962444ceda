/*
 * Carries one timestamp exchange over HTTP with libcurl. Client::Do encodes the request, hands the
 * bytes to PostTimestampQuery with the configured client or the default one, and passes the reply
 * to DecodeReply, which turns bytes into a response, an error, or both. During the transfer
 * libcurl feeds the reply in pieces to a write callback that fills a bounded buffer local to the
 * call. The process-wide state is libcurl's own one-time initialisation and the constant default
 * settings, so exchanges share no handle.
 */
#include "time3161/tsclient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/quote.h"
#include "time3161/errors.h"

namespace time3161 {

namespace {

struct CurlFree {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistFree {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

struct ReplySink {
    std::vector<uint8_t> body;
    size_t limit = 0;
    bool tooLarge = false;
};

// Returning a number other than the n bytes offered makes libcurl stop the transfer with a write
// error; tooLarge records that the size limit was the cause.
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<ReplySink*>(user);
    const size_t n = size * count;  // curl guarantees size == 1
    // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 10 and
    // 8 bytes held, a piece of 2 is taken and a piece of 3 is refused.
    if (n > sink->limit - sink->body.size()) {
        sink->tooLarge = true;
        return 0;  // aborts the transfer
    }
    sink->body.insert(sink->body.end(), data, data + n);
    return n;
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's global state is set up once at start-up, before main() and so
// before any thread exists, in every program that links this client (the
// verifier does not, and never loads libcurl). Each exchange still passes
// through the same once-only call, which costs nothing after the first.
[[maybe_unused]] const bool curlReadyAtStartUp = (globalInit(), true);

}  // namespace

const HTTPClient& DefaultHTTPClient() {
    static const HTTPClient client;
    return client;
}

base::Result<std::vector<uint8_t>> PostTimestampQuery(const HTTPClient& client, const std::string& url,
                                                     std::span<const uint8_t> body) {
    globalInit();
    const std::string prefix = "Post \"" + url + "\": ";
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return base::Error(prefix + "cannot create an HTTP handle");
    std::unique_ptr<curl_slist, SlistFree> headers(
        curl_slist_append(nullptr, "Content-Type: application/timestamp-query"));
    if (!headers) return base::Error(prefix + "cannot build the request headers");

    ReplySink sink;
    sink.limit = client.MaxReplyBytes;
    char errorText[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    // libcurl copies the URL but keeps bare pointers to the post data, header list, sink and error
    // buffer, so these must outlive curl_easy_perform. The explicit size lets the binary body
    // contain zero bytes.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.Timeout.count())) == CURLE_OK;
    if (!ok) return base::Error(prefix + "cannot set up the HTTP request");

    CURLcode rc = curl_easy_perform(h);
    // Tested before rc, because the aborted transfer also sets rc and would be reported as a plain
    // write error.
    if (sink.tooLarge)
        return base::Error(prefix + "reply larger than " + std::to_string(client.MaxReplyBytes) + " bytes");
    if (rc != CURLE_OK) {
        // The error buffer can stay empty on failure; the generic text for the code then stands
        // in.
        std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
        return base::Error(prefix + base::DisplayText(reason));
    }
    return std::move(sink.body);
}

Client NewClient(const time3161::HTTPClient& httpClient, std::string url) {
    Client client;
    client.HTTPClient = &httpClient;
    client.URL = std::move(url);
    return client;
}

DoResult DecodeReply(der::ByteView body) {
    DoResult result;
    TsResponse response;
    auto rest = Unmarshal(body, response);
    if (!rest) {
        result.Err = rest.error();
        return result;
    }
    if (!rest->empty()) {
        result.Err = ErrTrailingData;
        return result;
    }
    // A refusal by the authority keeps both parts: the error is set here and the decoded response
    // is still handed over below.
    if (response.Status.Status.IsError()) result.Err = response.Status.AsError();
    result.Response = std::move(response);
    return result;
}

DoResult Client::Do(const TsRequest& request) const {
    DoResult result;
    auto body = request.Marshal();
    if (!body) {
        result.Err = body.error();
        return result;
    }
    auto reply = PostTimestampQuery(HTTPClient != nullptr ? *HTTPClient : DefaultHTTPClient(), URL, *body);
    if (!reply) {
        result.Err = reply.error();
        return result;
    }
    return DecodeReply(*reply);
}

}  // namespace time3161
