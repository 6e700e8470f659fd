#pragma once
// memcached text protocol: one command line per connection, answered "ERROR".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tcp/plugin.hpp"
#include "codec/utf8.hpp"

namespace lurk::tcp {

inline constexpr std::string_view kMemcachedReply = "ERROR\r\n";

using MemcachedParams = std::unordered_map<std::string, std::string>;

// The first command line of data: `command` and, with arguments, `key`/`user` and `full_args`.
SessionResult<MemcachedParams> parse_memcached_command(Bytes data);

// parse_memcached_command's answer for a growing buffer, each byte looked at about once: it can
// differ from Incomplete only once the UTF-8 is broken, or once it is whole and the first line has
// ended with something other than white space.
class MemcachedProgress {
public:
    bool may_complete(Bytes buffer);

private:
    codec::Utf8Progress utf8_;
    std::size_t searched_ = 0;            // no '\n' before this
    std::optional<std::size_t> lf_;       // the first line's '\n'
    std::optional<bool> blank_line_;      // the first line holds white space only
};

class MemcachedPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "memcached"; }
    std::uint16_t default_port() const override { return 11211; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;
};

}  // namespace lurk::tcp
