/*
 * Emulates an unauthenticated Docker Engine API: every request head gets the same fixed 200 JSON
 * reply and the connection closes. parse_docker_request turns the buffered head into parameters,
 * including a user taken from a "tw_" path segment and the auth headers. handle() runs it through
 * refuse_one_request on a live connection, and parse() applies the same function to bytes already
 * captured, so both record the same keys.
 */
#include "tcp/plugins/docker_api.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"

namespace lurk::tcp {

namespace {

constexpr std::string_view kProtocol = "docker_api";

// The Content-Length of 38 must match the body's byte count, so the two change together.
constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Server: Docker/24.0.7\r\n"
    "Content-Length: 38\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{\"message\":\"Docker daemon is running\"}";

// Each prefix is lower case, carries its colon so that a "hostname:" line is not taken as "host",
// and is compared case-insensitively. Within one line the first match wins, and a later line with
// the same header overwrites an earlier one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kHeaders{{
    {"user-agent:", "user_agent"},
    {"host:", "host"},
    {"authorization:", "authorization"},
    {"x-registry-auth:", "registry_auth"},
}};

// The first path segment, leading slashes dropped; a query string stays part of it.
std::string_view first_segment(std::string_view path) {
    // For "//tw_abc/images" start is 2 and the result is "tw_abc"; for "/tw_abc?x=1" it is
    // "tw_abc?x=1". A path that is empty or made only of slashes gives an empty segment.
    std::size_t start = path.find_first_not_of('/');
    if (start == std::string_view::npos) return {};
    path.remove_prefix(start);
    return path.substr(0, path.find('/'));
}

constexpr IdentityKeys kIdentity{.user = "user"};

}  // namespace

std::string_view docker_reply() { return kReply; }

SessionResult<http::Params> parse_docker_request(Bytes data) {
    auto lines = http::request_lines(data);
    if (!lines) return Unexpected(lines.error());

    http::Params params;
    // A request line that does not parse leaves method, path and user unset, but the header lines
    // are still read.
    if (auto request = codec::parse_http_request_line(lines->front())) {
        params["method"] = std::string(request->method);
        params["path"] = std::string(request->path);
        std::string_view segment = first_segment(request->path);
        if (segment.starts_with("tw_")) params["user"] = std::string(segment);
    }
    // Every later line is looked at, the blank line and any body behind it included.
    for (std::size_t i = 1; i < lines->size(); ++i) {
        std::string_view line = (*lines)[i];
        for (const auto& [prefix, key] : kHeaders) {
            if (codec::starts_with_ci(line, prefix)) {
                // A header value is stored as it was sent, with no decoding of Authorization or
                // X-Registry-Auth.
                params[std::string(key)] = std::string(codec::http_header_value(line));
                break;
            }
        }
    }
    return params;
}

boost::asio::awaitable<SessionResult<DetectionEvent>> DockerApiPlugin::handle(Stream stream, Peer peer) const {
    using namespace std::chrono_literals;
    // A 10-second timeout and 4096-byte reads. The HeadProgress is made fresh for each connection
    // because it keeps search state for that connection's buffer.
    Session session(std::move(stream), std::move(peer), SessionOptions{.timeout = 10s, .read_size = 4096});
    co_return co_await refuse_one_request(session, parse_docker_request, kProtocol, kIdentity, kReply,
                                          http::HeadProgress{});
}

SessionResult<DetectionEvent> DockerApiPlugin::parse(Bytes data, std::string_view client_ip,
                                                     std::uint16_t client_port) const {
    auto params = parse_docker_request(data);
    if (!params) return Unexpected(params.error());
    // Unlike the Elasticsearch, FTP and admin-panel parsers, this one never sets evidence_depth.
    return with_params(DetectionEvent::make(kProtocol, std::string(client_ip), client_port), std::move(*params), kIdentity);
}

PluginHandle make_docker_api_plugin() { return std::make_shared<const DockerApiPlugin>(); }

}  // namespace lurk::tcp
