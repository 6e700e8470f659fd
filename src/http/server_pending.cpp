// Interim: the beacon server is being built on its own branch; this file goes when it lands.
#include "http/server.hpp"
namespace lurk::http {
boost::asio::awaitable<std::error_code> run_beacon_server(boost::asio::ip::tcp::endpoint, TelemetrySink, std::shared_ptr<DetectionCounters>) { co_return std::make_error_code(std::errc::not_supported); }
}
