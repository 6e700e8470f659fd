#pragma once
// Ingest mode: one POST per detection to the control server, over a connection kept open between
// POSTs while the server allows it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "telemetry/queue.hpp"
#include "telemetry/sink.hpp"
#include "util/error.hpp"

namespace lurk {

struct IngestOutcome {
    enum class Kind { Status, Error } kind;
    unsigned status = 0;  // Kind::Status
    std::string error;    // Kind::Error: diagnostic text, never holding the token
};

// The POST every event goes out with, built once from the ingest URL and the token.
struct IngestRequest {
    HttpTarget target;
    std::string host_header;
    std::string head;  // request line and headers up to the Content-Length value

    // Fails with the text every POST then reports: a URL that does not parse, or a token that is not
    // a valid header value.
    static std::expected<IngestRequest, std::string> make(const std::string& url,
                                                          const std::optional<std::string>& token);
};

// The ingest POSTs over the system's HTTP client: certificates and host names verified against the
// system trust store, each whole request (connecting included, up to the response head) bounded by
// `timeout`, one connection kept for the next request. Not for concurrent use: the shipper has one
// request in flight.
class IngestClient {
public:
    static std::expected<std::shared_ptr<IngestClient>, Error> create(std::chrono::milliseconds timeout);

    // A connection the server keeps open is reused by the next call; see HttpClient::send.
    boost::asio::awaitable<IngestOutcome> post(const IngestRequest& request, std::string_view body);

private:
    IngestClient(std::shared_ptr<HttpClient> http, std::chrono::milliseconds timeout);

    std::shared_ptr<HttpClient> http_;
    std::chrono::milliseconds timeout_;
    std::string wire_;  // the request being sent; its capacity is kept between requests
};

// The ingest URL as it may be logged: a password in its user information is masked.
std::string redact_url(const std::string& url);

// "401 Unauthorized", "204 No Content", "599 <unknown status code>".
std::string status_text(unsigned status);

boost::asio::awaitable<void> run_ingest_shipper(DetectionReceiver receiver, std::shared_ptr<IngestClient> client,
                                                std::string url, std::optional<std::string> token,
                                                std::shared_ptr<TelemetryStats> stats);

}  // namespace lurk
