#pragma once
// PostgreSQL start-up phase: declines TLS, reads the StartupMessage, refuses the password.
#include <array>
#include <cstdint>
#include <string_view>

#include "tcp/plugin.hpp"

namespace lurk::tcp {

inline constexpr std::uint32_t kPgProtocol3 = 196608;
inline constexpr std::uint32_t kPgCancelRequest = 80877102;
inline constexpr std::uint32_t kPgSslRequest = 80877103;
inline constexpr std::uint32_t kPgMinLength = 8;
inline constexpr std::uint32_t kPgMaxLength = 10000;

// FATAL 28P01 "password authentication failed", identical on every connection.
inline constexpr std::array<std::uint8_t, 59> kPgErrorResponse = {
    'E', 0x00, 0x00, 0x00, 0x3A,
    'S', 'F', 'A', 'T', 'A', 'L', 0x00,
    'V', 'F', 'A', 'T', 'A', 'L', 0x00,
    'C', '2', '8', 'P', '0', '1', 0x00,
    'M', 'p', 'a', 's', 's', 'w', 'o', 'r', 'd', ' ', 'a', 'u', 't', 'h', 'e', 'n', 't', 'i', 'c', 'a',
    't', 'i', 'o', 'n', ' ', 'f', 'a', 'i', 'l', 'e', 'd', 0x00,
    0x00};

// One start-up packet from the front of data: a StartupMessage's parameters, or the marker of a
// CancelRequest / SSLRequest. The session and the offline reading share it.
[[nodiscard]] SessionResult<DetectionEvent> parse_postgres_startup(Bytes data, std::string_view client_ip,
                                                     std::uint16_t client_port);

class PostgresPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "postgresql"; }
    std::uint16_t default_port() const override { return 5432; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override {
        return run_session(std::move(stream), std::move(peer));
    }
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override {
        return parse_postgres_startup(data, client_ip, client_port);
    }
    boost::asio::awaitable<SessionResult<DetectionEvent>> run_session(Stream stream, Peer peer) const;
};

}  // namespace lurk::tcp
