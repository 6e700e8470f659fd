#pragma once
// "docker_api": an unprotected Docker Engine API endpoint on port 2375.
#include <string_view>

#include "tcp/plugin.hpp"
#include "tcp/plugins/http_request.hpp"

namespace lurk::tcp {

// method, path, user (a first path segment starting "tw_"), user_agent, host, authorization and
// registry_auth, all as sent.
[[nodiscard]] SessionResult<http::Params> parse_docker_request(Bytes data);

// The 200 answer every request gets.
std::string_view docker_reply();

class DockerApiPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "docker_api"; }
    std::uint16_t default_port() const override { return 2375; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;

};

}  // namespace lurk::tcp
