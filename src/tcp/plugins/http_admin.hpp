#pragma once
// "http_admin": a web admin panel behind Basic authentication on port 8080.
#include <string_view>

#include "tcp/plugin.hpp"
#include "tcp/plugins/http_request.hpp"

namespace lurk::tcp {

// method, path, user and password (from Basic credentials), user_agent; no_auth = "true" when no
// user was captured.
[[nodiscard]] SessionResult<http::Params> parse_admin_request(Bytes data);

// The 401 challenge every request gets.
std::string_view admin_reply();

class HttpAdminPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "http_admin"; }
    std::uint16_t default_port() const override { return 8080; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;

};

}  // namespace lurk::tcp
