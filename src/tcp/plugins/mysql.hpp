#pragma once
// MySQL connection phase: a protocol-10 greeting, the HandshakeResponse41, error 1045.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tcp/plugin.hpp"

namespace lurk::tcp {

inline constexpr std::uint32_t kMysqlConnectWithDb = 0x8;
inline constexpr std::uint32_t kMysqlProtocol41 = 0x200;
inline constexpr std::uint32_t kMysqlSecureConnection = 0x8000;
inline constexpr std::uint32_t kMysqlPluginAuth = 0x80000;
inline constexpr std::uint32_t kMysqlLenencClientData = 0x200000;

// The fixed 20-byte challenge (no zero byte: part 2 is NUL-terminated on the wire).
inline constexpr std::uint8_t kMysqlChallenge[20] = {0x3a, 0x5f, 0x21, 0x6b, 0x47, 0x10, 0x2e, 0x73,
                                                     0x19, 0x44, 0x7c, 0x58, 0x0d, 0x62, 0x35, 0x27,
                                                     0x4e, 0x61, 0x1b, 0x70};

// The 87-byte greeting every session writes.
std::vector<std::uint8_t> build_mysql_greeting();

// The ERR packet (sequence id 2, error 1045, SQL state 28000) naming user.
std::vector<std::uint8_t> build_mysql_access_denied(std::string_view user);

// The client's HandshakeResponse41 at the front of data: `user`, `capabilities` and, when sent,
// `database`.
[[nodiscard]] SessionResult<std::unordered_map<std::string, std::string>> parse_handshake_response(Bytes data);

class MysqlPlugin final : public TcpPlugin {
public:
    MysqlPlugin() : greeting(build_mysql_greeting()) {}

    std::string_view name() const override { return "mysql"; }
    std::uint16_t default_port() const override { return 3306; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;

    const std::vector<std::uint8_t> greeting;
};

}  // namespace lurk::tcp
