#pragma once
// Elasticsearch emulator: one HTTP request head per connection, Basic credentials captured, always
// the security plugin's "missing authentication credentials" 401.
#include <string>
#include <string_view>
#include <unordered_map>

#include "tcp/plugin.hpp"

namespace lurk::tcp {

// The 337-byte reply written to every request.
std::string_view elasticsearch_401_reply();

// raw_params of a request head: method, path, user, password, user_agent, no_auth.
SessionResult<std::unordered_map<std::string, std::string>> parse_elasticsearch_request(Bytes data);

class ElasticsearchPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "elasticsearch"; }
    std::uint16_t default_port() const override { return 9200; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;
};

}  // namespace lurk::tcp
