/*
 * Emulates a web admin panel that answers every request with a Basic authentication challenge. The
 * request head is split into lines, credentials and the user agent are taken only from header
 * lines before the blank line, and the fixed 401 reply is sent. handle() and parse() share
 * parse_admin_request, so live and replayed captures record the same keys.
 */
#include "tcp/plugins/http_admin.hpp"

#include <chrono>

#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"
#include "codec/text.hpp"

namespace lurk::tcp {

namespace {

constexpr std::string_view kProtocol = "http_admin";

// The Content-Length of 12 is the length of "Unauthorized", so the two must change together.
constexpr std::string_view kReply =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Basic realm=\"Admin Panel\"\r\n"
    "Content-Type: text/html\r\n"
    "Content-Length: 12\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Unauthorized";

constexpr IdentityKeys kIdentity{.user = "user"};

}  // namespace

std::string_view admin_reply() { return kReply; }

SessionResult<http::Params> parse_admin_request(Bytes data) {
    auto lines = http::request_lines(data);
    if (!lines) return Unexpected(lines.error());

    // Only the head counts: the first empty line ends it, and a body is never looked at.
    return http::credential_params(*lines, http::HeaderScope::Head);
}

boost::asio::awaitable<SessionResult<DetectionEvent>> HttpAdminPlugin::handle(Stream stream, Peer peer) const {
    using namespace std::chrono_literals;
    // A 10-second timeout, 4096-byte reads and one HeadProgress for each connection.
    Session session(std::move(stream), std::move(peer), SessionOptions{.timeout = 10s, .read_size = 4096});
    co_return co_await refuse_one_request(session, parse_admin_request, kProtocol, kIdentity, kReply,
                                          http::HeadProgress{});
}

SessionResult<DetectionEvent> HttpAdminPlugin::parse(Bytes data, std::string_view client_ip,
                                                     std::uint16_t client_port) const {
    auto params = parse_admin_request(data);
    if (!params) return Unexpected(params.error());
    DetectionEvent event =
        with_params(DetectionEvent::make(kProtocol, std::string(client_ip), client_port), std::move(*params), kIdentity);
    // Offline, captured Basic credentials count as attribution.
    if (event.username) event.evidence_depth = "attribution";
    return event;
}

PluginHandle make_http_admin_plugin() { return std::make_shared<const HttpAdminPlugin>(); }

}  // namespace lurk::tcp
