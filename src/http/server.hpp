#pragma once
// The HTTP beacon server on port 80.
#include <memory>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "metrics/counters.hpp"
#include "telemetry/sink.hpp"

namespace lurk::http {

// Returns only with the bind's I/O error.
boost::asio::awaitable<std::error_code> run_beacon_server(boost::asio::ip::tcp::endpoint addr, TelemetrySink telemetry,
                                                          std::shared_ptr<DetectionCounters> counters);

}  // namespace lurk::http
