#pragma once
// SQL Server emulator: a PRELOGIN answer that offers no encryption, so the LOGIN7 packet arrives in
// clear, then "Login failed for user." (18456).
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "tcp/plugin.hpp"

namespace lurk::tcp {

inline constexpr std::uint8_t kTdsPrelogin = 0x12;
inline constexpr std::uint8_t kTdsLogin7 = 0x10;

struct TdsPacket {
    std::uint8_t type;  // kTdsPrelogin or kTdsLogin7
    // raw_params: tds_packet_type, phase (PRELOGIN), username and app_name (LOGIN7).
    std::unordered_map<std::string, std::string> params;
};
SessionResult<TdsPacket> parse_tds_packet(Bytes data);

const std::array<std::uint8_t, 37>& build_prelogin_response();
const std::array<std::uint8_t, 82>& build_login_failed_response();

class MssqlPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "mssql"; }
    std::uint16_t default_port() const override { return 1433; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;
};

}  // namespace lurk::tcp
