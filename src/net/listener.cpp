#include "net/listener.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <utility>
#include <sys/socket.h>

#include <boost/asio/error.hpp>

namespace lurk {

namespace {

using ReusePort = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// What a socket is opened for: alone, as a bind-only probe of the port, or as a member of a
// SO_REUSEPORT group.
enum class Role { Single, Probe, Member };

boost::system::error_code open_tcp(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& ep,
                                   Role role) {
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (ec) return ec;
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor.non_blocking(true, ec);
    if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec && role == Role::Member) acceptor.set_option(ReusePort(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    // The kernel clamps the backlog to its own maximum (net.core.somaxconn). A probe never listens,
    // so it leaves no queue or TIME_WAIT behind.
    if (!ec && role != Role::Probe) acceptor.listen(INT_MAX, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

// Room for a burst of queries (the default holds some 300 datagrams) and of replies, as NSD asks
// for: forced where the process may (CAP_NET_ADMIN), else as far as net.core.[rw]mem_max allows.
// A socket that gets less still works.
void set_datagram_buffers(int fd) {
    constexpr int kBytes = 1 << 20;
    for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
        if (::setsockopt(fd, SOL_SOCKET, forced, &kBytes, sizeof kBytes) != 0)
            (void)::setsockopt(fd, SOL_SOCKET, plain, &kBytes, sizeof kBytes);
    }
}

// UDP gets no SO_REUSEADDR: on a datagram socket it would let any other socket share the port.
boost::system::error_code open_udp(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp::endpoint& ep,
                                   Role role) {
    boost::system::error_code ec;
    socket.open(ep.protocol(), ec);
    if (ec) return ec;
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    if (role == Role::Member) socket.set_option(ReusePort(true), ec);
    if (!ec && role != Role::Probe) set_datagram_buffers(socket.native_handle());
    if (!ec) socket.bind(ep, ec);
    // Replies go out straight from the receive loop; only a full socket buffer makes it wait.
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    return ec;
}

template <class Socket, class Endpoint, class Open>
boost::system::error_code open_group(std::vector<Socket>& out, std::span<const boost::asio::any_io_executor> executors,
                                     Endpoint ep, Open open) {
    out.clear();
    if (executors.empty()) return boost::asio::error::invalid_argument;
    if (executors.size() == 1) {
        out.emplace_back(executors.front());
        if (auto ec = open(out.back(), ep, Role::Single)) {
            out.clear();
            return ec;
        }
        return {};
    }
    if (ep.port() != 0) {
        // Members of a SO_REUSEPORT group bind beside each other; a plain bind cannot, so it tells
        // whether anyone, this system's own groups included, holds the port.
        Socket probe(executors.front());
        if (auto ec = open(probe, ep, Role::Probe)) return ec;
    }
    for (const auto& ex : executors) {
        out.emplace_back(ex);
        auto ec = open(out.back(), ep, Role::Member);
        if (!ec && ep.port() == 0) ep = out.back().local_endpoint(ec);
        if (ec) {
            out.clear();
            return ec;
        }
    }
    return {};
}

}  // namespace

boost::system::error_code open_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp::endpoint& ep) {
    return open_tcp(acceptor, ep, Role::Single);
}

boost::system::error_code open_listener_group(std::vector<boost::asio::ip::tcp::acceptor>& out,
                                              std::span<const boost::asio::any_io_executor> executors,
                                              const boost::asio::ip::tcp::endpoint& ep) {
    return open_group(out, executors, ep, open_tcp);
}

boost::system::error_code open_udp_group(std::vector<boost::asio::ip::udp::socket>& out,
                                         std::span<const boost::asio::any_io_executor> executors,
                                         const boost::asio::ip::udp::endpoint& ep) {
    return open_group(out, executors, ep, open_udp);
}

}  // namespace lurk
