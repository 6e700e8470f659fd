#pragma once
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace lurk {

// Binds 0.0.0.0:9090 and spawns the accept loop; the bind's error otherwise.
boost::asio::awaitable<std::error_code> start_health_server();

}  // namespace lurk
