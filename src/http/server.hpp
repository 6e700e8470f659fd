#pragma once
// The HTTP beacon server on port 80.
#include <memory>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/deadline.hpp"
#include "telemetry/counters.hpp"
#include "telemetry/sink.hpp"

namespace lurk::http {

// Returns only with the bind's I/O error. Each connection is served within `keep_alive`.
boost::asio::awaitable<std::error_code> run_beacon_server(boost::asio::ip::tcp::endpoint addr, TelemetrySink telemetry,
                                                          std::shared_ptr<DetectionCounters> counters,
                                                          KeepAliveLimits keep_alive = {});

// One accepted connection, request after request, until it closes or reaches `keep_alive`.
boost::asio::awaitable<void> handle_beacon_connection(boost::asio::ip::tcp::socket socket,
                                                      boost::asio::ip::tcp::endpoint peer, TelemetrySink telemetry,
                                                      std::shared_ptr<DetectionCounters> counters,
                                                      KeepAliveLimits keep_alive);

}  // namespace lurk::http
