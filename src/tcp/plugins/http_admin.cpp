#include "tcp/plugins/http_admin.hpp"

#include <chrono>

#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"
#include "util/text.hpp"

namespace lurk::tcp {

namespace {

constexpr std::string_view kProtocol = "http_admin";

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

    http::Params params;
    if (auto request = http::parse_request_line(lines->front())) {
        params["method"] = std::string(request->method);
        params["path"] = std::string(request->path);
    }
    // Only the head counts: the first empty line ends it, and a body is never looked at.
    for (std::size_t i = 1; i < lines->size(); ++i) {
        std::string_view line = (*lines)[i];
        if (line.empty()) break;
        if (http::starts_with_ci(line, "authorization:")) {
            http::take_basic_credentials(http::header_value(line), params);
        } else if (http::starts_with_ci(line, "user-agent:")) {
            params["user_agent"] = std::string(http::header_value(line));
        }
    }
    if (!params.contains("user")) params["no_auth"] = "true";
    return params;
}

boost::asio::awaitable<SessionResult<DetectionEvent>> HttpAdminPlugin::handle(Stream stream, Peer peer) const {
    using namespace std::chrono_literals;
    Session session(std::move(stream), std::move(peer), SessionOptions{.timeout = 10s, .read_size = 4096});
    auto params = co_await session.accumulate([](Bytes b) { return parse_admin_request(b); });
    if (!params) co_return Unexpected(params.error());
    DetectionEvent event = session.new_event(kProtocol, std::move(*params), kIdentity);
    (void)co_await session.write_last(kReply);
    co_return event;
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
