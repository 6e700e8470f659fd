/*
 * Sends one HTTP/1.1 request per call over a new connection of the shared client. parse_url
 * produces the Url a request carries. http_send serializes the request with Beast, adding Host,
 * User-Agent and Connection: close. It then hands the bytes to HttpClient with time bounds and
 * parses the reply under a size cap. Client failures are mapped by stage into HttpError kinds. Any
 * exception, including a trust store that fails to load, becomes an Io error. TLS connections
 * share one lazily built context.
 */
#include "aws/http.hpp"

#include <cctype>
#include <memory>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "net/http_client.hpp"
#include "net/tls.hpp"

namespace lurk::aws {
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// A response body larger than this fails the read, so a runaway endpoint cannot grow memory
// without bound.
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Made on the first TLS request; a trust store that cannot be loaded fails that request (the
// exception leaves the static unset, so the next request tries again).
const std::shared_ptr<asio::ssl::context>& tls_context() {
    // The lambda runs once on success. A throw propagates to http_send's catch, which reports it
    // as an Io error.
    static const std::shared_ptr<asio::ssl::context> ctx = [] {
        auto c = make_tls_client_context();
        if (!c) throw boost::system::system_error(c.error(), "set_default_verify_paths");
        return *std::move(c);
    }();
    return ctx;
}

// Builds the request line from path plus "?query", copies caller headers in order and falls back
// to the URL's Host.
std::string serialize(const HttpRequest& request) {
    http::request<http::string_body> req;
    req.method_string(request.method);
    std::string target = request.url.path;
    if (!request.url.query.empty()) target += "?" + request.url.query;
    req.target(target);
    req.version(11);
    bool has_host = false;
    for (const auto& [k, v] : request.headers) {
        if (lower(k) == "host") has_host = true;
        req.insert(k, v);
    }
    // The Host header is compared case-insensitively, so a caller's "host" suppresses the
    // URL-derived one.
    if (!has_host) req.set(http::field::host, request.url.host_header);
    req.set(http::field::user_agent, "lurkmere-sink/0.1.0");
    // Connection: close matches the one-connection-per-call design, so the server ends the stream
    // after its reply.
    req.set(http::field::connection, "close");
    req.body() = request.body;
    // prepare_payload sets Content-Length from the body, including "0" for an empty body.
    req.prepare_payload();
    std::ostringstream out;
    out << req;
    return std::move(out).str();
}

HttpError error_of(const HttpFailure& f) {
    using Stage = HttpFailure::Stage;
    // A timeout wins over the stage's own error code. Only the lookup stage gets its own wording.
    if (f.timed_out)
        return {HttpError::Kind::Timeout, f.stage == Stage::Lookup ? "name lookup timed out" : "operation timed out"};
    switch (f.stage) {
        case Stage::Lookup: return {HttpError::Kind::Resolve, f.ec.message()};
        case Stage::Connect: return {HttpError::Kind::Connect, f.ec.message()};
        case Stage::ServerName: return {HttpError::Kind::Tls, "cannot set the TLS server name"};
        case Stage::Handshake: return {HttpError::Kind::Tls, f.ec.message()};
        case Stage::Write:
        // Write and Read failures fall through to the generic Io kind with the system message.
        case Stage::Read: break;
    }
    return {HttpError::Kind::Io, f.ec.message()};
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
    auto r = boost::urls::parse_uri(text);
    if (!r) return std::unexpected("invalid URL: " + r.error().message());
    Url u;
    std::string scheme = lower(r->scheme());
    if (scheme == "https") {
        u.https = true;
    } else if (scheme == "http") {
        u.https = false;
    } else {
        return std::unexpected("unsupported URL scheme: " + scheme);
    }
    // A URL such as "http:/path" has no authority and is rejected.
    if (!r->has_authority() || r->encoded_host().empty()) return std::unexpected(std::string("URL has no host"));
    bool v6 = r->host_type() == boost::urls::host_type::ipv6;
    u.host = lower(v6 ? r->host_ipv6_address().to_string() : std::string(r->encoded_host()));
    const std::string default_port = u.https ? "443" : "80";
    u.port = r->has_port() && !r->port().empty() ? std::string(r->port()) : default_port;
    for (char c : u.port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected(std::string("invalid URL port"));
    u.host_header = v6 ? "[" + u.host + "]" : u.host;
    if (u.port != default_port) u.host_header += ":" + u.port;
    u.path = r->encoded_path().empty() ? "/" : std::string(r->encoded_path());
    if (r->has_query()) u.query = std::string(r->encoded_query());
    return u;
}

// Returns the first header whose name matches ignoring case; later duplicates are not seen.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::string want = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == want) return v;
    return std::nullopt;
}

std::string HttpError::debug() const {
    // Indexed by the enum's value, so this list must follow Kind's declaration order. The output
    // looks like Timeout("operation timed out").
    static constexpr const char* kNames[] = {"InvalidRequest", "Resolve", "Connect", "Tls", "Timeout", "Io"};
    std::string out = kNames[static_cast<int>(kind)];
    out += "(\"";
    for (char c : message) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out += "\")";
    return out;
}

// A new connection per call, closed after the response (the request says so).
asio::awaitable<std::expected<HttpResponse, HttpError>> http_send(HttpRequest request, HttpTimeouts timeouts) {
    try {
        HttpTarget target;
        target.tls = request.url.https;
        target.host = request.url.host;
        target.port = request.url.port;
        // Server names are host names only; an address literal is checked by the certificate alone.
        boost::system::error_code not_ip;
        (void)asio::ip::make_address(request.url.host, not_ip);
        target.server_name = static_cast<bool>(not_ip);
        auto client = std::make_shared<HttpClient>(target.tls ? tls_context() : nullptr);
        const std::string wire = serialize(request);
        HttpResponseParser parser;
        parser.body_limit(kBodyLimit);
        // The first bound is the largest time point, so only the connect time-out (given for two
        // stages) and the exchange time-out limit the call.
        const HttpBounds bounds{std::chrono::steady_clock::time_point::max(), timeouts.connect, timeouts.connect,
                                timeouts.exchange};
        auto sent = co_await client->send(target, wire, parser, bounds);
        if (!sent) co_return std::unexpected(error_of(sent.error()));
        auto& res = parser.get();
        HttpResponse out;
        out.status = res.result_int();
        for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        out.body = std::move(res.body());
        co_return out;
    } catch (const std::exception& e) {
        co_return std::unexpected(HttpError{HttpError::Kind::Io, e.what()});
    }
}

}  // namespace lurk::aws
