#pragma once
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/deadline.hpp"

namespace lurk {

// Binds 0.0.0.0:9090 and spawns the accept loop; the bind's error otherwise.
boost::asio::awaitable<std::error_code> start_health_server();

// One probe connection, request after request, until it closes or reaches `keep_alive`.
boost::asio::awaitable<void> handle_health_request(boost::asio::ip::tcp::socket socket, KeepAliveLimits keep_alive = {});

}  // namespace lurk
