#pragma once
// Rendering of addresses and I/O errors in the forms the logs and events use.
#include <string>
#include <system_error>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace lurk {

// Dotted decimal for IPv4, RFC 5952 compressed text for IPv6 (an IPv4-mapped address stays IPv6).
std::string ip_text(const boost::asio::ip::address& a);
// "1.2.3.4:80" or "[::1]:80".
std::string endpoint_text(const boost::asio::ip::address& a, unsigned short port);
inline std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
    return endpoint_text(ep.address(), ep.port());
}
inline std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep) {
    return endpoint_text(ep.address(), ep.port());
}

// Diagnostic form of an I/O error: Os { code: 98, kind: AddrInUse, message: "Address already in use" }
// for operating-system errors, Custom { kind: ..., error: "..." } for the others.
std::string debug_io_error(const std::error_code& ec);
std::string debug_io_error(const boost::system::error_code& ec);

}  // namespace lurk
