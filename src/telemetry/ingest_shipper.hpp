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
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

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
    bool tls = false;
    std::string host;  // without IPv6 brackets
    std::optional<boost::asio::ip::address> address;  // the host when it is an IP literal: no lookup
    std::string port;
    unsigned short port_number = 0;  // with `address`
    std::string host_header;
    std::string origin;  // scheme, host and port: which connections can carry it
    std::string head;  // request line and headers up to the Content-Length value

    // Fails with the text every POST then reports: a URL that does not parse, or a token that is not
    // a valid header value.
    static std::expected<IngestRequest, std::string> make(const std::string& url,
                                                          const std::optional<std::string>& token);
};

// HTTP/1.1 client for the ingest POSTs: verifies certificates and host names against the system
// trust store, bounds each whole request (connecting included, up to the response head) by
// `timeout`, and keeps one connection for the next request. Not for concurrent use: the shipper has
// one request in flight. Between requests a wait on its timer may stay pending for up to `timeout`.
class IngestClient : public std::enable_shared_from_this<IngestClient> {
public:
    static std::expected<std::shared_ptr<IngestClient>, Error> create(std::chrono::milliseconds timeout);
    ~IngestClient();

    // A connection the server keeps open is reused by the next call; any failure, a response that
    // ends the connection or bytes the server sends unasked drop it, and the next call opens a new
    // one. A request is sent again on a new connection only when none of it left on the old one.
    boost::asio::awaitable<IngestOutcome> post(const IngestRequest& request, std::string_view body);

private:
    struct Connection;
    struct Exchange;
    IngestClient(boost::asio::ssl::context ctx, std::chrono::milliseconds timeout);
    boost::asio::awaitable<std::optional<IngestOutcome>> open(const IngestRequest& request,
                                                              std::chrono::steady_clock::time_point deadline);
    template <class Stream>
    boost::asio::awaitable<Exchange> exchange(Stream& stream, const IngestRequest& request);
    void arm(std::chrono::steady_clock::time_point deadline);
    void watch();

    boost::asio::ssl::context ctx_;
    std::chrono::milliseconds timeout_;
    std::unique_ptr<Connection> conn_;
    // The whole-request bound. The timer is made on first use and, while requests follow one
    // another, left waiting (see watch()).
    std::optional<boost::asio::steady_timer> timer_;
    std::chrono::steady_clock::time_point deadline_;  // of the request in flight
    bool in_flight_ = false;
    bool watching_ = false;
    bool timed_out_ = false;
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
