#pragma once
// A Unix login prompt: the first line is the login name, the second the password.
#include <string_view>

#include "tcp/plugin.hpp"

namespace lurk::tcp {

class Session;

boost::asio::awaitable<SessionResult<DetectionEvent>> run_telnet_session(Session& session);

class TelnetPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "telnet"; }
    std::uint16_t default_port() const override { return 23; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;
};

}  // namespace lurk::tcp
