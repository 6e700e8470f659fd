#pragma once
// One HTTP/1.1 exchange for the cloud calls, over a fresh connection of the system's HTTP client:
// plain or TLS (peer and host name verified), with a connect time-out (name lookup, TCP, TLS
// handshake) and a time-out on the exchange.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "aws/sigv4.hpp"

namespace lurk::aws {

struct Url {
    bool https = true;
    std::string host;         // without brackets, lower case
    std::string port;         // decimal
    std::string host_header;  // host ([v6] bracketed), ":port" only when not the scheme's default
    std::string path;         // "/" when empty
    std::string query;        // without '?'
};
std::expected<Url, std::string> parse_url(std::string_view text);

struct HttpRequest {
    std::string method;
    Url url;
    HeaderList headers;  // Host is added from url when absent
    std::string body;
};

struct HttpResponse {
    unsigned status = 0;
    HeaderList headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
    enum class Kind { InvalidRequest, Resolve, Connect, Tls, Timeout, Io };
    Kind kind;
    std::string message;
    std::string debug() const;
};

struct HttpTimeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds exchange{30000};
};

boost::asio::awaitable<std::expected<HttpResponse, HttpError>> http_send(HttpRequest request, HttpTimeouts timeouts);

}  // namespace lurk::aws
