/*
 * Emulates an Elasticsearch node with security enabled. Each connection's request head is read,
 * any Basic credentials and the user agent are recorded, and the fixed 401 security_exception
 * reply is sent. handle() uses the shared refuse_one_request flow; parse() runs the same
 * extraction over captured bytes and marks events that carry a user name as attribution.
 */
#include "tcp/plugins/elasticsearch.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "tcp/plugins/all.hpp"
#include "tcp/plugins/http_request.hpp"
#include "tcp/session.hpp"
#include "codec/text.hpp"

namespace lurk::tcp {
namespace {

constexpr std::string_view kProtocol = "elasticsearch";

constexpr std::string_view kBody =
    R"({"error":{"root_cause":[{"type":"security_exception","reason":"missing authentication credentials"}],)"
    R"("type":"security_exception","reason":"missing authentication credentials"},"status":401})";
// This ties the body to the Content-Length of 189, so editing the JSON breaks the build until the
// header is updated too.
static_assert(kBody.size() == 189);

// The body is written out again here rather than built from kBody, so the two texts must be kept
// the same by hand.
constexpr std::string_view kReply =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Basic realm=\"elasticsearch\"\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 189\r\n"
    "Connection: close\r\n"
    "\r\n"
    R"({"error":{"root_cause":[{"type":"security_exception","reason":"missing authentication credentials"}],)"
    R"("type":"security_exception","reason":"missing authentication credentials"},"status":401})";
// The whole reply must stay at the 337 bytes that the header declares.
static_assert(kReply.size() == 337);

using ParamMap = http::Params;

constexpr IdentityKeys kIdentity{.user = "user"};

}  // namespace

std::string_view elasticsearch_401_reply() { return kReply; }

SessionResult<ParamMap> parse_elasticsearch_request(Bytes data) {
    auto lines = http::request_lines(data);
    if (!lines) return Unexpected(lines.error());

    // Every later line counts, the blank line and any body behind it included.
    return http::credential_params(*lines, http::HeaderScope::HeadAndBody);
}

boost::asio::awaitable<SessionResult<DetectionEvent>> ElasticsearchPlugin::handle(Stream stream, Peer peer) const {
    // The positional options are a 10-second timeout and 4096-byte reads, as in the other HTTP
    // emulators.
    Session s(std::move(stream), peer, SessionOptions{std::chrono::seconds(10), 4096});
    co_return co_await refuse_one_request(s, parse_elasticsearch_request, kProtocol, kIdentity, kReply,
                                          http::HeadProgress{});
}

SessionResult<DetectionEvent> ElasticsearchPlugin::parse(Bytes data, std::string_view client_ip,
                                                         std::uint16_t client_port) const {
    auto params = parse_elasticsearch_request(data);
    if (!params) return Unexpected(params.error());
    DetectionEvent ev =
        with_params(DetectionEvent::make(kProtocol, std::string(client_ip), client_port), std::move(*params), kIdentity);
    // Only a captured user raises the depth; a request without credentials keeps whatever make
    // set.
    if (ev.username) ev.evidence_depth = "attribution";
    return ev;
}

PluginHandle make_elasticsearch_plugin() { return std::make_shared<const ElasticsearchPlugin>(); }

}  // namespace lurk::tcp
