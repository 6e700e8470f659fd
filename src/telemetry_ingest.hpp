#pragma once
// Ingest mode: one POST per detection to the control server.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "telemetry.hpp"

namespace lurk {

struct IngestOutcome {
    enum class Kind { Status, Error } kind;
    unsigned status = 0;  // Kind::Status
    std::string error;    // Kind::Error: diagnostic text, never holding the token
};

// HTTP/1.1 client for the ingest POSTs: verifies certificates and host names against the system
// trust store, bounds each whole request (up to the response head) by `timeout`.
class IngestClient {
public:
    static std::expected<std::shared_ptr<IngestClient>, Error> create(std::chrono::milliseconds timeout);
    boost::asio::awaitable<IngestOutcome> post(const std::string& url, const std::optional<std::string>& token,
                                               std::string body);

private:
    IngestClient(boost::asio::ssl::context ctx, std::chrono::milliseconds timeout)
        : ctx_(std::move(ctx)), timeout_(timeout) {}
    boost::asio::ssl::context ctx_;
    std::chrono::milliseconds timeout_;
};

// The ingest URL as it may be logged: a password in its user information is masked.
std::string redact_url(const std::string& url);

// "401 Unauthorized", "204 No Content", "599 <unknown status code>".
std::string status_text(unsigned status);

boost::asio::awaitable<void> run_ingest_shipper(DetectionReceiver receiver, std::shared_ptr<IngestClient> client,
                                                std::string url, std::optional<std::string> token,
                                                std::shared_ptr<TelemetryStats> stats);

}  // namespace lurk
