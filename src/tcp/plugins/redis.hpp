#pragma once
// Redis behind a password: answers AUTH with a refusal and every other command with the NOAUTH
// error a real server with a password set gives before AUTH.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tcp/plugin.hpp"

namespace lurk::tcp {

inline constexpr std::string_view kRedisAuthRefusal = "-ERR invalid password\r\n";
inline constexpr std::string_view kRedisNoAuth = "-NOAUTH Authentication required.\r\n";

using RedisParams = std::unordered_map<std::string, std::string>;

// One command (RESP array or inline) from the front of data.
SessionResult<RedisParams> parse_redis_command(Bytes data);
// Names the command and captures the AUTH credentials; elements is never empty.
SessionResult<RedisParams> classify_redis_command(const std::vector<std::string>& elements);

class RedisPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "redis"; }
    std::uint16_t default_port() const override { return 6379; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override {
        return run_session(std::move(stream), std::move(peer));
    }
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;
    boost::asio::awaitable<SessionResult<DetectionEvent>> run_session(Stream stream, Peer peer) const;
};

}  // namespace lurk::tcp
