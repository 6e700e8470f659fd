#include "telemetry_ingest.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "log/log.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace lurk {

static constinit log::Target kLog{"lurkmere_sink::telemetry"};

std::expected<std::shared_ptr<IngestClient>, Error> IngestClient::create(std::chrono::milliseconds timeout) {
    boost::system::error_code ec;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths(ec);
    if (ec) return std::unexpected(Error{"TlsBackend(" + debug_io_error(ec) + ")"});
    ctx.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return std::unexpected(Error{"TlsBackend(" + debug_io_error(ec) + ")"});
    return std::shared_ptr<IngestClient>(new IngestClient(std::move(ctx), timeout));
}

std::string status_text(unsigned status) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    std::string out = std::to_string(status) + " ";
    if (reason == "<unknown-status>")
        out.append("<unknown status code>");
    else
        out.append(reason.data(), reason.size());
    return out;
}

std::string redact_url(const std::string& url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed || !parsed->has_password()) return url;
    boost::urls::url u(*parsed);
    u.set_password("***");
    return std::string(u.buffer());
}

namespace {

struct Target {
    bool tls = false;
    std::string host;  // without IPv6 brackets
    std::string host_header;
    std::string port;
    std::string path;
};

std::expected<Target, std::string> parse_target(const std::string& text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::unexpected("Builder(RelativeUrlWithoutBase)");
    const auto& u = *parsed;
    Target t;
    if (u.scheme_id() == boost::urls::scheme::https) {
        t.tls = true;
    } else if (u.scheme_id() != boost::urls::scheme::http) {
        return std::unexpected("Builder(UnsupportedScheme(" + debug_quoted(std::string(u.scheme())) + "))");
    }
    if (!u.has_authority() || u.host_address().empty()) return std::unexpected("Builder(EmptyHost)");
    t.host = std::string(u.host_address());
    t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
    t.host_header = std::string(u.encoded_host_and_port());
    t.path = std::string(u.encoded_target());
    if (t.path.empty()) t.path = "/";
    return t;
}

bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

std::string error_text(std::string_view kind, const Target& t, const boost::system::error_code& ec) {
    return std::string(kind) + "(" + debug_quoted(t.host_header) + ", " + debug_io_error(ec) + ")";
}

}  // namespace

asio::awaitable<IngestOutcome> IngestClient::post(const std::string& url, const std::optional<std::string>& token,
                                                  std::string body) {
    auto target = parse_target(url);
    if (!target) co_return IngestOutcome{IngestOutcome::Kind::Error, 0, target.error()};
    if (token && !valid_header_value(*token))
        co_return IngestOutcome{IngestOutcome::Kind::Error, 0, "Builder(InvalidHeaderValue(\"x-ingest-token\"))"};
    const Target& t = *target;

    http::request<http::string_body> req{http::verb::post, t.path, 11};
    req.set(http::field::host, t.host_header);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "*/*");
    if (token) req.set("X-Ingest-Token", *token);
    req.body() = std::move(body);
    req.prepare_payload();

    auto ex = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    auto timed_out = [&] { return IngestOutcome{IngestOutcome::Kind::Error, 0, "TimedOut(" + debug_quoted(t.host_header) + ")"}; };

    asio::ip::tcp::resolver resolver(ex);
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    auto resolved = co_await (resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable)) ||
                              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (resolved.index() == 1) co_return timed_out();
    auto [rec, endpoints] = std::get<0>(resolved);
    if (rec) co_return IngestOutcome{IngestOutcome::Kind::Error, 0, error_text("Connect", t, rec)};

    beast::tcp_stream tcp(ex);
    tcp.expires_at(deadline);
    auto [cec, ep] = co_await tcp.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) {
        if (cec == beast::error::timeout) co_return timed_out();
        co_return IngestOutcome{IngestOutcome::Kind::Error, 0, error_text("Connect", t, cec)};
    }

    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the body is never read
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    if (t.tls) {
        asio::ssl::stream<beast::tcp_stream> tls(std::move(tcp), ctx_);
        boost::system::error_code address_ec;
        asio::ip::make_address(t.host, address_ec);
        if (address_ec && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str()))
            co_return IngestOutcome{IngestOutcome::Kind::Error, 0, "Tls(\"cannot set server name\")"};
        tls.set_verify_callback(asio::ssl::host_name_verification(t.host));
        std::tie(ec) = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (!ec) std::tie(ec, std::ignore) = co_await http::async_write(tls, req, asio::as_tuple(asio::use_awaitable));
        if (!ec)
            std::tie(ec, std::ignore) =
                co_await http::async_read_header(tls, buffer, parser, asio::as_tuple(asio::use_awaitable));
        beast::get_lowest_layer(tls).socket().close(address_ec);
    } else {
        std::tie(ec, std::ignore) = co_await http::async_write(tcp, req, asio::as_tuple(asio::use_awaitable));
        if (!ec)
            std::tie(ec, std::ignore) =
                co_await http::async_read_header(tcp, buffer, parser, asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        tcp.socket().close(ignored);
    }
    if (ec) {
        if (ec == beast::error::timeout) co_return timed_out();
        co_return IngestOutcome{IngestOutcome::Kind::Error, 0, error_text("Request", t, ec)};
    }
    co_return IngestOutcome{IngestOutcome::Kind::Status, parser.get().result_int(), {}};
}

asio::awaitable<void> run_ingest_shipper(DetectionReceiver receiver, std::shared_ptr<IngestClient> client,
                                         std::string url, std::optional<std::string> token,
                                         std::shared_ptr<TelemetryStats> stats) {
    DetectionEvent event;
    while (co_await receiver.receive(event) == DetectionReceiver::Status::Event) {
        const std::string_view protocol = event.protocol;
        IngestOutcome outcome = co_await client->post(url, token, event.to_json());
        event = DetectionEvent{};
        if (outcome.kind == IngestOutcome::Kind::Status && outcome.status >= 200 && outcome.status <= 299) {
            stats->events_shipped.fetch_add(1, std::memory_order_relaxed);
            LURK_DEBUG(kLog, "ingested detection to control server", log::text("protocol", protocol));
        } else if (outcome.kind == IngestOutcome::Kind::Status) {
            stats->flush_failures.fetch_add(1, std::memory_order_relaxed);
            LURK_ERROR(kLog, "control server rejected detection", log::display("status", status_text(outcome.status)));
        } else {
            stats->flush_failures.fetch_add(1, std::memory_order_relaxed);
            LURK_ERROR(kLog, "failed to POST detection to control server", log::debug("e", outcome.error));
        }
    }
}

}  // namespace lurk
