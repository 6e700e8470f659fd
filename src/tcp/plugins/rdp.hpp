#pragma once
// The first packet of a Remote Desktop connection: the X.224 Connection Request in its TPKT, its
// routing cookie and its negotiation request, answered by a fixed Connection Confirm.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tcp/plugin.hpp"

namespace lurk::tcp {

class Session;

using RdpParams = std::unordered_map<std::string, std::string>;

// One read's bytes: the raw_params of the Connection Request (x224_type, username,
// requested_protocols), Incomplete, or InvalidProtocol.
[[nodiscard]] SessionResult<RdpParams> parse_rdp_connection_request(Bytes data);

[[nodiscard]] boost::asio::awaitable<SessionResult<DetectionEvent>> run_rdp_session(Session& session);

class RdpPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "rdp"; }
    std::uint16_t default_port() const override { return 3389; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;
};

}  // namespace lurk::tcp
