// Interim: the DNS server is being built on its own branch; this file goes when it lands.
#include "dns/server.hpp"
namespace lurk::dns {
class DnsServerImpl {};
DnsServer DnsServer::create(DnsServerConfig, TelemetrySink, std::uint64_t, std::uint64_t, std::uint64_t, std::shared_ptr<DetectionCounters>) { return DnsServer(std::make_shared<DnsServerImpl>()); }
boost::asio::awaitable<std::error_code> DnsServer::run() { co_return std::make_error_code(std::errc::not_supported); }
}
