#include "tcp/plugins/elasticsearch.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "tcp/plugins/all.hpp"
#include "tcp/plugins/http_request.hpp"
#include "tcp/session.hpp"
#include "util/text.hpp"

namespace lurk::tcp {
namespace {

constexpr std::string_view kProtocol = "elasticsearch";

constexpr std::string_view kBody =
    R"({"error":{"root_cause":[{"type":"security_exception","reason":"missing authentication credentials"}],)"
    R"("type":"security_exception","reason":"missing authentication credentials"},"status":401})";
static_assert(kBody.size() == 189);

constexpr std::string_view kReply =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Basic realm=\"elasticsearch\"\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 189\r\n"
    "Connection: close\r\n"
    "\r\n"
    R"({"error":{"root_cause":[{"type":"security_exception","reason":"missing authentication credentials"}],)"
    R"("type":"security_exception","reason":"missing authentication credentials"},"status":401})";
static_assert(kReply.size() == 337);

using ParamMap = http::Params;

constexpr IdentityKeys kIdentity{.user = "user"};

}  // namespace

std::string_view elasticsearch_401_reply() { return kReply; }

SessionResult<ParamMap> parse_elasticsearch_request(Bytes data) {
    auto lines = http::request_lines(data);
    if (!lines) return Unexpected(lines.error());

    ParamMap params;
    if (auto request = http::parse_request_line(lines->front())) {
        params["method"] = std::string(request->method);
        params["path"] = std::string(request->path);
    }
    // Every later line counts, the blank line and any body behind it included.
    for (std::size_t i = 1; i < lines->size(); ++i) {
        const std::string_view line = (*lines)[i];
        if (http::starts_with_ci(line, "authorization:")) {
            http::take_basic_credentials(http::header_value(line), params);
        } else if (http::starts_with_ci(line, "user-agent:")) {
            params["user_agent"] = std::string(http::header_value(line));
        }
    }
    if (!params.contains("user")) params["no_auth"] = "true";
    return params;
}

boost::asio::awaitable<SessionResult<DetectionEvent>> ElasticsearchPlugin::handle(Stream stream, Peer peer) const {
    Session s(std::move(stream), peer, SessionOptions{read_timeout_, 4096});
    auto params = co_await s.accumulate(parse_elasticsearch_request);
    if (!params) co_return Unexpected(params.error());
    DetectionEvent ev = s.new_event(kProtocol, std::move(*params), kIdentity);
    (void)co_await s.write_last(kReply);
    co_return ev;
}

SessionResult<DetectionEvent> ElasticsearchPlugin::parse(Bytes data, std::string_view client_ip,
                                                         std::uint16_t client_port) const {
    auto params = parse_elasticsearch_request(data);
    if (!params) return Unexpected(params.error());
    DetectionEvent ev =
        with_params(DetectionEvent::make(kProtocol, std::string(client_ip), client_port), std::move(*params), kIdentity);
    if (ev.username) ev.evidence_depth = "attribution";
    return ev;
}

PluginHandle make_elasticsearch_plugin() { return std::make_shared<const ElasticsearchPlugin>(); }

}  // namespace lurk::tcp
