#pragma once
// The DNS tripwire server: UDP receive loop plus optional DNS over TCP on port 53.
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "metrics.hpp"
#include "telemetry.hpp"

namespace lurk::dns {

struct DnsServerConfig {
    boost::asio::ip::udp::endpoint addr;  // (bind, 53)
    bool tcp = true;
    std::string node_id;
};

class DnsServerImpl;

class DnsServer {
public:
    static DnsServer create(DnsServerConfig config, TelemetrySink telemetry, std::uint64_t rate_global,
                            std::uint64_t rate_per_ip, std::uint64_t dedup_window,
                            std::shared_ptr<DetectionCounters> counters);
    // Returns only with an I/O error (a failed bind).
    boost::asio::awaitable<std::error_code> run();

private:
    explicit DnsServer(std::shared_ptr<DnsServerImpl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<DnsServerImpl> impl_;
};

}  // namespace lurk::dns
