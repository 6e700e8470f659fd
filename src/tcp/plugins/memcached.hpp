#pragma once
// memcached text protocol: one command line per connection, answered "ERROR".
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tcp/plugin.hpp"

namespace lurk::tcp {

inline constexpr std::string_view kMemcachedReply = "ERROR\r\n";

using MemcachedParams = std::unordered_map<std::string, std::string>;

// The first command line of data: `command` and, with arguments, `key`/`user` and `full_args`.
SessionResult<MemcachedParams> parse_memcached_command(Bytes data);

class MemcachedPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "memcached"; }
    std::uint16_t default_port() const override { return 11211; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;
};

}  // namespace lurk::tcp
