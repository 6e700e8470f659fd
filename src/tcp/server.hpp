#pragma once
// One listener per plugin port; one task per connection running the port's first plugin.
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "tcp/plugin.hpp"
#include "telemetry/counters.hpp"
#include "telemetry/sink.hpp"

namespace lurk::tcp {

class TcpServer {
public:
    TcpServer(std::vector<PluginHandle> plugins, boost::asio::ip::address bind_ip, TelemetrySink telemetry,
              std::shared_ptr<DetectionCounters> counters);
    // Returns only when every listener has ended (each ends only when its bind fails).
    boost::asio::awaitable<void> run();

private:
    std::vector<PluginHandle> plugins_;
    boost::asio::ip::address bind_ip_;
    TelemetrySink telemetry_;
    std::shared_ptr<DetectionCounters> counters_;
};

// What the connections of one port share. Each accept loop holds its own copy, so the reference
// counts a connection takes stay on that loop's thread instead of bouncing between processors.
struct PortState {
    std::vector<PluginHandle> plugins;
    TelemetrySink telemetry;
    std::shared_ptr<DetectionCounters> counters;
};

// Runs one connection's session with the first plugin and reports its outcome.
boost::asio::awaitable<void> handle_tcp_connection(Stream stream, Peer peer, std::shared_ptr<const PortState> port);

}  // namespace lurk::tcp
