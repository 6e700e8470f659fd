#pragma once
// MongoDB emulator: answers the driver handshake with a minimal hello and every login attempt with
// AuthenticationFailed.
#include <array>
#include <cstdint>

#include "tcp/plugin.hpp"
#include "tcp/plugins/bson.hpp"

namespace lurk::tcp {

inline constexpr std::int32_t kMongoOpQuery = 2004;
inline constexpr std::int32_t kMongoOpMsg = 2013;

struct MongoMessage {
    std::int32_t request_id = 0;
    ParamMap params;
};

// Reads the first message of everything received so far. Only Incomplete is ever returned as an
// error: malformed content is read as far as it goes.
SessionResult<MongoMessage> parse_mongodb_message(Bytes data);

std::array<std::uint8_t, 89> build_hello_reply(std::int32_t response_to);
std::array<std::uint8_t, 118> build_auth_failed_reply(std::int32_t response_to);

class MongodbPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "mongodb"; }
    std::uint16_t default_port() const override { return 27017; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;
};

}  // namespace lurk::tcp
