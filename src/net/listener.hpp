#pragma once
// Listening sockets opened the way every listener of the system is, alone or as a SO_REUSEPORT group.
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace lurk {

// A listening TCP socket opened the way every listener of the system is: non-blocking,
// close-on-exec, SO_REUSEADDR, bound, listening with the largest backlog.
boost::system::error_code open_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp::endpoint& ep);

// One listening socket per executor, all bound to `ep`, so the kernel spreads new connections
// over them (SO_REUSEPORT) and each is served where it was accepted. The port must be free first:
// a plain bind probes it, so a port held by anything else, another instance of this system
// included, fails as a single listener would. An ephemeral port (0) is picked by the first socket
// and shared by the rest. With one executor this is open_listener. On failure `out` is empty.
boost::system::error_code open_listener_group(std::vector<boost::asio::ip::tcp::acceptor>& out,
                                              std::span<const boost::asio::any_io_executor> executors,
                                              const boost::asio::ip::tcp::endpoint& ep);

// The same for datagram sockets: bound, non-blocking, one per executor.
boost::system::error_code open_udp_group(std::vector<boost::asio::ip::udp::socket>& out,
                                         std::span<const boost::asio::any_io_executor> executors,
                                         const boost::asio::ip::udp::endpoint& ep);

}  // namespace lurk
