#include "aws/http.hpp"

#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

namespace lurk::aws {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

asio::ssl::context& tls_context() {
    static asio::ssl::context ctx = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(asio::ssl::verify_peer);
        c.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
        return c;
    }();
    return ctx;
}

HttpError make_error(HttpError::Kind kind, const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return {HttpError::Kind::Timeout, "operation timed out"};
    return {kind, ec.message()};
}

template <class Stream>
asio::awaitable<std::expected<HttpResponse, HttpError>> exchange(Stream& stream, beast::tcp_stream& lowest,
                                                                 const HttpRequest& request,
                                                                 std::chrono::milliseconds timeout) {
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
    if (!has_host) req.set(http::field::host, request.url.host_header);
    req.set(http::field::user_agent, "lurkmere-sink/0.1.0");
    req.set(http::field::connection, "close");
    req.body() = request.body;
    req.prepare_payload();

    lowest.expires_after(timeout);
    auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
    (void)wn;
    if (wec) co_return std::unexpected(make_error(HttpError::Kind::Io, wec));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)rn;
    if (rec) co_return std::unexpected(make_error(HttpError::Kind::Io, rec));
    auto& res = parser.get();
    HttpResponse out;
    out.status = res.result_int();
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(res.body());
    co_return out;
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

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::string want = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == want) return v;
    return std::nullopt;
}

std::string HttpError::debug() const {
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

asio::awaitable<std::expected<HttpResponse, HttpError>> http_send(HttpRequest request, HttpTimeouts timeouts) {
    try {
        auto ex = co_await asio::this_coro::executor;
        tcp::resolver resolver(ex);
        asio::steady_timer timer(ex);
        timer.expires_after(timeouts.connect);
        auto lookup = co_await (resolver.async_resolve(request.url.host, request.url.port, kTuple) ||
                                timer.async_wait(kTuple));
        if (lookup.index() == 1) co_return std::unexpected(HttpError{HttpError::Kind::Timeout, "name lookup timed out"});
        auto [rec, endpoints] = std::get<0>(std::move(lookup));
        if (rec) co_return std::unexpected(make_error(HttpError::Kind::Resolve, rec));

        if (!request.url.https) {
            beast::tcp_stream stream(ex);
            stream.expires_after(timeouts.connect);
            auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
            (void)ep;
            if (cec) co_return std::unexpected(make_error(HttpError::Kind::Connect, cec));
            co_return co_await exchange(stream, stream, request, timeouts.exchange);
        }

        beast::ssl_stream<beast::tcp_stream> stream(ex, tls_context());
        // Server names are host names only; an address literal is checked by the certificate alone.
        boost::system::error_code not_ip;
        (void)asio::ip::make_address(request.url.host, not_ip);
        if (not_ip && !SSL_set_tlsext_host_name(stream.native_handle(), request.url.host.c_str()))
            co_return std::unexpected(HttpError{HttpError::Kind::Tls, "cannot set the TLS server name"});
        stream.set_verify_callback(asio::ssl::host_name_verification(request.url.host));
        auto& lowest = beast::get_lowest_layer(stream);
        lowest.expires_after(timeouts.connect);
        auto [cec, ep] = co_await lowest.async_connect(endpoints, kTuple);
        (void)ep;
        if (cec) co_return std::unexpected(make_error(HttpError::Kind::Connect, cec));
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (hec) co_return std::unexpected(make_error(HttpError::Kind::Tls, hec));
        co_return co_await exchange(stream, lowest, request, timeouts.exchange);
    } catch (const std::exception& e) {
        co_return std::unexpected(HttpError{HttpError::Kind::Io, e.what()});
    }
}

}  // namespace lurk::aws
